// Patchset files read path by path, and the exact bytes of a changeset diff
// the server could only send as UTF-8.
#include "changesets/patchset_files.h"

#include <functional>
#include <map>
#include <vector>

#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "rpc/call.h"
#include "store/blob_stream.h"
#include "store/cache_cmd.h"
#include "store/clients.h"
#include "store/path_modes.h"
#include "store/transfer_manager.h"

namespace tw::changesets {
namespace {

namespace v1 = tarnwick::core::v1;

constexpr uint32_t kRegularMode = 0100644;

// A path's state while a patchset's edits are replayed: the base commit's
// file at `basePath`, or an edit's content; `mode` 0 keeps the mode of
// `basePath` at the base (a new file's is kRegularMode).
struct replayedSide {
  bool exists = true;
  std::string basePath;
  std::optional<std::string> hash;
  uint32_t mode = 0;
};

// The file at a path of a commit; NotFound is absence.
Result<std::optional<std::string>> readAtCommit(cli::Session& s, const std::string& commit, const std::string& path) {
  v1::ReadFileRequest req;
  req.set_commit_id(commit);
  req.set_path(path);
  auto& stub = s.Client<v1::RepositoryService>();
  auto resp = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/ReadFile",
                        [&](grpc::ClientContext& c, v1::ReadFileResponse* o) { return stub.ReadFile(&c, req, o); });
  if (!resp) {
    if (StatusCodeOf(resp.error()) == StatusCode::NotFound) return std::optional<std::string>();
    return resp.error();
  }
  return std::optional<std::string>(std::move(*resp->mutable_data()));
}

const v1::Patchset* patchsetByID(const v1::Changeset& cs, const std::string& id) {
  for (const auto& p : cs.patchsets()) {
    if (p.id() == id) return &p;
  }
  return nullptr;
}

bool holdsReplacement(std::string_view text) { return text.find("\xef\xbf\xbd") != std::string_view::npos; }

}  // namespace

std::string replacedLikeUTF8Channel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (size_t i = 0; i < text.size();) {
    auto d = DecodeRune(text.substr(i));
    if (d.rune == kRuneError) {
      if (!inRun) AppendRune(out, kRuneError);
      inRun = true;
    } else {
      out.append(text.substr(i, d.size));
      inRun = false;
    }
    i += d.size;
  }
  return out;
}

