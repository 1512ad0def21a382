#include "workspace/confined.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "store/test_tmpdir.h"
#include "workspace/paths.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t permOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

ConfinedWrite write(const std::string& root, const std::string& rel, uint32_t mode, const std::string& data) {
  store::StringReader r(data);
  return WriteConfinedFile(root, rel, mode, r);
}

// A workspace root beside a folder outside it that attacks aim at.
class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "ws";
    outside_ = tmp_ / "outside";
    fs::create_directories(root_ + "/.tw");
    put(outside_ + "/secret", "keep");
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  store::testing::TempDir tmp_;
  std::string root_, outside_;
};

TEST(CleanConfinedRelPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/b", "a/b"},
      {"a\\b", "a\\b"},
      {" x ", " x "},  // names keep their blanks
      {" /x", "x"},
      {"", "empty workspace relative path"},
      {".", "empty workspace relative path"},
      {"/", "empty workspace relative path"},
      {"a//b", "invalid workspace relative path \"a//b\""},
      {"a/./b", "invalid workspace relative path \"a/./b\""},
      {"a/../b", "invalid workspace relative path \"a/../b\""},
      {"a/", "invalid workspace relative path \"a/\""},
      {"a/.tw/b", "path refers to reserved .tw metadata: a/.tw/b"},
      {"../.tw", "invalid workspace relative path \"../.tw\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CleanConfinedRelPath(c.in);
    EXPECT_EQ(c.want, got ? *got : got.error().Text());
  }
  auto coded = AsError(cleanConfinedRelPath("a/.tw/b").error());
  ASSERT_TRUE(coded);
  EXPECT_EQ("reserved_path", coded->Code);
}

