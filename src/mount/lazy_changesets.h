// What the changeset and dependency-tree commands do in a lazy workspace:
// the landing of a submitted changeset (the manifest patched in place when
// the landing is clean, else listed; the layer rebased; the base
// committed), the mount moved to a tree entry's snapshot, and the moves
// between tree entries. Installed as the workspace library's changeset
// hooks.
#ifndef TW_MOUNT_LAZY_CHANGESETS_H_
#define TW_MOUNT_LAZY_CHANGESETS_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/user_config.h"
#include "lazyfs/manifest.h"
#include "rpc/conn.h"
#include "store/object_cache.h"
#include "workspace/lazy_changeset_hooks.h"
#include "workspace/lazy_detect.h"

namespace tw::mount {

// The entry a landed file edit gives: its size from the known sizes by
// content hash, else from the object cache (and remembered); a link's
// target read from the cache. None when that cannot be found.
std::optional<lazyfs::BaseEntry> buildPatchedBaseEntry(const std::string& path, const std::string& hash, uint32_t mode,
                                                       std::map<std::string, int64_t>& sizes,
                                                       const store::ObjectCache& cache);

// The entries of the base with the patchset's edits applied, sorted by
// path (folders only where they have no children); none when an edit
// cannot be applied from what is known locally, or makes a folder.
std::optional<std::vector<lazyfs::BaseEntry>> patchedManifestEntries(const lazyfs::Manifest& base,
                                                                    const workspace::v1::Patchset& ps,
                                                                    const workspace::Config& ws,
                                                                    const store::ObjectCache& cache);

// The old base manifest with the patchset's edits applied, for the landed
// commit, written as the workspace's manifest file of that commit. None
// (never an error) when the landing is not exactly the patchset on the old
// base, or anything it needs is not at hand.
std::shared_ptr<const lazyfs::Manifest> patchLazyManifestForCleanSubmit(const Context& ctx, const rpc::Conn* conn,
                                                                        workspace::lazyWorkspace& lazy,
                                                                        const workspace::v1::Patchset* ps,
                                                                        const std::string& landed,
                                                                        const cli::UserConfig& cfg,
                                                                        const workspace::Config& ws);

// The fingerprint each landed path's local edit must have to be handed
// over to the new base.
std::map<std::string, std::string> expectedLandedFingerprints(const workspace::v1::Patchset* ps);

// Moves the workspace onto the landed commit; false (nothing written) when
// the patching gave up and the landed commit does not sit directly on the
// base: other landings came in between, and tw sync must merge them.
Result<bool> landLazyWorkspace(const Context& ctx, const rpc::Conn* conn, workspace::lazyWorkspace& lazy,
                               const workspace::v1::Patchset* ps, const std::string& landed,
                               const cli::UserConfig& cfg, const workspace::Config& ws, const workspace::State& st);

// Installs the hooks above into the workspace library.
void installLazyChangesetHooks();

}  // namespace tw::mount

#endif  // TW_MOUNT_LAZY_CHANGESETS_H_
