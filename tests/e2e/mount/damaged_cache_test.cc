// A damaged object in the client cache never becomes a file's content in a
// lazy workspace: reads take the server's copy again, and a rewind whose
// content only the cache held is refused before anything changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "e2e/mount/mount_fixture.h"
#include "proto/core/v1/changeset.pb.h"
#include "server/journal.h"
#include "store/content_hash.h"
#include "store/object_cache.h"

namespace tw::e2e {
namespace {

// One kind of damage to an object file; `other` is another valid object's
// file. Every damage gives the object's name a file of its own (a new
// inode), as a replaced or rewritten file has.
struct damage {
  const char* name;
  std::function<void(const fs::path& obj, const fs::path& other)> apply;
};

void replaceWith(const fs::path& obj, const std::string& bytes) {
  fs::path tmp = obj.string() + ".new";
  writeFile(tmp, bytes);
  fs::rename(tmp, obj);
}

const std::vector<damage>& damages() {
  static const std::vector<damage> all = {
      {"flipped byte",
       [](const fs::path& obj, const fs::path&) {
         std::string b = readFile(obj);
         b[b.size() / 2] ^= 0x20;
         replaceWith(obj, b);
       }},
      {"truncated", [](const fs::path& obj, const fs::path&) { replaceWith(obj, readFile(obj).substr(0, 7)); }},
      {"emptied", [](const fs::path& obj, const fs::path&) { replaceWith(obj, ""); }},
      {"another object's content",
       [](const fs::path& obj, const fs::path& other) { replaceWith(obj, readFile(other)); }},
      {"a link to another object",
       [](const fs::path& obj, const fs::path& other) {
         fs::remove(obj);
         fs::create_symlink(other, obj);
       }},
  };
  return all;
}

class DamagedCacheE2E : public MountE2E {
 protected:
  void SetUp() override {
    MountE2E::SetUp();
    SetEnv("TW_READAHEAD", "off");
    root_ = MakeDir("cache");
    SetEnv("TW_CLIENT_CACHE_DIR", root_.string());
    cache_ = store::ObjectCache::New(root_.string()).value();
  }

  fs::path objectOf(const std::string& data) { return cache_.Path(store::RawContentHash(data)).value(); }
  std::string put(const std::string& data) { return cache_.PutBytes(data).value().ContentHash; }

  // Content of a case: distinct per case and size; large ones are read
  // by the kernel from the object itself where passthrough is on.
  static std::string content(size_t i, bool large) {
    std::string s = "case " + std::to_string(i) + (large ? " large\n" : " small\n");
    size_t n = large ? (1u << 20) + 3 : 3000;
    while (s.size() < n) s += "line " + std::to_string(s.size()) + " of case " + std::to_string(i) + "\n";
    s.resize(n);
    return s;
  }

  fs::path root_;
  store::ObjectCache cache_;
};

// Reads of base files whose cached objects are damaged: before the mount
// server ever opened them (first pass), and after it checked them and the
// file was replaced (a new inode, read through a second path showing the
// same content). Each shows the server's bytes and leaves a good object.
TEST_F(DamagedCacheE2E, LazyReadsShowTheRightBytesWhateverTheDamage) {
  const std::string otherData = "another valid object\n";
  std::map<std::string, std::optional<FileChange>> files;
  for (size_t i = 0; i < damages().size(); i++) {
    for (bool large : {false, true}) {
      std::string dir = "/alice/d" + std::to_string(i) + (large ? "L" : "S");
      std::string data = content(i, large);
      files[dir + "/first.bin"] = file(data + "first\n");
      files[dir + "/a.bin"] = file(data);
      files[dir + "/b.bin"] = file(data);
    }
  }
  testserver::Content(server()).Commit(files);
  put(otherData);
  // First pass: the objects are in the cache, damaged, before the mount.
  for (size_t i = 0; i < damages().size(); i++) {
    for (bool large : {false, true}) {
      std::string data = content(i, large) + "first\n";
      put(data);
      damages()[i].apply(objectOf(data), objectOf(otherData));
    }
  }
  std::string mnt = mountHome();
  for (size_t i = 0; i < damages().size(); i++) {
    for (bool large : {false, true}) {
      SCOPED_TRACE(std::string(damages()[i].name) + (large ? ", large" : ", small"));
      fs::path dir = fs::path(mnt) / "alice" / ("d" + std::to_string(i) + (large ? "L" : "S"));
      std::string first = content(i, large) + "first\n";
      EXPECT_EQ(readFile(dir / "first.bin"), first) << "first pass";
      EXPECT_EQ(readFile(objectOf(first)), first);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(objectOf(first))));

      // Checked once through a.bin, then replaced: b.bin shows the same
      // content through an inode of its own.
      std::string data = content(i, large);
      ASSERT_EQ(readFile(dir / "a.bin"), data);
      damages()[i].apply(objectOf(data), objectOf(otherData));
      EXPECT_EQ(readFile(dir / "b.bin"), data) << "after the object was checked";
      EXPECT_EQ(readFile(objectOf(data)), data);
      EXPECT_EQ(readFile(objectOf(otherData)), otherData);
    }
  }
}