TEST_F(ConfinedTest, WritesFilesWithTheirModes) {
  struct Case {
    const char* rel;
    uint32_t mode;
    mode_t want;
  } cases[] = {
      {"a/b/plain.txt", 0100644, 0644},
      {"a/run.sh", 0100755, 0755},
      {"a/odd", 0100744, 0755},
      {"zero", 0, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    ConfinedWrite w = write(root_, c.rel, c.mode, "data");
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(at(c.rel), w.Path);
    EXPECT_EQ(4, w.Bytes);
    EXPECT_EQ(c.want, permOf(at(c.rel)));
  }
  // Rewriting an executable file as a plain one takes the new mode.
  ASSERT_FALSE(write(root_, "a/run.sh", 0100644, "x").err);
  EXPECT_EQ(0644, permOf(at("a/run.sh")));
  EXPECT_EQ("x", get(at("a/run.sh")));
  EXPECT_EQ(0755, permOf(at("a/b")));
}

// Contents handed over as an open descriptor (a cache object) are copied
// by the kernel where it can, and read through a buffer where it cannot (a
// pipe), from the descriptor's offset on. The copy is a file of its own: an
// edit in place leaves the source as it was.
TEST_F(ConfinedTest, CopiesFromDescriptors) {
  std::string big(600 << 10, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::string object = tmp_ / "object";
  put(object, "skip" + big);
  ASSERT_EQ(0, ::chmod(object.c_str(), 0400));
  auto h = ConfinedRoot::Open(root_);
  ASSERT_TRUE(h) << h.error().Text();

  UniqueFd fd(::open(object.c_str(), O_RDONLY));
  ASSERT_EQ(4, ::lseek(fd.get(), 4, SEEK_SET));
  store::FdReader fromFile(fd.get(), object);
  ConfinedWrite w = writeConfinedAt(*h, "a/copy", 0100755, fromFile, nullptr);
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(static_cast<int64_t>(big.size()), w.Bytes);
  EXPECT_EQ(big, get(at("a/copy")));
  EXPECT_EQ(0755, permOf(at("a/copy")));
  {
    std::fstream f(at("a/copy"), std::ios::in | std::ios::out | std::ios::binary);
    f << "EDIT";
  }
  EXPECT_EQ("skip" + big, get(object));

  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  UniqueFd readEnd(p[0]);
  std::thread writer([&] {
    (void)WriteAll(p[1], big, "pipe");
    ::close(p[1]);
  });
  store::FdReader fromPipe(readEnd.get(), "pipe");
  w = writeConfinedAt(*h, "a/piped", 0100644, fromPipe, nullptr);
  writer.join();
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(static_cast<int64_t>(big.size()), w.Bytes);
  EXPECT_EQ(big, get(at("a/piped")));
}

// A stream that fails after its first piece.
class failingReader : public store::Reader {
 public:
  store::ReadResult Read(char* buf, size_t len) override {
    if (sent_) return {0, false, MakeError("connection lost")};
    sent_ = true;
    size_t n = std::min<size_t>(len, 3);
    std::memcpy(buf, "new", n);
    return {n, false, {}};
  }

 private:
  bool sent_ = false;
};

// A file is replaced whole, in one rename: a reader that had the old file
// open keeps reading the old bytes, a failed write leaves the old file, and
// no temporary file stays behind either way.
TEST_F(ConfinedTest, WritesReplaceTheFileWhole) {
  put(at("a/f"), "old contents");
  UniqueFd before(::open(at("a/f").c_str(), O_RDONLY));
  ASSERT_TRUE(before.valid());
  ConfinedWrite w = write(root_, "a/f", 0100755, "new");
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ("new", get(at("a/f")));
  EXPECT_EQ(0755, permOf(at("a/f")));
  char buf[32] = {};
  EXPECT_EQ(12, ::pread(before.get(), buf, sizeof buf, 0));
  EXPECT_EQ("old contents", std::string(buf, 12));
  struct stat now;
  ASSERT_EQ(0, ::lstat(at("a/f").c_str(), &now));
  EXPECT_EQ(now.st_ino, w.Stat.st_ino);
  EXPECT_EQ(now.st_ctim.tv_nsec, w.Stat.st_ctim.tv_nsec);

  failingReader broken;
  ConfinedWrite bad = WriteConfinedFile(root_, "a/f", 0100644, broken);
  EXPECT_EQ("connection lost", bad.err.Text());
  EXPECT_EQ("new", get(at("a/f")));
  EXPECT_EQ(0755, permOf(at("a/f")));
  EXPECT_EQ((std::vector<std::string>{"f"}), [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(at("a"))) names.push_back(e.path().filename().string());
    return names;
  }());

  // A file of the user's named as tw's temporary files once were is theirs:
  // the write leaves it, and leaves no temporary file of its own.
  put(at("a/.g.tw-new"), "mine");
  ASSERT_FALSE(write(root_, "a/g", 0100644, "whole").err);
  EXPECT_EQ("whole", get(at("a/g")));
  EXPECT_EQ("mine", get(at("a/.g.tw-new")));
  for (const auto& e : fs::directory_iterator(at("a"))) {
    EXPECT_FALSE(IsConfinedTempLeaf(e.path().filename().string())) << e.path();
  }
  // A name too long to extend gets a temporary name of its own.
  std::string longName(250, 'n');
  ASSERT_FALSE(write(root_, "a/" + longName, 0100644, "long").err);
  EXPECT_EQ("long", get(at("a/" + longName)));
  EXPECT_EQ(std::string::npos, confinedTempLeaf(longName).find(longName));
  EXPECT_LE(confinedTempLeaf(longName).size(), 255u);
}

// Only names tw makes count as its temporary files, and a sweep removes
// only those of writers that stopped.
TEST_F(ConfinedTest, TemporaryNamesAreTwsOwnAndOnlyStoppedWritersAreSwept) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(child, ::waitpid(child, nullptr, 0));  // a process that ran and is gone
  const std::string mine = confinedTempLeaf("f.txt");
  EXPECT_NE(mine, confinedTempLeaf("f.txt"));
  struct entry {
    std::string name;
    bool temp, swept;
  };
  const std::vector<entry> entries = {
      {".f.txt.tw-new", false, false},
      {".f.txt.tw-new-", false, false},
      {".f.txt.tw-new-12-abc", false, false},
      {".f.txt.tw-new-012-0123abcd", false, false},
      {".f.txt.tw-new-x-0123abcd", false, false},
      {"f.txt.tw-new-12-0123abcd", false, false},
      {".tw-new-0123456789abcdef", false, false},
      {".f.txt.tw-new-" + std::to_string(child) + "-0123abcd", true, true},
      {".tw-new-0123456789abcdef-" + std::to_string(child) + "-0123abcd", true, true},
      {".f.txt.tw-new-77777-0123abcd", true, true},  // the stopped command's, by the record
      {".f.txt.tw-new-1-0123abcd", true, false},     // a writer still running
      {mine, true, false},                           // this process's own
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.temp, IsConfinedTempLeaf(e.name));
    put(at("d/" + e.name), "x");
  }
  auto h = ConfinedRoot::Open(root_);
  ASSERT_TRUE(h) << h.error().Text();
  SweepConfinedTemps(*h, "d", 77777);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(!e.swept, fs::exists(at("d/" + e.name)));
  }
}

