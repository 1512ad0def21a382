// Paging through ListDirectory.
#include "store/list_directory.h"

#include <set>

#include "base/strings.h"
#include "proto/core/v1/repository.pb.h"

namespace tw::store {

Result<DirectoryPages> listDirectoryPages(const Context& ctx, const RepositoryServiceClient& repo,
                                          const v1::ListDirectoryRequest* reqIn) {
  v1::ListDirectoryRequest req;
  if (reqIn) req = *reqIn;
  DirectoryPages out;
  // The starting cursor counts as seen, so a server that hands back the cursor it was just asked
  // with fails after that one call.
  std::set<std::string> seen{req.cursor()};
  for (;;) {
    auto resp = repo.ListDirectory(ctx, req);
    if (!resp) return resp.error();
    for (auto& e : *resp->mutable_entries()) out.entries.push_back(std::move(e));
    if (!resp->recursive()) out.allRecursive = false;
    std::string next = resp->next_cursor();
    // The cursor decides, not an empty page. Only this test trims: a cursor with text goes back as
    // received.
    if (TrimSpace(next).empty()) return out;
    if (!seen.insert(next).second) return Errorf("directory pagination did not advance for {}", req.path());
    req.set_cursor(next);
  }
}

}  // namespace tw::store
