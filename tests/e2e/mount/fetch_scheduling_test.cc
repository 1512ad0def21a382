// How the mount server schedules its fetches, through the real binary: a
// slow big-file stream holds only its own readers, a folder walk fetches
// ahead on at most four tasks, and the supervisor prunes the object cache
// when it is due.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/mount/mount_fixture.h"
#include "harness/tw_fixture.h"
#include "server/content_model.h"
#include "store/object_cache.h"

namespace tw::e2e {
namespace {

// Sets a file's modification time that far in the past.
void setAge(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

std::string bigContent(size_t size) {
  std::string s(size, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  return s;
}

// A first read of a big file (streamed, not batched) that the server is
// slow to answer holds its own readers, which share its one stream, and
// nobody else: other files are read and the workspace answers meanwhile.
TEST_F(MountE2E, SlowBigFileHoldsOnlyItsOwnReaders) {
  const std::string big = bigContent(5 << 20);
  testserver::Content(server()).Commit({{"/alice/big/one.bin", file(big)}});
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  server().journal().Clear();
  server().faults().Add("BlobService/ReadBlobStream",
                        testserver::Fault{grpc::StatusCode::OK, "", 1, std::chrono::milliseconds(5000)});
  fs::path bigPath = fs::path(mnt) / "alice" / "big" / "one.bin";
  std::string first, second;
  std::thread firstReader([&] {
    first = readFile(bigPath);
  });
  for (int i = 0; i < 2000 && server().faults().Pending("BlobService/ReadBlobStream") != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server().faults().Pending("BlobService/ReadBlobStream"), 0);
  std::thread secondReader([&] {
    second = readFile(bigPath);
  });

  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "src" / "main.go"), "package main\n");
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "a.txt"), "hello\n");
  EXPECT_EQ(statusJSON(mnt)["daemon"]["errors"], 0);
  // The stream is still held up (calls enter the journal as they end).
  EXPECT_EQ(server().journal().Count("BlobService/ReadBlobStream"), 0u) << "the small reads waited for the stream";

  firstReader.join();
  secondReader.join();
  EXPECT_TRUE(first == big) << "first reader got " << first.size() << " bytes";
  EXPECT_TRUE(second == big) << "second reader got " << second.size() << " bytes";
  EXPECT_EQ(server().journal().Count("BlobService/ReadBlobStream"), 1u);
  EXPECT_EQ(statusJSON(mnt)["daemon"]["errors"], 0);
}

// Listing folders fetches their files ahead on at most four tasks at a
// time, and what they fetched is read without asking the server again.
TEST_F(MountE2E, WalkFetchesAheadOnAtMostFourTasks) {
  constexpr int kFolders = 12;
  std::map<std::string, std::optional<FileChange>> files;
  for (int i = 0; i < kFolders; i++) {
    std::string dir = "/alice/walk/d" + std::to_string(i);
    files[dir + "/a.txt"] = file("a" + std::to_string(i) + "\n");
    files[dir + "/b.txt"] = file("b" + std::to_string(i) + "\n");
  }
  testserver::Content(server()).Commit(files);
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  server().journal().Clear();
  // Every batch is slow, so that the tasks' fetches overlap.
  constexpr int kUses = 1000;
  server().faults().Add("RepositoryService/ReadFiles",
                        testserver::Fault{grpc::StatusCode::OK, "", kUses, std::chrono::milliseconds(1000)});
  fs::path walk = fs::path(mnt) / "alice" / "walk";
  std::thread walker([&] {
    for (const auto& d : fs::directory_iterator(walk)) {
      for (const auto& f : fs::directory_iterator(d.path())) (void)f;
    }
  });
  // Calls started (fault uses taken) minus calls ended, sampled until every
  // folder's batch has ended.
  int most = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int started = kUses - server().faults().Pending("RepositoryService/ReadFiles");
    int ended = int(server().journal().Count("RepositoryService/ReadFiles"));
    most = std::max(most, started - ended);
    if (ended >= kFolders || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  walker.join();
  server().faults().Clear();
  EXPECT_EQ(server().journal().Count("RepositoryService/ReadFiles"), size_t(kFolders));
  EXPECT_EQ(most, 4);

  server().journal().Clear();
  for (int i = 0; i < kFolders; i++) {
    fs::path dir = walk / ("d" + std::to_string(i));
    EXPECT_EQ(readFile(dir / "a.txt"), "a" + std::to_string(i) + "\n");
    EXPECT_EQ(readFile(dir / "b.txt"), "b" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(server().journal().Count("RepositoryService/ReadFiles"), 0u);
}

// The supervisor prunes the object cache at most once an hour, by the
// cache's stamp: an attach within the hour leaves an old object, the next
// attach once the hour is over removes it (and keeps what was used of late).
TEST_F(MountE2E, SupervisorPrunesTheCacheWhenDue) {
  fs::path root = MakeDir("cache");
  SetEnv("TW_CLIENT_CACHE_DIR", root.string());
  SetEnv("TW_CACHE_MAX", "1K");
  auto cache = store::ObjectCache::New(root.string());
  ASSERT_TRUE(cache.ok()) << cache.error().Text();
  auto put = [&](const std::string& data) {
    auto obj = cache->PutBytes(data);
    EXPECT_TRUE(obj.ok());
    return fs::path(cache->Path(obj->ContentHash).value());
  };
  fs::path old = put(std::string(4096, 'o'));
  setAge(old, std::chrono::hours(10));
  fs::path recent = put(std::string(4096, 'r'));
  fs::path stamp = root / "prune.stamp";
  writeFile(stamp, "");
  setAge(stamp, std::chrono::minutes(30));

  std::string first = mountDir("first");
  ASSERT_EQ(Tw({"mount", "alice:home", first}).exitCode, 0);
  EXPECT_EQ(readFile(fs::path(first) / "alice" / "a.txt"), "hello\n");
  // Not due: a prune that ignored the stamp would have run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(fs::exists(old));

  setAge(stamp, std::chrono::hours(2));
  std::string second = mountDir("second");
  ASSERT_EQ(Tw({"mount", "alice:home", second}).exitCode, 0);
  for (int i = 0; i < 1000 && fs::exists(old); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(stamp), std::chrono::minutes(5));
  // The workspaces' own contents were used just now and stay.
  EXPECT_EQ(readFile(fs::path(second) / "alice" / "a.txt"), "hello\n");
  EXPECT_EQ(readFile(fs::path(first) / "alice" / "src" / "main.go"), "package main\n");
}

}  // namespace
}  // namespace tw::e2e
