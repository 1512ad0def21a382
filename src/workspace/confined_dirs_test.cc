// The confined root's kept folder handles: what changes to the workspace
// between two calls do to them, '..', depth beyond the cap and threads.
#include "workspace/confined_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "store/test_tmpdir.h"
#include "workspace/confined.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

void placeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Err writeAt(const ConfinedRoot& h, const std::string& rel, const std::string& data) {
  store::StringReader r(data);
  return writeConfinedAt(h, rel, 0100644, r, nullptr).err;
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

class ConfinedDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "ws";
    outside_ = tmp_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  store::testing::TempDir tmp_;
  std::string root_, outside_;
};

// Each case writes a/b/one through a handle (which then holds a and a/b),
// changes the workspace behind the handle's back, and writes a/b/two through
// the same handle.
TEST_F(ConfinedDirsTest, FoldersChangedBetweenCalls) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& outside)> change;
    // The error of the second write ("" for none), and where "two" must be.
    std::string wantErr;
    std::string wantTwoAt;  // relative to the root; "" when nowhere
  };
  const Case kCases[] = {
      {"folder moved out of the root, a link to it put in its place",
       [](const std::string& root, const std::string& outside) {
         fs::rename(root + "/a/b", outside + "/b");
         fs::create_directory_symlink(outside + "/b", root + "/a/b");
       },
       "refusing to traverse symlink directory \"a/b\"", ""},
      {"parent folder swapped for a link",
       [](const std::string& root, const std::string& outside) {
         fs::rename(root + "/a", outside + "/a");
         fs::create_directory_symlink(outside + "/a", root + "/a");
       },
       "refusing to traverse symlink directory \"a\"", ""},
      {"parent moved out, a new folder made in its place",
       [](const std::string& root, const std::string& outside) {
         fs::rename(root + "/a", outside + "/a");
         fs::create_directories(root + "/a");
       },
       "", "a/b/two"},
      {"folder removed and made again",
       [](const std::string& root, const std::string&) {
         fs::remove_all(root + "/a/b");
         fs::create_directories(root + "/a/b");
       },
       "", "a/b/two"},
      {"folder renamed over by another",
       [](const std::string& root, const std::string&) {
         fs::remove(root + "/a/b/one");
         fs::create_directories(root + "/a/c");
         fs::rename(root + "/a/c", root + "/a/b");
       },
       "", "a/b/two"},
      {"folder removed, a file in its place",
       [](const std::string& root, const std::string&) {
         fs::remove_all(root + "/a/b");
         placeFile(root + "/a/b", "file");
       },
       "ancestor path \"a/b\" is not a directory", ""},
      {"folder moved within the root",
       [](const std::string& root, const std::string&) { fs::rename(root + "/a/b", root + "/moved"); }, "",
       "a/b/two"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::remove_all(outside_);
    fs::create_directories(root_);
    fs::create_directories(outside_);
    auto h = ConfinedRoot::Open(root_);
    ASSERT_TRUE(h.ok());
    ASSERT_FALSE(writeAt(*h, "a/b/one", "1"));
    ASSERT_EQ(2u, h->HeldFolders());
    c.change(root_, outside_);
    Err e = writeAt(*h, "a/b/two", "2");
    EXPECT_EQ(c.wantErr, e ? e.Text() : "");
    // Never written where the old folder went.
    EXPECT_FALSE(fs::exists(outside_ + "/b/two"));
    EXPECT_FALSE(fs::exists(outside_ + "/a/b/two"));
    EXPECT_FALSE(fs::exists(at("moved/two")));
    if (!c.wantTwoAt.empty()) {
      EXPECT_EQ("2", fileText(at(c.wantTwoAt)));
    }
    // Reads through the handle see what stands at the path now.
    struct stat st;
    Err le = h->Lstat("a/b/two", &st);
    EXPECT_EQ(c.wantTwoAt.empty(), static_cast<bool>(le));
  }
}

TEST_F(ConfinedDirsTest, RemovingAFolderLetsItGo) {
  auto h = ConfinedRoot::Open(root_);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE(writeAt(*h, "a/b/c/f", "x"));
  EXPECT_EQ(3u, h->HeldFolders());
  ASSERT_FALSE(removeConfinedAt(*h, "a/b/c/f"));
  ASSERT_FALSE(h->Remove("a/b/c"));
  EXPECT_EQ(2u, h->HeldFolders());
  ASSERT_FALSE(h->Remove("a/b"));
  EXPECT_EQ(1u, h->HeldFolders());
  // Made again by the next write, and found there.
  ASSERT_FALSE(writeAt(*h, "a/b/c/g", "y"));
  EXPECT_EQ("y", fileText(at("a/b/c/g")));
}

