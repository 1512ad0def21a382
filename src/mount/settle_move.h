// The end of a lazy workspace's move that its command did not see through:
// the metadata made to follow the layer, or the record dropped.
#ifndef TW_MOUNT_SETTLE_MOVE_H_
#define TW_MOUNT_SETTLE_MOVE_H_

#include <string>

#include "base/context.h"
#include "base/err.h"
#include "cli/runner.h"
#include "wsmeta/metadata_commit.h"

namespace tw::mount {

// Reads the base the layer at `root` stands on (its journal) and settles
// the move record `rec` of that workspace: a layer on the record's target
// gets its metadata (state, binding, base snapshot, and the changeset,
// patchset and conflicts the record carries) in one commit that also
// removes the record; a layer still on the base it moved from, or metadata
// that already names the layer's base, only loses the record. Notes what
// it did on standard error.
Err settleLazyMove(const cli::Runner& r, const Context& ctx, const std::string& root, const wsmeta::OperationRecord& rec);

}  // namespace tw::mount

#endif  // TW_MOUNT_SETTLE_MOVE_H_
