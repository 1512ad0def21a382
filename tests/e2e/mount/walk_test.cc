// Walks over a mount: what a walk that lists folders and then stats their
// files sees, whether listings carried the files' attributes or left them
// for the kernel to look up.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "e2e/mount/mount_fixture.h"
#include "server/content_model.h"

namespace tw::e2e {
namespace {

// A file's status as a stat walk reads it.
struct walkedFile {
  off_t size = 0;
  timespec mtime{};
};

// Lists a folder first, then stats each listed name, as find does; the
// inode number a listing shows is the one stat shows.
std::map<std::string, walkedFile> listThenStat(const fs::path& dir) {
  std::map<std::string, walkedFile> out;
  DIR* d = ::opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir << ": " << std::strerror(errno);
  if (d == nullptr) return out;
  std::map<std::string, ino_t> names;
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names[e->d_name] = e->d_ino;
  }
  ::closedir(d);
  for (const auto& [n, ino] : names) {
    struct stat st{};
    EXPECT_EQ(::lstat((dir / n).c_str(), &st), 0) << n << ": " << std::strerror(errno);
    EXPECT_EQ(st.st_ino, ino) << n;
    out[n] = walkedFile{st.st_size, st.st_mtim};
  }
  return out;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The first folder of a fresh mount is listed bare and its files are looked
// up one by one, which turns attributes on for the listings after it: both
// kinds of listing show the sizes and times of base files and of files
// written through the mount before a remount.
TEST_F(MountE2E, StatWalkAfterListingsSeesRightSizesAndTimes) {
  std::map<std::string, std::optional<FileChange>> files;
  for (int i = 0; i < 10; i++) files["/alice/many/f" + std::to_string(i)] = file(std::string(10 * (i + 1), 'm'));
  for (int i = 0; i < 5; i++) files["/alice/more/g" + std::to_string(i)] = file(std::string(7 * (i + 1), 'g'));
  testserver::Content(server()).Commit(files);

  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  time_t before = ::time(nullptr);
  writeFile(a / "many" / "f2", "z");
  writeFile(a / "more" / "new.txt", "abcd");
  {
    std::ofstream out(a / "more" / "g1", std::ios::app);
    out << "xyz";
  }
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);

  timespec baseTime{};
  for (const auto& e : fs::directory_iterator(stateOf(mnt))) {
    if (e.path().filename().string().rfind("manifest-", 0) == 0) {
      struct stat st{};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      baseTime = st.st_mtim;
    }
  }
  ASSERT_NE(baseTime.tv_sec, 0);
  auto check = [&](const std::map<std::string, walkedFile>& got, const std::map<std::string, off_t>& want,
                   const std::set<std::string>& written) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, size] : want) {
      SCOPED_TRACE(name);
      ASSERT_EQ(got.count(name), 1u);
      EXPECT_EQ(got.at(name).size, size);
      if (written.count(name) != 0) {
        EXPECT_GE(got.at(name).mtime.tv_sec, before - 1);
        EXPECT_LE(got.at(name).mtime.tv_sec, ::time(nullptr) + 1);
      } else {
        EXPECT_TRUE(sameTime(got.at(name).mtime, baseTime));
      }
    }
  };
  std::map<std::string, off_t> many, more;
  for (int i = 0; i < 10; i++) many["f" + std::to_string(i)] = 10 * (i + 1);
  many["f2"] = 1;
  for (int i = 0; i < 5; i++) more["g" + std::to_string(i)] = 7 * (i + 1);
  more["g1"] = 14 + 3;
  more["new.txt"] = 4;
  {
    SCOPED_TRACE("listed bare");
    check(listThenStat(a / "many"), many, {"f2"});
  }
  {
    SCOPED_TRACE("listed with attributes");
    check(listThenStat(a / "more"), more, {"g1", "new.txt"});
  }
  // Written after the listing that carried attributes: listed again, the
  // folder shows the change.
  writeFile(a / "more" / "g3", "");
  more["g3"] = 0;
  {
    SCOPED_TRACE("listed again after a write");
    check(listThenStat(a / "more"), more, {"g1", "g3", "new.txt"});
  }
}

