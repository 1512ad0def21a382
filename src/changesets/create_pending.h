// Where tw create puts a changeset and what it measures the edits
// against, and the record of a create stopped between adding its changeset
// to a dependency tree and giving it its first patchset.
#ifndef TW_CHANGESETS_CREATE_PENDING_H_
#define TW_CHANGESETS_CREATE_PENDING_H_

#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "proto/core/v1/changeset.pb.h"
#include "workspace/metadata.h"
#include "workspace/snapshot.h"

namespace tw::changesets {

namespace v1 = ::tarnwick::core::v1;

struct pendingCreate {
  std::string changesetID;
  std::string stackID;
  bool newTree = false;  // the create made the tree too
};

// .tw/create-pending.json: none when absent.
Result<std::optional<pendingCreate>> readPendingCreate(const cli::Runner& r);
Err writePendingCreate(const cli::Runner& r, const pendingCreate& p);
// Takes room in .tw for the records a create writes once the server has
// made its changeset (this record, and the move's operation record), so
// that a full disk refuses the create before anything is made (disk_full).
Err reserveCreateRecords(const cli::Runner& r);
// Gives back what of that room is left unused.
void releaseCreateRecords(const cli::Runner& r);
// Removes the record; an absent one is fine.
Err clearPendingCreate(const cli::Runner& r);

// The snapshot a new changeset's edits are measured against: the tree's base
// through `selector`. When that is the workspace's own changeset and the
// tree has moved on from what the workspace holds (the changeset landed or
// got a newer patchset, or the tree's base is one the workspace has not
// synced to), it is what the workspace holds instead (`held`), and the new
// changeset builds on the workspace's own patchset.
struct createBase {
  std::pair<std::string, workspace::FileMap> snapshot;
  bool held = false;
};
Result<createBase> createBaseSnapshot(cli::Session& s, const workspace::snapshotEnv& env, v1::ChangesetStack& tree,
                                      const workspace::State& state, const std::string& selector);

// The changeset a create fills: the empty one a stopped create left where
// this one goes (its title and description brought up to date), else a new
// one, in a new tree when `newTree`, recorded until state.json names it.
// One left elsewhere is abandoned first.
struct placedChangeset {
  std::string changesetID;
  std::string stackID;
};
struct placeRequest {
  bool newTree = false;
  std::string activeStack;
  v1::SliceRef slice;
  std::string baseCommit;
  std::string parentID;
  std::string parentPatchset;
  std::string title;
  std::string description;
};
Result<placedChangeset> placeNewChangeset(cli::Session& s, const cli::Runner& r, const placeRequest& req);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_CREATE_PENDING_H_
