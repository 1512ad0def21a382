// The listing cache: keys, safety of names, reading, writing, pruning and
// deltas.
#include "store/listing_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/proto_json.h"
#include "base/files.h"
#include "proto/core/v1/repository.pb.h"
#include "store/test_tmpdir.h"

namespace tw::store {
namespace {

using testing::SetAge;
using testing::TempDir;
namespace fs = std::filesystem;

v1::TreeEntry entry(const std::string& path, const std::string& hash = "") {
  v1::TreeEntry e;
  e.set_path(path);
  e.set_kind(v1::ENTRY_KIND_FILE);
  e.set_content_hash(hash);
  return e;
}

v1::Slice sliceOf(const std::string& id, const std::string& defHash) {
  v1::Slice s;
  s.set_id(id);
  s.set_definition_hash(defHash);
  return s;
}

v1::SliceRef refOf(const std::string& account, const std::string& slice) {
  v1::SliceRef r;
  r.set_account(account);
  r.set_slice(slice);
  return r;
}

std::vector<std::string> paths(const Listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e.path());
  return out;
}

// With the error code a folder that does not exist counts as zero files instead of throwing.
size_t countFiles(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) n++;
  return n;
}

class ListingCacheTest : public ::testing::Test {
 protected:
  // The variable is cleared before and after each test, so a value from the environment or from
  // another test cannot switch the cache off.
  void SetUp() override {
    ::unsetenv("TW_LISTING_CACHE");
    cache_ = ObjectCache::New(tmp_ / "c").value();
  }
  void TearDown() override { ::unsetenv("TW_LISTING_CACHE"); }
  std::string dirOf(const std::string& sliceID) { return tmp_ / ("c/listings/" + sliceID); }
  // Declared before cache_, so the folder object is destroyed after the cache that lives in it.
  TempDir tmp_;
  ObjectCache cache_;
};

TEST_F(ListingCacheTest, WriteReadAndNewest) {
  auto s = sliceOf("sl_1", "def1");
  auto ref = refOf("acct", "home");
  // Nothing has recorded the reference yet, so there is no slice id to start from.
  EXPECT_FALSE(NewestCachedListingMeta(&cache_, &ref));
  WriteCachedListing(&cache_, &s, "sha256:abc", {entry("/acct/a", "h1"), entry("/acct/b")});
  EXPECT_TRUE(fs::exists(dirOf("sl_1") + "/def1@abc.pb"));
  auto got = ReadCachedListing(&cache_, &s, "abc");  // prefix or not, same key
  ASSERT_TRUE(got);
  EXPECT_EQ(paths(*got), (std::vector<std::string>{"/acct/a", "/acct/b"}));
  EXPECT_EQ((*got)[0].content_hash(), "h1");

  RememberListingRef(&cache_, &ref, &s);
  // The file holds the bare id with no newline; the lookup uses its whole contents as a folder
  // name.
  EXPECT_EQ(ReadFile(tmp_ / "c/listings/refs/acct@home").value(), "sl_1");
  auto base = NewestCachedListingMeta(&cache_, &ref);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->SliceID, "sl_1");
  // The file name says just "abc"; the prefix is put back when the name is split.
  EXPECT_EQ(base->CommitID, "sha256:abc");
  EXPECT_EQ(base->DefinitionHash, "def1");
  EXPECT_TRUE(base->Matches(&s, "sha256:abc"));
  EXPECT_TRUE(base->Matches(&s, "abc"));
  EXPECT_FALSE(base->Matches(&s, "abd"));
  // Same slice id and commit but another definition hash: the cached listing does not count as
  // this slice's.
  auto other = sliceOf("sl_1", "def2");
  EXPECT_FALSE(base->Matches(&other, "abc"));
  // Until this call the base knows only what the file name told it; loading fills Entries.
  ASSERT_TRUE(base->LoadEntries());
  EXPECT_EQ(base->Entries.size(), 2u);
}

