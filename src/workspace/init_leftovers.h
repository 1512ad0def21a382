// What a tw init killed before it finished left in its folder: the files and
// folders its record says it was to write, told apart from anything the user
// put there since, so that only the former are ever removed.
#ifndef TW_WORKSPACE_INIT_LEFTOVERS_H_
#define TW_WORKSPACE_INIT_LEFTOVERS_H_

#include <string>

#include "base/err.h"
#include "store/checkout.h"
#include "workspace/metadata.h"
#include "wsmeta/metadata_commit.h"

namespace tw::workspace {

// Puts into the init record `rec` the files and folders a checkout of
// `entries` into a workspace of `ws` writes.
void planInitCheckout(const Config& ws, const store::Listing& entries, wsmeta::OperationRecord& rec);

// Removes from `root` what the interrupted init of record `rec` wrote
// there: its files while they hold what it wrote, its temporary files, the
// folders it made once empty, and .tw last but for its lock file, which the
// caller holds. When anything else is there (a
// file it did not write or that changed since, a folder it did not make),
// nothing is removed and the error (workspace_not_empty) names them; its
// hint moves them out of the folder, then runs `again`.
Err clearInterruptedInitAt(const std::string& root, const wsmeta::OperationRecord& rec, const std::string& again);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_INIT_LEFTOVERS_H_
