// The listing cache: files under "listings" in the cache root, written
// through a temporary file and a rename, every failure ignored.
#include "store/listing_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "api/proto_json.h"
#include "api/protobuf_log.h"
#include "base/cache_checksum.h"
#include "base/files.h"
#include "base/strings.h"
#include "proto/core/v1/repository.pb.h"
#include "store/paths.h"
#include "store/runner_env.h"

namespace tw::store {
namespace {

constexpr std::string_view kSha256Prefix = "sha256:";

// Lets an id with and without the prefix meet at one key: "sha256:abc" and "abc" both give "abc".
// Another prefix, as in "sha1:c3", stays in place.
std::string_view stripSha256(std::string_view id) {
  if (id.substr(0, kSha256Prefix.size()) == kSha256Prefix) id.remove_prefix(kSha256Prefix.size());
  return id;
}

// Removes a ".pb" or ".json" ending; false when there is none.
bool stripListingCacheExt(std::string& name) {
  for (std::string_view ext : {".pb", ".json"}) {
    if (HasSuffix(name, ext)) {
      name.resize(name.size() - ext.size());
      return true;
    }
  }
  return false;
}

std::string listingsDir(const ObjectCache& cache) { return JoinPath(cache.Root(), "listings"); }

// The key path (without extension), or "" when there is no key.
std::string listingCacheKeyPath(const ObjectCache* cache, const v1::Slice* slice, std::string_view commitID) {
  if (!cache || !slice || slice->id().empty() || commitID.empty()) return "";
  // Slice "sl_1" with definition hash "def1" at "sha256:abc" gives listings/sl_1/def1@abc. The
  // definition hash may be empty, which gives "@abc": such a file can be read by its key, but
  // NewestCachedListingMeta does not offer it.
  std::string key = slice->definition_hash() + "@" + std::string(stripSha256(commitID));
  // Both parts become path segments, so a separator or ".." in either means no key, and callers
  // then skip the cache.
  if (!safeCacheName(slice->id()) || !safeCacheName(key)) return "";
  return JoinPath(JoinPath(listingsDir(*cache), slice->id()), key);
}

std::string listingRefPath(const ObjectCache* cache, const v1::SliceRef* ref) {
  if (!cache || !ref || ref->account().empty() || ref->slice().empty()) return "";
  std::string name = ref->account() + "@" + ref->slice();
  if (!safeCacheName(name)) return "";
  return JoinPath(JoinPath(listingsDir(*cache), "refs"), name);
}

// Null times set the modification time to now. That time is the only record of use: pruning and
// the search for the newest listing both order by it.
void touchNow(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

// Replaces `dest` with `data`; nothing is left behind on failure. A cache
// file is made again when lost: not synced.
bool replaceFile(std::string_view data, const std::string& dest) {
  // WriteAtomicFile returns an error that tests false on success, hence the negation.
  return !WriteAtomicFile(dest, data, 0600, AtomicWriteOptions{.sync = false});
}

std::optional<struct stat> statOf(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// A strict order, as std::sort requires: with equal seconds and nanoseconds neither file is newer.
bool newer(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

bool sameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool safeCacheName(std::string_view name) {
  // ".." is refused anywhere in the name, so "a..b" fails too. An empty name passes, so callers
  // test for that themselves.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : name) {
    // The unsigned type matters: bytes from 0x80 up, as in UTF-8 names, would be negative in a
    // signed char and fall under 0x20.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool ListingCacheOff() { return ProcessGetenv("TW_LISTING_CACHE") == "off"; }

namespace {

// A listing file ends with its check: field 15 of CheckoutEntries (unknown
// to the message, so any reader of the message passes over it) holding the
// checksum of the bytes before it. A file cut short or zeroed by a crash
// (the cache is not synced) then never passes for a smaller listing.
constexpr char kCheckTag = static_cast<char>((15 << 3) | 2);
// One tag byte, one length byte and eight checksum bytes. The tag is 15 * 8 + 2 = 122, which still
// fits in a single byte.
constexpr size_t kCheckBytes = 2 + 8;

void appendListingCheck(std::string& data) {
  // The sum has to be taken before the tag is added, since the reader computes it over the body
  // alone.
  const uint64_t sum = CacheChecksum(data);
  data += kCheckTag;
  data += static_cast<char>(8);
  // Lowest byte first; checkedListingBody puts the bytes together in the same order.
  for (int i = 0; i < 8; ++i) data += static_cast<char>((sum >> (8 * i)) & 0xff);
}

// The bytes before a check that holds; none when the check is missing or
// does not hold.
std::optional<std::string_view> checkedListingBody(std::string_view data) {
  // Without this test the subtraction below would wrap for short data. Exactly ten bytes are
  // enough: an empty body with its check is a valid empty listing.
  if (data.size() < kCheckBytes) return std::nullopt;
  std::string_view body = data.substr(0, data.size() - kCheckBytes), check = data.substr(body.size());
  if (check[0] != kCheckTag || check[1] != 8) return std::nullopt;
  uint64_t sum = 0;
  // Going through unsigned char avoids sign extension: a byte 0x80 would otherwise set all the
  // higher bits of the sum.
  for (int i = 0; i < 8; ++i) sum |= static_cast<uint64_t>(static_cast<unsigned char>(check[2 + i])) << (8 * i);
  if (sum != CacheChecksum(body)) return std::nullopt;
  return body;
}

}  // namespace

std::optional<Listing> unmarshalCachedListing(std::string_view data) {
  // A damaged cache file may hold a name that is not UTF-8; the library must
  // not say so on the terminal, possibly before any call started gRPC.
  api::QuietProtobufLog();
  if (auto body = checkedListingBody(data)) {
    v1::CheckoutEntries msg;
    // Bytes whose check holds but that do not parse are refused here and are not tried as JSON.
    if (!msg.ParseFromArray(body->data(), static_cast<int>(body->size()))) return std::nullopt;
    return Listing(msg.entries().begin(), msg.entries().end());
  }
  // Otherwise only the older JSON form, which cannot be cut short and still
  // decode; binary bytes without their check are as good as lost.
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) i++;
  // The first byte after white space must open a JSON object, so binary data without a valid check
  // stops here before the JSON decoder sees it.
  if (i == data.size() || data[i] != '{') return std::nullopt;
  v1::CheckoutEntries msg;
  if (api::FromProtoJSON(data, &msg)) return std::nullopt;
  return Listing(msg.entries().begin(), msg.entries().end());
}

std::optional<Listing> ReadCachedListing(const ObjectCache* cache, const v1::Slice* slice, std::string_view commitID) {
  if (ListingCacheOff()) return std::nullopt;
  std::string key = listingCacheKeyPath(cache, slice, commitID);
  if (key.empty()) return std::nullopt;
  // The binary file goes first. When it is absent or damaged the JSON file of the same key still
  // gets its turn.
  for (const char* ext : {".pb", ".json"}) {
    std::string p = key + ext;
    auto data = ReadFile(p);
    if (!data) continue;
    auto entries = unmarshalCachedListing(*data);
    if (!entries) continue;
    // Marked as used only after decoding, so a damaged file does not gain a place among the recent
    // ones.
    touchNow(p);
    return entries;
  }
  return std::nullopt;
}

void WriteCachedListing(const ObjectCache* cache, const v1::Slice* slice, std::string_view commitID,
                        const Listing& entries) {
  if (ListingCacheOff()) return;
  std::string key = listingCacheKeyPath(cache, slice, commitID);
  if (key.empty()) return;
  v1::CheckoutEntries msg;
  msg.mutable_entries()->Reserve(static_cast<int>(entries.size()));
  for (const auto& e : entries) *msg.add_entries() = e;
  std::string data;
  if (!msg.SerializeToString(&data)) return;
  // Comes last, so that the check covers the whole message and stands at the very end, where the
  // reader looks for it.
  appendListingCheck(data);
  std::string dir = ParentDir(key);
  if (MakeDirAll(dir, 0700)) return;
  // The JSON file of the same key goes only once the binary one is in place; a failed write leaves
  // it readable.
  if (!replaceFile(data, key + ".pb")) return;
  ::unlink((key + ".json").c_str());
  pruneListingCache(dir);
}

void pruneListingCache(const std::string& dir) {
  auto names = ReadDirNames(dir);
  // A cheap way out: the count includes files that are not listings, so 16 names or fewer cannot
  // hold more than 16 listings.
  if (!names || names->size() <= kListingsPerSlice) return;
  std::vector<std::pair<std::string, struct stat>> listings;
  for (auto& n : *names) {
    std::string bare = n;
    // Files without a listing extension neither count towards the limit nor get removed.
    if (!stripListingCacheExt(bare)) continue;
    std::string p = JoinPath(dir, n);
    if (auto st = statOf(p)) listings.emplace_back(p, *st);
  }
  std::sort(listings.begin(), listings.end(), [](const auto& a, const auto& b) { return newer(a.second, b.second); });
  // With the newest first, everything from index 16 on goes. With 17 listings that is one file,
  // the least recently used. A key present as both .pb and .json counts twice.
  for (size_t i = kListingsPerSlice; i < listings.size(); i++) ::unlink(listings[i].first.c_str());
}

void RememberListingRef(const ObjectCache* cache, const v1::SliceRef* ref, const v1::Slice* slice) {
  std::string path = listingRefPath(cache, ref);
  if (path.empty() || !slice || slice->id().empty() || !safeCacheName(slice->id()) || ListingCacheOff()) return;
  auto cur = ReadFile(path);
  // A reference that still resolves to the same slice costs one read and no write.
  if (cur && *cur == slice->id()) return;
  std::string dir = ParentDir(path);
  if (MakeDirAll(dir, 0700)) return;
  replaceFile(slice->id(), path);
}

// Goes from the reference file to a slice id, from there to the slice's folder, and picks the
// newest listing by modification time. The hash and commit come from the file name alone; the
// contents stay unread until LoadEntries, so a damaged file can be offered here.
std::optional<ListingBase> NewestCachedListingMeta(const ObjectCache* cache, const v1::SliceRef* ref) {
  if (ListingCacheOff()) return std::nullopt;
  std::string refPath = listingRefPath(cache, ref);
  if (refPath.empty()) return std::nullopt;
  auto sliceID = ReadFile(refPath);
  // The id was read from disk and becomes a path segment next, so it must pass the same test as
  // when it was written.
  if (!sliceID || sliceID->empty() || !safeCacheName(*sliceID)) return std::nullopt;
  std::string dir = JoinPath(listingsDir(*cache), *sliceID);
  auto names = ReadDirNames(dir);
  if (!names) return std::nullopt;
  std::string best;
  struct stat bestSt {};
  for (const auto& n : *names) {
    std::string bare = n;
    if (!stripListingCacheExt(bare)) continue;
    auto st = statOf(JoinPath(dir, n));
    if (!st) continue;
    // On equal times the binary file wins, whatever order the folder is read in.
    if (best.empty() || newer(*st, bestSt) || (sameTime(*st, bestSt) && HasSuffix(n, ".pb") && !HasSuffix(best, ".pb"))) {
      best = n;
      bestSt = *st;
    }
  }
  if (best.empty()) return std::nullopt;
  std::string bare = best;
  stripListingCacheExt(bare);
  // Splits at the last "@", so a definition hash may hold one itself: "def1@abc" gives "def1" and
  // "abc".
  auto at = bare.rfind('@');
  // A newest file with an empty half, such as "@c9", ends the search; the next newest is not
  // tried.
  if (at == std::string::npos || at == 0 || at + 1 == bare.size()) return std::nullopt;
  ListingBase b;
  b.SliceID = *sliceID;
  b.DefinitionHash = bare.substr(0, at);
  b.CommitID = bare.substr(at + 1);
  // The key dropped the prefix, so it is put back. An id that already holds ":", such as
  // "sha1:c3", is left alone.
  if (b.CommitID.find(':') == std::string::npos) b.CommitID = std::string(kSha256Prefix) + b.CommitID;
  b.path_ = JoinPath(dir, best);
  return b;
}

bool ListingBase::Matches(const v1::Slice* slice, std::string_view commitID) const {
  if (!slice || slice->id().empty() || commitID.empty()) return false;
  return slice->id() == SliceID && slice->definition_hash() == DefinitionHash &&
         stripSha256(commitID) == stripSha256(CommitID);
}

std::optional<Listing> ListingBase::LoadEntries() {
  // A flag rather than a test for empty Entries, because an empty listing is a valid result. The
  // caller gets a copy and Entries stays filled.
  if (loaded_) return Entries;
  if (path_.empty()) return std::nullopt;
  auto data = ReadFile(path_);
  if (!data) return std::nullopt;
  auto entries = unmarshalCachedListing(*data);
  if (!entries) return std::nullopt;
  Entries = std::move(*entries);
  loaded_ = true;
  return Entries;
}

void ListingBase::Touch() const {
  if (!path_.empty()) touchNow(path_);
}

void ListingBase::Remove() const {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Tries the path, then each parent: "/a/b/c", "/a/b", "/a". Cutting at slashes keeps "/a/b" from
// matching "/a/bc". The walk stops before the root, so a removed "/" matches just "/" itself.
bool removedByDelta(std::string_view path, const std::set<std::string, std::less<>>& removed) {
  std::string_view p = path;
  for (;;) {
    if (removed.count(p)) return true;
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    p = p.substr(0, slash);
  }
}

Listing ApplyListingDelta(const Listing& base, const std::vector<std::string>& removed, const Listing& changed) {
  std::set<std::string, std::less<>> gone(removed.begin(), removed.end());
  // Holds pointers into base and changed, which both outlive it; entries are copied once, into the
  // result. The map's order is what sorts the listing.
  std::map<std::string, const v1::TreeEntry*> byPath;
  for (const auto& e : base) {
    if (!gone.empty() && removedByDelta(e.path(), gone)) continue;
    byPath[e.path()] = &e;
  }
  // Runs after the removals, so a changed entry below a removed folder survives. Of several
  // changes to one path the last wins.
  for (const auto& e : changed) byPath[e.path()] = &e;
  Listing out;
  out.reserve(byPath.size());
  for (const auto& [path, e] : byPath) out.push_back(*e);
  return out;
}

}  // namespace tw::store
