// The object cache: layout, modes, the write path and its races.
#include "store/object_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "store/content_hash.h"
#include "store/runner_env.h"
#include "store/transfer_manager.h"
#include "store/test_tmpdir.h"

namespace tw::store {
namespace {

using testing::AgeSeconds;
using testing::SetAge;
using testing::TempDir;
namespace fs = std::filesystem;

unsigned modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

size_t countEntries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) n++;
  return n;
}

std::string bytesOf(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Overwrites an object file in place, as disk damage would.
void damage(const std::string& path, const std::string& bytes) {
  ::chmod(path.c_str(), 0600);
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ::chmod(path.c_str(), 0400);
}

class FailingReader : public Reader {
 public:
  ReadResult Read(char* buf, size_t len) override {
    if (calls_++ == 0) {
      std::memset(buf, 'a', len);
      return {len, false, {}};
    }
    return {0, false, Errorf("connection reset")};
  }

 private:
  int calls_ = 0;
};

TEST(ObjectCacheTest, NewCreatesFoldersAndFirstPutTheShards) {
  TempDir tmp;
  EXPECT_EQ(ObjectCache::New("").error().Text(), "client object cache root is required");
  std::string root = tmp / "cache";
  auto c = ObjectCache::New(root);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  for (const char* d : {"", "/objects", "/tmp"}) EXPECT_EQ(modeOf(root + d), 0700u) << d;
  EXPECT_FALSE(fs::exists(root + "/objects/sha256"));
  EXPECT_TRUE(c->Empty());

  auto obj = c->PutBytes("hello");
  ASSERT_TRUE(obj.ok()) << obj.error().Text();
  EXPECT_EQ(obj->ContentHash, RawContentHash("hello"));
  EXPECT_EQ(obj->Size, 5);
  std::string p = c->Path(obj->ContentHash).value();
  EXPECT_EQ(p, root + "/objects/sha256/2c/f2/2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(modeOf(p), 0400u);
  EXPECT_EQ(modeOf(root + "/objects/sha256/2c"), 0700u);
  EXPECT_EQ(modeOf(root + "/objects/sha256/2c/f2"), 0700u);
  EXPECT_EQ(c->Read(obj->ContentHash).value(), "hello");
  EXPECT_EQ(countEntries(root + "/tmp"), 0u);
  EXPECT_FALSE(c->Empty());
}

TEST(ObjectCacheTest, EmptyCountsAnyEntry) {
  TempDir tmp;
  auto c = ObjectCache::New(tmp / "c").value();
  EXPECT_TRUE(c.Empty());
  ASSERT_EQ(::mkdir((tmp / "c/objects/sha256").c_str(), 0700), 0);
  EXPECT_FALSE(c.Empty());
  fs::remove_all(tmp / "c/objects");
  EXPECT_TRUE(c.Empty());
}

TEST(ObjectCacheTest, StoringTwiceWritesNothingAndKeepsRecentTime) {
  TempDir tmp;
  auto c = ObjectCache::New(tmp / "c").value();
  std::string data = bytesOf(5000, 1);
  auto a = c.PutBytes(data).value();
  std::string p = c.Path(a.ContentHash).value();
  SetAge(p, std::chrono::minutes(10));
  struct stat before;
  ::stat(p.c_str(), &before);

  auto b = c.PutBytes(data).value();
  EXPECT_EQ(b.ContentHash, a.ContentHash);
  EXPECT_EQ(b.Size, a.Size);
  StringReader r(data);
  auto viaReader = c.PutReader(r).value();
  EXPECT_EQ(viaReader.ContentHash, a.ContentHash);
  EXPECT_EQ(viaReader.Size, 5000);

  struct stat after;
  ::stat(p.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_GE(AgeSeconds(p), 590);           // under an hour old: left alone
  EXPECT_EQ(countEntries(tmp / "c/tmp"), 0u);
}

TEST(ObjectCacheTest, TouchRefreshesOnlyObjectsAnHourOld) {
  TempDir tmp;
  auto c = ObjectCache::New(tmp / "c").value();
  auto old = c.PutBytes("old").value();
  auto fresh = c.PutBytes("fresh").value();
  SetAge(c.Path(old.ContentHash).value(), std::chrono::hours(2));
  SetAge(c.Path(fresh.ContentHash).value(), std::chrono::minutes(10));
  EXPECT_TRUE(c.Exists(old.ContentHash));
  EXPECT_TRUE(c.Exists(fresh.ContentHash));
  EXPECT_LT(AgeSeconds(c.Path(old.ContentHash).value()), 60);
  EXPECT_GE(AgeSeconds(c.Path(fresh.ContentHash).value()), 590);

  SetAge(c.Path(old.ContentHash).value(), std::chrono::hours(3));
  EXPECT_TRUE(c.Open(old.ContentHash).ok());
  EXPECT_LT(AgeSeconds(c.Path(old.ContentHash).value()), 60);
}

// Exists looks from the cache's open folder, and by path once that folder
// was removed: a cache deleted and made again under an open one is seen.
TEST(ObjectCacheTest, ExistsSeesACacheFolderMadeAgain) {
  TempDir tmp;
  std::string root = tmp / "c";
  auto c = ObjectCache::New(root).value();
  std::string hash = c.PutBytes("first").value().ContentHash;
  EXPECT_TRUE(c.Exists(hash));
  EXPECT_FALSE(c.Exists(RawContentHash("other")));
  fs::remove_all(root);
  EXPECT_FALSE(c.Exists(hash));
  ASSERT_TRUE(ObjectCache::New(root).value().PutBytes("first").ok());
  EXPECT_TRUE(c.Exists(hash));
  ASSERT_EQ(::unlink(c.Path(hash).value().c_str()), 0);
  EXPECT_FALSE(c.Exists(hash));
}

TEST(ObjectCacheTest, PathRejectsMalformedHashes) {
  TempDir tmp;
  auto c = ObjectCache::New(tmp / "c").value();
  std::string digits(64, 'a');
  struct Case {
    const char* name;
    std::string hash;
  } cases[] = {
      {"upper-case prefix", "SHA256:" + digits},
      {"upper-case digits", "sha256:" + std::string(64, 'A')},
      {"63 digits", "sha256:" + digits.substr(1)},
      {"65 digits", "sha256:" + digits + "a"},
      {"no prefix", digits},
      {"second colon", "sha256:" + digits.substr(1) + ":"},
      {"other algorithm", "sha512:" + digits},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto p = c.Path(k.hash);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), "invalid content hash \"" + k.hash + "\"");
    EXPECT_FALSE(c.Exists(k.hash));
    EXPECT_FALSE(c.Read(k.hash).ok());
  }
  EXPECT_TRUE(c.Path("sha256:" + digits).ok());
}

TEST(ObjectCacheTest, MissingObjectIsNotFound) {
  TempDir tmp;
  auto c = ObjectCache::New(tmp / "c").value();
  auto r = c.Read(RawContentHash("nothing"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_FALSE(c.Exists(RawContentHash("nothing")));
}

// Reading what may be cached: absence is no error, damage is one when the
// read is verified.
TEST(ObjectCacheTest, ReadIfPresentAndVerifiedReads) {
  TempDir tmp;
  auto c = ObjectCache::New(tmp / "c").value();
  std::string missing = RawContentHash("nothing");
  EXPECT_FALSE(c.ReadIfPresent(missing).value().has_value());
  EXPECT_FALSE(readVerifiedCachedBytes(&c, missing).value().has_value());
  EXPECT_FALSE(readVerifiedCachedBytes(nullptr, missing).value().has_value());
  for (size_t size : {size_t{0}, size_t{100}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string data = bytesOf(size, 3);
    std::string hash = c.PutBytes(data).value().ContentHash;
    EXPECT_EQ(c.ReadIfPresent(hash).value().value(), data);
    EXPECT_EQ(readVerifiedCachedBytes(&c, hash).value().value(), data);
  }
  std::string hash = c.PutBytes("good bytes").value().ContentHash;
  damage(c.Path(hash).value(), "bad bytes");
  EXPECT_EQ(c.ReadIfPresent(hash).value().value(), "bad bytes");
  EXPECT_FALSE(readVerifiedCachedBytes(&c, hash).ok());
  EXPECT_FALSE(c.ReadIfPresent("not-a-hash").ok());
}

// Readers that use an object's bytes check them against its name: every
// kind of damage is refused (never the wrong bytes), the damaged file is
// removed so that a fetch can put the right one back, and a verified store
// does. The remembered check of OpenVerified does not outlive the file it
// was made for, nor cover another object's file linked into place.
TEST(ObjectCacheTest, DamagedObjectsAreRefusedAndRemovedByEveryReader) {
  struct damageCase {
    const char* name;
    // Damages `path`, the object of `want`; `other` is another object's
    // path. `sameInode`: the damage keeps the file (written in place).
    std::function<void(const std::string& path, const std::string& other)> apply;
  };
  auto replaceWith = [](const std::string& path, const std::string& bytes) {
    std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0400);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  };
  auto readAll = [](const std::string& path) {
    std::string out;
    UniqueFd fd(::open(path.c_str(), O_RDONLY));
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  };
  const std::vector<damageCase> damages = {
      {"flipped byte in place",
       [&](const std::string& p, const std::string&) {
         std::string b = readAll(p);
         b[b.size() / 2] ^= 0x20;
         damage(p, b);
       }},
      {"flipped byte, new file",
       [&](const std::string& p, const std::string&) {
         std::string b = readAll(p);
         b[0] ^= 0x01;
         replaceWith(p, b);
       }},
      {"truncated", [&](const std::string& p, const std::string&) { replaceWith(p, readAll(p).substr(0, 1000)); }},
      {"emptied", [&](const std::string& p, const std::string&) { damage(p, ""); }},
      {"another object's bytes",
       [&](const std::string& p, const std::string& other) { replaceWith(p, readAll(other)); }},
      {"another object's file linked",
       [&](const std::string& p, const std::string& other) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::link(other.c_str(), p.c_str()), 0);
       }},
      {"a link to another object",
       [&](const std::string& p, const std::string& other) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink(other.c_str(), p.c_str()), 0);
       }},
      // Opened without care, a pipe with no writer blocks the reader for
      // good: a reader for the kernel would hang every process reading
      // through the mount, unkillably.
      {"a named pipe",
       [&](const std::string& p, const std::string&) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  enum class reader { openFirst, openAfterVerified, read, check };
  const std::vector<std::pair<reader, const char*>> readers = {{reader::openFirst, "OpenVerified"},
                                                               {reader::openAfterVerified, "OpenVerified again"},
                                                               {reader::read, "Read"},
                                                               {reader::check, "Check"}};
  for (size_t size : {size_t{5000}, size_t{3} << 20}) {
    for (const auto& d : damages) {
      for (const auto& [how, readerName] : readers) {
        // A write in place that keeps the size within the clock's tick
        // keeps the identity a remembered check goes by: that case is
        // checked again only once the time moves.
        if (how == reader::openAfterVerified && std::string(d.name) == "flipped byte in place") continue;
        SCOPED_TRACE(std::string(d.name) + " / " + readerName + " / " + std::to_string(size));
        TempDir tmp;
        auto c = ObjectCache::New(tmp / "c").value();
        std::string data = bytesOf(size, 11);
        std::string otherData = bytesOf(size, 12);
        std::string hash = c.PutBytes(data).value().ContentHash;
        std::string other = c.PutBytes(otherData).value().ContentHash;
        std::string path = c.Path(hash).value();
        if (how == reader::openAfterVerified) {
          // Both checked and remembered first: the other one too, so a
          // link to its file carries an identity seen as verified.
          ASSERT_TRUE(c.OpenVerified(hash).ok());
          ASSERT_TRUE(c.OpenVerified(other).ok());
        }
        d.apply(path, c.Path(other).value());
        Err err;
        switch (how) {
          case reader::openFirst:
          case reader::openAfterVerified: {
            auto fd = c.OpenVerified(hash);
            if (fd) ADD_FAILURE() << "served: " << readAll("/proc/self/fd/" + std::to_string(fd->get())).size();
            else err = fd.error();
            break;
          }
          case reader::read: {
            auto got = c.Read(hash);
            if (got) ADD_FAILURE() << "served " << got->size() << " bytes";
            else err = got.error();
            break;
          }
          case reader::check:
            err = c.Check(hash);
            break;
        }
        EXPECT_TRUE(IsDamagedObject(err)) << err.Text();
        EXPECT_TRUE(IsNotExist(err)) << err.Text();
        EXPECT_NE(err.Text().find(hash), std::string::npos) << err.Text();
        struct stat st;
        EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the damaged object is still there";
        // The other object is untouched, and a verified store repairs.
        EXPECT_EQ(c.Read(other).value(), otherData);
        ASSERT_EQ(c.PutBytes(data, Existing::Verify).value().ContentHash, hash);
        auto fd = c.OpenVerified(hash);
        ASSERT_TRUE(fd.ok()) << fd.error().Text();
        EXPECT_EQ(readAll("/proc/self/fd/" + std::to_string(fd->get())), data);
        EXPECT_EQ(c.Read(hash).value(), data);
      }
    }
  }
}

// A missing object is not-exist and no damage; a good one opens at its
// start, and reading it again hashes nothing new (the remembered check).
TEST(ObjectCacheTest, VerifiedOpensOfMissingAndGoodObjects) {
  TempDir tmp;
  auto c = ObjectCache::New(tmp / "c").value();
  std::string missing = RawContentHash("nothing");
  auto fd = c.OpenVerified(missing);
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(IsNotExist(fd.error()));
  EXPECT_FALSE(IsDamagedObject(fd.error()));
  EXPECT_TRUE(IsNotExist(c.Check(missing)));
  EXPECT_TRUE(IsNotExist(c.Read(missing).error()));
  std::string hash = c.PutBytes("good bytes").value().ContentHash;
  for (int i = 0; i < 2; i++) {
    auto f = c.OpenVerified(hash);
    ASSERT_TRUE(f.ok());
    char buf[32];
    EXPECT_EQ(::read(f->get(), buf, sizeof buf), 10);
  }
  EXPECT_TRUE(c.Check(hash).ok());
}

TEST(ObjectCacheTest, FailingReaderLeavesNothing) {
  TempDir tmp;
  auto c = ObjectCache::New(tmp / "c").value();
  FailingReader r;
  auto obj = c.PutReader(r);
  ASSERT_FALSE(obj.ok());
  EXPECT_EQ(obj.error().Text(), "connection reset");
  EXPECT_EQ(countEntries(tmp / "c/tmp"), 0u);
  EXPECT_TRUE(c.Empty());
}

TEST(ObjectCacheTest, PutFileSmallAndLarge) {
  TempDir tmp;
  auto c = ObjectCache::New(tmp / "c").value();
  for (size_t size : {size_t{0}, size_t{1000}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string data = bytesOf(size, static_cast<int>(size));
    std::string f = tmp / "file";
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    auto obj = c.PutFile(f);
    ASSERT_TRUE(obj.ok()) << obj.error().Text();
    EXPECT_EQ(obj->ContentHash, RawContentHash(data));
    EXPECT_EQ(obj->Size, static_cast<int64_t>(size));
    EXPECT_EQ(c.Read(obj->ContentHash).value(), data);
  }
  auto missing = c.PutFile(tmp / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(countEntries(tmp / "c/tmp"), 0u);
}

// A damaged object is kept by a plain store (the unchecked read shows
// it), but a verified store replaces it, from memory and from a stream
// alike.
TEST(ObjectCacheTest, VerifiedStoreRepairsDamagedObject) {
  TempDir tmp;
  auto c = ObjectCache::New(tmp / "c").value();
  for (size_t size : {size_t{100}, size_t{2} << 20}) {
    SCOPED_TRACE(size);
    std::string good = bytesOf(size, 7);
    std::string hash = c.PutBytes(good).value().ContentHash;
    std::string p = c.Path(hash).value();

    damage(p, "garbage");
    EXPECT_EQ(c.PutBytes(good).value().ContentHash, hash);
    EXPECT_EQ(c.ReadIfPresent(hash).value().value(), "garbage");
    EXPECT_EQ(c.PutBytes(good, Existing::Verify).value().ContentHash, hash);
    EXPECT_EQ(c.Read(hash).value(), good);
    EXPECT_EQ(modeOf(p), 0400u);

    damage(p, "more garbage");
    StringReader r(good);
    EXPECT_EQ(c.PutReader(r, Existing::Verify).value().ContentHash, hash);
    EXPECT_EQ(c.Read(hash).value(), good);
    EXPECT_TRUE(FileMatchesHash(p, hash));
    EXPECT_EQ(countEntries(tmp / "c/tmp"), 0u);
  }
}

// Two processes store the same contents at the same moment: both succeed,
// one 0400 object per content remains and no temporary file.
TEST(ObjectCacheTest, TwoProcessesStoreTheSameContent) {
  TempDir tmp;
  std::string root = tmp / "c";
  ASSERT_TRUE(ObjectCache::New(root).ok());
  constexpr int kRounds = 20;
  int startPipe[2];
  ASSERT_EQ(::pipe(startPipe), 0);
  pid_t kids[2];
  for (int k = 0; k < 2; k++) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      ::close(startPipe[1]);
      char go;
      if (::read(startPipe[0], &go, 1) != 1) ::_exit(3);
      auto c = ObjectCache::New(root);
      if (!c) ::_exit(4);
      for (int i = 0; i < kRounds; i++) {
        std::string data = bytesOf(size_t{256} << 10, i);
        // One child streams, the other stores from memory.
        Result<Object> obj = k == 0 ? c->PutBytes(data) : [&] {
          StringReader r(data);
          return c->PutReader(r);
        }();
        if (!obj || obj->ContentHash != RawContentHash(data)) ::_exit(5);
      }
      ::_exit(0);
    }
  }
  ::close(startPipe[0]);
  ASSERT_EQ(::write(startPipe[1], "gg", 2), 2);
  ::close(startPipe[1]);
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto c = ObjectCache::New(root).value();
  EXPECT_EQ(c.Usage().value().Objects, kRounds);
  for (int i = 0; i < kRounds; i++) {
    std::string p = c.Path(RawContentHash(bytesOf(size_t{256} << 10, i))).value();
    EXPECT_EQ(modeOf(p), 0400u);
  }
  EXPECT_EQ(countEntries(root + "/tmp"), 0u);
}

// One cache value kept open while its folders change under it, as in a
// long-lived process: a prune removes emptied shards, or the whole cache
// folder is deleted (and maybe made again). Each store still lands in
// place, 0400, with no temporary file left.
TEST(ObjectCacheTest, StoresSurviveFoldersReplacedUnderAnOpenCache) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& firstObject)> change;
  };
  const Case kCases[] = {
      {"shard pruned", [](const std::string&, const std::string& obj) {
         fs::remove(obj);
         fs::remove(fs::path(obj).parent_path());
         fs::remove(fs::path(obj).parent_path().parent_path());
       }},
      {"cache folder deleted", [](const std::string& root, const std::string&) { fs::remove_all(root); }},
      {"cache folder made again", [](const std::string& root, const std::string&) {
         fs::remove_all(root);
         ASSERT_TRUE(ObjectCache::New(root).ok());
       }},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    std::string root = tmp / "c";
    auto c = ObjectCache::New(root).value();
    std::string first = c.Path(c.PutBytes("first").value().ContentHash).value();
    k.change(root, first);
    // The first content again (gone or pruned with its shard), then new ones.
    for (const std::string& data : {std::string("first"), bytesOf(3000, 7), std::string("second")}) {
      auto obj = c.PutBytes(data);
      ASSERT_TRUE(obj.ok()) << obj.error().Text();
      std::string p = c.Path(obj->ContentHash).value();
      EXPECT_EQ(modeOf(p), 0400u);
      EXPECT_EQ(c.Read(obj->ContentHash).value(), data);
    }
    EXPECT_EQ(countEntries(root + "/tmp"), 0u);
  }
}

