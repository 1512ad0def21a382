// WorkspaceService/ValidateWorkspaceDiff over the content model: the affected
// paths are the edited paths whose result differs from the base commit's
// tree, for callers with write access to the workspace's slice.
#include <algorithm>
#include <set>
#include <string>

#include "proto/core/v1/workspace.pb.h"
#include "server/content_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// An unset mode arrives as 0 and counts as 0100644, so an edit that omits the mode still matches a
// base file stored as 0100644.
uint32_t normalMode(uint32_t mode) { return mode == 0 ? 0100644 : mode; }

// Whether the commit holds the path or anything below it.
bool holds(const ContentCommit& c, const std::string& path) {
  auto it = c.files.lower_bound(path);
  return it != c.files.end() && PathWithin(it->first, path);
}

grpc::Status validateWorkspaceDiff(CallCtx& ctx, const api::ValidateWorkspaceDiffRequest& req,
                                   api::ValidateWorkspaceDiffResponse* resp) {
  Model& m = ctx.model();
  std::string id = req.workspace().id();
  auto colon = id.find(':');
  // Only the first colon splits the id: "a:b:c" means account "a" and slice "b:c".
  if (colon == std::string::npos) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "workspace id is account:slice");
  {
    // The slice pointer is used only inside this block, while the lock is held.
    auto lock = m.Acquire();
    const Slice* slice = m.FindSlice(id.substr(0, colon), id.substr(colon + 1));
    // A slice the caller can't read gives the same answer as a missing one, so the reply doesn't
    // reveal that it exists.
    if (slice == nullptr || !m.CanRead(ctx.subjectId(), *slice)) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "workspace " + id + " not found");
    }
    auto role = m.RoleIn(slice->account, ctx.subjectId());
    if (!role || *role == "reader") {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no write access to slice " + id);
    }
  }
  ContentModel& content = Content(ctx.server());
  // With no base given and an empty head, base stays an empty commit: deletes then report nothing
  // and every plain write is reported.
  std::string commitID = req.base_commit_id().empty() ? content.Head() : req.base_commit_id();
  ContentCommit base;
  if (!commitID.empty()) {
    auto c = content.FindCommit(commitID);
    if (!c) return grpc::Status(grpc::StatusCode::NOT_FOUND, "commit " + commitID + " not found");
    base = std::move(*c);
  }
  // The set merges paths named by several edits and returns them in sorted order.
  std::set<std::string> affected;
  for (const auto& e : req.file_edits()) {
    const std::string& op = e.op();
    if (op == "delete") {
      if (holds(base, e.path())) affected.insert(e.path());
    } else if (op == "rename") {
      // The source counts only if the base holds it, while the destination is reported without
      // comparing content.
      if (holds(base, e.old_path())) affected.insert(e.old_path());
      affected.insert(e.path());
    } else if (op == "copy") {
      affected.insert(e.path());
    } else if (op == "mkdir") {
      if (!holds(base, e.path())) affected.insert(e.path());
    } else {
      // Any op not named above is treated as a write. With an equal hash, mode 0 against a stored
      // 0100644 is unchanged, but 0100755 is reported.
      auto it = base.files.find(e.path());
      bool same = it != base.files.end() && !it->second.directory && it->second.hash == e.content_hash() &&
                  normalMode(it->second.mode) == normalMode(e.mode());
      if (!same) affected.insert(e.path());
    }
  }
  for (const auto& p : affected) resp->add_affected_paths(p);
  return grpc::Status::OK;
}

}  // namespace

void RegisterWorkspaceService(TestServer& server) {
  server.Handle<api::ValidateWorkspaceDiffRequest, api::ValidateWorkspaceDiffResponse>(
      "WorkspaceService/ValidateWorkspaceDiff", validateWorkspaceDiff);
}

}  // namespace tw::testserver