TEST_F(ListingCacheTest, EmptyListingIsAnEmptyFile) {
  auto s = sliceOf("sl_1", "d");
  WriteCachedListing(&cache_, &s, "c1", {});
  // No entries: nothing but the check.
  EXPECT_EQ(fs::file_size(dirOf("sl_1") + "/d@c1.pb"), 10u);
  auto got = ReadCachedListing(&cache_, &s, "c1");
  // The optional must hold a value here: an empty listing is a hit, while no value would mean a
  // miss.
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// A listing file cut short, zeroed or changed (the cache is not synced, so
// a crash can leave any of these) is no listing, never a smaller one; the
// file still decodes as the message for any reader of it.
TEST_F(ListingCacheTest, DamagedListingIsNoListing) {
  auto s = sliceOf("sl_1", "d");
  WriteCachedListing(&cache_, &s, "c1", {entry("/acct/a", "h1"), entry("/acct/b", "h2"), entry("/acct/c", "h3")});
  const std::string file = dirOf("sl_1") + "/d@c1.pb";
  const std::string good = ReadFile(file).value();
  v1::CheckoutEntries plain;
  // Parses the whole file, check included: the parser passes over field 15 as unknown and still
  // finds the three entries.
  ASSERT_TRUE(plain.ParseFromString(good));
  EXPECT_EQ(plain.entries_size(), 3);
  // The message as an older writer left it: without the check.
  const std::string bare = good.substr(0, good.size() - 10);
  v1::CheckoutEntries bareMsg;
  ASSERT_TRUE(bareMsg.ParseFromString(bare));
  EXPECT_EQ(bareMsg.entries_size(), 3);
  std::string flipped = good;
  // Changes one bit near the start and leaves the check itself whole, so it is the checksum
  // comparison that must refuse the file.
  flipped[3] ^= 0x01;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, bare.size() / 3 * 2)},
      {"check cut", good.substr(0, good.size() - 1)},
      {"zeroed", std::string(good.size(), '\0')},
      {"one bit", flipped},
      {"no check", bare},
  };
  // The cases fail at different steps: the empty file is shorter than a check, the zeroed one has
  // no tag byte, and the one without a check would parse as a message yet is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(WriteAtomicFile(file, c.bytes, 0600));
    EXPECT_FALSE(ReadCachedListing(&cache_, &s, "c1"));
  }
  // The good bytes go back under the same name and are read again, which shows that the earlier
  // misses left nothing behind that blocks the key.
  ASSERT_FALSE(WriteAtomicFile(file, good, 0600));
  auto got = ReadCachedListing(&cache_, &s, "c1");
  ASSERT_TRUE(got);
  EXPECT_EQ(paths(*got), (std::vector<std::string>{"/acct/a", "/acct/b", "/acct/c"}));
}

TEST_F(ListingCacheTest, OffOnlyWhenExactlyOff) {
  auto s = sliceOf("sl_1", "d");
  auto ref = refOf("acct", "home");
  for (const char* v : {"OFF", " off"}) {
    ::setenv("TW_LISTING_CACHE", v, 1);
    WriteCachedListing(&cache_, &s, "c1", {entry("/acct/a")});
    // A hit proves both halves: the write and the read each ignored a value that is merely close
    // to "off".
    EXPECT_TRUE(ReadCachedListing(&cache_, &s, "c1")) << v;
  }
  ::setenv("TW_LISTING_CACHE", "off", 1);
  // The listing for c1 is still on disk from the loop above, so this miss comes from the switch
  // and not from an absent file.
  EXPECT_FALSE(ReadCachedListing(&cache_, &s, "c1"));
  WriteCachedListing(&cache_, &s, "c2", {entry("/acct/a")});
  RememberListingRef(&cache_, &ref, &s);
  EXPECT_FALSE(fs::exists(dirOf("sl_1") + "/d@c2.pb"));
  // The reference was first recorded while the cache was off, so not even its folder exists.
  EXPECT_FALSE(fs::exists(tmp_ / "c/listings/refs"));
  EXPECT_FALSE(NewestCachedListingMeta(&cache_, &ref));
}

