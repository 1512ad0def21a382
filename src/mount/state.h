// The workspace metadata of a lazy workspace's state folder: the `tw` folder
// that its mount shows as `.tw`.
#ifndef TW_MOUNT_STATE_H_
#define TW_MOUNT_STATE_H_

#include "base/err.h"
#include "base/result.h"
#include "cli/runner.h"
#include "lazyfs/manifest.h"
#include "mountd/records.h"

namespace tw::mount {

// Writes base_snapshot.json, state.json, lazy.json and slice.json (last,
// marking a complete folder) unless slice.json is already there.
Err writeLazyWorkspaceState(const cli::Runner& r, const mountd::Record& rec, const lazyfs::Manifest& manifest);
Err writeLazyWorkspaceStateAt(const std::string& twDir, const mountd::Record& rec, const lazyfs::Manifest& manifest);
// The same for a workspace on the base of the lazy workspace `fromID` (a
// fork): its base_snapshot.json is copied as it is when it names the
// record's base commit, so the manifest need not be read. False, with
// nothing written, when it names another commit or is missing.
Result<bool> writeLazyWorkspaceStateLike(const cli::Runner& r, const mountd::Record& rec, const std::string& fromID);
Result<bool> writeLazyWorkspaceStateLikeAt(const std::string& twDir, const mountd::Record& rec,
                                           const std::string& fromTwDir);

}  // namespace tw::mount

#endif  // TW_MOUNT_STATE_H_
