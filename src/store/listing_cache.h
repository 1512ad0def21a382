// The listing cache: recent checkout listings of each slice kept beside the
// objects, so that a checkout can stop at its header or ask for a delta.
// Everything here is best effort and reports nothing.
#ifndef TW_STORE_LISTING_CACHE_H_
#define TW_STORE_LISTING_CACHE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <set>

#include "store/object_cache.h"

namespace tarnwick::core::v1 {
class Slice;
class SliceRef;
class TreeEntry;
}  // namespace tarnwick::core::v1

namespace tw::store {

namespace v1 = ::tarnwick::core::v1;
using Listing = std::vector<v1::TreeEntry>;

// Listings kept per slice.
inline constexpr size_t kListingsPerSlice = 16;

// Whether TW_LISTING_CACHE turns the cache off (exactly "off").
bool ListingCacheOff();

// The cached listing of the slice at the commit, if any; reading it marks
// it used.
std::optional<Listing> ReadCachedListing(const ObjectCache* cache, const v1::Slice* slice, std::string_view commitID);
void WriteCachedListing(const ObjectCache* cache, const v1::Slice* slice, std::string_view commitID,
                        const Listing& entries);
// Records which slice id a reference last resolved to.
void RememberListingRef(const ObjectCache* cache, const v1::SliceRef* ref, const v1::Slice* slice);

// The newest cached listing of a slice reference (entries not yet loaded).
class ListingBase {
 public:
  std::string SliceID;
  std::string CommitID;  // with its "sha256:" prefix
  std::string DefinitionHash;
  Listing Entries;

  // Whether this is the listing of that slice at that commit.
  bool Matches(const v1::Slice* slice, std::string_view commitID) const;
  // Reads the file on the first call; not ok leaves nothing loaded.
  std::optional<Listing> LoadEntries();
  void Touch() const;
  void Remove() const;

 private:
  friend std::optional<ListingBase> NewestCachedListingMeta(const ObjectCache*, const v1::SliceRef*);
  std::string path_;
  bool loaded_ = false;
};

std::optional<ListingBase> NewestCachedListingMeta(const ObjectCache* cache, const v1::SliceRef* ref);

// The base listing without the removed paths (and everything below them),
// with the changed entries added or replacing, sorted by path.
Listing ApplyListingDelta(const Listing& base, const std::vector<std::string>& removed, const Listing& changed);

// Decodes a listing file: binary CheckoutEntries ending with the check the
// cache writes, or its JSON mapping; anything else is no listing.
std::optional<Listing> unmarshalCachedListing(std::string_view data);
// Keeps the 16 most recently used listings of a slice's folder.
void pruneListingCache(const std::string& dir);
// Whether a delta that removed `removed` removed `path`.
bool removedByDelta(std::string_view path, const std::set<std::string, std::less<>>& removed);
// A name safe to use as one path segment of the cache: no "/", "\", ".."
// and no control characters.
bool safeCacheName(std::string_view name);

}  // namespace tw::store

#endif  // TW_STORE_LISTING_CACHE_H_
