// Moving a workspace as one transaction: its files, the server's record of
// the move, and the metadata commit, in the order that records nothing
// before it is done.
#ifndef TW_WORKSPACE_WORKSPACE_MOVE_H_
#define TW_WORKSPACE_WORKSPACE_MOVE_H_

#include <functional>
#include <optional>
#include <string>

#include "base/err.h"
#include "base/result.h"
#include "wsmeta/metadata_commit.h"

namespace tw::workspace {

// The steps of one move, each given by its command. The plan (what each
// file becomes, and the server request, its uploads made) is made before:
// nothing of it is recorded anywhere yet.
struct workspaceMoveSteps {
  // The workspace's root.
  std::string root;
  // Writes the files, each planned in the operation record first
  // (planWorkspaceChanges): a command that fails or is killed from here on
  // has them put back by the workspace's lock (withWorkspaceLock).
  std::function<Err()> files;
  // Writes the new base's metadata ahead (StageForwardBase), when the move
  // changes the base: the move can then be finished without the server.
  std::function<Err()> stage;
  // Records the move on the server; empty: the move is the workspace's own.
  // It answers what the workspace then holds (the changeset and patchset
  // the server recorded, with the base staged above), which the operation
  // record carries from then on: a command killed or failing between the
  // record and the commit is finished by the next command, never undone
  // into a workspace the server has moved on from.
  std::function<Result<wsmeta::OperationForward>()> record;
  // What the record is to make, said before it is asked for (the
  // changeset, the patchset it follows, its kind and base, with
  // PatchsetID empty); none: a command killed while the server is asked
  // is undone, whatever the server did.
  std::optional<wsmeta::OperationForward> sent;
  // The metadata commit of the new state, which closes the operation record.
  std::function<Err()> commit;
};

// Runs the steps in that order and stops at the first that fails. A failure
// before the server's record leaves the server as it was, and the files go
// back; the server never holds a move whose files the workspace did not get.
Err runWorkspaceMove(const workspaceMoveSteps& steps);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_WORKSPACE_MOVE_H_
