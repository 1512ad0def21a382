// Content hashes, blob ids and random ids.
#include "store/content_hash.h"

#include <gtest/gtest.h>

#include <set>

namespace tw::store {
namespace {

// Checks the hashing code against fixed digests and against itself. The same content goes through
// the one-shot, reader and incremental paths, which must agree however the bytes are split.
// PieceReader supplies short reads and a failure at the end, and random ids are checked for form
// and for being distinct.
constexpr const char* kEmptyHash = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kHelloHash = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// SHA-256 of "tarnwick.blob.v1", a zero byte, and the content.
constexpr const char* kEmptyBlobID = "sha256:03d6a33da1a71202e42dc03ac8966a1add4bbc029c5676ada8c4e7798556f749";
constexpr const char* kHelloBlobID = "sha256:8681721008973e2074a21b4bfe5acc8b23dd8c865dcbcaacb8ca544b0e4525ea";

// A reader that hands out its bytes in small pieces, then fails or ends.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t piece, bool fail) : data_(std::move(data)), piece_(piece), fail_(fail) {}
  ReadResult Read(char* buf, size_t len) override {
    // 10000 bytes in pieces of 3000 come out as 3000, 3000, 3000 and 1000.
    size_t n = std::min({len, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    // The end or the failure comes in the same result as the last bytes, so a caller that looks at
    // the flags first would lose them.
    if (pos_ == data_.size()) {
      if (fail_) return {n, false, Errorf("disk on fire")};
      return {n, true, {}};
    }
    return {n, false, {}};
  }

 private:
  std::string data_;
  size_t piece_;
  bool fail_;
  size_t pos_ = 0;
};

TEST(ContentHashTest, KnownDigests) {
  struct Case {
    const char* name;
    std::string data;
    const char* hash;
    const char* blobID;
  } cases[] = {
      {"empty", "", kEmptyHash, kEmptyBlobID},
      {"hello", "hello", kHelloHash, kHelloBlobID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawContentHash(c.data), c.hash);
    StringReader r(c.data);
    HashedCount hc = RawContentHashReader(r);
    EXPECT_EQ(hc.hash, c.hash);
    EXPECT_EQ(hc.size, static_cast<int64_t>(c.data.size()));
    BlobHasher h = NewBlobHasher();
    h.Write(c.data);
    EXPECT_EQ(h.RawContentHash(), c.hash);
    EXPECT_EQ(h.BlobID(), c.blobID);
    EXPECT_EQ(h.Size(), static_cast<int64_t>(c.data.size()));
    // The tag alone must keep the two names apart, even for empty content.
    EXPECT_NE(h.BlobID(), h.RawContentHash());
    for (const auto& id : {h.RawContentHash(), h.BlobID()}) {
      // 7 characters of "sha256:" and 64 hex digits.
      EXPECT_EQ(id.size(), 71u);
      EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    }
  }
}

TEST(ContentHashTest, PiecesAndReadsBetweenWrites) {
  std::string data(300000, '\0');
  // 7 is odd, so the pattern runs through all 256 byte values, zero included, before it repeats.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  BlobHasher whole;
  whole.Write(data);

  BlobHasher pieces;
  EXPECT_EQ(pieces.Write(""), 0u);
  pieces.Write(std::string_view(data).substr(0, 1000));
  std::string midID = pieces.BlobID();  // reading leaves the state as it was
  EXPECT_EQ(pieces.Write(""), 0u);
  pieces.Write(std::string_view(data).substr(1000));
  EXPECT_NE(midID, pieces.BlobID());
  EXPECT_EQ(pieces.BlobID(), whole.BlobID());
  EXPECT_EQ(pieces.RawContentHash(), RawContentHash(data));
  EXPECT_EQ(pieces.Size(), 300000);

  // The piece size does not divide the length: 73 full pieces are followed by one of 773 bytes.
  PieceReader r(data, 4099, false);
  EXPECT_EQ(RawContentHashReader(r).hash, RawContentHash(data));
}

TEST(ContentHashTest, ReaderErrorPassesThroughWithCount) {
  PieceReader r(std::string(10000, 'x'), 3000, true);
  HashedCount hc = RawContentHashReader(r);
  ASSERT_TRUE(hc.err);
  EXPECT_EQ(hc.err.Text(), "disk on fire");
  EXPECT_EQ(hc.hash, "");
  // All 10000 bytes count, including the 1000 that arrived together with the error.
  EXPECT_EQ(hc.size, 10000);
}

TEST(ContentHashTest, RandomID) {
  std::set<std::string> seen;
  // An empty prefix still gets the underscore, giving 33 characters.
  for (const char* prefix : {"reg", "a", ""}) {
    auto id = RandomID(prefix);
    ASSERT_TRUE(id.ok());
    std::string want = std::string(prefix) + "_";
    EXPECT_EQ(id->substr(0, want.size()), want);
    EXPECT_EQ(id->size(), want.size() + 32);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", want.size()), std::string::npos);
    // Only the random part is stored; whole ids would differ by their prefixes anyway and prove
    // nothing.
    seen.insert(id->substr(want.size()));
  }
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace tw::store
