// The slice under a workspace, checked against the binding it was made with.
#include "workspace/slice_check.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "base/coded_error.h"
#include "base/shell_word.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"

namespace tw::workspace {

namespace v1 = ::tarnwick::core::v1;

namespace {

// Included paths compared as sets, a trailing slash ignored.
std::vector<std::string> pathSet(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  // Each path is trimmed as a copy, and trimming stops at one character, so the root "/" stays "/"
  // and does not become an empty string.
  for (std::string p : paths) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    out.push_back(std::move(p));
  }
  // unique drops only equal neighbours, so the sort has to come first. Order and repeats then stop
  // counting: {"/b/", "/a", "/a/"} becomes {"/a", "/b"}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The name goes into the hint as it is, so callers pass text that has already been through
// TerminalSafeLine.
std::string newFolderHint(const Config& ws, const std::string& name) {
  return "Run tw init " + name + " " + newWorkspaceFolderWord(ws) +
         " (or another new folder) and copy the edits you keep there.";
}

}  // namespace

std::string newWorkspaceFolderWord(const Config& ws) {
  // Without a root there is no absolute parent to build on, so the hint falls back to a relative
  // folder.
  if (ws.Root.empty()) return "../new-workspace";
  std::filesystem::path root = std::filesystem::path(ws.Root).lexically_normal();
  // A root written with a trailing slash has no filename, and its parent_path is the same folder
  // without the slash. "/home/u/ws/" becomes "/home/u/ws" here, so the result is
  // "/home/u/new-workspace"; without this step the new folder would land inside the workspace.
  if (!root.has_filename()) root = root.parent_path();
  return TerminalSafeLine(ShellWord((root.parent_path() / "new-workspace").string()));
}

Err checkWorkspaceSlice(const Context& ctx, const rpc::Conn& conn, const Config& ws, bool followsRedefinition,
                        const std::string& writingCommand, std::string* definitionHash) {
  // A workspace bound to no slice has nothing to check: no call is made and definitionHash keeps
  // the value it came with.
  if (ws.Account.empty() || ws.Slice.empty()) return {};
  auto stub = v1::SliceService::NewStub(conn.Channel());
  v1::ResolveSliceRequest req;
  req.mutable_ref()->set_account(ws.Account);
  req.mutable_ref()->set_slice(ws.Slice);
  auto got = rpc::Call(conn, ctx, "SliceService/ResolveSlice",
                       [&](grpc::ClientContext& c, v1::Slice* o) { return stub->ResolveSlice(&c, req, o); });
  // Both names are made fit for a terminal once, here, and every message and hint below uses these
  // forms. The requests carry the raw values from the configuration.
  std::string name = TerminalSafeLine(ws.Account + ":" + ws.Slice);
  std::string account = TerminalSafeLine(ws.Account);
  if (!got) {
    StatusCode code = StatusCodeOf(got.error());
    // Only these two codes say something about the slice itself. A lost connection or a cancelled
    // call is returned unchanged, so it is not reported as a missing slice.
    if (code != StatusCode::NotFound && code != StatusCode::PermissionDenied) return got.error();
    // A lookup by name cannot find a slice that was renamed, so the recorded id is tried next.
    // This needs NotFound and a record that holds an id.
    if (code == StatusCode::NotFound && !ws.SliceID.empty()) {
      // Renamed: the slice is still there under another name.
      v1::GetSliceRequest byID;
      byID.set_slice_id(ws.SliceID);
      auto same = rpc::Call(conn, ctx, "SliceService/GetSlice",
                            [&](grpc::ClientContext& c, v1::Slice* o) { return stub->GetSlice(&c, byID, o); });
      // A failed lookup by id, or an answer without a name, is not reported on its own: control
      // falls through to slice_unavailable below.
      if (same && same->has_ref() && !same->ref().slice().empty()) {
        std::string now = TerminalSafeLine(same->ref().account() + ":" + same->ref().slice());
        return UserError("slice_renamed",
                         "slice " + name + " was renamed to " + now + "; this workspace's files were left as they are",
                         newFolderHint(ws, now));
      }
    }
    // The server hides a slice the user may not read behind the answer for
    // a missing one: both are said, and nothing is taken for an empty slice.
    std::string what = code == StatusCode::PermissionDenied ? "you no longer have access to slice " + name
                                                             : "slice " + name +
                                                                   " is gone for you: it was deleted, or your "
                                                                   "access to it was taken away";
    return UserError("slice_unavailable", what + "; this workspace's files were left as they are",
                     "Run tw slice list " + account + " to see the slices you can read, and ask an admin of " +
                         account + " to share " + name + " with you again if it still exists; meanwhile copy out " +
                         "the edits you keep.");
  }
  // The name resolved, but it may belong to another slice by now. The ids are compared only when
  // both sides have one, since an empty id proves nothing.
  if (!ws.SliceID.empty() && !got->id().empty() && got->id() != ws.SliceID) {
    return UserError("slice_replaced",
                     "slice " + name + " is no longer the slice this workspace was made from: it was deleted and " +
                         "its name given to a new one; this workspace's files were left as they are",
                     newFolderHint(ws, name));
  }
  // A record without paths (written before they were kept) has nothing to
  // compare.
  if (!followsRedefinition && ws.IncludedPaths && !ws.IncludedPaths->empty() && got->has_definition()) {
    std::vector<std::string> now(got->definition().included_paths().begin(),
                                 got->definition().included_paths().end());
    // Comparing as sets means that a definition which merely lists its paths in another order, or
    // repeats one, does not count as redefined.
    if (pathSet(now) != pathSet(*ws.IncludedPaths)) {
      return UserError("slice_redefined",
                       "slice " + name + " now covers " + TerminalSafeLine(Join(pathSet(now), ", ")) +
                           ", and this workspace was made for " +
                           TerminalSafeLine(Join(pathSet(*ws.IncludedPaths), ", ")) +
                           "; its files were left as they are",
                       newFolderHint(ws, name));
    }
  }
  // Reading an archived slice passes. Only a caller that names its command is refused, and that
  // name also appears in the advice to run it again.
  if (got->archived() && !writingCommand.empty()) {
    std::string command = TerminalSafeLine(writingCommand);
    return UserError("slice_archived",
                     "slice " + name + " is archived, which makes it read-only: " + command +
                         " would record your edits on it; nothing was changed, and your files were left as they are",
                     "Run tw slice unarchive " + name + " (an admin of " + account + " can), then run " + command +
                         " again.");
  }
  // Written last, so a caller that gets an error never receives a hash along with it.
  if (definitionHash != nullptr) *definitionHash = got->definition_hash();
  return {};
}

}  // namespace tw::workspace
