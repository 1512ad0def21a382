// A base snapshot written from where its files are kept (a lazy workspace's
// manifest) instead of from a map of them: a large slice's snapshot costs
// more to gather than to write.
#ifndef TW_WORKSPACE_SNAPSHOT_FILES_H_
#define TW_WORKSPACE_SNAPSHOT_FILES_H_

#include <functional>
#include <string>

#include "base/result.h"
#include "lazyfs/manifest.h"
#include "workspace/metadata.h"

namespace tw::workspace {

// The files of a base snapshot handed one at a time, in path order, to the
// given function (whose error ends the walk).
using BaseSnapshotFiles = std::function<Err(const std::function<Err(const BaseSnapshotFile&)>&)>;

// base_snapshot.json from the files, byte for byte as WriteBaseSnapshotAt
// writes the same snapshot.
Err WriteBaseSnapshotFilesAt(const std::string& root, const std::string& commitID, const BaseSnapshotFiles& files);

// The store's CommitBase with the new base's files written from `files`;
// the store's base then keeps the commit alone.
Err CommitBaseFiles(WorkspaceMetadataStore& store, State st, Config cfg, const std::string& commitID,
                    const BaseSnapshotFiles& files, const ConflictState* conflicts);

// The files and links of a manifest as manifestSnapshot gives them, handed
// out in path order; the manifest must outlive the function.
BaseSnapshotFiles manifestSnapshotFiles(const lazyfs::Manifest& m);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_SNAPSHOT_FILES_H_