TEST_F(ListingCacheTest, UnsafeNamesAreNeverCached) {
  struct Case {
    const char* name;
    std::string sliceID, defHash, account;
  } cases[] = {
      {"slash in id", "a/b", "d", "acct"},     {"backslash in id", "a\\b", "d", "acct"},
      {"dots in id", "..", "d", "acct"},       {"slash in hash", "s", "x/y", "acct"},
      {"dots in hash", "s", "..x", "acct"},    {"newline in id", "a\nb", "d", "acct"},
      {"escape in hash", "s", "d\x1b[2J", "acct"}, {"delete in id", "a\x7f", "d", "acct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = sliceOf(c.sliceID, c.defHash);
    auto ref = refOf(c.account, "home");
    // The calls report nothing when a name is refused; the test can see it only by the missing
    // files.
    WriteCachedListing(&cache_, &s, "c1", {entry("/acct/a")});
    // The reference file depends on the slice id, the account and the slice name, not on the
    // definition hash. The cases with a bad hash therefore still record slice "s", all of them in
    // the one file acct@home.
    RememberListingRef(&cache_, &ref, &s);
    EXPECT_FALSE(ReadCachedListing(&cache_, &s, "c1"));
  }
  // Only reference files of safe slice ids were written; no listing.
  for (const auto& e : fs::directory_iterator(tmp_ / "c/listings")) EXPECT_EQ(e.path().filename(), "refs");
  EXPECT_EQ(countFiles(tmp_ / "c/listings/refs"), 1u);  // acct@home -> "s"
  auto safe = sliceOf("s2", "d");
  // A tab is below 0x20, so the reference name is refused although the slice id is fine, and the
  // count stays at one.
  auto tabRef = refOf("ac\tct", "home");
  RememberListingRef(&cache_, &tabRef, &safe);
  EXPECT_EQ(countFiles(tmp_ / "c/listings/refs"), 1u);
  // A reference file naming an unsafe slice id is ignored.
  ASSERT_FALSE(MakeDirAll(tmp_ / "c/listings/refs", 0700));
  // Joined to the listings folder this id would climb out of it, so the id has to be tested again
  // after reading.
  std::ofstream(tmp_ / "c/listings/refs/acct@home") << "../../x";
  auto ref = refOf("acct", "home");
  EXPECT_FALSE(NewestCachedListingMeta(&cache_, &ref));
}

TEST_F(ListingCacheTest, BinaryWinsOverJSONAndReplacesIt) {
  auto s = sliceOf("sl_1", "d");
  ASSERT_FALSE(MakeDirAll(dirOf("sl_1"), 0700));
  // The leading space is deliberate: the decoder skips white space before it looks for "{". The
  // file has no check, so it is read as the JSON form.
  std::ofstream(dirOf("sl_1") + "/d@c1.json") << R"( {"entries":[{"path":"/acct/old","content_hash":"h"}]})";
  auto got = ReadCachedListing(&cache_, &s, "c1");
  ASSERT_TRUE(got);
  EXPECT_EQ(paths(*got), std::vector<std::string>{"/acct/old"});
  EXPECT_EQ((*got)[0].content_hash(), "h");  // schema names accepted in JSON

  WriteCachedListing(&cache_, &s, "c1", {entry("/acct/new")});
  // Writing the binary file removes the JSON one of the same key, so the old entries cannot come
  // back later.
  EXPECT_FALSE(fs::exists(dirOf("sl_1") + "/d@c1.json"));
  EXPECT_EQ(paths(*ReadCachedListing(&cache_, &s, "c1")), std::vector<std::string>{"/acct/new"});
}

TEST_F(ListingCacheTest, NewestPrefersBinaryOnEqualTimes) {
  auto ref = refOf("acct", "home");
  auto s = sliceOf("sl_1", "d");
  RememberListingRef(&cache_, &ref, &s);
  ASSERT_FALSE(MakeDirAll(dirOf("sl_1"), 0700));
  std::ofstream(dirOf("sl_1") + "/d@c1.json") << "{}";
  // An empty file is no valid listing, but the lookup of the newest goes by names and times and
  // does not open it.
  std::ofstream(dirOf("sl_1") + "/d@c2.pb") << "";
  std::ofstream(dirOf("sl_1") + "/d@sha1:c3.pb") << "";
  // Both files get the same age, so only the preference for .pb can decide between them; the third
  // file is older and out of the running.
  for (const char* n : {"d@c1.json", "d@c2.pb"}) SetAge(dirOf("sl_1") + "/" + n, std::chrono::seconds(100));
  SetAge(dirOf("sl_1") + "/d@sha1:c3.pb", std::chrono::seconds(200));
  auto base = NewestCachedListingMeta(&cache_, &ref);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->CommitID, "sha256:c2");

  // A commit id that already holds ":" is offered unchanged.
  SetAge(dirOf("sl_1") + "/d@sha1:c3.pb", std::chrono::seconds(1));
  // Now one second old, c3 is the newest. Its id already names a hash, so no "sha256:" is added.
  EXPECT_EQ(NewestCachedListingMeta(&cache_, &ref)->CommitID, "sha1:c3");

  // The newest file written under an empty definition hash offers nothing,
  // though it can be read by its key.
  auto noDef = sliceOf("sl_1", "");
  // Just written, so it is the newest file, under the name "@c9.pb". With nothing before the "@"
  // the lookup gives up and does not fall back to c3.
  WriteCachedListing(&cache_, &noDef, "c9", {entry("/acct/x")});
  EXPECT_TRUE(ReadCachedListing(&cache_, &noDef, "c9"));
  EXPECT_FALSE(NewestCachedListingMeta(&cache_, &ref));
}

