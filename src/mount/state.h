// The workspace metadata of a lazy workspace's state folder: the `tw` folder
// that its mount shows as `.tw`.
#ifndef TW_MOUNT_STATE_H_
#define TW_MOUNT_STATE_H_

#include "base/err.h"
#include "cli/runner.h"
#include "lazyfs/manifest.h"
#include "mountd/records.h"

namespace tw::mount {

// Writes base_snapshot.json, state.json, lazy.json and slice.json (last,
// marking a complete folder) unless slice.json is already there.
Err writeLazyWorkspaceState(const cli::Runner& r, const mountd::Record& rec, const lazyfs::Manifest& manifest);
Err writeLazyWorkspaceStateAt(const std::string& twDir, const mountd::Record& rec, const lazyfs::Manifest& manifest);

}  // namespace tw::mount

#endif  // TW_MOUNT_STATE_H_
