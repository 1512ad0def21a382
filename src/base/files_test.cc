#include "base/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.h"

namespace tw {
namespace {

// A fresh folder removed after the test, with a known umask.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    char tmpl[] = "/tmp/tw_files_test.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ::umask(oldMask_);
  }
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
  }
  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("open " + dir_ + "/nope: no such file or directory", missing.error().Text());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_TRUE(IsNotExist(Wrap(missing.error(), "reading config")));
  EXPECT_EQ(ENOENT, FileErrno(Wrap(missing.error(), "x")));

  auto isDir = ReadFile(dir_);
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ("read " + dir_ + ": is a directory", isDir.error().Text());
  EXPECT_FALSE(IsNotExist(isDir.error()));

  auto underFile = ReadFile("/etc/hostname/x");
  ASSERT_FALSE(underFile.ok());
  EXPECT_FALSE(IsNotExist(underFile.error()));
  EXPECT_FALSE(IsNotExist(MakeError("no such file or directory")));
}

TEST_F(FilesTest, WriteAtomicFileModesAndFolders) {
  struct Case {
    const char* name;
    const char* rel;
    mode_t mode;
    mode_t dirMode;
  };
  const Case cases[] = {
      {"private file, private folder", "a/b/secret.json", 0600, 0700},
      {"shared file, shared folder", "c/d/state.json", 0644, 0755},
      {"read-only object", "e/obj", 0400, 0700},
      {"group bit alone", "f/h/g", 0640, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/" + c.rel;
    ASSERT_FALSE(WriteAtomicFile(path, "content", c.mode));
    auto back = ReadFile(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ("content", *back);
    EXPECT_EQ(c.mode, modeOf(path));
    std::string parent = std::filesystem::path(path).parent_path().string();
    EXPECT_EQ(c.dirMode, modeOf(parent));
    EXPECT_EQ(c.dirMode, modeOf(std::filesystem::path(parent).parent_path().string()));
    EXPECT_EQ(1u, entries(parent).size());
  }
}

TEST_F(FilesTest, ReplacesAndChangesModeLeavingNoTemporaryFiles) {
  std::string path = dir_ + "/f.json";
  ASSERT_FALSE(WriteAtomicFile(path, "old, longer content", 0644));
  ASSERT_FALSE(WriteAtomicFile(path, "new", 0600));
  EXPECT_EQ("new", *ReadFile(path));
  EXPECT_EQ(0600u, modeOf(path));
  ASSERT_FALSE(WriteAtomicFile(path, "", 0600));
  EXPECT_EQ("", *ReadFile(path));
  EXPECT_EQ(std::vector<std::string>{"f.json"}, entries(dir_));
}

TEST_F(FilesTest, FailureKeepsTargetAndRemovesTemporaryFile) {
  // A folder where the file should go: the rename fails.
  std::string target = dir_ + "/taken";
  ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
  ASSERT_FALSE(WriteAtomicFile(target + "/inner", "keep", 0644));
  Err err = WriteAtomicFile(target, "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_TRUE(std::regex_match(err.Text(), std::regex("rename " + dir_ + "/\\.taken\\.tmp-[0-9a-f]+ " + target + ": .+")))
      << err.Text();
  EXPECT_EQ((std::vector<std::string>{"taken"}), entries(dir_));
  EXPECT_EQ("keep", *ReadFile(target + "/inner"));

  // A file where the folder should go.
  std::string file = dir_ + "/plain";
  ASSERT_FALSE(WriteAtomicFile(file, "p", 0644));
  err = WriteAtomicFile(file + "/sub/x.json", "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ("mkdir " + file + ": not a directory", err.Text());
  EXPECT_EQ("p", *ReadFile(file));
}

TEST_F(FilesTest, ConcurrentWritersLeaveOneWholeContent) {
  std::string path = dir_ + "/race";
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(10000, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  for (const auto& c : contents) {
    threads.emplace_back([&path, &c] {
      for (int k = 0; k < 5; ++k) EXPECT_FALSE(WriteAtomicFile(path, c, 0644));
    });
  }
  for (auto& t : threads) t.join();
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_NE(contents.end(), std::find(contents.begin(), contents.end(), *got));
  EXPECT_EQ(std::vector<std::string>{"race"}, entries(dir_));
}

TEST_F(FilesTest, JSONFiles) {
  Json v = Json::object({{"b", "<&>"}, {"a", Json::array({1, 2})}, {"e", Json::object()}});
  std::string path = dir_ + "/x/state.json";
  ASSERT_FALSE(WriteJSONFile(path, v, 0644));
  EXPECT_EQ("{\n  \"b\": \"\\u003c\\u0026\\u003e\",\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {}\n}\n", *ReadFile(path));
  auto back = ReadJSONFile(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(v, *back);

  ASSERT_FALSE(WriteCompactJSONFile(path, v, 0644));
  EXPECT_EQ("{\"b\":\"\\u003c\\u0026\\u003e\",\"a\":[1,2],\"e\":{}}\n", *ReadFile(path));

  EXPECT_TRUE(IsNotExist(ReadJSONFile(dir_ + "/missing.json").error()));
  ASSERT_FALSE(WriteAtomicFile(path, "{not json", 0644));
  auto bad = ReadJSONFile(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(IsNotExist(bad.error()));

  Err nan = WriteJSONFile(path, Json::object({{"x", NAN}}), 0644);
  ASSERT_TRUE(nan);
  EXPECT_EQ("json: unsupported value: NaN", nan.Text());
  EXPECT_EQ("{not json", *ReadFile(path));
}

TEST_F(FilesTest, MakeDirAll) {
  EXPECT_FALSE(MakeDirAll(dir_ + "/p/q//r/", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/p/q/r"));
  EXPECT_FALSE(MakeDirAll(dir_ + "/p/q", 0700));
  EXPECT_EQ(0755u, modeOf(dir_ + "/p/q"));
}

TEST(Random, IDsAreFreshAndWellFormed) {
  auto a = RandomID("reg");
  auto b = RandomID("reg");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(36u, a->size());
  EXPECT_TRUE(std::regex_match(*a, std::regex("reg_[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(0u, RandomBytes(0)->size());
  EXPECT_EQ(64u, RandomHex(32)->size());
}

}  // namespace
}  // namespace tw
