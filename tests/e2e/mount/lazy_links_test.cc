// Links in a lazy workspace: the server lists a link as a file whose
// content is its target (so do a workspace's links and a Git import's),
// and the lazy workspace shows each as the link a full checkout makes,
// at mount and after a sync brings one in.
#include <unistd.h>

#include "mount_fixture.h"

namespace tw::e2e {
namespace {

std::string what(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return "missing";
  if (fs::is_symlink(st)) return "link:" + fs::read_symlink(p).string();
  if (fs::is_directory(st)) return "dir";
  return "file:" + readFile(p);
}

TEST_F(MountE2E, ListedLinksAreLinksInALazyWorkspace) {
  testserver::Content(server()).Commit({
      {"/alice/ln/tgt.txt", file("target\n")},
      {"/alice/ln/l", file("tgt.txt", 0120000)},
      {"/alice/ln/deep/inner/x.txt", file("x\n")},
      {"/alice/ln/dirlink", file("deep/inner", 0120000)},
      {"/alice/ln/out", file("/etc/passwd", 0120000)},
      {"/alice/ln/empty", file("", 0120000)},
      {"/alice/ln/nul", file(std::string("a\0b", 3), 0120000)},
  });
  std::string mnt = mountHome();
  const fs::path d = fs::path(mnt) / "alice/ln";
  EXPECT_EQ(what(d / "l"), "link:tgt.txt");
  EXPECT_EQ(readFile(d / "l"), "target\n");
  EXPECT_EQ(what(d / "dirlink"), "link:deep/inner");
  EXPECT_EQ(what(d / "dirlink/x.txt"), "file:x\n");
  // A target leaving the workspace is kept as its text and never followed.
  EXPECT_EQ(what(d / "out"), "file:/etc/passwd");
  // Nor is one no file system holds made: it is a plain file of its text.
  EXPECT_EQ(what(d / "empty"), "file:");
  EXPECT_EQ(what(d / "nul"), "file:" + std::string("a\0b", 3));
  EXPECT_EQ(what(fs::path(mnt) / "alice/link"), "link:a.txt");
  RunResult r = TwIn(mnt, {"status"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();
  // Fetching every file leaves the links links.
  r = TwIn(mnt, {"fetch"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(what(d / "l"), "link:tgt.txt");
  EXPECT_EQ(what(d / "dirlink"), "link:deep/inner");

  // A link made in a full workspace, and a file turned into a link, reach
  // the lazy one by sync.
  fs::path full = MakeDir("full");
  r = TwIn(full, {"init", "alice:home", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const fs::path f = full / "alice";
  ASSERT_EQ(what(f / "ln/l"), "link:tgt.txt");
  // The full checkout writes the same for each.
  for (const char* name : {"out", "empty", "nul", "dirlink"}) EXPECT_EQ(what(f / "ln" / name), what(d / name)) << name;
  fs::remove(f / "a.txt");
  fs::create_symlink("ln/tgt.txt", f / "a.txt");
  fs::create_symlink("src", f / "srclink");
  r = TwIn(full, {"create", "-m", "links", "--submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();

  r = TwIn(mnt, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(what(fs::path(mnt) / "alice/a.txt"), "link:ln/tgt.txt");
  EXPECT_EQ(what(fs::path(mnt) / "alice/srclink"), "link:src");
  EXPECT_EQ(what(fs::path(mnt) / "alice/srclink/main.go"), "file:package main\n");
  r = TwIn(mnt, {"status"});
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();

  // A fresh lazy workspace lists them the same.
  std::string second = mountHome("mnt2");
  EXPECT_EQ(what(fs::path(second) / "alice/a.txt"), "link:ln/tgt.txt");
  EXPECT_EQ(what(fs::path(second) / "alice/ln/l"), "link:tgt.txt");
}

}  // namespace
}  // namespace tw::e2e