// A rewind to a checkpoint whose saved content only the cache held, damaged:
// refused with a coded error naming the file (then, the copy gone, as
// content the server lacks), the workspace as it was;
// the same rewind once that content is back goes through. Content the
// server also holds is taken from it.
TEST_F(DamagedCacheE2E, RewindRefusesDamagedContentOnlyTheCacheHeld) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  const std::string otherData = "another valid object\n";
  put(otherData);
  for (size_t i = 0; i < damages().size(); i++) {
    SCOPED_TRACE(damages()[i].name);
    std::string name = "mine" + std::to_string(i) + ".txt";
    std::string saved = "saved edit " + std::to_string(i) + "\n" + std::string(100, 'x') + "\n";
    writeFile(a / name, saved);
    RunResult r = TwIn(mnt, {"checkpoint", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    std::string number = std::to_string(ParseOut(r)["number"].get<int>());
    writeFile(a / name, "later edit\n");
    writeFile(a / "a.txt", "edited a\n");
    ASSERT_TRUE(fs::exists(objectOf(saved)));
    damages()[i].apply(objectOf(saved), objectOf(otherData));
    // The checkpoint's own copy gone too: the cache held the only one.
    fs::path kept = stateOf(mnt) / "checkpoints" / "objects" / store::RawContentHash(saved).substr(7);
    ASSERT_TRUE(fs::exists(kept));
    fs::remove(kept);

    r = TwIn(mnt, {"rewind", number, "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    Json doc = ParseJSON(r.err).value();
    EXPECT_EQ(doc["error"]["code"], "cached_content_damaged") << r.Describe();
    EXPECT_NE(doc["error"]["message"].get<std::string>().find(name), std::string::npos) << r.Describe();
    EXPECT_EQ(doc["error"]["hint"],
              "tw checkpoint list shows the other checkpoints; tw rewind <n> or tw fork <n> <dir> opens one.");
    // Again, the damaged copy gone: the server lacks it.
    r = TwIn(mnt, {"rewind", number, "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], "checkpoint_content_missing") << r.Describe();
    // Nothing changed, and no checkpoint was taken for a move not made.
    EXPECT_EQ(readFile(a / name), "later edit\n");
    EXPECT_EQ(readFile(a / "a.txt"), "edited a\n");
    Json list = ParseOut(TwIn(mnt, {"checkpoint", "list", "--json"}));
    EXPECT_EQ(list["checkpoints"].size(), size_t(std::stoi(number)));
    EXPECT_EQ(readFile(objectOf(otherData)), otherData);

    // The content back (from the user's own copy): the rewind goes through.
    put(saved);
    r = TwIn(mnt, {"rewind", number});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(readFile(a / name), saved);
    EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  }

  // Saved content the server holds too (a copy of a base file): taken
  // from the server.
  writeFile(a / "copy.go", "package main\n");
  RunResult r = TwIn(mnt, {"checkpoint", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string number = std::to_string(ParseOut(r)["number"].get<int>());
  fs::remove(a / "copy.go");
  damages()[0].apply(objectOf("package main\n"), objectOf(otherData));
  r = TwIn(mnt, {"rewind", number});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "copy.go"), "package main\n");
}

// A file a rewind brought back, whose content only the cache holds, damaged
// after: its reads fail (EIO), never showing the damaged bytes.
TEST_F(DamagedCacheE2E, ContentOnlyTheCacheHoldsFailsReadsOnceDamaged) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  std::string saved = "only here\n";
  writeFile(a / "mine.txt", saved);
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  fs::remove(a / "mine.txt");
  ASSERT_EQ(TwIn(mnt, {"rewind", "1"}).exitCode, 0);
  damages()[0].apply(objectOf(saved), objectOf(saved));
  int fd = ::open((a / "mine.txt").c_str(), O_RDONLY);
  if (fd >= 0) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n >= 0) ADD_FAILURE() << "read " << std::string(buf, size_t(n));
  } else {
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
  }
}

// An object damaged in place, its size and times kept (bit rot), after the
// mount server checked it: a write to its file copies the object up, and
// the copy is checked, so the edit holds the server's bytes, never the
// damaged ones.
TEST_F(DamagedCacheE2E, CopyUpNeverTakesAnObjectDamagedInPlace) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  struct Case {
    const char* name;
    const char* file;
    std::string base;
    std::function<void(const fs::path&)> write;
    std::string want;
  } cases[] = {
      {"append", "a.txt", "hello\n",
       [](const fs::path& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         EXPECT_EQ(::write(fd, "mine\n", 5), 5) << std::strerror(errno);
         ::close(fd);
       },
       "hello\nmine\n"},
      {"write in place", "src/main.go", "package main\n",
       [](const fs::path& p) {
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         EXPECT_EQ(::pwrite(fd, "P", 1, 0), 1) << std::strerror(errno);
         ::close(fd);
       },
       "Package main\n"},
      {"truncate", "src/util.go", "package util\n",
       [](const fs::path& p) { EXPECT_EQ(::truncate(p.c_str(), 7), 0) << std::strerror(errno); }, "package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(readFile(a / c.file), c.base);  // fetched and checked once
    fs::path obj = objectOf(c.base);
    struct stat st{};
    ASSERT_EQ(::stat(obj.c_str(), &st), 0);
    int fd = ::open(obj.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "EVIL", 4, 0), 4);
    ::close(fd);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, obj.c_str(), times, 0), 0);

    c.write(a / c.file);
    EXPECT_EQ(readFile(a / c.file), c.want);
    EXPECT_EQ(readFile(obj), c.base);
  }
  RunResult r = TwIn(mnt, {"status"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.find("EVIL"), std::string::npos) << r.out;

  // tw create sends each edit as written over the server's bytes: every
  // upsert names the hash of what the case wants, and no damaged byte is
  // uploaded.
  server().journal().Clear();
  r = TwIn(mnt, {"cs", "create", "-m", "edits over damaged objects", "--non-interactive"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto update = server().journal().Last("ChangesetService/UpdateChangeset");
  ASSERT_TRUE(update);
  std::map<std::string, std::string> sent;
  const auto req = update->Request<tarnwick::core::v1::UpdateChangesetRequest>();
  for (const auto& e : req.file_edits()) sent[e.path()] = e.content_hash();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sent["/alice/" + std::string(c.file)], store::RawContentHash(c.want));
  }
  for (const auto& call : server().journal().Entries("UploadBlob")) {
    for (const auto& msg : call.requests) EXPECT_EQ(msg.find("EVIL"), std::string::npos);
  }
}

