/*
 * Feeds hand-made header fields and pax records to the tar parsers. Besides well-formed input it
 * covers overflow, wrong digits, a changed byte and a record length past the end of the data.
 */
#include "base/tar_header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace tw {
namespace {

TEST(TarHeader, NumbersInOctalAndBinary) {
  struct Case {
    std::string field;
    bool ok;
    uint64_t want;
  };
  // The octal 17 is 1*8 + 7 = 15, and the binary field ending in bytes 1 and 0 is 1*256 + 0.
  for (const Case& c : {Case{std::string("0000644\0", 8), true, 0644}, Case{std::string(" 17 \0\0\0\0", 8), true, 15},
                        Case{std::string(8, '\0'), true, 0}, Case{std::string("0009\0\0\0\0", 8), false, 0},
                        Case{std::string("\x80\0\0\0\0\0\1\0", 8), true, 256},
                        Case{std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), false, 0}}) {
    // Starts at a value no case expects, so a result that was never written shows up.
    uint64_t got = 99;
    EXPECT_EQ(ParseTarNumber(c.field.data(), c.field.size(), &got), c.ok) << c.field;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.field;
    }
  }
}

TEST(TarHeader, ChecksumCountsTheFieldAsBlanks) {
  char h[kTarBlock] = {};
  std::memcpy(h, "a.txt", 5);
  // The checksum field is still zero here and adds nothing in the loop, so its eight blanks are
  // counted up front.
  unsigned sum = 8 * ' ';
  for (size_t i = 0; i < kTarBlock; ++i) sum += static_cast<unsigned char>(h[i]);
  std::snprintf(h + 148, 8, "%06o", sum);
  EXPECT_TRUE(TarChecksumOK(h));
  // One byte raised by one makes the sum differ from the stored one.
  h[0] = 'b';
  EXPECT_FALSE(TarChecksumOK(h));
}

TEST(TarHeader, PaxPathAndSize) {
  struct Case {
    std::string data;
    std::string path;
    std::optional<uint64_t> size;
  };
  // A value may hold '=' itself, as the key ends at the first one.
  for (const Case& c : {
           Case{"16 path=a/b.txt\n12 size=123\n", "a/b.txt", 123},
           Case{"13 mtime=1.5\n14 path=x y=z\n", "x y=z", std::nullopt},
           Case{"13 path=no-nl", "no-nl", std::nullopt},  // the last record without its line end
           Case{"12 size=12x\n", "", std::nullopt},       // not a number
           Case{"9 path=a\n99 size=1\n", "a", std::nullopt},  // a length past the end stops reading
           Case{"29 size=99999999999999999999\n", "", std::nullopt},
       }) {
    std::string path;
    std::optional<uint64_t> size;
    ParseTarPax(c.data, &path, &size);
    EXPECT_EQ(path, c.path) << c.data;
    EXPECT_EQ(size, c.size) << c.data;
  }
}

}  // namespace
}  // namespace tw