TEST_F(ListingCacheTest, KeepsSixteenMostRecentlyUsed) {
  auto s = sliceOf("sl_1", "d");
  ASSERT_FALSE(MakeDirAll(dirOf("sl_1"), 0700));
  // Has no listing extension and is the oldest file in the folder, so it would go first if pruning
  // counted it.
  std::ofstream(dirOf("sl_1") + "/listing-stray") << "x";
  SetAge(dirOf("sl_1") + "/listing-stray", std::chrono::hours(100));
  for (int i = 0; i < 16; i++) {
    WriteCachedListing(&cache_, &s, "c" + std::to_string(i), {});
    // Ages run from 100 minutes for c0 down to 85 for c15. They are set by hand because files
    // written in quick succession could share a time.
    SetAge(dirOf("sl_1") + "/d@c" + std::to_string(i) + ".pb", std::chrono::minutes(100 - i));
  }
  ReadCachedListing(&cache_, &s, "c0");  // the oldest becomes the newest
  // This makes 17 listings. The read has just moved c0 to the front, which leaves c1, 99 minutes
  // old, as the one to go.
  WriteCachedListing(&cache_, &s, "c16", {});
  EXPECT_EQ(countFiles(dirOf("sl_1")), 17u);  // 16 listings and the stray file
  EXPECT_TRUE(fs::exists(dirOf("sl_1") + "/d@c0.pb"));
  EXPECT_FALSE(fs::exists(dirOf("sl_1") + "/d@c1.pb"));
  EXPECT_TRUE(fs::exists(dirOf("sl_1") + "/listing-stray"));
}

TEST(ApplyListingDeltaTest, RemovedFoldersAndChangedEntries) {
  // Removing /a/b takes the entry itself, /a/b/c and /a/b/sub/d; /a/bc merely shares the letters
  // and stays.
  Listing base = {entry("/a/b"), entry("/a/b/c"), entry("/a/bc"), entry("/a/z", "old"), entry("/a/b/sub/d")};
  Listing changed = {entry("/a/b/c", "new"), entry("/a/y"), entry("/a/z", "first"), entry("/a/z", "second")};
  Listing got = ApplyListingDelta(base, {"/a/b"}, changed);
  // The order is by bytes: "/" sorts before "c", so /a/b/c comes before /a/bc. The path /a/b/c is
  // back because changes are applied after removals.
  EXPECT_EQ(paths(got), (std::vector<std::string>{"/a/b/c", "/a/bc", "/a/y", "/a/z"}));
  EXPECT_EQ(got[0].content_hash(), "new");
  // /a/z was changed twice in one delta, and the later entry is the one kept.
  EXPECT_EQ(got[3].content_hash(), "second");

  std::set<std::string, std::less<>> root{"/", ""};
  EXPECT_TRUE(removedByDelta("/", root));
  // The walk up from "/a" stops at the leading slash, so neither "/" nor the empty name is ever
  // looked up for it.
  EXPECT_FALSE(removedByDelta("/a", root));
  std::set<std::string, std::less<>> dir{"/acct/dir"};
  EXPECT_TRUE(removedByDelta("/acct/dir/sub/b", dir));
  // The parent of /acct/dir2 is /acct; a removed folder matches whole segments, not a common
  // beginning.
  EXPECT_FALSE(removedByDelta("/acct/dir2", dir));
}

}  // namespace
}  // namespace tw::store
