// What every command that writes a workspace runs under, and how a command
// killed half-way is undone.
//
// A writer holds the workspace's lock (cli/workspace_lock.h) for its whole
// run. Before it changes workspace files it records them in the operation
// record (cli/metadata_commit.h): what each held before and will hold
// after, with what it held kept in the object cache. The metadata commit
// that records the new state closes the record. A record found open means
// the files moved and the metadata did not: the next command that takes the
// lock (and tw status, when the lock is free) puts the files back as they
// were, so nothing half-applied is ever taken for the user's edits; a
// command that fails after changing files puts them back itself. A move the
// server already made (expectWorkspaceMove) is finished instead. A file
// changed again since (neither before nor after) is left as it is.
#ifndef TW_WORKSPACE_OPERATION_H_
#define TW_WORKSPACE_OPERATION_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "cli/runner.h"
#include "store/object_cache.h"
#include "workspace/confined.h"
#include "workspace/metadata.h"
#include "workspace/stat_cache.h"
#include "wsmeta/metadata_commit.h"

namespace tw::workspace {

// Runs `fn` holding the lock of the workspace around the runner's folder
// (workspace_busy when another command keeps it longer than the wait),
// after finishing what a killed command left. Outside a workspace `fn` runs
// as it is and reports that itself. `command` names the command to others
// ("tw sync").
Err withWorkspaceLock(const cli::Runner& r, const Context& ctx, const std::string& command,
                      const std::function<Err()>& fn);

// Records changes about to be made to files of the workspace at `root`,
// before the first is made; `target` says what the command moves the
// workspace to ("base <commit>"), when known. What a file holds before is
// put in the object cache when it is not there. Nothing is recorded when
// no command of this process holds the workspace's lock.
Err planWorkspaceChanges(const std::string& root, const store::ObjectCache* cache,
                         std::vector<wsmeta::OperationFile> changes, const std::string& target = "");

// Says, before the files move, that the move about to be recorded takes
// the workspace to a state the server already holds (the tree was replayed):
// a command killed during it is then finished instead of undone, its files
// written as planned and state.json naming `changesetID` at `patchsetID`,
// with `conflicts` (none: conflicts.json removed), and `stackID` (when
// given) the active tree.
void expectWorkspaceMove(const std::string& root, const std::string& changesetID, const std::string& patchsetID,
                         const ConflictState* conflicts, const std::string& stackID = "");

// Says, once the server has recorded the move whose files are written (and
// whose new base is staged, when `f` names one), that it is to be finished:
// the open operation record carries `f` from now on (one with no files is
// opened for it), so a command killed before its metadata commit, or
// failing in it, is finished by the next command instead of undone.
// With `recorded` false, says the record is being asked for (`f` names
// the patchset it follows): a command killed then asks the server.
Err noteWorkspaceMoveRecorded(const std::string& root, wsmeta::OperationForward f, bool recorded = true);

// Takes that back (the move failed and the files go back): a command
// killed from here on is undone.
Err dropWorkspaceMove(const std::string& root);

// Puts back the files the open operation changed, now, for a command that
// goes on after a failed move: those changed again since stay as they are
// (named on the runner's standard error); the record goes.
Err putBackWorkspaceChanges(const cli::Runner& r, const Context& ctx);

// The move announced for `root` by expectWorkspaceMove, taken (a lazy
// workspace's move record carries it).
std::optional<wsmeta::OperationForward> takeWorkspaceMove(const std::string& root);

// The same for files whose present content the caller has not looked at:
// each is read here. `to` by workspace-relative path; none: removed.
Err planWorkspaceChangesOnDisk(const std::string& root, const store::ObjectCache* cache,
                               const std::vector<std::pair<std::string, std::optional<wsmeta::FileState>>>& to,
                               const std::string& target = "");

// What stands at a workspace path now: nothing, a file or link (its
// state), or (`other`) a folder (`folder` too) or special file. The stat
// cache, when given, saves reading a file it vouches for.
struct diskState {
  bool other = false;
  bool folder = false;
  bool belowNonFolder = false;  // a link or file stands on the way (`other` too)
  bool special = false;         // a pipe, socket or device (`other` too)
  std::optional<wsmeta::FileState> file;
};
Result<diskState> workspaceDiskState(const ConfinedRoot& h, const std::string& rel, StatCache* sc = nullptr);
// Whether the state on disk `a` is the state `b` (recorded or wanted) as a
// file on disk shows it (a plain file, an executable or a link; a link's
// plain-file stand-in counts as the link); two absent states are the same.
bool sameFileState(const std::optional<wsmeta::FileState>& a, const std::optional<wsmeta::FileState>& b);

// What a command that only reads a workspace finds of another's operation.
struct operationSeen {
  std::string state;  // "running" (its command holds the lock) or "interrupted"
  std::string command;
  int64_t pid = 0;
  std::string detail;  // why an interrupted one could not be put back
};
// Puts back what a killed command left when the lock is free at once;
// otherwise says who is at work. Nothing when there is nothing to say.
std::optional<operationSeen> settleWorkspaceOperation(const cli::Runner& r, const Context& ctx);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_OPERATION_H_