TEST_F(ConfinedTest, RefusesToWriteThroughLinksOrOverFolders) {
  fs::create_directory_symlink(outside_, at("esc"));
  put(at("file"), "f");
  fs::create_directories(at("dir/sub"));
  put(at("dir/sub/kept"), "k");
  fs::create_directories(at("dir/empty"));
  fs::create_symlink(outside_ + "/secret", at("lnk"));
  struct Case {
    const char* rel;
    const char* want;  // error text, or "" for success
  } cases[] = {
      {"esc/secret", "refusing to traverse symlink directory \"esc\""},
      {"esc/new/x", "refusing to traverse symlink directory \"esc\""},
      {"file/x", "ancestor path \"file\" is not a directory"},
      {"dir/sub", "cannot overwrite directory \"dir/sub\" with file"},
      // An empty folder holds nothing to lose: the file takes its place.
      {"dir/empty", ""},
      {"lnk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    ConfinedWrite w = write(root_, c.rel, 0100644, "attack");
    EXPECT_EQ(c.want, w.err.Text());
  }
  // The link was replaced by a file; nothing outside changed.
  EXPECT_FALSE(fs::is_symlink(at("lnk")));
  EXPECT_EQ("attack", get(at("lnk")));
  EXPECT_EQ("keep", get(outside_ + "/secret"));
  EXPECT_FALSE(fs::exists(outside_ + "/new"));
}

TEST_F(ConfinedTest, SafeLinkTest) {
  fs::create_directories(at("a"));
  fs::create_directories(at("b"));
  fs::create_directory_symlink("../..", at("a/up"));          // leads above the root
  fs::create_directory_symlink("../b", at("a/in"));           // stays inside
  fs::create_directory_symlink("../.tw", at("a/meta"));       // into the metadata
  fs::create_symlink("hop2", at("a/hop1"));                   // a chain that climbs out
  fs::create_symlink("../../outside", at("a/hop2"));
  struct Case {
    const char* link;
    const char* target;
    bool safe;
  } cases[] = {
      {"a/l", "../b/c", true},
      {"a/l", "in/c", true},
      {"a/l", "sibling", true},
      {"top", "a/x", true},
      {"top", "../x", false},
      {"a/l", "/etc/passwd", false},
      {"a/l", "", false},
      {"a/l", "..", false},                 // the root itself
      {"a/l", "../.tw/slice.json", false},  // through .tw by name
      {"a/l", "meta/state.json", false},    // through .tw by a link
      {"a/l", "up/outside/secret", false},  // an existing link climbing out
      {"a/l", "hop1", false},               // a chain climbing out
      {"a/l", "../../outside/secret", false},
      {".tw/l", "x", false},                // the link itself in .tw
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
    EXPECT_EQ(c.safe, IsSafeRelativeSymlink(root_, at(c.link), c.target));
  }
  EXPECT_FALSE(IsSafeRelativeSymlink(root_, at("a/l"), std::string_view("x\0y", 3)));
}

TEST_F(ConfinedTest, WritesLinksOnlyWhenSafe) {
  struct Case {
    const char* rel;
    std::string target;
    bool link;
  } cases[] = {
      {"a/l", "../b/c", true},
      {"top", "../x", false},
      {"abs", "/etc/passwd", false},
      {"a/empty", "", false},
      {"a/meta", "../.tw/slice.json", false},
      // Written before the link it climbs through: judged by its text
      // alone, never by what the disk holds yet.
      {"d/e/ab", "up/../../../secret", false},
      {"d/e/up", "..", true},
      {"d/e/long", std::string(5000, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    ConfinedWrite w = write(root_, c.rel, 0120000, c.target);
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(static_cast<int64_t>(c.target.size()), w.Bytes);
    EXPECT_EQ(c.link, fs::is_symlink(at(c.rel)));
    if (c.link) {
      EXPECT_EQ(c.target, fs::read_symlink(at(c.rel)).string());
    } else {
      EXPECT_EQ(c.target, get(at(c.rel)));
      EXPECT_EQ(0644, permOf(at(c.rel)));
    }
  }
}

TEST_F(ConfinedTest, ReadsOnlySafeLinks) {
  put(at("b/c"), "inside");
  fs::create_directories(at("a"));
  fs::create_symlink("../b/c", at("a/good"));
  fs::create_symlink("../../outside/secret", at("a/bad"));
  fs::create_directory_symlink(outside_, at("esc"));
  fs::create_directory_symlink("b", at("viaLink"));
  auto good = ReadConfinedFile(root_, "a/good");
  ASSERT_TRUE(good.ok()) << good.error().Text();
  EXPECT_EQ("inside", *good);
  EXPECT_EQ("refusing to read unsafe symlink \"a/bad\"", ReadConfinedFile(root_, "a/bad").error().Text());
  EXPECT_EQ("refusing to traverse symlink directory \"esc\"", ReadConfinedFile(root_, "esc/secret").error().Text());
  EXPECT_EQ("refusing to traverse symlink directory \"viaLink\"", ReadConfinedFile(root_, "viaLink/c").error().Text());
  EXPECT_TRUE(IsNotExist(ReadConfinedFile(root_, "nothing").error()));
}

// A pipe where a file is read or written neither blocks nor is written into.
TEST_F(ConfinedTest, NamedPipes) {
  ASSERT_EQ(0, ::mkfifo(at("p").c_str(), 0644));
  EXPECT_EQ("\"p\" is not a regular file", ReadConfinedFile(root_, "p").error().Text());
  ConfinedWrite w = write(root_, "p", 0100644, "now a file");
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ("now a file", get(at("p")));
}

TEST_F(ConfinedTest, HandleRefusesLinksAnywhereOnTheWay) {
  fs::create_directory_symlink(outside_, at("esc"));
  auto h = ConfinedRoot::Open(root_);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(h->OpenFile("esc/secret", O_RDONLY).ok());
  EXPECT_FALSE(h->OpenDir("esc").ok());
  EXPECT_TRUE(h->Mkdir("esc/x", 0755));  // an error
  EXPECT_FALSE(fs::exists(outside_ + "/x"));
  // ResolveBeneath follows links that stay inside only.
  fs::create_directories(at("b"));
  fs::create_symlink("b", at("tob"));
  fs::create_symlink("../outside", at("out"));
  EXPECT_EQ("b/c", *h->ResolveBeneath("tob/c"));
  EXPECT_FALSE(h->ResolveBeneath("out/secret").ok());
  fs::create_symlink("loop", at("loop"));
  EXPECT_FALSE(h->ResolveBeneath("loop").ok());
}

TEST_F(ConfinedTest, MkdirAllReportsWhatItMade) {
  fs::create_directories(at("a"));
  auto h = ConfinedRoot::Open(root_);
  ASSERT_TRUE(h.ok());
  std::vector<std::string> made;
  ASSERT_FALSE(MkdirAllNoSymlinksInRoot(*h, "a/b/c", &made));
  EXPECT_EQ((std::vector<std::string>{"a/b", "a/b/c"}), made);
  EXPECT_EQ("refusing confined directory component \"..\"", MkdirAllNoSymlinksInRoot(*h, "a/../x").Text());
  EXPECT_EQ("refusing confined directory component \".tw\"", MkdirAllNoSymlinksInRoot(*h, "x/.tw").Text());
  EXPECT_FALSE(fs::exists(at("x")));
  EXPECT_TRUE(IsNotExist(EnsureNoAncestorSymlinksInRoot(*h, "a/none")));

  auto dir = EnsureConfinedDir(root_, "/d/e/");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(at("d/e"), *dir);
  EXPECT_EQ(root_, *EnsureConfinedDir(root_, " /"));
  EXPECT_EQ("invalid workspace relative path \"d/../e\"", EnsureConfinedDir(root_, "d/../e").error().Text());
}

TEST_F(ConfinedTest, Remove) {
  put(at("a/f"), "x");
  fs::create_directory_symlink(outside_, at("esc"));
  EXPECT_FALSE(RemoveConfinedFile(root_, "a/f"));
  EXPECT_FALSE(fs::exists(at("a/f")));
  EXPECT_FALSE(RemoveConfinedFile(root_, "a/f"));
  EXPECT_FALSE(RemoveConfinedFile(root_, "none/f"));
  EXPECT_FALSE(RemoveConfinedFile(tmp_ / "no-root", "a/f"));
  EXPECT_EQ("refusing to traverse symlink directory \"esc\"", RemoveConfinedFile(root_, "esc/secret").Text());
  EXPECT_EQ("keep", get(outside_ + "/secret"));
}

TEST_F(ConfinedTest, Backup) {
  put(at("acct/p/a.txt"), "A");
  put(at("acct/p/sub/b.txt"), "B");
  fs::create_symlink("../../../outside/secret", at("acct/p/bad"));
  auto first = BackupUncommittedEdits(root_, {"/acct/p/a.txt", "acct/p/missing", "acct/p/sub/b.txt"});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(0u, first->find(".tw/sync-backup/"));
  EXPECT_EQ("A", get(at(*first + "/acct/p/a.txt")));
  EXPECT_EQ("B", get(at(*first + "/acct/p/sub/b.txt")));
  EXPECT_FALSE(fs::exists(at(*first + "/acct/p/missing")));
  EXPECT_EQ(0600, permOf(at(*first + "/acct/p/a.txt")));
  EXPECT_EQ(0700, permOf(at(*first + "/acct/p")));

  // A second backup right after gets its own folder.
  put(at("acct/p/a.txt"), "A2");
  auto second = BackupUncommittedEdits(root_, {"acct/p/a.txt"});
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ("A", get(at(*first + "/acct/p/a.txt")));
  EXPECT_EQ("A2", get(at(*second + "/acct/p/a.txt")));

  // A link is kept as the link it is, never followed; a folder where a
  // file was, or a path through a link, holds nothing to keep.
  fs::create_directories(at("acct/p/was-file/x"));
  fs::create_symlink("sub", at("acct/p/dirlink"));
  auto links = BackupUncommittedEdits(root_, {"acct/p/bad", "acct/p/was-file", "acct/p/dirlink/b.txt"});
  ASSERT_TRUE(links.ok()) << links.error().Text();
  EXPECT_EQ("../../../outside/secret", fs::read_symlink(at(*links + "/acct/p/bad")).string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(at(*links + "/acct/p/was-file"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at(*links + "/acct/p/dirlink"))));

  // A special file cannot be kept: refused by name, with the way out.
  ASSERT_EQ(0, ::mkfifo(at("acct/p/pipe").c_str(), 0644));
  auto pipe = BackupUncommittedEdits(root_, {"acct/p/pipe"});
  ASSERT_FALSE(pipe.ok());
  auto coded = AsError(pipe.error());
  ASSERT_TRUE(coded.has_value());
  EXPECT_EQ("not_a_regular_file", coded->Code);
  EXPECT_EQ("Move " + at("acct/p/pipe") + " out of the workspace, then run the command again.", coded->Hint);
}

}  // namespace
}  // namespace tw::workspace
