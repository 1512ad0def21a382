// What a workspace on a dependency tree holds: the patchsets it was given
// for its recorded patchset, over its base. Patchsets never change, so this
// stays true when the tree moves on without the workspace (an ancestor
// lands, the changeset is made a root, a replay happens elsewhere), where
// the tree's current patchsets no longer describe the files.
#ifndef TW_WORKSPACE_HELD_SNAPSHOT_H_
#define TW_WORKSPACE_HELD_SNAPSHOT_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "proto/core/v1/changeset.pb.h"
#include "rpc/conn.h"
#include "workspace/snapshot.h"

namespace tw::workspace {

// The changeset's patchset `patchsetID`, then the patchset it was built on
// (base kind "patchset"), looked up among every changeset of the tree, and
// so on down to one built on a commit; root first. Entries whose changeset
// the tree carries without patchsets are fetched (with a connection) and
// stored back. None when the patchset is blank or not the changeset's, or a
// link leads out of the tree.
Result<std::optional<std::vector<v1::Patchset>>> heldPatchsetChain(const Context& ctx, const rpc::Conn* conn,
                                                                   v1::ChangesetStack& tree,
                                                                   const std::string& changesetID,
                                                                   const std::string& patchsetID);

// `baseFiles` carried through that chain; none as above.
Result<std::optional<FileMap>> heldTreeSnapshot(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                                v1::ChangesetStack& tree, const std::string& changesetID,
                                                const std::string& patchsetID, const FileMap& baseFiles);

// What a workspace on a changeset holds over its base files, where that
// differs from them: for each path its changesets change, the file it holds
// instead, or none where they remove it. The patchsets are those of the
// state's changeset at its recorded patchset and the ones it was built on
// in its tree (its own alone outside a tree). Empty without a current
// changeset, or when that patchset is not found.
Result<std::map<std::string, std::optional<BaseSnapshotFile>>> heldChangesOverBase(const snapshotEnv& env,
                                                                                   const Context& ctx,
                                                                                   const rpc::Conn& conn,
                                                                                   const State& st,
                                                                                   const FileMap& baseFiles);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_HELD_SNAPSHOT_H_
