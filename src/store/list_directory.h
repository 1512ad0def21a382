// The paged directory listing: ListDirectory called page after page until
// the server says there is no more.
#ifndef TW_STORE_LIST_DIRECTORY_H_
#define TW_STORE_LIST_DIRECTORY_H_

#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "store/clients.h"

namespace tarnwick::core::v1 {
class TreeEntry;
}  // namespace tarnwick::core::v1

namespace tw::store {

struct DirectoryPages {
  std::vector<v1::TreeEntry> entries;  // in arrival order
  bool allRecursive = true;            // every page said it listed the whole subtree
};

// Sends the request (null counts as empty) with each answer's next_cursor
// as the next cursor until one comes back empty (after trimming). A cursor
// the server already gave once fails with "directory pagination did not
// advance for %s" (the path): a loop of any length ends.
Result<DirectoryPages> listDirectoryPages(const Context& ctx, const RepositoryServiceClient& repo,
                                          const v1::ListDirectoryRequest* req);

}  // namespace tw::store

#endif  // TW_STORE_LIST_DIRECTORY_H_
