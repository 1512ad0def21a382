// tw diff: commit diffs computed here from both commits' files, changeset
// diffs computed by the server, and the choice between them.
#include <algorithm>
#include <map>
#include <set>

#include "api/plain_json.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/change_list.h"
#include "cli/colour.h"
#include "cli/errors.h"
#include "diffutil/compact.h"
#include "diffutil/line_diff.h"
#include "history/history.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "rpc/call.h"
#include "store/cache_cmd.h"
#include "store/path_modes.h"
#include "store/remote_read.h"

namespace tw::history {
namespace {

namespace v1 = tarnwick::core::v1;

// Paths read per round of a commit diff: both sides of one round are held in
// memory, then dropped once their diffs are written.
constexpr size_t kCommitDiffRoundPaths = store::kDiffChunkPaths * store::kDiffReadWorkers;

Result<Commit> parentCommitForDiff(cli::Session& s, const std::string& id) {
  v1::GetCommitRequest req;
  req.set_commit_id(id);
  auto& stub = s.Client<v1::RepositoryService>();
  auto resp = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/GetCommit",
                        [&](grpc::ClientContext& c, Commit* o) { return stub.GetCommit(&c, req, o); });
  if (resp) return std::move(*resp);
  StatusCode code = StatusCodeOf(resp.error());
  if (code == StatusCode::NotFound || code == StatusCode::PermissionDenied) {
    Commit only;
    only.set_id(id);
    return only;
  }
  return resp.error();
}

void addPaths(const Commit* c, std::set<std::string>* out) {
  if (!c) return;
  for (const auto& p : c->changed_paths()) {
    if (!TrimSpace(p).empty()) out->insert(p);
  }
}

// Commits per page of the walk back from the head.
constexpr int32_t kWalkPageCommits = 1000;

// The paths that the commits after the older of the two up to the newer
// one changed, walking the main line back from the head (both were resolved
// on it).
Result<std::set<std::string>> pathsChangedBetween(cli::Session& s, const std::string& a, const std::string& b) {
  std::set<std::string> out;
  if (a == b) return out;
  v1::ListCommitsRequest req;
  req.set_ref_name(std::string(kMainRef));
  req.set_limit(kWalkPageCommits);
  auto& stub = s.Client<v1::RepositoryService>();
  std::set<std::string> tokens;
  bool inside = false;
  for (;;) {
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/ListCommits",
                          [&](grpc::ClientContext& c, v1::ListCommitsResponse* o) { return stub.ListCommits(&c, req, o); });
    if (!resp) return resp.error();
    for (const auto& c : resp->commits()) {
      const bool end = c.id() == a || c.id() == b;
      if (end && inside) return out;
      inside = inside || end;
      if (inside) addPaths(&c, &out);
    }
    const std::string next = resp->next_page_token();
    if (TrimSpace(next).empty() || !tokens.insert(next).second) {
      return Errorf("commits {} and {} are not both on the main line's history", a, b);
    }
    req.set_page_token(next);
  }
}

diffutil::File toFile(store::RemoteFile&& f, const std::string& path, const store::CommitPathEntries& entries) {
  auto m = entries.Entries.find(path);
  return diffutil::File{path, f.Exists, std::move(f.Data),
                        f.Exists && m != entries.Entries.end() ? store::diffEntryMode(m->second) : 0};
}

bool sameSides(const diffutil::File& a, const diffutil::File& b) {
  return a.Exists == b.Exists && a.Data == b.Data && a.Mode == b.Mode;
}

}  // namespace

void addDiffJSON(JSONObject& o, const std::string& diff, bool omitEmpty) {
  if (omitEmpty) {
    o.AddOmitEmpty("diff", diff);
  } else {
    o.Add("diff", diff);
  }
  if (!ValidUTF8(diff)) o.Add("diff_base64", tw::api::Base64(diff));
}

commitDiffSink patchOutput(const cli::Runner& r, bool colour) {
  return [&r, colour](std::string_view piece) {
    std::ostream& w = r.out();
    w << cli::ColorUnifiedDiff(fileTextOut(r, piece), colour);
    w.flush();
    return static_cast<bool>(w);
  };
}

bool looksLikeChangesetID(std::string_view text) {
  std::string t = TrimSpace(text);
  return t.starts_with("cs_") || t.find("/cs/") != std::string::npos;
}

