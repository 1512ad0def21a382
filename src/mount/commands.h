// The commands of lazy workspaces: mount (with mount list, status,
// discard), unmount, fetch, restore, the hidden mountd, checkpoint, rewind
// and fork.
#ifndef TW_MOUNT_COMMANDS_H_
#define TW_MOUNT_COMMANDS_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/files.h"
#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "mountd/records.h"

namespace tw::mount {

// The lazy-workspace commands in help order, `cache` last (the store's).
std::vector<std::unique_ptr<cli::Command>> mountCommands(const cli::Runner& r, cli::Options* opts);

struct mountOptions {
  std::string workspaceID;
  bool foreground = false;
  std::optional<bool> readOnly;
  std::optional<std::vector<std::string>> prefetch;
  bool debugFuse = false;
  // A damaged journal is cut at its damage (the cut lines kept in a copy)
  // instead of refusing the mount.
  bool cutJournal = false;
  std::string agentConversation;
  // The caller wrote the workspace's state just now (a fork): its manifest
  // is not read back here before serving, the mount server reads it.
  bool freshState = false;
  // The fork that made the workspace (or finishes it): a workspace whose
  // fork has not finished is mounted for it alone.
  bool forking = false;
};

Err runMount(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& slice,
             const std::string& dir, const mountOptions& mo);
Err runUnmount(const cli::Runner& r, const cli::Options& opts, const std::string& target);
Err runMountList(const cli::Runner& r, const cli::Options& opts);
Err runMountStatus(const cli::Runner& r, const cli::Options& opts, const std::string& target);
// Asks the daemon to unmount (else detaches the mount) and waits until the
// mount path is no mount point.
Err unmountLazyWorkspace(const cli::Runner& r, const mountd::Record& rec);
// The record whose mount path is exactly `dir`.
std::optional<mountd::Record> lazyWorkspaceAt(const cli::Runner& r, const std::string& dir);
// A fork killed before it made its folder: marked unfinished, its folder
// absent and nothing mounted there. Nothing of the user's is in it (what
// it was to hold is the source's checkpoint).
bool abandonedFork(const cli::Runner& r, const mountd::Record& rec);
// Removes such a fork's state folder, under the record's lock; true when
// it was one (and is gone).
Result<bool> dropAbandonedFork(const cli::Runner& r, const mountd::Record& rec);
// The refusal to put `slice` (a slice name or account:slice) at `dir`,
// where the lazy workspace `rec` of another slice is recorded; nothing when
// `rec` is of that slice.
Err refuseOtherSliceAt(const std::string& dir, const mountd::Record& rec, const std::string& slice);
// A folder to mount at: outside any workspace, absent or empty.
Err checkMountDir(const cli::Runner& r, const std::string& dir);
// The lock of a workspace's state folder (mountd::LockStateDir): held by a
// mount from finding the workspace until it is served, and by a discard, a
// workspace delete or the agent daemon while it removes the state, so that
// neither pulls the state from under the other. An invalid descriptor when
// the folder is gone; the caller then reads the record again, as a discard
// that held the lock first may have removed it.
Result<UniqueFd> lockWorkspaceState(const cli::Runner& r, const std::string& id);
// lockWorkspaceState, then the record read again under the lock; a
// workspace removed meanwhile is the coded not_a_lazy_workspace.
struct lockedRecord {
  UniqueFd lock;
  mountd::Record rec;
};
Result<lockedRecord> lockWorkspaceRecord(const cli::Runner& r, const std::string& id);
// The refusal of a server listing of `ref` that cannot be a manifest: a
// path the repository rule refuses (a .git folder) is named as the slice
// owner's to rename on the server.
Err unmountableListing(const std::string& ref, const Err& cause);

}  // namespace tw::mount

#endif  // TW_MOUNT_COMMANDS_H_