Result<diffutil::File> readPatchsetFile(cli::Session& s, const v1::SliceRef* slice, const v1::Patchset& ps,
                                        const std::string& path) {
  // Walk the edits back from the last: the latest edit reaching the path
  // decides it, and a move or copy of a folder sends a path below it to its
  // source's path; a path no edit reaches is the base commit's.
  const auto& edits = ps.file_edits();
  std::function<replayedSide(const std::string&, int)> at = [&](const std::string& p, int upto) -> replayedSide {
    for (int j = upto; j-- > 0;) {
      const v1::FileEdit& e = edits[j];
      const std::string op = ToLowerASCII(TrimSpace(e.op()));
      if (op == "mkdir") continue;
      const bool moves = op == "rename" || op == "move";
      if (op == "delete") {
        if (Contains(e.path(), p)) return replayedSide{false, "", std::nullopt, 0};
      } else if (moves || op == "copy") {
        if (Contains(e.path(), p)) {
          replayedSide from = at(e.old_path() + p.substr(e.path().size()), j);
          if (moves && p == e.path()) {
            if (!TrimSpace(e.content_hash()).empty()) from.hash = TrimSpace(e.content_hash());
            if (e.mode() != 0) from.mode = e.mode();
          }
          return from;
        }
        if (moves && Contains(e.old_path(), p)) return replayedSide{false, "", std::nullopt, 0};
      } else if (e.path() == p) {
        replayedSide old = at(p, j);
        return replayedSide{true, old.exists ? old.basePath : "", TrimSpace(e.content_hash()),
                            e.mode() != 0 ? e.mode() : old.mode};
      }
    }
    return replayedSide{true, p, std::nullopt, 0};
  };
  const replayedSide side = at(path, edits.size());
  if (!side.exists) return diffutil::File{path, false, {}};
  const bool atBase = !side.basePath.empty() && !ps.base_commit_id().empty();
  std::optional<v1::TreeEntry> baseEntry;
  if (atBase) {
    store::RepositoryServiceClient repo(s.Conn());
    auto entries = store::readCommitPathEntries(s.Ctx(), repo, ps.base_commit_id(), {side.basePath});
    if (!entries) return entries.error();
    // Unknown at the base (the server would not say): read by path below.
    if (auto m = entries->Entries.find(side.basePath); m != entries->Entries.end()) baseEntry = m->second;
  }
  // Contents by hash are streamed, so a file of any size is read whole
  // without one message having to carry it.
  std::optional<std::string> hash = side.hash;
  if (!hash && baseEntry && !TrimSpace(baseEntry->content_hash()).empty()) hash = baseEntry->content_hash();
  std::optional<std::string> data;
  if (hash && !hash->empty()) {
    // As in the commit diff: what an earlier diff read comes from the
    // object cache (a damaged copy is read again), and what is read here
    // is kept there.
    auto cache = store::objectCache(s.runner());
    const store::ObjectCache* cachePtr = cache ? &*cache : nullptr;
    if (auto cached = store::readVerifiedCachedBytes(cachePtr, *hash); cached && *cached) {
      data = std::move(**cached);
    } else {
      store::BlobServiceClient blob(s.Conn());
      auto bytes = store::readBlobStreamBytes(s.Ctx(), blob, slice, *hash, 0, 0);
      if (!bytes) return bytes.error();
      if (cachePtr) (void)cachePtr->PutBytes(*bytes, store::Existing::Verify);
      data = std::move(*bytes);
    }
  } else if (hash) {
    data = std::string();
  } else if (atBase) {
    auto read = readAtCommit(s, ps.base_commit_id(), side.basePath);
    if (!read) return read.error();
    data = std::move(*read);
  }
  if (!data) return diffutil::File{path, false, {}};
  uint32_t mode = side.mode;
  if (mode == 0) mode = baseEntry ? store::diffEntryMode(*baseEntry) : kRegularMode;
  return diffutil::File{path, true, std::move(*data), mode};
}

Result<std::optional<std::string>> exactChangesetDiff(cli::Session& s, const v1::DiffChangesetResponse& resp) {
  using none = std::optional<std::string>;
  if (!holdsReplacement(resp.diff())) return none();
  v1::Changeset cs;
  if (Err e = s.GetChangeset(resp.changeset_id(), &cs)) return e;
  const v1::Patchset* to = patchsetByID(cs, resp.to_patchset_id());
  if (!to) return none();
  const v1::Patchset* from = resp.from_patchset_id().empty() ? nullptr : patchsetByID(cs, resp.from_patchset_id());
  if (!resp.from_patchset_id().empty() && !from) return none();
  // Without a from patchset the old side is the to patchset's base commit.
  v1::Patchset baseOnly;
  baseOnly.set_base_commit_id(to->base_commit_id());
  const v1::SliceRef* slice = cs.has_authoring_slice() ? &cs.authoring_slice() : nullptr;
  std::string diff;
  for (const auto& p : resp.changed_paths()) {
    auto a = readPatchsetFile(s, slice, from ? *from : baseOnly, p);
    if (!a) return a.error();
    auto b = readPatchsetFile(s, slice, *to, p);
    if (!b) return b.error();
    diff += diffutil::UnifiedFileDiff(*a, *b);
  }
  if (replacedLikeUTF8Channel(diff) != replacedLikeUTF8Channel(resp.diff())) return none();
  return none(std::move(diff));
}

}  // namespace tw::changesets