bool commitNotFound(const Err& err) {
  if (!err) return false;
  if (auto coded = AsError(err)) {
    if (coded->Code == "invalid_commit_id" || coded->Code == "not_found") return true;
    if (coded->Cause) return StatusCodeOf(coded->Cause) == StatusCode::NotFound;
  }
  return StatusCodeOf(err) == StatusCode::NotFound;
}

Err changesetFallback(const Err& commitErr, const Err& changesetErr) {
  if (!changesetErr) return {};
  if (cli::IsAmbiguousChangeset(changesetErr)) return changesetErr;
  // No changeset by that name either: the commit's error. Any other failure
  // of the changeset (the server unreachable, a refusal) is what the user
  // must see, with its own hint.
  if (commitNotFound(changesetErr) || StatusCodeOf(changesetErr) == StatusCode::InvalidArgument) return commitErr;
  return changesetErr;
}

Result<commitDiffResult> commitDiff(cli::Session& s, const std::string& from, const std::string& to,
                                    int contextLines, const commitDiffSink& sink) {
  commitDiffResult out;
  auto newCommit = resolveCommit(s, to);
  if (!newCommit) return newCommit.error();
  out.newCommit = std::move(*newCommit);
  std::set<std::string> paths;
  // Between two commits: the difference of their trees, so paths that only
  // commits in between changed count too, and paths changed and changed
  // back do not (dropped below, once both sides are read).
  const bool between = !TrimSpace(from).empty();
  if (between) {
    auto oldCommit = resolveCommit(s, from);
    if (!oldCommit) return oldCommit.error();
    out.oldCommit = std::move(*oldCommit);
    auto walked = pathsChangedBetween(s, out.oldCommit->id(), out.newCommit.id());
    if (!walked) return walked.error();
    paths = std::move(*walked);
  } else {
    if (out.newCommit.parent_ids_size() > 0) {
      auto parent = parentCommitForDiff(s, out.newCommit.parent_ids(0));
      if (!parent) return parent.error();
      out.oldCommit = std::move(*parent);
    }
    addPaths(&out.newCommit, &paths);
  }
  std::vector<std::string> asked(paths.begin(), paths.end());

  auto cache = store::objectCache(s.runner());
  const store::ObjectCache* cachePtr = cache ? &*cache : nullptr;
  store::RepositoryServiceClient repo(s.Conn());
  store::BlobServiceClient blob(s.Conn());
  const Commit* oldPtr = out.oldCommit ? &*out.oldCommit : nullptr;
  // Both sides' entries first, one answer per folder: their modes, and the
  // content hashes that let the cache serve what an earlier diff read.
  auto oldEntries = store::readCommitPathEntries(s.Ctx(), repo, oldPtr ? oldPtr->id() : std::string(), asked);
  if (!oldEntries) return oldEntries.error();
  auto newEntries = store::readCommitPathEntries(s.Ctx(), repo, out.newCommit.id(), asked);
  if (!newEntries) return newEntries.error();
  for (size_t i = 0; i < asked.size(); i += kCommitDiffRoundPaths) {
    std::vector<std::string> round(asked.begin() + static_cast<long>(i),
                                   asked.begin() + static_cast<long>(std::min(asked.size(), i + kCommitDiffRoundPaths)));
    auto oldFiles = store::batchReadCommitDiffFiles(s.Ctx(), &repo, &blob, cachePtr, oldPtr, round, *oldEntries);
    if (!oldFiles) return oldFiles.error();
    auto newFiles =
        store::batchReadCommitDiffFiles(s.Ctx(), &repo, &blob, cachePtr, &out.newCommit, round, *newEntries);
    if (!newFiles) return newFiles.error();
    std::string piece;
    for (const auto& p : round) {
      diffutil::File a = toFile(std::move((*oldFiles)[p]), p, *oldEntries);
      diffutil::File b = toFile(std::move((*newFiles)[p]), p, *newEntries);
      if (between && sameSides(a, b)) continue;
      out.paths.push_back(p);
      piece += contextLines >= 0 ? diffutil::CompactFileDiff(a, b, contextLines) : diffutil::UnifiedFileDiff(a, b);
    }
    if (!sink) {
      out.diff += piece;
    } else if (!piece.empty() && !sink(piece)) {
      break;
    }
  }
  return out;
}

}  // namespace tw::history