// An object damaged in place after this workspace's server checked it, its
// size and modification time put back (as touch -r does): a second file of
// the same content, read plainly or copied, shows the server's bytes, and
// the copy tw create sends holds them too.
TEST_F(DamagedCacheE2E, ReadsCheckAnObjectDamagedInPlaceWithItsTimePutBack) {
  std::map<std::string, std::optional<FileChange>> files;
  for (bool large : {false, true}) {
    std::string dir = std::string("/alice/in") + (large ? "L" : "S");
    files[dir + "/a.bin"] = file(content(7, large));
    files[dir + "/b.bin"] = file(content(7, large));
  }
  testserver::Content(server()).Commit(files);
  std::string mnt = mountHome();
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    fs::path dir = fs::path(mnt) / "alice" / (large ? "inL" : "inS");
    const std::string data = content(7, large);
    ASSERT_EQ(readFile(dir / "a.bin"), data);  // fetched and checked once
    fs::path obj = objectOf(data);
    struct stat st{};
    ASSERT_EQ(::stat(obj.c_str(), &st), 0);
    int fd = ::open(obj.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "EVIL", 4, 0), 4);
    ::close(fd);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, obj.c_str(), times, 0), 0);

    EXPECT_EQ(readFile(dir / "b.bin"), data);
    EXPECT_EQ(readFile(obj), data);
    fs::copy_file(dir / "b.bin", dir / "copy.bin");
    EXPECT_EQ(readFile(dir / "copy.bin"), data);
  }
  server().journal().Clear();
  RunResult r = TwIn(mnt, {"cs", "create", "-m", "copies of an object damaged in place", "--non-interactive"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto update = server().journal().Last("ChangesetService/UpdateChangeset");
  ASSERT_TRUE(update);
  std::map<std::string, std::string> sent;
  const auto req = update->Request<tarnwick::core::v1::UpdateChangesetRequest>();
  for (const auto& e : req.file_edits()) sent[e.path()] = e.content_hash();
  EXPECT_EQ(sent["/alice/inS/copy.bin"], store::RawContentHash(content(7, false)));
  EXPECT_EQ(sent["/alice/inL/copy.bin"], store::RawContentHash(content(7, true)));
  for (const auto& call : server().journal().Entries("UploadBlob")) {
    for (const auto& msg : call.requests) EXPECT_EQ(msg.find("EVIL"), std::string::npos);
  }
}

// An object damaged in place (size and times kept) after one workspace's
// server checked it: a workspace mounted after it (served by the same
// supervisor) checks the object the first time it serves it, so a plain
// read shows the server's bytes, and an edit of that file sent by tw create
// holds them too.
TEST_F(DamagedCacheE2E, AnotherWorkspaceChecksAnObjectDamagedInPlace) {
  std::string first = mountHome("mnt1");
  const std::string base = "hello\n";
  ASSERT_EQ(readFile(fs::path(first) / "alice" / "a.txt"), base);  // fetched and checked once
  fs::path obj = objectOf(base);
  struct stat st{};
  ASSERT_EQ(::stat(obj.c_str(), &st), 0);
  int fd = ::open(obj.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "EVIL", 4, 0), 4);
  ::close(fd);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, obj.c_str(), times, 0), 0);

  std::string mnt = mountHome("mnt2");
  fs::path a = fs::path(mnt) / "alice" / "a.txt";
  EXPECT_EQ(readFile(a), base);
  EXPECT_EQ(readFile(obj), base);
  writeFile(a, readFile(a) + "mine\n");
  server().journal().Clear();
  RunResult r = TwIn(mnt, {"cs", "create", "-m", "edit over a damaged object", "--non-interactive"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto update = server().journal().Last("ChangesetService/UpdateChangeset");
  ASSERT_TRUE(update);
  std::map<std::string, std::string> sent;
  const auto req = update->Request<tarnwick::core::v1::UpdateChangesetRequest>();
  for (const auto& e : req.file_edits()) sent[e.path()] = e.content_hash();
  EXPECT_EQ(sent["/alice/a.txt"], store::RawContentHash(base + "mine\n"));
  for (const auto& call : server().journal().Entries("UploadBlob")) {
    for (const auto& msg : call.requests) EXPECT_EQ(msg.find("EVIL"), std::string::npos);
  }
}

// A base file open for writing and then removed, its object damaged in
// place after the server checked it: the write copies the object, finds it
// damaged, and copies the server's bytes instead.
TEST_F(DamagedCacheE2E, AWriteToARemovedOpenFileNeverTakesADamagedObject) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice" / "a.txt";
  const std::string base = "hello\n";
  ASSERT_EQ(readFile(a), base);
  int fd = ::open(a.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::unlink(a.c_str()), 0) << std::strerror(errno);
  fs::path obj = objectOf(base);
  struct stat st{};
  ASSERT_EQ(::stat(obj.c_str(), &st), 0);
  int o = ::open(obj.c_str(), O_WRONLY);
  ASSERT_GE(o, 0);
  ASSERT_EQ(::pwrite(o, "EVIL", 4, 0), 4);
  ::close(o);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, obj.c_str(), times, 0), 0);

  EXPECT_EQ(::pwrite(fd, "J", 1, 0), 1) << std::strerror(errno);
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GE(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, size_t(n)), "Jello\n");
  EXPECT_EQ(readFile(obj), base);
}

// The base object of an edited file damaged in place after the mount server
// checked it: tw diff hashes what it reads, drops the damaged copy and
// shows the edit against the server's bytes; the cache holds them again.
TEST_F(DamagedCacheE2E, DiffTakesTheServersBytesForABaseObjectDamagedInPlace) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice" / "a.txt";
  const std::string base = "hello\n";
  ASSERT_EQ(readFile(a), base);
  writeFile(a, base + "mine\n");
  fs::path obj = objectOf(base);
  struct stat st{};
  ASSERT_EQ(::stat(obj.c_str(), &st), 0);
  int fd = ::open(obj.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "EVIL", 4, 0), 4);
  ::close(fd);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, obj.c_str(), times, 0), 0);

  RunResult r = TwIn(mnt, {"diff"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find(" hello\n+mine\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("EVIL"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(obj), base);
}

}  // namespace
}  // namespace tw::e2e
