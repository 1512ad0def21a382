/*
 * Builds a directory listing with broken strings, serializes it and checks which field the finder
 * reports, then tries all-UTF-8 strings and bytes that do not parse.
 */
#include "api/wire_text.h"

#include <gtest/gtest.h>

#include "proto/core/v1/repository.pb.h"

namespace tw::api {
namespace {

namespace v1 = tarnwick::core::v1;

TEST(WireText, FindsTheFirstStringThatIsNotUTF8) {
  v1::ListDirectoryResponse resp;
  resp.add_entries()->set_path("/a/ok.txt");
  auto* bad = resp.add_entries();
  bad->set_path("/a/bad\xff.txt");
  bad->set_name("bad\xff.txt");
  resp.set_next_cursor("c\xfe");
  std::string wire;
  ASSERT_TRUE(resp.SerializeToString(&wire));
  auto found = FirstInvalidUTF8Field(*v1::ListDirectoryResponse::descriptor(), wire);
  ASSERT_TRUE(found);
  // The name and the cursor are broken too, so only stopping at the first in wire order gives this
  // answer.
  EXPECT_EQ("path", found->field);
  EXPECT_EQ("/a/bad\xff.txt", found->value);

  // All UTF-8, and bytes that are no wire form of the message: nothing.
  bad->set_path("/a/caf\xc3\xa9");
  bad->set_name("caf\xc3\xa9");
  resp.set_next_cursor("c");
  ASSERT_TRUE(resp.SerializeToString(&wire));
  EXPECT_FALSE(FirstInvalidUTF8Field(*v1::ListDirectoryResponse::descriptor(), wire));
  // A field 1 tag, then a length of 4294967295 with no bytes behind it.
  EXPECT_FALSE(FirstInvalidUTF8Field(*v1::ListDirectoryResponse::descriptor(), "\x0a\xff\xff\xff\xff\x0f"));
}

}  // namespace
}  // namespace tw::api
