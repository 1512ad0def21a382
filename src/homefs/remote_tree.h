// Reading remote trees at one commit: every entry below a path, and the
// map of a path's entries that diffs and uploads compare against.
#ifndef TW_HOMEFS_REMOTE_TREE_H_
#define TW_HOMEFS_REMOTE_TREE_H_

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "proto/core/v1/repository.pb.h"
#include "store/clients.h"

namespace tw::homefs {

// Page size of the fs listings.
inline constexpr int kListPageSize = 1000;

// All entries below `path` at the commit: one recursive paged listing when
// the server lists subtrees, else one paged listing per directory,
// breadth first.
Result<std::vector<tarnwick::core::v1::TreeEntry>> listDirectoryRecursive(
    const Context& ctx, const store::RepositoryServiceClient& repo, const std::string& commitID,
    const std::string& path);

struct remoteEntries {
  std::map<std::string, tarnwick::core::v1::TreeEntry> byPath;
  bool exists = false;  // something is at the path
};

// The entry at `path` and, for a directory, every entry below it, by path.
// An empty commit or a path that does not exist gives an empty map.
Result<remoteEntries> listRemoteEntriesMap(const Context& ctx, const store::RepositoryServiceClient& repo,
                                           const std::string& commitID, const std::string& path);

}  // namespace tw::homefs

#endif  // TW_HOMEFS_REMOTE_TREE_H_
