// A fork that has not finished: the mark a fork leaves in its new
// workspace's state folder from before the workspace has a record until the
// checkpoint's edits are in it. A fork killed half-way leaves the mark, and
// the workspace is refused by every command but the fork that finishes it.
#ifndef TW_MOUNTD_UNFINISHED_FORK_H_
#define TW_MOUNTD_UNFINISHED_FORK_H_

#include <optional>
#include <string>

#include "base/result.h"

namespace tw::mountd {

struct UnfinishedFork {
  std::string SourceID;    // the workspace the checkpoint belongs to
  std::string SourcePath;  // its mount path when the fork began
  int64_t Checkpoint = 0;  // the checkpoint's number
  std::string Dir;         // the folder forked into
};

Err WriteUnfinishedFork(const std::string& root, const std::string& id, const UnfinishedFork& f);
// None when the workspace has no mark; a mark that does not decode is an
// unfinished fork whose details are lost.
Result<std::optional<UnfinishedFork>> ReadUnfinishedFork(const std::string& root, const std::string& id);
// Removes the mark for good (the removal reaches the disk).
Err ClearUnfinishedFork(const std::string& root, const std::string& id);
// The coded fork_unfinished, its hint the fork command that finishes it.
Err UnfinishedForkError(const UnfinishedFork& f, const std::string& dir);

}  // namespace tw::mountd

#endif  // TW_MOUNTD_UNFINISHED_FORK_H_