// Stats of a folder's files without a listing first, in name order, as
// `git status` checks its index: after a few lookups the server lists the
// folder ahead with the files' attributes, and what the kernel then holds
// shows the layer's edits, and follows writes and restores.
TEST_F(MountE2E, StatsWithoutListingSeeEditsAfterTheFolderIsListedAhead) {
  std::map<std::string, std::optional<FileChange>> files;
  for (int i = 0; i < 12; i++) files["/alice/idx/f" + std::to_string(10 + i)] = file(std::string(i + 1, 'i'));
  testserver::Content(server()).Commit(files);
  std::string mnt = mountHome();
  fs::path d = fs::path(mnt) / "alice" / "idx";
  writeFile(d / "f12", "rewritten, longer");
  fs::remove(d / "f17");
  writeFile(d / "new", "n");
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);

  auto sizeOf = [&](const std::string& name) -> off_t {
    struct stat st{};
    return ::lstat((d / name).c_str(), &st) == 0 ? st.st_size : -1;
  };
  std::map<std::string, off_t> want;
  for (int i = 0; i < 12; i++) want["f" + std::to_string(10 + i)] = i + 1;
  want["f12"] = 17;
  want["f17"] = -1;
  want["new"] = 1;
  for (const auto& [name, size] : want) EXPECT_EQ(sizeOf(name), size) << name;

  // Changes after the folder was listed ahead: through the mount, and by
  // the daemon (a restore).
  writeFile(d / "f20", "0123456789abcdefghij");
  RunResult r = TwIn(d, {"restore", "f17", "f12"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  want["f20"] = 20;
  want["f17"] = 8;
  want["f12"] = 3;
  for (const auto& [name, size] : want) EXPECT_EQ(sizeOf(name), size) << name << " after the changes";
}

// Stats in path order that start listings in two folders one after the
// other (a walk, as git's index check) make the server list the folders
// that follow ahead too, showing the layer's edits; lookups in one folder
// alone list that folder and nothing after it.
TEST_F(MountE2E, AWalkListsTheFoldersAfterItAhead) {
  std::map<std::string, std::optional<FileChange>> files;
  for (std::string dir : {"/alice/v/e0", "/alice/v/e1", "/alice/w/d0", "/alice/w/d1", "/alice/w/d2", "/alice/w/d3"}) {
    for (int i = 0; i < 6; i++) files[dir + "/f" + std::to_string(i)] = file(std::string(i + 1, 'x'));
  }
  testserver::Content(server()).Commit(files);
  std::string mnt = mountDir("fg");
  auto pty = TwPty({"mount", "--foreground", "--debug-fuse", "alice:home", mnt});
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->Expect("serving until tw unmount")) << pty->Output();
  fs::path root = fs::path(mnt) / "alice";
  writeFile(root / "w" / "d3" / "f2", "rewritten, longer");
  auto sizeOf = [&](const fs::path& p) -> off_t {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_size : -1;
  };
  for (const char* dir : {"v/e0", "w/d0", "w/d1"}) {
    for (int i = 0; i < 4; i++) EXPECT_EQ(sizeOf(root / dir / ("f" + std::to_string(i))), i + 1) << dir;
  }
  // Listed by tasks side by side: in either order.
  auto listed = [&] {
    const std::string& out = pty->Output();
    return out.find("fuse: listing /alice/w/d2") != std::string::npos &&
           out.find("fuse: listing /alice/w/d3") != std::string::npos;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !listed() && std::chrono::steady_clock::now() < until;) {
    (void)pty->Expect("\n", std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listed()) << pty->Output();
  for (int i = 0; i < 6; i++) {
    std::string name = "f" + std::to_string(i);
    EXPECT_EQ(sizeOf(root / "w" / "d2" / name), i + 1) << name;
    EXPECT_EQ(sizeOf(root / "w" / "d3" / name), i == 2 ? 17 : i + 1) << name;
  }
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  RunResult done = pty->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.Describe();
  EXPECT_NE(done.out.find("fuse: listing /alice/v/e0"), std::string::npos);
  EXPECT_EQ(done.out.find("fuse: listing /alice/v/e1"), std::string::npos) << done.out;
}

// `.tw` is written beside the mount (the state folder's `tw` folder): a
// listing of it shows files added and removed there since the last one,
// however the kernel keeps folder listings.
TEST_F(MountE2E, TwListingFollowsWritesBesideTheMount) {
  std::string mnt = mountHome();
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(mnt) / ".tw")) out.insert(e.path().filename().string());
    return out;
  };
  std::set<std::string> first = names();
  ASSERT_EQ(first.count("lazy.json"), 1u);
  EXPECT_EQ(names(), first);
  writeFile(stateOf(mnt) / "tw" / "beside.json", "{}");
  std::set<std::string> added = first;
  added.insert("beside.json");
  EXPECT_EQ(names(), added);
  fs::remove(stateOf(mnt) / "tw" / "beside.json");
  EXPECT_EQ(names(), first);
}

}  // namespace
}  // namespace tw::e2e
