// Moving a lazy workspace through its daemon: a rebase onto a new base with
// per-path resolutions, a switch to a diff, and the diffs a switch sends
// (from a target snapshot, a checkpoint's edits or a changeset's file
// edits) with every file's size resolved, locally where possible.
#ifndef TW_MOUNT_MOVES_H_
#define TW_MOUNT_MOVES_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/user_config.h"
#include "lazyfs/manifest.h"
#include "mount/checkpoints.h"
#include "mount/layer_view.h"
#include "mountd/control.h"
#include "rpc/conn.h"
#include "store/object_cache.h"
#include "workspace/edit_source.h"
#include "workspace/lazy_detect.h"

namespace tarnwick::core::v1 {
class SliceRef;
class TreeEntry;
}  // namespace tarnwick::core::v1

namespace tw::store {
class BlobServiceClient;
}  // namespace tw::store

namespace tw::mount {

// A global path to its new entry, or none when the path leaves.
using lazyDiff = std::map<std::string, std::optional<lazyfs::BaseEntry>>;
using mergeFunc = std::function<mountd::Resolution(const lazyfs::Edit&)>;

// Rebases onto `next`; the snapshot lent (or read from the daemon) decides
// which edits need a merge. The reply tells what the daemon did.
mountd::CallResult<mountd::ControlReply> rebaseLazyWorkspace(workspace::lazyWorkspace& lazy,
                                                             std::shared_ptr<const lazyfs::Manifest> next,
                                                             const mergeFunc& merge,
                                                             std::shared_ptr<lazyEditsSnapshot> lent = nullptr);

struct switchOptions {
  std::shared_ptr<lazyEditsSnapshot> snapshot;
  std::shared_ptr<workspace::workspaceEdits> reported;
  std::vector<checkpointRecord> checkpoints;
  bool loaded = false;
  bool skipCheckpoint = false;
  // Given: receives the checkpoint that holds what the switch replaced
  // (written now, or the newest when it held the same); none when there
  // was nothing to save.
  std::optional<checkpointRecord>* saved = nullptr;
};
// Makes the workspace show `diff` over `next` (its own base when none).
Err switchLazyWorkspaceWithDiff(const Context& ctx, workspace::lazyWorkspace& lazy,
                                std::shared_ptr<const lazyfs::Manifest> next, const lazyDiff& diff,
                                const workspace::Config& ws, switchOptions opts = {});
// Makes the workspace show the target's files.
Err switchLazyWorkspace(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn, workspace::lazyWorkspace& lazy,
                        std::shared_ptr<const lazyfs::Manifest> next, const workspace::BaseSnapshot& target,
                        const cli::UserConfig& cfg, const workspace::Config& ws);

Result<lazyDiff> lazySnapshotDiff(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn, const lazyfs::Manifest& base,
                                  const workspace::BaseSnapshot& target, const cli::UserConfig& cfg,
                                  const workspace::Config& ws);
Result<lazyDiff> lazyCheckpointEditsDiff(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn, workspace::lazyWorkspace* lazy,
                                         std::shared_ptr<const lazyfs::Manifest> base,
                                         const std::vector<checkpointEdit>& edits, const cli::UserConfig& cfg,
                                         const workspace::Config& ws);
Result<lazyDiff> lazyFileEditsDiff(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn, workspace::lazyWorkspace* lazy,
                                   std::shared_ptr<const lazyfs::Manifest> base, const workspace::FileEdits& edits,
                                   const cli::UserConfig& cfg, const workspace::Config& ws);

// Sizes by content hash (-1: not known yet) and the unknown hashes in the
// order first met.
using sizeMap = std::map<std::string, int64_t>;
void recordLazyEntrySizeCandidate(const store::ObjectCache& cache, sizeMap& sizes, std::vector<std::string>& missing,
                                  const std::string& hash);
using baseFunc = std::function<Result<std::shared_ptr<const lazyfs::Manifest>>()>;
Err resolveLazyDiffSizes(const Context& ctx, const rpc::Conn* conn, const baseFunc& base, lazyDiff& diff,
                         sizeMap& sizes, std::vector<std::string>& missing, const cli::UserConfig& cfg,
                         const workspace::Config& ws);
// A content's bytes from the cache, else from the server (stored, and
// checked against the hash); without a blob client only the cache.
Result<std::string> readSnapshotContent(const Context& ctx, const store::BlobServiceClient* blob,
                                        const store::ObjectCache& cache, const tarnwick::core::v1::SliceRef& ref,
                                        const std::string& hash);

// The entries of a server listing for a lazy manifest. The server lists
// a link as a file whose content is its target: that target is read by its
// hash (the cache, else the server) so the layer answers readlink as a
// full checkout makes the link (one no file system can hold, empty or
// with a NUL byte, shows as a plain file of its text there and here). A
// link whose target cannot be read fails the listing, naming it.
Result<std::vector<lazyfs::BaseEntry>> listedManifestEntries(const Context& ctx, const rpc::Conn& conn,
                                                             const store::ObjectCache& cache,
                                                             const tarnwick::core::v1::SliceRef& ref,
                                                             const std::vector<tarnwick::core::v1::TreeEntry>& listed);

// GetBlobStatus asks for at most this many hashes at a time.
inline constexpr size_t kBlobStatusBatch = 512;

}  // namespace tw::mount

#endif  // TW_MOUNT_MOVES_H_
