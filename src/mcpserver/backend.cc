// The steps every tool shares: clients, slice choice, repository paths, the
// head commit, commit summaries and binary detection.
#include "mcpserver/backend.h"

#include <cstdint>
#include <cstring>

#include <re2/re2.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/ids.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"
#include "cli/model.h"

namespace tw::mcpserver {

// Gives the tools their common steps. The constructor takes each client from deps_ or else builds
// an adapter over deps_.Conn, so a test that injects all four needs no connection. slice turns an
// argument into a reference and the folders of its definition, RepoPath resolves path arguments
// against those folders, and head names the commit to read at. Server calls here carry the context
// from ctx, which is the caller's own unless AuthCtx is set. The free functions after them keep no
// request state, and failures travel back as Result values.
Backend::Backend(BackendDeps deps) : deps_(std::move(deps)) {
  slices_ = deps_.Slices ? deps_.Slices : grpcSliceClient(deps_.Conn);
  repo_ = deps_.Repo ? deps_.Repo : grpcRepoClient(deps_.Conn);
  changesets_ = deps_.Changesets ? deps_.Changesets : grpcChangesetClient(deps_.Conn);
  checks_ = deps_.Checks ? deps_.Checks : grpcCheckClient(deps_.Conn);
}

Context Backend::ctx(const Context& c) const { return deps_.AuthCtx ? deps_.AuthCtx(c) : c; }
const SliceClient& Backend::slices() const { return *slices_; }
const RepositoryClient& Backend::repo() const { return *repo_; }
const ChangesetClient& Backend::changesets() const { return *changesets_; }
const CheckClient& Backend::checks() const { return *checks_; }

Result<Slice> Backend::slice(const Context& c, const std::string& arg) const {
  std::string text = TrimSpace(arg);
  if (text.empty()) text = TrimSpace(deps_.DefaultSlice);
  if (text.empty()) {
    return UserError("slice_required", "no slice given",
                     "Pass slice (account/slice) in the call, or start tw mcp with --slice.");
  }
  // Calling an empty std::function would throw, so a missing resolver becomes an ordinary error.
  if (!deps_.ResolveSliceRef) return MakeError("no slice resolver");
  auto ref = deps_.ResolveSliceRef(ctx(c), text);
  if (!ref) return ref.error();
  v1::ResolveSliceRequest req;
  *req.mutable_ref() = *ref;
  auto resolved = slices().ResolveSlice(ctx(c), req);
  if (!resolved) return resolved.error();
  Slice s;
  // The reference is the one the server answered with, not the one that was sent.
  s.Ref = resolved->ref();
  for (const auto& p : resolved->definition().included_paths()) s.Folders.push_back(p);
  return s;
}

Result<std::string> Slice::RepoPath(std::string_view arg) const {
  std::string p = TypedPath(arg);
  if (p.starts_with("/")) return CleanPath(p);
  // The surplus slashes are left to CleanPath: "/acme/app" and "main.go" give
  // "//acme/app/main.go", then "/acme/app/main.go".
  if (Folders.size() == 1) return CleanPath("/" + Folders[0] + "/" + p);
  std::string joined = Join(Folders, " or ");
  if (!p.empty()) {
    return UserError("absolute_path_required", "use an absolute path in a slice with several folders",
                     "Such as " + joined + ".");
  }
  return UserError("path_required", "this slice has several folders; name one",
                   "Use an absolute path such as " + joined + ".");
}

Result<std::string> Backend::head(const Context& c) const {
  v1::GetRefRequest req;
  req.set_ref_name(kMainRef);
  auto ref = repo().GetRef(ctx(c), req);
  if (!ref) return ref.error();
  return ref->commit_id();
}


Json commitSummary(const v1::Commit* c) {
  Json o = Json::object();
  // A commit the caller could not find gives an empty object, so callers need no null check.
  if (c == nullptr) return o;
  o["author"] = c->author();
  if (!c->changeset_id().empty()) o["changeset"] = ShortChangesetID(c->changeset_id());
  o["commit"] = c->id();
  o["created_at"] = c->created_at();
  o["message"] = c->message();
  return o;
}

bool isBinary(std::string_view data) {
  std::string_view head = data.substr(0, kBinarySniffBytes);
  if (head.find('\0') != std::string_view::npos) return true;
  for (size_t i = 0; i < head.size();) {
    // Runs of ASCII need no decoding: eight bytes at a time.
    while (i + 8 <= head.size()) {
      uint64_t w;
      std::memcpy(&w, head.data() + i, 8);
      // The mask tests the high bit of all eight bytes at once; on a hit, the byte loop below
      // walks up to the exact place.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < head.size() && static_cast<unsigned char>(head[i]) < 0x80) i++;
    if (i == head.size()) break;
    auto r = DecodeRune(head.substr(i));
    // A genuine U+FFFD in the text decodes to the same rune with size 3; only size 1 means invalid
    // bytes.
    if (r.rune == kRuneError && r.size == 1) {
      // A character that the window's end cuts is judged whole.
      if (head.size() < data.size() && i + 4 > head.size()) {
        // A three-byte character at 7998 ends at 8001, past the window of 8000, so it is text. A
        // sequence that is still invalid has size 1 and makes the data binary.
        auto whole = DecodeRune(data.substr(i, 4));
        return !(whole.size > 1 && i + whole.size > head.size());
      }
      return true;
    }
    i += r.size;
  }
  return false;
}

std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s is longer than n here, so s[end] exists: it is the first byte dropped. The step limit keeps
  // a long run of stray continuation bytes from eating the whole prefix.
  size_t end = n;
  // Back off continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 && n - end < 4) end--;
  return s.substr(0, end);
}

std::string waitingForCheck(std::string_view message) {
  static const RE2 kWaiting(R"re(required check "([^"]+)" has no result)re");
  std::string name;
  // The match is partial, so the phrase may stand anywhere in a longer message.
  if (RE2::PartialMatch(message, kWaiting, &name)) return name;
  return "";
}

}  // namespace tw::mcpserver
