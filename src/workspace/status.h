// Workspace status: the edit loading with its offline rules (shared with the
// workspace diff and delete), the dependency-tree cache, and `tw status`.
#ifndef TW_WORKSPACE_STATUS_H_
#define TW_WORKSPACE_STATUS_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/workspace_access.h"
#include "diffutil/change_summary.h"
#include "proto/core/v1/changeset.pb.h"
#include "rpc/conn.h"
#include "workspace/edit_source.h"
#include "workspace/operation.h"
#include "workspace/overlap.h"
#include "workspace/stack_view.h"

namespace tw::workspace {

// Whether a failure means the server could not be reached: a context
// deadline, or the status DeadlineExceeded or Unavailable. Cancelled is not.
bool isOfflineError(const Err& err);

// The limit on each server call a command can do without: 5 s, or
// TW_OFFLINE_LIMIT (a duration such as "300ms") when set and valid.
Clock::duration offlineCallLimit(const cli::Runner& r);

// dependency-tree.json in the .tw folder of the runner's workspace.
Result<std::string> dependencyTreeCachePath(const cli::Runner& r);
// The cached tree when the file is readable, strictly decodes, was written
// for the state `st` holds and has its current changeset; never an error.
std::optional<v1::ChangesetStack> readCachedDependencyTree(const cli::Runner& r, const wsmeta::WorkspaceState& st);
// Replaces the cache with the tree as seen in state `st`; failures are
// ignored.
void writeCachedDependencyTree(const cli::Runner& r, const wsmeta::WorkspaceState& st,
                               const v1::ChangesetStack& stack);

// The workspace's edits as status and the diff commands see them.
struct loadedEdits {
  bool refused = false;
  std::optional<v1::ChangesetStack> tree;
  std::string baseCommit;
  FileMap baseFiles;
  FileEdits edits;
  WorkingFiles files;
  bool offline = false;
  std::vector<std::string> outsideSlice;  // workspaceEdits::outsideSlice
  std::vector<std::string> special;       // workspaceScanStats::SpecialFiles
};

// Loads the edits against the base the current changeset builds on. The
// connection may not have connected yet: an unreachable server or one that
// refuses the tree request is reported in the flags, unless the ancestors'
// edits are needed and not on this machine (offline).
Result<loadedEdits> loadWorkspaceEditsMode(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn,
                                           bool local, const cli::LocalState& st);
// The same; without allFiles a checkout's `files` holds only the files the
// edits upsert, and `baseFiles` only the base's files of the edited paths.
Result<loadedEdits> loadWorkspaceEditsMode(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn,
                                           bool local, const cli::LocalState& st, bool allFiles);

// The JSON of status.
struct statusOutput {
  std::string Workspace;
  std::vector<std::string> ChangedPaths;
  std::vector<diffutil::pathChange> Changes;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  std::vector<std::string> ConflictPaths;
  std::string CurrentChangesetID;
  std::string CurrentPatchsetID;
  // Paths where the files differ from what the workspace's open changeset
  // holds (not captured: tw sync refuses them).
  std::vector<std::string> UncapturedPaths;
  std::optional<stackOutput> Stack;
  bool Offline = false;
  std::string LocalOnly;
  std::vector<overlapWarningOutput> OverlapWarnings;
  // Another command changing the workspace now, or one interrupted whose
  // files could not be put back yet.
  std::optional<operationSeen> Operation;

  static std::vector<std::string> JSONFields() {
    return {"workspace",      "changed_path_count", "changed_paths", "conflict_count",
            "conflict_paths", "changeset_id",       "patchset_id",   "overlap_warnings", "operation",
            "uncaptured_paths"};
  }
  Json ToJSON() const;
  // The bytes cli::WriteJSON writes of ToJSON, written as they are made:
  // the changes of a large workspace are never held as a tree.
  Err WriteJSON(std::ostream& out) const;
};

// The changes with their paths made relative to the runner's folder.
std::vector<diffutil::pathChange> relativeChanges(const cli::Runner& r, std::vector<diffutil::pathChange> changes);

// The summaries of the edits: base versions from the object cache, working
// versions from disk (or the cache).
std::vector<diffutil::pathChange> summarizeWorkspaceChanges(const FileEdits& edits, const FileMap& baseFiles,
                                                            const WorkingFiles& files,
                                                            const store::ObjectCache* cache);

Err runStatus(const cli::Runner& r, const Context& ctx, const cli::Options& opts, bool local, bool relative);
std::unique_ptr<cli::Command> statusCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_STATUS_H_
