#include "mountd/cache_content.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "store/content_hash.h"

namespace tw::mountd {
namespace {

TEST(CacheContent, StoresHashesAndOpens) {
  tw::testing::TempDir tmp;
  CacheContent c(store::ObjectCache::New(tmp / "cache").value());
  auto h = c.HashBytes("hello");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, store::RawContentHash("hello"));
  ASSERT_FALSE(WriteAtomicFile(tmp / "f", "file bytes", 0600));
  auto hf = c.HashFile(tmp / "f");
  ASSERT_TRUE(hf);
  auto fd = c.Open(Context::Background(), *hf);
  ASSERT_TRUE(fd) << fd.error().Text();
  char buf[32];
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 10);

  EXPECT_TRUE(IsNotExist(c.HashFile(tmp / "missing").error()));
  const std::string absent = store::RawContentHash("absent");
  auto missing = c.Open(Context::Background(), absent);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text().rfind("content " + absent + " is not in the client cache: open ", 0), 0u)
      << missing.error().Text();
}

}  // namespace
}  // namespace tw::mountd
