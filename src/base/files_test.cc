/*
 * Exercises whole-file reads, atomic writes, folder listing and owned descriptors against real
 * files, together with the sparse writer, the kernel copy and the random IDs. The fixture sets the
 * umask and makes a folder under /tmp before a test runs, then deletes the folder and restores the
 * umask, so a test may leave files or change the umask behind it. Many tests are tables of cases
 * run in a loop, with SCOPED_TRACE naming the failing one. Errors are compared by their full text
 * and often by errno too, so the wording of a message is part of what is fixed here.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/kernel_copy.h"
#include "base/random.h"

namespace tw {
namespace {

// A fresh folder removed after the test, with a known umask.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode checks depend on this value: 0755 less 022 is still 0755, while a stricter umask
    // such as 077 would turn it into 0700. The umask belongs to the whole process, so the old one
    // is kept for TearDown.
    oldMask_ = ::umask(022);
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tw_files_test.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ::umask(oldMask_);
  }
  // Sorted because a directory iterator gives no fixed order. Hidden names are included, so a
  // temporary file left behind shows up as an extra entry.
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    // 07777 keeps the setuid, setgid and sticky bits beside the nine permission bits; with 0777
    // the setgid case of EnsureDirModeSetsTheExactMode would pass without proving anything.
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
  // Wrapping adds context on top, and the kind and errno must still be found further down the
  // chain.
  EXPECT_TRUE(IsNotExist(Wrap(missing.error(), "reading config")));
  EXPECT_EQ(ENOENT, FileErrno(Wrap(missing.error(), "x")));

  // Linux lets a folder be opened read-only and fails the first read, which is why the text says
  // "read" and not "open".
  auto isDir = ReadFile(dir_);
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ("read " + dir_ + ": is a directory", isDir.error().Text());
  EXPECT_FALSE(IsNotExist(isDir.error()));

  // A path below a regular file fails with ENOTDIR. Nothing exists there, yet it does not count as
  // a missing file, since IsNotExist stands for ENOENT.
  auto underFile = ReadFile("/etc/hostname/x");
  ASSERT_FALSE(underFile.ok());
  EXPECT_FALSE(IsNotExist(underFile.error()));
  // The same words without an errno behind them: the decision rests on the code, not on the text.
  EXPECT_FALSE(IsNotExist(MakeError("no such file or directory")));
}

// ReadFileBytes always reads (anyone may cut a file short meanwhile, which
// a mapping does not survive); MapFileBytes maps an open file tw alone
// writes. The bytes are the same either way, a mapping outlives the moves
// of its owner, and errors are ReadFile's.
TEST_F(FilesTest, ReadFileBytesReadsAndMapFileBytesMaps) {
  std::string big(3 << 20, '\0');
  // A period of 23 shares no factor with a page or buffer size that is a power of two, so a piece
  // put at the wrong page would not match.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {{"empty", ""}, {"small", "{\"files\":{}}"}, {"big", big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    // An Err is true when it holds a failure, so ASSERT_FALSE on a call returning Err means that
    // the call succeeded.
    ASSERT_FALSE(WriteAtomicFile(path, c.content, 0644));
    auto got = ReadFileBytes(path);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_FALSE(got->mapped());
    EXPECT_EQ(c.content, got->view());
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto mappedBytes = MapFileBytes(fd.get(), path);
    ASSERT_TRUE(mappedBytes.ok()) << mappedBytes.error().Text();
    // mmap refuses a length of zero, so an empty file gives bytes that are not mapped and whose
    // view is empty.
    EXPECT_EQ(!c.content.empty(), mappedBytes->mapped());
    // Both kinds go through the same moves: the read one hands over a string, the mapped one a
    // pointer and a size.
    for (FileBytes* b : {&*got, &*mappedBytes}) {
      FileBytes moved = std::move(*b);
      EXPECT_EQ(c.content, moved.view());
      FileBytes assigned;
      assigned = std::move(moved);
      EXPECT_EQ(c.content, assigned.view());
      // The source must forget its mapping as well as its text; if it kept the pointer, two owners
      // would unmap the same pages.
      EXPECT_TRUE(moved.view().empty());
    }
  }
  auto missing = ReadFileBytes(dir_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto isDir = ReadFileBytes(dir_);
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ("read " + dir_ + ": is a directory", isDir.error().Text());
  UniqueFd dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Opening the folder is left to the caller here, so the failure is about the kind of file,
  // unlike the "read" error of ReadFileBytes above.
  auto mapDir = MapFileBytes(dirFd.get(), dir_);
  ASSERT_FALSE(mapDir.ok());
  EXPECT_EQ(dir_ + " is not a regular file", mapDir.error().Text());
}

// Contents written by the sparse writer, then copied by the kernel copy:
// the bytes come back as written, and whole blocks of zeros take no space
// where the file system keeps holes (a dense content keeps its blocks).
TEST_F(FilesTest, SparseWritesAndKernelCopiesKeepHoles) {
  const size_t kSize = 8u << 20;
  // Each replace swaps in as many bytes as it takes out, so the content stays exactly kSize long
  // with zeros between head and tail.
  auto shaped = [&](const std::string& head, const std::string& tail) {
    std::string s(kSize, '\0');
    s.replace(0, head.size(), head);
    s.replace(kSize - tail.size(), tail.size(), tail);
    return s;
  };
  std::string unaligned(kSize, '\0');
  // Offsets 4095, 1052671 and so on, one per MiB: with 4 KiB blocks each is the last byte of its
  // block. Eight such blocks hold 32 KiB of data in 8 MiB, and a writer that misjudged an edge
  // would lose or shift a byte.
  for (size_t i = 4095; i < kSize; i += 1 << 20) unaligned[i] = 'u';
  struct Case {
    std::string name;
    std::string content;
    bool sparse;
  } cases[] = {
      {"head-and-tail", shaped("head\n", "tail\n"), true},
      {"zeros-at-the-end", shaped("head\n", ""), true},
      {"all-zeros", std::string(kSize, '\0'), true},
      {"a-byte-off-each-block-edge", unaligned, true},
      {"dense", std::string(kSize, 'd'), false},
      {"empty", "", false},
  };
  // st_blocks counts units of 512 bytes whatever the block size of the file system, hence the
  // division by 512 below.
  auto blocks = [](int fd) {
    struct stat st {};
    EXPECT_EQ(0, ::fstat(fd, &st));
    return static_cast<int64_t>(st.st_blocks);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    SparseWriter w(fd.get(), path);
    // Pieces of an odd size, so block edges fall inside them.
    for (size_t at = 0; at < c.content.size(); at += 100003) {
      // substr cuts the last piece to what is left: 8 MiB makes 83 pieces of 100003 bytes and one
      // of 88359.
      ASSERT_FALSE(w.Write(std::string_view(c.content).substr(at, 100003)));
    }
    // Finish comes before the size and content are checked: a content that ends in zeros must
    // still have its full length, though no data block marks its end.
    ASSERT_FALSE(w.Finish());
    EXPECT_EQ(static_cast<int64_t>(c.content.size()), w.Size());
    auto back = ReadFile(path);
    ASSERT_TRUE(back.ok());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print 8 MiB of content.
    EXPECT_TRUE(*back == c.content);
    // For 8 MiB this is 16384 units, so a sparse case must stay below 2048 (1 MiB) and the dense
    // one must reach all 16384. For the empty file both sides may be 0.
    const int64_t whole = static_cast<int64_t>(c.content.size() / 512);
    if (c.sparse) {
      EXPECT_LT(blocks(fd.get()), whole / 8);
    } else {
      EXPECT_GE(blocks(fd.get()), whole);
    }

    const std::string copy = path + ".copy";
    UniqueFd from(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd to(::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Two layers: the Result tells whether the copy failed, and the value inside may be empty when
    // the kernel cannot copy here. Only a present value holds the number of bytes copied.
    auto n = CopyInKernel(from.get(), to.get(), copy);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    if (!*n) continue;  // this file system copies nothing in the kernel
    EXPECT_EQ(static_cast<int64_t>(c.content.size()), **n);
    back = ReadFile(copy);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == c.content);
    if (c.sparse) {
      EXPECT_LT(blocks(to.get()), whole / 8);
    }
  }
}

// Files that anyone could have put in place: a named pipe or a device
// neither blocks nor reads without end, a symbolic link is not followed,
// and a size above the cap is refused before it is read.
TEST_F(FilesTest, ReadRegularFileRefusesWhatIsNoSmallRegularFile) {
  // Nobody opens this pipe for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(0, ::mkfifo((dir_ + "/fifo").c_str(), 0600));
  ASSERT_FALSE(WriteAtomicFile(dir_ + "/ten", "0123456789", 0600));
  ASSERT_FALSE(WriteAtomicFile(dir_ + "/empty", "", 0600));
  ASSERT_EQ(0, ::symlink((dir_ + "/ten").c_str(), (dir_ + "/link").c_str()));
  struct Case {
    std::string path;
    size_t max;
    std::string want;  // the content, or the error text when it starts with "!"
  };
  // The cap is inclusive: ten bytes pass with a cap of 10 and fail with 9, and an empty file
  // passes with a cap of 0.
  const Case cases[] = {
      {dir_ + "/ten", 10, "0123456789"},
      {dir_ + "/ten", 9, "!" + dir_ + "/ten is larger than 9 bytes"},
      {dir_ + "/empty", 0, ""},
      // Sized 0 but longer: the buffer grows, and the cap still holds.
      {"/proc/self/status", 100, "!/proc/self/status is larger than 100 bytes"},
      {dir_ + "/fifo", 100, "!" + dir_ + "/fifo is not a regular file"},
      {"/dev/zero", 100, "!/dev/zero is not a regular file"},
      {dir_, 100, "!" + dir_ + " is not a regular file"},
      {dir_ + "/link", 100, "!open " + dir_ + "/link: too many levels of symbolic links"},
      {dir_ + "/nope", 100, "!open " + dir_ + "/nope: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadRegularFile(c.path, c.max);
    // Reading index 0 of an empty string is allowed and gives a zero character, so the empty
    // file's case goes to the success branch.
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(c.want.substr(1), got.error().Text());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(c.want, *got);
    }
  }
  EXPECT_TRUE(IsNotExist(ReadRegularFile(dir_ + "/nope", 1).error()));
  // With a generous cap the same file must come back whole though its reported size is 0; the
  // first field and the closing newline show that neither end was cut.
  auto status = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(0u, status->find("Name:")) << *status;
  EXPECT_EQ('\n', status->back());
}

// The one open of a file anyone could have replaced: relative to a folder,
// never waiting on a named pipe, refusing a link only when told, and a
// regular file read with blocking reads (no EAGAIN on a slow file).
TEST_F(FilesTest, OpenRegularFileAtOpensWithoutWaitingAndJudgesTheKind) {
  ASSERT_EQ(0, ::mkfifo((dir_ + "/fifo").c_str(), 0600));
  ASSERT_FALSE(WriteAtomicFile(dir_ + "/ten", "0123456789", 0600));
  // The target is relative, so it is resolved from the folder that holds the link.
  ASSERT_EQ(0, ::symlink("ten", (dir_ + "/link").c_str()));
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  struct Case {
    std::string name;
    int flags;
    std::string want;  // "" when it opens, else the error text
  };
  // "link" appears twice to show that the flags alone decide: without O_NOFOLLOW it opens the
  // target, with it the open fails with ELOOP.
  const Case cases[] = {
      {"ten", O_NOFOLLOW, ""},
      {"link", 0, ""},
      {"link", O_NOFOLLOW, "open shown: too many levels of symbolic links"},
      {"fifo", O_NOFOLLOW, "shown is not a regular file"},
      {".", 0, "shown is not a regular file"},
      {"nope", 0, "open shown: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    auto fd = OpenRegularFileAt(dir.get(), c.name, c.flags, "shown", &st);
    if (!c.want.empty()) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(c.want, fd.error().Text());
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().Text();
    // For "link" this also shows that the metadata is the target's: the link itself would have
    // size 3, the length of "ten".
    EXPECT_EQ(10, st.st_size);
    // The open used O_NONBLOCK, and the flag must be gone once the file has proved regular.
    EXPECT_EQ(0, ::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
  }
  // The kind left to the caller: the pipe opens at once, still non-blocking.
  struct stat st {};
  auto pipe = OpenNoWaitAt(dir.get(), "fifo", O_NOFOLLOW, "fifo", &st);
  ASSERT_TRUE(pipe.ok()) << pipe.error().Text();
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_NE(0, ::fcntl(pipe->get(), F_GETFL) & O_NONBLOCK);
  // The refusal can be found by type as well as by text, so callers can tell a wrong kind from a
  // failed system call.
  EXPECT_NE(nullptr, KeepRegularFile(pipe->get(), "fifo").As<NotRegularFile>());
}

TEST_F(FilesTest, WriteAtomicFileModesAndFolders) {
  struct Case {
    const char* name;
    const char* rel;
    mode_t mode;
    mode_t dirMode;
  };
  // The folder mode follows from the file mode: 0600 and 0400 grant group and others nothing and
  // give 0700, while the single group bit in 0640 is enough for 0755.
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
    // One level higher, to show that every created parent gets the mode. For "e/obj" this is the
    // fixture's own folder, which mkdtemp made 0700.
    EXPECT_EQ(c.dirMode, modeOf(std::filesystem::path(parent).parent_path().string()));
    // The file itself is the single entry, so no temporary file stayed beside it.
    EXPECT_EQ(1u, entries(parent).size());
  }
}

TEST_F(FilesTest, ReplacesAndChangesModeLeavingNoTemporaryFiles) {
  std::string path = dir_ + "/f.json";
  // The first content is longer than the next one, so bytes surviving from it would show.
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
  // The temporary file can be written beside the target, but a rename cannot put a file over a
  // folder, so this fails at the last step and the clean-up has to run.
  Err err = WriteAtomicFile(target, "x", 0644);
  ASSERT_TRUE(err);
  // The random part of the temporary name and the system's reason are left open; the operation and
  // both paths are fixed.
  EXPECT_TRUE(std::regex_match(err.Text(), std::regex("rename " + dir_ + "/\\.taken\\.tmp-[0-9a-f]+ " + target + ": .+")))
      << err.Text();
  EXPECT_EQ((std::vector<std::string>{"taken"}), entries(dir_));
  EXPECT_EQ("keep", *ReadFile(target + "/inner"));

  // A file where the folder should go.
  std::string file = dir_ + "/plain";
  ASSERT_FALSE(WriteAtomicFile(file, "p", 0644));
  err = WriteAtomicFile(file + "/sub/x.json", "x", 0644);
  ASSERT_TRUE(err);
  // The error names the plain file that is in the way, not the deeper folder that was asked for.
  EXPECT_EQ("mkdir " + file + ": not a directory", err.Text());
  EXPECT_EQ("p", *ReadFile(file));
}

TEST_F(FilesTest, AtomicFileWriterInPieces) {
  std::string path = dir_ + "/m";
  ASSERT_FALSE(WriteAtomicFile(path, "old", 0600));
  {
    // The inner scope ends without a Commit, so the writer's destructor has to remove the
    // temporary file.
    auto w = AtomicFileWriter::Create(path, 0600);
    ASSERT_TRUE(w);
    ASSERT_FALSE(w->Write("new "));
    EXPECT_EQ("old", *ReadFile(path)) << "nothing shows before the commit";
  }
  EXPECT_EQ(std::vector<std::string>{"m"}, entries(dir_)) << "dropped without a commit, nothing is left";
  auto w = AtomicFileWriter::Create(path, 0640);
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Write("new "));
  ASSERT_FALSE(w->Write("content"));
  ASSERT_FALSE(w->Commit());
  EXPECT_EQ("new content", *ReadFile(path));
  EXPECT_EQ(0640u, modeOf(path));
  // Here a true Err is what is wanted: the write must be refused.
  EXPECT_TRUE(w->Write("more")) << "a committed writer takes no more";
  EXPECT_EQ(std::vector<std::string>{"m"}, entries(dir_));
}

TEST(BareErrno, TextAndKind) {
  EXPECT_EQ(BareErrno(ENOENT).Text(), "no such file or directory");
  // A bare errno has no path, yet IsNotExist and FileErrno must treat it like a FileError, also
  // under a wrap.
  EXPECT_TRUE(IsNotExist(Wrap(BareErrno(ENOENT), "open x")));
  EXPECT_EQ(FileErrno(BareErrno(EINVAL)), EINVAL);
}

TEST_F(FilesTest, ConcurrentWritersLeaveOneWholeContent) {
  std::string path = dir_ + "/race";
  std::vector<std::string> contents;
  // Each content is 10000 copies of one letter, so a file mixed from two writers would equal none
  // of the eight.
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(10000, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  for (const auto& c : contents) {
    // The captured references stay good because contents is filled before the first thread starts,
    // is not changed afterwards, and the threads are joined before it goes.
    threads.emplace_back([&path, &c] {
      for (int k = 0; k < 5; ++k) EXPECT_FALSE(WriteAtomicFile(path, c, 0644));
    });
  }
  for (auto& t : threads) t.join();
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_NE(contents.end(), std::find(contents.begin(), contents.end(), *got));
  // Forty writes to one target leave one name, so the writers did not strand each other's
  // temporary files.
  EXPECT_EQ(std::vector<std::string>{"race"}, entries(dir_));
}

TEST_F(FilesTest, JSONFiles) {
  Json v = Json::object({{"b", "<&>"}, {"a", Json::array({1, 2})}, {"e", Json::object()}});
  std::string path = dir_ + "/x/state.json";
  ASSERT_FALSE(WriteJSONFile(path, v, 0644));
  // "b" comes before "a": keys keep the order they were given in. The escapes are undone on
  // reading, as the comparison with v below shows.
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

  // A NaN has no JSON form, so encoding fails before the target is replaced, and the broken text
  // written above is still there.
  Err nan = WriteJSONFile(path, Json::object({{"x", NAN}}), 0644);
  ASSERT_TRUE(nan);
  EXPECT_EQ("json: unsupported value: NaN", nan.Text());
  EXPECT_EQ("{not json", *ReadFile(path));
}

TEST_F(FilesTest, MakeDirAll) {
  // The doubled and the trailing slash must not count as folders with empty names.
  EXPECT_FALSE(MakeDirAll(dir_ + "/p/q//r/", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/p/q/r"));
  // An existing folder is accepted but its mode is left alone, so 0755 stays although 0700 was
  // asked for; EnsureDirMode is the call that changes it.
  EXPECT_FALSE(MakeDirAll(dir_ + "/p/q", 0700));
  EXPECT_EQ(0755u, modeOf(dir_ + "/p/q"));
}

// With a umask of 077 a plain mkdir with 0750 would give 0700, so the first case passes only if
// the mode is set after creation. TearDown puts back the umask from before the test.
TEST_F(FilesTest, EnsureDirModeSetsTheExactMode) {
  ::umask(077);
  struct Case {
    const char* name;
    const char* rel;
    mode_t before;  // 0: missing
    mode_t mode;
  };
  const Case cases[] = {
      {"new folder despite the umask", "new/sub", 0, 0750},
      {"existing folder narrowed", "wide", 0777, 0700},
      {"existing folder widened", "narrow", 0700, 0755},
      {"existing folder's setgid bit cleared", "sgid", 02700, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/" + c.rel;
    if (c.before != 0) {
      ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
      // chmod ignores the umask, which would cut 0777 down to 0700 in mkdir, and it sets the
      // setgid bit for the last case.
      ASSERT_EQ(0, ::chmod(path.c_str(), c.before));
    }
    ASSERT_FALSE(EnsureDirMode(path, c.mode));
    EXPECT_EQ(c.mode, modeOf(path));
  }
  ASSERT_FALSE(WriteAtomicFile(dir_ + "/file", "x", 0600));
  Err err = EnsureDirMode(dir_ + "/file", 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ("mkdir " + dir_ + "/file: not a directory", err.Text());
  // The failure must come before any change of mode, so the file in the way keeps 0600.
  EXPECT_EQ(0600u, modeOf(dir_ + "/file"));
}

TEST_F(FilesTest, ReadDirNames) {
  ASSERT_EQ(0, ::mkdir((dir_ + "/list").c_str(), 0755));
  for (const char* n : {"b", ".hidden", "a b", "sub"}) {
    std::string p = dir_ + "/list/" + n;
    if (std::string(n) == "sub") {
      ASSERT_EQ(0, ::mkdir(p.c_str(), 0755));
    } else {
      ASSERT_FALSE(WriteAtomicFile(p, "x", 0644));
    }
  }
  // A file one level down, which must not appear in the listing of its grandparent.
  ASSERT_FALSE(WriteAtomicFile(dir_ + "/list/sub/deeper", "x", 0644));
  ASSERT_EQ(0, ::mkdir((dir_ + "/empty").c_str(), 0755));

  struct Case {
    const char* name;
    std::string dir;
    std::vector<std::string> want;  // sorted
    std::string err;                // when failing
    int errnum;
  };
  const Case cases[] = {
      {"files, hidden files and folders, not their content", dir_ + "/list", {".hidden", "a b", "b", "sub"}, "", 0},
      {"trailing slash", dir_ + "/list/", {".hidden", "a b", "b", "sub"}, "", 0},
      {"empty folder", dir_ + "/empty", {}, "", 0},
      {"missing folder", dir_ + "/nope", {}, "open " + dir_ + "/nope: no such file or directory", ENOENT},
      {"a file", dir_ + "/list/b", {}, "open " + dir_ + "/list/b: not a directory", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = ReadDirNames(c.dir);
    if (!c.err.empty()) {
      ASSERT_FALSE(names.ok());
      EXPECT_EQ(c.err, names.error().Text());
      EXPECT_EQ(c.errnum, FileErrno(names.error()));
      // A missing folder and a file in its place both fail in the open, but just the first counts
      // as missing.
      EXPECT_EQ(c.errnum == ENOENT, IsNotExist(names.error()));
      continue;
    }
    ASSERT_TRUE(names.ok()) << names.error().Text();
    std::sort(names->begin(), names->end());
    EXPECT_EQ(c.want, *names);
  }
}

// A folder kept open is listed whole every time, not only the first.
TEST_F(FilesTest, ReadDirNamesAtListsAnOpenFolderAgain) {
  ASSERT_EQ(0, ::mkdir((dir_ + "/kept").c_str(), 0755));
  for (const char* n : {"a", "b", "c"}) ASSERT_FALSE(WriteAtomicFile(dir_ + "/kept/" + n, "x", 0644));
  UniqueFd dir(::open((dir_ + "/kept").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  const std::vector<std::string> want = {"a", "b", "c"};
  // A duplicated descriptor shares its read position with the original, so without going back to
  // the start the second round would begin where the first ended and find nothing.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    auto names = ReadDirNamesAt(dir.get(), "kept");
    ASSERT_TRUE(names.ok()) << names.error().Text();
    std::sort(names->begin(), names->end());
    EXPECT_EQ(want, *names);
  }
}

TEST_F(FilesTest, UniqueFdOwnsAndClosesOnce) {
  std::string path = dir_ + "/f";
  // No O_EXCL and no O_TRUNC, so the same file can be opened again and again for a new descriptor.
  auto openFile = [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); };
  // F_GETFD fails on a closed number. The kernel reuses the lowest free number, so the answer
  // means something only while nothing else has been opened since the close.
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };

  // Close reports success once and then has nothing left to close.
  UniqueFd a(openFile());
  ASSERT_TRUE(a.valid());
  int raw = a.get();
  EXPECT_FALSE(a.Close(path));
  EXPECT_FALSE(a.valid());
  EXPECT_FALSE(isOpen(raw));
  EXPECT_FALSE(a.Close(path));
  EXPECT_FALSE(UniqueFd().Close(path));

  // A failed close is a FileError naming the path; the descriptor is let go.
  UniqueFd bad(1000000);
  Err err = bad.Close(path);
  ASSERT_TRUE(err);
  EXPECT_EQ("close " + path + ": bad file descriptor", err.Text());
  EXPECT_EQ(EBADF, FileErrno(err));
  EXPECT_FALSE(bad.valid());

  // Moves hand the descriptor over; the scope's end closes it.
  int moved;
  {
    UniqueFd b(openFile());
    moved = b.get();
    UniqueFd c(std::move(b));
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(moved, c.get());
    UniqueFd d(openFile());
    int replaced = d.get();
    d = std::move(c);
    // Assigning over an owner must close what it held, or that descriptor would leak.
    EXPECT_FALSE(isOpen(replaced));
    EXPECT_EQ(moved, d.get());
    EXPECT_TRUE(isOpen(moved));
  }
  EXPECT_FALSE(isOpen(moved));

  // release gives the descriptor up unclosed.
  int kept;
  {
    UniqueFd e(openFile());
    kept = e.release();
    EXPECT_FALSE(e.valid());
  }
  // The owner has gone out of scope, but after release it held -1, so the descriptor is still open
  // and has to be closed by hand.
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

TEST_F(FilesTest, WriteAll) {
  std::string big(3 << 20, 'z');
  // One odd byte among equal ones, so a piece written twice or at a shifted place changes the
  // content.
  big[12345] = 'a';
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {{"empty", ""}, {"short", "hello\n"}, {"several MiB", big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/w";
    // The cases share one file, and O_TRUNC keeps the content of one from showing in the next.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_FALSE(WriteAll(fd.get(), c.data, path));
    // Closed by name before reading back, because the destructor has no way to report a failed
    // close.
    ASSERT_FALSE(fd.Close(path));
    EXPECT_EQ(c.data, *ReadFile(path));
  }

  // A descriptor not open for writing.
  std::string path = dir_ + "/ro";
  ASSERT_FALSE(WriteAtomicFile(path, "keep", 0600));
  UniqueFd ro(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Err err = WriteAll(ro.get(), "x", path);
  ASSERT_TRUE(err);
  // Writing to a descriptor opened for reading gives EBADF, the same code as a closed one, though
  // this one is valid.
  EXPECT_EQ("write " + path + ": bad file descriptor", err.Text());
  EXPECT_EQ(EBADF, FileErrno(err));
  EXPECT_EQ("keep", *ReadFile(path));
}

TEST(SysError, TakesErrnoOrTheGivenCode) {
  errno = EACCES;
  // The default argument is evaluated at the call, so it picks up the errno set just above; a call
  // in between could overwrite it.
  Err implicit = SysError("unlink", "/x/y");
  EXPECT_EQ("unlink /x/y: permission denied", implicit.Text());
  EXPECT_EQ(EACCES, FileErrno(Wrap(implicit, "removing")));
  // The given code wins over whatever errno holds at that moment.
  Err explicitCode = SysError("mkdir", "/x", ENOENT);
  EXPECT_TRUE(IsNotExist(explicitCode));
  EXPECT_EQ("mkdir /x: no such file or directory", explicitCode.Text());
}

TEST(Random, IDsAreFreshAndWellFormed) {
  auto a = RandomID("reg");
  auto b = RandomID("reg");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // "reg", an underscore and 32 hex digits: 3 + 1 + 32 = 36.
  EXPECT_EQ(36u, a->size());
  EXPECT_TRUE(std::regex_match(*a, std::regex("reg_[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
  // Asking for no bytes is a success with an empty result, not an error.
  EXPECT_EQ(0u, RandomBytes(0)->size());
  // The argument counts bytes, and each takes two hex digits: 32 bytes make 64.
  EXPECT_EQ(64u, RandomHex(32)->size());
}

}  // namespace
}  // namespace tw