// Threads of one process share the cache's open folders: every content
// ends up stored once, whole, and nothing is left in "tmp".
TEST(ObjectCacheTest, ThreadsStoreIntoOneCache) {
  TempDir tmp;
  auto c = ObjectCache::New(tmp / "c").value();
  constexpr int kThreads = 8, kContents = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Each content is stored by two threads, in different orders.
      for (int i = 0; i < kContents; i++) {
        int n = (t % 2 == 0) ? i : kContents - 1 - i;
        std::string data = bytesOf(200 + static_cast<size_t>(n) * 17, n);
        auto obj = c.PutBytes(data);
        if (!obj || obj->ContentHash != RawContentHash(data)) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c.Usage().value().Objects, kContents);
  for (int n = 0; n < kContents; n++) {
    std::string data = bytesOf(200 + static_cast<size_t>(n) * 17, n);
    EXPECT_EQ(c.Read(RawContentHash(data)).value(), data);
  }
  EXPECT_EQ(countEntries(tmp / "c/tmp"), 0u);
}

TEST(ObjectCacheTest, DefaultRootAndRunnerRoot) {
  auto lookup = [](std::map<std::string, std::string> m) {
    return [m](const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
  };
  EXPECT_EQ(DefaultRoot("/home/u", lookup({})), "/home/u/.cache/tarnwick");
  EXPECT_EQ(DefaultRoot("/home/u", lookup({{"TW_CLIENT_CACHE_DIR", "  /x  "}})), "/x");
  EXPECT_EQ(DefaultRoot("/home/u", lookup({{"TW_CLIENT_CACHE_DIR", " "}, {"TARNWICK_CLIENT_CACHE_DIR", "/y"}})), "/y");

  RunnerEnv env{"/agent/home", lookup({})};
  ::unsetenv("TW_CLIENT_CACHE_DIR");
  ::unsetenv("TARNWICK_CLIENT_CACHE_DIR");
  EXPECT_EQ(objectCacheRoot(env), "/agent/home/.cache/tarnwick");
  ::setenv("TARNWICK_CLIENT_CACHE_DIR", " /from/process ", 1);
  EXPECT_EQ(objectCacheRoot(env), " /from/process ");  // used unchanged
  ::setenv("TW_CLIENT_CACHE_DIR", "/tw/wins", 1);
  EXPECT_EQ(objectCacheRoot(env), "/tw/wins");
  ::unsetenv("TW_CLIENT_CACHE_DIR");
  ::unsetenv("TARNWICK_CLIENT_CACHE_DIR");
}

}  // namespace
}  // namespace tw::store
