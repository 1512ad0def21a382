/*
 * Checks that a sealed record opens only unchanged, under its own name and with its own key, and
 * that a doubtful key file is refused. The JSON and byte tests share one pattern: seal a record,
 * open it, then run a table of altered inputs that must each fail for a stated reason. The last
 * test prepares key files by hand and loads them.
 */
#include "base/record_seal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/test_tmpdir.h"

namespace tw {
namespace {

TEST(RecordSeal, OnlyWhatTheKeyHolderWroteUnderThatNameOpens) {
  testing::TempDir dir;
  auto key = LoadOrMakeRecordKey(dir / "key");
  ASSERT_TRUE(key.ok()) << key.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Made once: a second load reads the same key.
  auto again = LoadOrMakeRecordKey(dir / "key");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key);

  // The accented letter and 0.1 must come out of a dump and a parse with the same text, or the
  // seal would no longer match.
  Json doc = {{"run_id", "r1"}, {"seq", 3}, {"summary", "caf\xc3\xa9 <ok>"}, {"n", 0.1}};
  Json sealed = SealRecord(doc, *key, "r1.json");
  // Read back as written to disk and parsed again.
  auto opened = OpenSealedRecord(Json::parse(sealed.dump(2)), *key, "r1.json");
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, doc);

  // The change is made after sealing, so the record still carries the seal of its old content.
  Json changed = sealed;
  changed["seq"] = 4;
  Json unsealed = doc;
  Json otherKey = SealRecord(doc, std::string(32, 'x'), "r1.json");
  const struct {
    const char* name;
    Json record;
    std::string file;
    std::string why;
  } refused[] = {
      {"a field changed", changed, "r1.json", "its seal does not match"},
      {"moved to another name", sealed, "r2.json", "its seal does not match"},
      {"no seal", unsealed, "r1.json", "it has no seal"},
      {"another key", otherKey, "r1.json", "its seal does not match"},
      {"not an object", Json::array({1}), "r1.json", "not a JSON object"},
  };
  for (const auto& c : refused) {
    auto r = OpenSealedRecord(c.record, *key, c.file);
    ASSERT_FALSE(r.ok()) << c.name;
    // The refusals share one code, so the text checked next tells which check refused. The empty
    // Error makes a failure without a code show up as a mismatch.
    EXPECT_EQ(AsError(r.error()).value_or(Error()).Code, "record_not_sealed") << c.name;
    EXPECT_NE(r.error().Text().find(c.why), std::string::npos) << c.name << ": " << r.error().Text();
  }
}

// A record of bytes (a serialized event, which may hold any byte): it opens
// only unchanged, under its name and key.
TEST(RecordSeal, BytesOpenOnlyUnchangedUnderTheirNameAndKey) {
  const std::string key(32, 'k');
  // The length is given because the text holds a zero byte, where a plain literal would end: 4
  // bytes, the 9 of "tw-seal1 " and 1 make 14. The prefix stands in the middle, so these bytes do
  // not count as sealed.
  const std::string bytes("\x08\x01\x12\x00tw-seal1 \xff", 14);
  std::string sealed = SealBytes(bytes, key, "c1/00000000000000000001.event");
  EXPECT_TRUE(HasByteSeal(sealed));
  auto opened = OpenSealedBytes(sealed, key, "c1/00000000000000000001.event");
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, bytes);
  // An empty text can be sealed too: the record is then just the prefix and the 64 digits.
  EXPECT_EQ(*OpenSealedBytes(SealBytes("", key, "e"), key, "e"), "");

  std::string flipped = sealed;
  // The last byte belongs to the content, not to the seal, so the digits stay well formed and only
  // the comparison can refuse it.
  flipped.back() ^= 1;
  // In the case "cut short", 20 bytes leave the whole prefix and 11 of the 64 digits.
  const struct {
    const char* name;
    std::string record, file, key, why;
  } refused[] = {
      {"a byte changed", flipped, "c1/00000000000000000001.event", key, "its seal does not match"},
      {"moved to another conversation", sealed, "c2/00000000000000000001.event", key, "its seal does not match"},
      {"another key", sealed, "c1/00000000000000000001.event", std::string(32, 'x'), "its seal does not match"},
      {"no seal", bytes, "c1/00000000000000000001.event", key, "it has no seal"},
      {"cut short", sealed.substr(0, 20), "c1/00000000000000000001.event", key, "its seal is cut short"},
  };
  for (const auto& c : refused) {
    auto r = OpenSealedBytes(c.record, c.key, c.file);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(AsError(r.error()).value_or(Error()).Code, "record_not_sealed") << c.name;
    EXPECT_NE(r.error().Text().find(c.why), std::string::npos) << c.name << ": " << r.error().Text();
  }
}

// A key file someone else could have put there is refused, never replaced.
TEST(RecordSeal, AKeyFileThatIsNotOursIsRefused) {
  testing::TempDir dir;
  // Right size but wrong mode; the next file has the right mode but one byte, and the link is
  // refused for being a link, whatever it points to.
  ASSERT_FALSE(WriteAtomicFile(dir / "open", std::string(32, 'k'), 0644));
  ASSERT_FALSE(WriteAtomicFile(dir / "short", "k", 0600));
  ASSERT_EQ(::symlink((dir / "open").c_str(), (dir / "link").c_str()), 0);
  for (const char* name : {"open", "short", "link"}) {
    auto k = LoadOrMakeRecordKey(dir / name);
    ASSERT_FALSE(k.ok()) << name;
    EXPECT_EQ(AsError(k.error()).value_or(Error()).Code, "record_key_invalid") << name;
  }
}

}  // namespace
}  // namespace tw
