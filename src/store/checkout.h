// The checkout stream: a slice's listing at a commit (and, into an empty
// cache, its contents), working hand in hand with the listing cache.
#ifndef TW_STORE_CHECKOUT_H_
#define TW_STORE_CHECKOUT_H_

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "proto/core/v1/common.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "store/clients.h"
#include "store/listing_cache.h"
#include "store/object_cache.h"

namespace tw::store {

// What one checkout brought: the slice (with its definition), the commit,
// the complete listing, and the contents stored in the cache on the way.
struct receivedCheckout {
  v1::Slice slice;
  std::string commitID;
  Listing entries;
  std::set<std::string> fetched;
};

// The slice's head; contents too when the cache is empty.
Result<receivedCheckout> receiveCheckout(const Context& ctx, const RepositoryServiceClient& repo,
                                         const v1::SliceRef& ref, const ObjectCache* cache);
// The slice's head, listing only.
Result<receivedCheckout> receiveCheckoutListing(const Context& ctx, const RepositoryServiceClient& repo,
                                                const v1::SliceRef& ref, const ObjectCache* cache);
// The listing at a commit.
Result<receivedCheckout> receiveCheckoutListingAt(const Context& ctx, const RepositoryServiceClient& repo,
                                                  const v1::SliceRef& ref, const std::string& commitID,
                                                  const ObjectCache* cache);
// The listing at a commit as changes since one the caller holds: the commit
// it was listed at and the slice definition it was listed under. With
// `delta`, `entries` are the entries added or changed since and `removed`
// the paths gone, each with everything under it; otherwise `entries` is the
// whole listing. The listing cache is neither read nor written.
struct checkoutChanges {
  v1::Slice slice;
  std::string commitID;
  bool delta = false;
  Listing entries;
  std::vector<std::string> removed;
};
Result<checkoutChanges> receiveCheckoutChangesSince(const Context& ctx, const RepositoryServiceClient& repo,
                                                    const v1::SliceRef& ref, const std::string& commitID,
                                                    const std::string& sinceCommitID,
                                                    const std::string& sinceDefinitionHash);
Result<receivedCheckout> receiveCheckoutStreamWithOptions(const Context& ctx, const RepositoryServiceClient& repo,
                                                          const v1::SliceRef& ref, const std::string& commitID,
                                                          const ObjectCache* cache, bool includeContent,
                                                          bool mayNameCached);

}  // namespace tw::store

#endif  // TW_STORE_CHECKOUT_H_
