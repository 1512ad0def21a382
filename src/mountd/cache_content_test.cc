#include "mountd/cache_content.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "store/content_hash.h"

namespace tw::mountd {
namespace {

// Bytes are stored as they are hashed; a file (a local content, which the
// layer keeps itself) is only hashed: listing edits needs no space.
TEST(CacheContent, StoresHashedBytesAndOpens) {
  tw::testing::TempDir tmp;
  CacheContent c(store::ObjectCache::New(tmp / "cache").value());
  auto h = c.HashBytes("hello");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, store::RawContentHash("hello"));
  auto fd = c.Open(Context::Background(), *h);
  ASSERT_TRUE(fd) << fd.error().Text();
  char buf[32];
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5);
  ASSERT_FALSE(WriteAtomicFile(tmp / "f", "file bytes", 0600));
  auto hf = c.HashFile(tmp / "f");
  ASSERT_TRUE(hf);
  EXPECT_EQ(*hf, store::RawContentHash("file bytes"));
  EXPECT_FALSE(c.Cache.Exists(*hf));

  EXPECT_TRUE(IsNotExist(c.HashFile(tmp / "missing").error()));
  const std::string absent = store::RawContentHash("absent");
  auto missing = c.Open(Context::Background(), absent);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text().rfind("content " + absent + " is not in the client cache: open ", 0), 0u)
      << missing.error().Text();
}

// The cache's folder replaced while a layer uses it (removed, made again,
// the content stored anew): its objects are still found, in the new one.
TEST(CacheContent, FindsObjectsOfAReplacedCache) {
  tw::testing::TempDir tmp;
  std::string root = tmp / "cache";
  CacheContent c(store::ObjectCache::New(root).value());
  auto h = c.HashBytes("before");
  ASSERT_TRUE(h);
  ASSERT_TRUE(c.Open(Context::Background(), *h));
  std::filesystem::remove_all(root);
  auto again = store::ObjectCache::New(root).value();
  ASSERT_TRUE(again.PutBytes("after").ok());
  auto fd = c.Open(Context::Background(), store::RawContentHash("after"));
  ASSERT_TRUE(fd) << fd.error().Text();
  char buf[16];
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5);
  EXPECT_FALSE(c.Open(Context::Background(), *h));
}

// The layer's reads never get a damaged object's descriptor: checked at
// the first open, and again once the file under the name is another one
// (here: a link to another object, then a rewritten copy); the damaged
// file is removed and the error is not-exist, so the mount fetches it.
TEST(CacheContent, RefusesDamagedObjectsAtTheFirstOpenAndOnceReplaced) {
  tw::testing::TempDir tmp;
  CacheContent c(store::ObjectCache::New(tmp / "cache").value());
  auto good = c.HashBytes("good bytes").value();
  auto other = c.HashBytes("other bytes").value();
  std::string path = c.Cache.Path(good).value();
  auto refused = [&](const char* what) {
    SCOPED_TRACE(what);
    auto fd = c.Open(Context::Background(), good);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(IsNotExist(fd.error())) << fd.error().Text();
    EXPECT_TRUE(store::IsDamagedObject(fd.error())) << fd.error().Text();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  };
  ASSERT_TRUE(c.Open(Context::Background(), good));
  ASSERT_TRUE(c.Open(Context::Background(), other));
  std::filesystem::remove(path);
  std::filesystem::create_symlink(c.Cache.Path(other).value(), path);
  refused("a link to another object");

  ASSERT_FALSE(WriteAtomicFile(path, "good bytez", 0400));
  refused("a copy with one byte changed");

  // A pipe nobody writes to: refused, not waited on (the kernel's reader
  // would wait with it, unkillably).
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  refused("a named pipe");

  ASSERT_TRUE(c.Cache.PutBytes("good bytes", store::Existing::Verify).ok());
  auto fd = c.Open(Context::Background(), good);
  ASSERT_TRUE(fd) << fd.error().Text();
  char buf[32];
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), "good bytes");
}

}  // namespace
}  // namespace tw::mountd