// No walk steps up, whatever the caller checked before.
TEST_F(ConfinedDirsTest, NoStepUp) {
  placeFile(tmp_ / "above", "x");
  auto h = ConfinedRoot::Open(root_);
  ASSERT_TRUE(h.ok());
  fs::create_directories(at("a"));
  struct Case {
    const char* name;
    Err err;
  };
  auto errOf = [](auto r) { return r ? Err() : r.error(); };
  const Case kCases[] = {
      {"Dir ..", errOf(h->Dir(".."))},
      {"Dir a/../..", errOf(h->Dir("a/../.."))},
      {"OpenDir ..", errOf(h->OpenDir(".."))},
      {"OpenDir a/..", errOf(h->OpenDir("a/.."))},
      {"OpenFile ../above", errOf(h->OpenFile("../above", O_RDONLY))},
      {"Lstat a/../../above", [&] {
         struct stat st;
         return h->Lstat("a/../../above", &st);
       }()},
      {"WalkDirs a/..", errOf(h->WalkDirs("a/..", true, nullptr))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_NE(std::string::npos, c.err.Text().find("\"..\"")) << c.err.Text();
  }
}

// A path deeper than the number of folders a handle keeps: written and
// read right, with no more folders held than the cap.
TEST_F(ConfinedDirsTest, DeeperThanTheCap) {
  auto h = ConfinedRoot::Open(root_);
  ASSERT_TRUE(h.ok());
  const size_t cap = confinedDirCap();
  std::string dir;
  for (size_t i = 0; i < cap + 20; i++) dir += (dir.empty() ? "" : "/") + std::string("d");
  size_t before = openDescriptors();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(writeAt(*h, dir + "/f" + std::to_string(round), "deep"));
    auto fd = h->OpenFile(dir + "/f" + std::to_string(round), O_RDONLY);
    ASSERT_TRUE(fd.ok()) << fd.error().Text();
    EXPECT_LE(h->HeldFolders(), cap);
  }
  EXPECT_LE(openDescriptors(), before + cap);
}

TEST(ConfinedDirCacheTest, LeastRecentlyUsedGoFirstAndDropTakesWhatIsBeneath) {
  store::testing::TempDir tmp;
  const std::string dir = tmp / "";
  confinedDirCache c(4);
  auto open = [&] { return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
  SharedFd kept = c.Put("a", open());
  c.Put("a/b", open());
  c.Put("a/bc", open());
  c.Put("a/b-", open());
  ASSERT_EQ(1u, c.Chain({"a"}).size());  // "a" used last: "a/b" is the oldest now
  c.Put("a/b/c", open());                // and goes
  EXPECT_EQ(4u, c.Size());
  EXPECT_EQ(1u, c.Chain({"a", "a/b", "a/b/c"}).size());
  c.Put("a/b", open());  // "a/bc" goes
  // "a/b" and what is beneath it go; "a/b-" (sorted before "a/b/") stays.
  c.Drop("a/b");
  EXPECT_EQ(2u, c.Size());
  EXPECT_EQ(1u, c.Chain({"a/b-"}).size());
  // A handle given out stays open after the cache lets it go.
  c.Drop("");
  EXPECT_EQ(0u, c.Size());
  EXPECT_GE(::fcntl(kept->get(), F_GETFD), 0);
}

// Threads write through one handle into shared nested folders while one
// keeps removing and making again a folder of its own.
TEST_F(ConfinedDirsTest, ManyThreads) {
  auto h = ConfinedRoot::Open(root_);
  ASSERT_TRUE(h.ok());
  constexpr int kThreads = 8, kFiles = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; i++) {
        std::string rel = "p" + std::to_string(i % 5) + "/q" + std::to_string(i % 7) + "/t" + std::to_string(t) + "-" +
                          std::to_string(i);
        if (Err e = writeAt(*h, rel, rel)) {
          failures++;
          ADD_FAILURE() << rel << ": " << e.Text();
        }
        if (t == 0 && i % 10 == 0) {
          // A folder of its own, gone and back between its writes.
          if (writeAt(*h, "churn/x/f", "c")) failures++;
          if (removeConfinedAt(*h, "churn/x/f") || h->Remove("churn/x")) failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kFiles; i++) {
      std::string rel = "p" + std::to_string(i % 5) + "/q" + std::to_string(i % 7) + "/t" + std::to_string(t) + "-" +
                        std::to_string(i);
      ASSERT_EQ(rel, fileText(at(rel)));
    }
  }
  EXPECT_LE(h->HeldFolders(), confinedDirCap());
}

}  // namespace
}  // namespace tw::workspace
