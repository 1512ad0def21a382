// Upload planning over real local trees: exclusion patterns, deepest empty
// folders, refused file kinds (a FIFO is never opened), hashing, and the
// comparison with a remote tree.
#include "homefs/upload_plan.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/test_tmpdir.h"
#include "proto/core/v1/repository.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "store/content_hash.h"

namespace tw::homefs {
namespace {

namespace v1 = tarnwick::core::v1;
using tw::testing::TempDir;

// Runs planning, hashing and comparison against small trees made in temporary folders, and against
// remote listings built by hand. The tests that need a slice share one whose home is /zorn, so
// destinations below /zorn are accepted and /other is refused. Trees are changed step by step
// within a test: a link, FIFO or socket is added, checked and mostly removed again, so the order
// of the blocks matters. Pattern cases go through the one-shot helper, while the plan and diff
// tests check that the same patterns steer the walk and the delete.
v1::Slice zornHome() {
  v1::Slice s;
  s.mutable_ref()->set_account("zorn");
  s.mutable_ref()->set_slice("home");
  s.mutable_definition()->add_included_paths("/zorn");
  return s;
}

// Creates missing parent folders. The mode is set by chmod after writing, because a stream cannot
// ask for one and the umask would affect a new file's bits.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> remotePaths(const localUploadPlan& p) {
  std::vector<std::string> out;
  for (const auto& f : p.Files) out.push_back(f.RemotePath);
  return out;
}

TEST(UploadExcludeTest, Patterns) {
  struct Case {
    std::string pattern, path;
    bool isDir, want;
  };
  const Case cases[] = {
      {"node_modules", "node_modules", true, true},
      {"node_modules", "a/b/node_modules", true, true},
      {"node_modules", "a/node_modules/x.js", false, true},
      {"docs/*.md", "docs/a.md", false, true},
      {"docs/*.md", "docs/sub/a.md", false, false},
      {"docs/*.md", "x/docs/a.md", false, false},
      {"**/*.md", "a.md", false, true},
      {"**/*.md", "a/b/c.md", false, true},
      {"**/*.md", "a/b/c.txt", false, false},
      {"build/", "build", true, true},
      {"build/", "src/build", true, true},
      {"build/", "build", false, false},
      {"build/", "build/out.o", false, true},
      {"./*.log", "x.log", false, true},
      {" tmp\\ ", "a/tmp", true, true},
      {"[^a]*.c", "b.c", false, true},
      {"[^a]*.c", "a.c", false, false},
      {"a?c", "abc", false, true},
      {"[unclosed", "[unclosed", false, false},
      {"  ", "x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.path);
    EXPECT_EQ(c.want, matchesUploadExclude(c.path, c.isDir, {c.pattern}));
  }
  // A final "/**" takes the folder itself too, so nothing of it is made.
  EXPECT_TRUE(matchesUploadExclude("build", true, {"build/**"}));
  EXPECT_TRUE(matchesUploadExclude("build/x/y.o", false, {"build/**"}));
  // Many "**" over a deep path: the matcher is linear, a search that tried
  // every way to share the segments out would not come back.
  std::string deep;
  // Gives d0/d1/.../d59/file.txt, 61 segments in all.
  for (int i = 0; i < 60; i++) deep += "d" + std::to_string(i) + "/";
  deep += "file.txt";
  // No segment is named a or h, so this can only fail, which is the costly case for a backtracking
  // matcher.
  EXPECT_FALSE(matchesUploadExclude(deep, false, {"**/a/**/b/**/c/**/d/**/e/**/f/**/g/**/h"}));
  // Matches because d1 to d7 appear in that order and the last segment ends in .txt.
  EXPECT_TRUE(matchesUploadExclude(deep, false, {"**/d1/**/d2/**/d3/**/d4/**/d5/**/d6/**/d7/**/*.txt"}));
  EXPECT_FALSE(matchesUploadExclude("x", false, {}));
  // The leading "./" is cut from the path, and the second pattern matches although the first does
  // not.
  EXPECT_TRUE(matchesUploadExclude("./a/x.tmp", false, {"*.md", "*.tmp"}));
}

TEST(UploadPlanTest, TreesFilesAndEmptyFolders) {
  TempDir tmp;
  const std::string src = tmp / "src";
  writeFile(src + "/b.txt", "b");
  writeFile(src + "/run.sh", "#!/bin/sh\n", 0750);
  writeFile(src + "/docs/a.md", "a");
  writeFile(src + "/docs/sub/keep.md", "k");
  writeFile(src + "/node_modules/x/y.js", "y");
  std::filesystem::create_directories(src + "/only/empty/deepest");
  std::filesystem::create_directories(src + "/skipped/empty");
  v1::Slice home = zornHome();

  auto plan = buildLocalUploadPlan(&home, src, "/zorn/up/", true, {"node_modules", "docs/*.md", "skipped/"});
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(plan->IsDir);
  EXPECT_EQ("/zorn/up", plan->RemoteRoot);
  EXPECT_EQ((std::vector<std::string>{"/zorn/up/b.txt", "/zorn/up/docs/sub/keep.md", "/zorn/up/run.sh"}),
            remotePaths(*plan));
  // Index 2 is run.sh in the sorted list. Its 0750 on disk is reduced to 0100755.
  EXPECT_EQ(0100755u, plan->Files[2].Mode);
  EXPECT_EQ(0100644u, plan->Files[0].Mode);
  // Only the deepest empty folder; a folder holding a folder has content.
  EXPECT_EQ((std::vector<std::string>{"/zorn/up/only/empty/deepest"}), plan->Directories);

  // A file source: the remote path is the file's own; an excluded name
  // leaves the plan empty; the home root is no file destination.
  plan = buildLocalUploadPlan(&home, src + "/b.txt", "/zorn/x.txt", false, {});
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_FALSE(plan->IsDir);
  EXPECT_EQ((std::vector<std::string>{"/zorn/x.txt"}), remotePaths(*plan));
  plan = buildLocalUploadPlan(&home, src + "/b.txt", "/zorn/x.txt", false, {"*.txt"});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Files.empty());
  // With no trailing "/", the file's name is not added, so the home root itself would be the file.
  EXPECT_EQ("invalid_path", AsError(buildLocalUploadPlan(&home, src + "/b.txt", "/zorn", false, {}).error())->Code);

  // An empty source makes its destination, except the home root.
  std::filesystem::create_directories(tmp / "void");
  plan = buildLocalUploadPlan(&home, tmp / "void", "/zorn/v", true, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ((std::vector<std::string>{"/zorn/v"}), plan->Directories);
  plan = buildLocalUploadPlan(&home, tmp / "void", "/zorn", true, {});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Directories.empty() && plan->Files.empty());

  // The source is a folder and recursive is false, so the plan is refused before the destination
  // is examined.
  auto err = buildLocalUploadPlan(&home, src, "/zorn/up", false, {});
  EXPECT_EQ("recursive_required", AsError(err.error())->Code);
  EXPECT_EQ("outside_home", AsError(buildLocalUploadPlan(&home, src, "/other", true, {}).error())->Code);
}

TEST(UploadPlanTest, RefusesLinksFifosAndSockets) {
  TempDir tmp;
  const std::string src = tmp / "src";
  writeFile(src + "/a", "a");
  v1::Slice home = zornHome();

  // The target is a regular file, so a walk that followed links would plan it without complaint.
  // Only the lstat data shows the link.
  std::filesystem::create_symlink("/etc/passwd", src + "/link");
  auto plan = buildLocalUploadPlan(&home, src, "/zorn/u", true, {});
  ASSERT_FALSE(plan);
  EXPECT_EQ("local source contains a symlink: " + src + "/link", AsError(plan.error())->Message);
  // The same link as the source itself is refused by a separate check, with a different message.
  plan = buildLocalUploadPlan(&home, src + "/link", "/zorn/u", false, {});
  EXPECT_EQ("local source is a symlink: " + src + "/link", AsError(plan.error())->Message);
  // Has to go before the next case: the walk stops at the first refused entry, and a leftover
  // would blur which one was reported.
  std::filesystem::remove(src + "/link");

  // Planning a FIFO would block for ever if it opened it.
  ASSERT_EQ(0, ::mkfifo((src + "/fifo").c_str(), 0644));
  plan = buildLocalUploadPlan(&home, src, "/zorn/u", true, {});
  ASSERT_FALSE(plan);
  EXPECT_EQ("unsupported_local_file", AsError(plan.error())->Code);
  EXPECT_EQ("local source contains a non-regular file: " + src + "/fifo", AsError(plan.error())->Message);
  plan = buildLocalUploadPlan(&home, src + "/fifo", "/zorn/u", false, {});
  EXPECT_EQ("local source is not a regular file: " + src + "/fifo", AsError(plan.error())->Message);
  std::filesystem::remove(src + "/fifo");

  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = src + "/sock";
  // sun_path is a short fixed array. Strictly less leaves room for the final zero, which the
  // zeroed addr provides.
  ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  plan = buildLocalUploadPlan(&home, src, "/zorn/u", true, {});
  ::close(sock);
  // Closing a bound socket does not remove its file, so the entry is still there for the exclusion
  // case below.
  ASSERT_FALSE(plan);
  EXPECT_EQ("local source contains a non-regular file: " + sockPath, AsError(plan.error())->Message);
  // Excluded, they are never looked at again.
  plan = buildLocalUploadPlan(&home, src, "/zorn/u", true, {"sock"});
  ASSERT_TRUE(plan) << plan.error().Text();
  // Only "a" is left. Exclusion is tested before the file type, so the socket raises no error.
  EXPECT_EQ(1u, plan->Files.size());
}

TEST(UploadPlanTest, HashingRefusesFilesSwappedAfterPlanning) {
  TempDir tmp;
  const std::string src = tmp / "src";
  // Sizes run from 0 to 1900 bytes, so the empty file is covered too.
  for (int i = 0; i < 20; i++) writeFile(src + "/f" + std::to_string(i), std::string(i * 100, 'x'));
  v1::Slice home = zornHome();
  auto plan = buildLocalUploadPlan(&home, src, "/zorn/u", true, {});
  ASSERT_TRUE(plan);
  // An Err is true when it holds an error, so false here means that every file was hashed.
  ASSERT_FALSE(hashLocalUploadFiles(Context::Background(), plan->Files, 4));
  for (const auto& f : plan->Files) {
    // The files hold nothing but "x", so the expected content can be rebuilt from the size alone;
    // this checks the stored size and hash together.
    EXPECT_EQ(store::RawContentHash(std::string(static_cast<size_t>(f.Size), 'x')), f.ContentHash) << f.LocalPath;
  }

  // One file became a FIFO, another a link: both refused, neither followed
  // nor waited on.
  for (const char* swap : {"fifo", "link"}) {
    SCOPED_TRACE(swap);
    // A copy for each round, so that both start from the same planned list.
    auto files = plan->Files;
    // Names sort as text: f0, f1, f10, f11. Index 3 is therefore f11, and the link made below to
    // f1 points to another, regular file.
    std::string victim = files[3].LocalPath;
    std::filesystem::remove(victim);
    if (std::string(swap) == "fifo") {
      ASSERT_EQ(0, ::mkfifo(victim.c_str(), 0644));
    } else {
      std::filesystem::create_symlink(src + "/f1", victim);
    }
    Err e = hashLocalUploadFiles(Context::Background(), files, 4);
    ASSERT_TRUE(e);
    // Only one file is bad, so the error must name it whichever of the four workers meets it.
    EXPECT_NE(std::string::npos, e.Text().find(victim)) << e.Text();
    std::filesystem::remove(victim);
    // Puts a regular file back so that the next round can remove and replace it. Its new content
    // does not matter, as no hash is compared after this.
    writeFile(victim, "back");
  }
}

TEST(UploadDiffTest, AgainstTheRemoteTree) {
  auto file = [](std::string path, std::string hash, uint32_t mode) {
    localUploadFile f;
    f.RemotePath = std::move(path);
    f.ContentHash = std::move(hash);
    f.Mode = mode;
    return f;
  };
  // Returns a path and entry pair, which fits both the map's initializer and the later emplace.
  auto entry = [](std::string path, v1::EntryKind kind, std::string hash, uint32_t mode) {
    v1::TreeEntry e;
    e.set_path(path);
    e.set_kind(kind);
    e.set_content_hash(hash);
    e.set_mode(mode);
    return std::make_pair(path, e);
  };
  std::vector<localUploadFile> files = {
      file("/zorn/u/same", "sha256:1", 0100644),     // remote mode 0 counts as 0644
      file("/zorn/u/exec", "sha256:2", 0100755),     // remote 0644: modified
      file("/zorn/u/dir", "sha256:3", 0100644),      // a remote folder there: added
      file("/zorn/u/new", "sha256:4", 0100644),
  };
  std::vector<std::string> dirs = {"/zorn/u/d1", "/zorn/u/d2"};
  std::map<std::string, v1::TreeEntry> remote = {
      entry("/zorn/u", v1::ENTRY_KIND_DIRECTORY, "", 040000),
      entry("/zorn/u/same", v1::ENTRY_KIND_FILE, "sha256:1", 0),
      entry("/zorn/u/exec", v1::ENTRY_KIND_FILE, "sha256:2", 0100644),
      entry("/zorn/u/dir", v1::ENTRY_KIND_DIRECTORY, "", 040000),
      entry("/zorn/u/d1", v1::ENTRY_KIND_DIRECTORY, "", 040000),
      entry("/zorn/u/gone", v1::ENTRY_KIND_FILE, "sha256:9", 0100644),
      entry("/zorn/u/gonedir", v1::ENTRY_KIND_DIRECTORY, "", 040000),
      entry("/zorn/u/link", v1::ENTRY_KIND_SYMLINK, "sha256:8", 0120000),
      entry("/zorn/ux", v1::ENTRY_KIND_FILE, "sha256:7", 0100644),
  };
  // The root has a trailing "/" on purpose: it must be stripped, or the prefix would be
  // "/zorn/u//" and nothing would be deleted.
  fsUploadDiff d = computeFSUploadDiff(true, "/zorn/u/", files, dirs, &remote, false, true);
  EXPECT_EQ((std::vector<std::string>{"/zorn/u/d2", "/zorn/u/dir", "/zorn/u/new"}), d.Added);
  EXPECT_EQ((std::vector<std::string>{"/zorn/u/exec"}), d.Modified);
  // Only "gone" qualifies: gonedir and link are not files, and /zorn/ux lies outside the root.
  EXPECT_EQ((std::vector<std::string>{"/zorn/u/gone"}), d.Deleted);
  EXPECT_EQ(1, d.Unchanged);
  // exec, dir and new are sent; "same" is the one unchanged file.
  EXPECT_EQ(3u, d.Uploads.size());
  EXPECT_EQ((std::vector<std::string>{"/zorn/u/d2"}), d.Mkdirs);

  // Excluded remote files are kept by a delete, and counted.
  remote.emplace(entry("/zorn/u/cache/x.tmp", v1::ENTRY_KIND_FILE, "sha256:6", 0100644));
  // The pattern names the folder, while the listing holds only the file below it. The file is kept
  // because its parent "cache" is tested as a folder.
  d = computeFSUploadDiff(true, "/zorn/u", files, dirs, &remote, false, true, {"cache/"});
  EXPECT_EQ((std::vector<std::string>{"/zorn/u/gone"}), d.Deleted);
  EXPECT_EQ(1, d.KeptExcluded);
  d = computeFSUploadDiff(true, "/zorn/u", files, dirs, &remote, false, true);
  EXPECT_EQ((std::vector<std::string>{"/zorn/u/cache/x.tmp", "/zorn/u/gone"}), d.Deleted);

  // Forced: every file is sent and every folder made again.
  d = computeFSUploadDiff(true, "/zorn/u", files, dirs, &remote, true, false);
  EXPECT_EQ(4u, d.Uploads.size());
  // Force sends files that are equal, but the label still follows the remote entry: dir and new
  // have no remote file, so they are added, not modified.
  EXPECT_EQ((std::vector<std::string>{"/zorn/u/exec", "/zorn/u/same"}), d.Modified);
  EXPECT_EQ(dirs, d.Mkdirs);
  EXPECT_TRUE(d.Deleted.empty());
  // No listing: everything is added.
  d = computeFSUploadDiff(true, "/zorn/u", files, dirs, nullptr, true, false);
  // Four files and two folders, with no remote entry to find for any of them.
  EXPECT_EQ(6u, d.Added.size());
}

}  // namespace
}  // namespace tw::homefs
