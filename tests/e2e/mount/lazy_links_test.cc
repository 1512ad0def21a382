// Links in a lazy workspace: the server lists a link as a file whose
// content is its target (so do a workspace's links and a Git import's),
// and the lazy workspace shows each as the link a full checkout makes,
// at mount and after a sync brings one in.
#include <unistd.h>

#include <functional>

#include "base/link_rule.h"
#include "base/process.h"
#include "base/strings.h"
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
      {"/alice/ln/raw", file("tgt\xff.txt", 0120000)},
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
  // A target that is not UTF-8 keeps its bytes.
  EXPECT_EQ(what(d / "raw"), "link:tgt\xff.txt");
  EXPECT_EQ(what(fs::path(mnt) / "alice/link"), "link:a.txt");
  RunResult r = TwIn(mnt, {"status"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();
  // Fetching every file leaves the links links.
  r = TwIn(mnt, {"fetch"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(what(d / "l"), "link:tgt.txt");
  EXPECT_EQ(what(d / "dirlink"), "link:deep/inner");
  EXPECT_EQ(what(d / "raw"), "link:tgt\xff.txt");

  // A link made in a full workspace, and a file turned into a link, reach
  // the lazy one by sync.
  fs::path full = MakeDir("full");
  r = TwIn(full, {"init", "alice:home", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const fs::path f = full / "alice";
  ASSERT_EQ(what(f / "ln/l"), "link:tgt.txt");
  // The full checkout writes the same for each.
  for (const char* name : {"out", "empty", "nul", "dirlink", "raw"}) EXPECT_EQ(what(f / "ln" / name), what(d / name)) << name;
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
  EXPECT_EQ(what(fs::path(second) / "alice/ln/raw"), "link:tgt\xff.txt");
}

// One rule for every link, whichever road brings it and whichever view
// makes it: seeded, synced into a full and a lazy workspace, checked out
// fresh several times (so no order of writes decides) and imported from
// Git, each link is a link or a file of its target text alike everywhere,
// and status is clean in each workspace.
TEST_F(MountE2E, EveryViewJudgesALinkByTheSameRule) {
  struct Case {
    const char* name;
    std::string leaf;
    std::string target;
    bool link;
  };
  // Under alice/s/lk (and alice/g/lk by import), beside d/t and dl/x.
  const std::vector<Case> cases = {
      {"a climb to a folder", "up", "..", true},
      {"down into a folder", "down", "d/t", true},
      {"up and back down", "side", "../lk/d/t", true},
      {"a climb through another link", "ab", "up/../../secret", false},
      {"a climb after a folder's name", "via", "dl/../d/t", false},
      {"the root itself", "root", "../../..", false},
      {"into .tw", "meta", "../../../.tw/state.json", false},
      {"outside", "out", "../../../../secret", false},
      {"a target no file system holds", "long", std::string(5000, 'x'), false},
  };
  auto check = [&](const fs::path& ws, const std::string& folder, const std::string& road) {
    SCOPED_TRACE(road);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (folder == "alice/g/lk" && c.target.size() > kMaxLinkTarget) continue;  // Git cannot hold it either
      EXPECT_EQ(what(ws / folder / c.leaf), (c.link ? "link:" : "file:") + c.target);
    }
    RunResult r = TwIn(ws, {"status"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();
  };

  // Workspaces made before the links arrive take them by sync.
  fs::path full = MakeDir("full");
  ASSERT_EQ(TwIn(full, {"init", "alice:home", "--quiet"}).exitCode, 0);
  std::string lazy = mountHome();

  std::map<std::string, std::optional<FileChange>> seed = {{"/alice/s/lk/d/t", file("t\n")},
                                                           {"/alice/s/lk/dl/x", file("x\n")}};
  for (const auto& c : cases) seed["/alice/s/lk/" + c.leaf] = link(c.target);
  testserver::Content(server()).Commit(seed);
  for (const auto& ws : {full, fs::path(lazy)}) {
    RunResult r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
  }
  check(full, "alice/s/lk", "full sync");
  check(lazy, "alice/s/lk", "lazy sync");
  for (int i = 0; i < 4; i++) {
    fs::path fresh = MakeDir("fresh" + std::to_string(i));
    ASSERT_EQ(TwIn(fresh, {"init", "alice:home", "--quiet"}).exitCode, 0);
    check(fresh, "alice/s/lk", "fresh full init " + std::to_string(i));
  }
  check(mountHome("mnt2"), "alice/s/lk", "fresh lazy");

  // The same links from a Git history, at the same depth.
  fs::path repo = MakeDir("repo");
  auto git = [&](std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"git", "-c", "user.name=a", "-c", "user.email=a@x", "-c", "core.symlinks=true"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = repo.string();
    auto r = RunProcess(o);
    ASSERT_TRUE(r.ok() && r->status.Success()) << Join(args, " ") << ": " << (r ? r->err : "");
  };
  git({"init", "-q"});
  fs::create_directories(repo / "lk/d");
  fs::create_directories(repo / "lk/dl");
  writeFile(repo / "lk/d/t", "t\n");
  writeFile(repo / "lk/dl/x", "x\n");
  for (const auto& c : cases) {
    if (c.target.size() > kMaxLinkTarget) continue;
    ASSERT_EQ(0, ::symlink(c.target.c_str(), (repo / "lk" / c.leaf).c_str()));
  }
  git({"add", "-A"});
  git({"commit", "-q", "-m", "links"});
  RunResult r = Tw({"import", repo.string(), "--local", "--mount", "/alice/g", "--deep", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  for (const auto& ws : {full, fs::path(lazy)}) {
    r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
  }
  check(full, "alice/g/lk", "import, full sync");
  check(lazy, "alice/g/lk", "import, lazy sync");
  fs::path fresh = MakeDir("fresh-import");
  ASSERT_EQ(TwIn(fresh, {"init", "alice:home", "--quiet"}).exitCode, 0);
  check(fresh, "alice/g/lk", "import, fresh full init");

  // Moved by the user, a link shown as a file moves as that file, and one
  // shown as a link as that link, in both views.
  for (const auto& ws : {full, fs::path(lazy)}) {
    SCOPED_TRACE(ws.filename().string());
    const fs::path lk = ws / "alice/s/lk";
    fs::rename(lk / "ab", lk / "ab-moved");
    fs::rename(lk / "down", ws / "alice/s/down-moved");
    EXPECT_EQ(what(lk / "ab-moved"), "file:up/../../secret");
    EXPECT_EQ(what(ws / "alice/s/down-moved"), "link:d/t");
    // Their folder moved up a level: each keeps the form it showed.
    fs::rename(lk, ws / "alice/lk2");
    EXPECT_EQ(what(ws / "alice/lk2/up"), "link:..");
    EXPECT_EQ(what(ws / "alice/lk2/root"), "file:../../..");
    EXPECT_EQ(what(ws / "alice/lk2/via"), "file:dl/../d/t");
    EXPECT_EQ(what(ws / "alice/lk2/ab-moved"), "file:up/../../secret");
  }
}

// Links a move of the layer brings (a rewind to a checkpoint) are judged
// as the base's are: one leaving the workspace comes back as the plain
// file of its text, as a full checkout writes it, one that stays as the
// link, every byte of its target kept. Create refuses the leaving one by
// name, as in a full workspace.
TEST_F(MountE2E, LinksAMoveBringsAreJudgedLikeTheBase) {
  std::string mnt = mountHome();
  const fs::path a = fs::path(mnt) / "alice";
  fs::create_symlink("/etc/passwd", a / "abs");
  fs::create_symlink("../../.tw", a / "src/meta");
  fs::create_symlink("a.txt", a / "in");
  fs::create_symlink("a\xff.txt", a / "raw");
  RunResult r = TwIn(mnt, {"create", "-m", "links"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("the link \"/alice/abs\" points to \"/etc/passwd\", outside the workspace"), std::string::npos)
      << r.Describe();
  r = TwIn(mnt, {"checkpoint", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const int64_t number = ParseOut(r)["number"].get<int64_t>();
  r = TwIn(mnt, {"restore", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  for (const char* name : {"abs", "src/meta", "in", "raw"}) EXPECT_EQ(what(a / name), "missing") << name;

  r = TwIn(mnt, {"rewind", std::to_string(number)});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(what(a / "abs"), "file:/etc/passwd");
  EXPECT_EQ(what(a / "src/meta"), "file:../../.tw");
  EXPECT_EQ(what(a / "in"), "link:a.txt");
  EXPECT_EQ(what(a / "raw"), "link:a\xff.txt");
  // Moved, each keeps the form it shows.
  fs::rename(a / "abs", a / "src/abs");
  EXPECT_EQ(what(a / "src/abs"), "file:/etc/passwd");
}

// A file the ignore rules hide, in a folder the main line turns into a
// link: full and lazy alike refuse the sync naming the folder, keep the
// file, and the hint as printed lets the next sync make the link.
TEST_F(MountE2E, AnIgnoredFileUnderAFolderBecomingALinkIsNamedAndKept) {
  testserver::Content(server()).Commit({{"/alice/s2/.gitignore", file("*.log\n")},
                                        {"/alice/s2/sub/x.txt", file("x\n")},
                                        {"/alice/s2/tgt/t.txt", file("t\n")}});
  fs::path full = MakeDir("full");
  ASSERT_EQ(TwIn(full, {"init", "alice:home", "--quiet"}).exitCode, 0);
  const std::vector<std::pair<std::string, fs::path>> workspaces = {{"full", full}, {"lazy", mountHome()}};
  for (const auto& [name, ws] : workspaces) {
    writeFile(ws / "alice/s2/sub/build.log", "mine\n");
    RunResult r = TwIn(ws, {"status"});
    EXPECT_NE(r.out.find("status: clean"), std::string::npos) << name << ": " << r.Describe();
  }
  testserver::Content(server()).Commit({{"/alice/s2/sub/x.txt", std::nullopt}, {"/alice/s2/sub", link("tgt")}});
  for (const auto& [name, ws] : workspaces) {
    SCOPED_TRACE(name);
    RunResult r = TwIn(ws, {"sync"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find("where tw sync would put tracked ones: alice/s2/sub; nothing was changed"), std::string::npos)
        << r.Describe();
    // Named from the root, so that it works from any folder.
    const std::string hint = "Move " + (ws / "alice/s2/sub").string() + " out of the workspace, then run tw sync again.";
    EXPECT_NE(r.err.find(hint), std::string::npos) << r.Describe();
    EXPECT_EQ(what(ws / "alice/s2/sub/build.log"), "file:mine\n");
    EXPECT_EQ(what(ws / "alice/s2/sub/x.txt"), "file:x\n");

    // The hint, as printed: the folder moved out, the sync makes the link.
    fs::path saved = MakeDir("saved-" + name);
    ASSERT_EQ(std::system(("cd '" + ws.string() + "' && mv alice/s2/sub '" + saved.string() + "/'").c_str()), 0);
    r = TwIn(ws, {"sync"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(what(ws / "alice/s2/sub"), "link:tgt");
    EXPECT_EQ(what(saved / "sub/build.log"), "file:mine\n");
    r = TwIn(ws, {"status"});
    EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();
  }
}

// What a workspace cannot hold as the repository has it is named the same
// way by every view, full and lazy: a link leaving the workspace (held as
// a plain file of its text) at init, mount, sync and status, and a file
// outside the slice at status. Edited, the held link is a plain file to
// diff, to create and to every other workspace alike.
TEST_F(MountE2E, EveryViewNamesAHeldLinkAndAFileOutsideTheSlice) {
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  testserver::Content(server()).Commit({{"/alice/out", file("../../etc/passwd", 0120000)}});
  const std::string held = "note: /alice/out is a link to \"../../etc/passwd\", outside the workspace, so it is held "
                           "here as a plain file of that text; an edit to it makes it a plain file\n";
  fs::path full = MakeDir("full");
  RunResult r = TwIn(full, {"init", "alice:home"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find(held), std::string::npos) << r.Describe();
  std::string lazy = mountDir("lazy");
  r = Tw({"mount", "alice:home", lazy});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find(held), std::string::npos) << r.Describe();

  testserver::Content(server()).Commit({{"/alice/up/out2", file("../../../x", 0120000)}});
  const std::string held2 = "note: /alice/up/out2 is a link to \"../../../x\"";
  const std::pair<const char*, fs::path> views[] = {{"full", full}, {"lazy", fs::path(lazy)}};
  for (const auto& [name, ws] : views) {
    SCOPED_TRACE(name);
    // Sync names the one it brings, not the one already there.
    r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find(held2), std::string::npos) << r.Describe();
    EXPECT_EQ(r.err.find(held), std::string::npos) << r.Describe();
    EXPECT_EQ(what(ws / "alice/out"), "file:../../etc/passwd");

    writeFile(ws / "notes.txt", "mine\n");
    fs::create_directories(ws / "other");
    writeFile(ws / "other/x.txt", "x\n");
    // The top folder's rules hold beside the slice too, and are no file.
    writeFile(ws / ".gitignore", "*.log\n");
    writeFile(ws / "build.log", "log\n");
    r = TwIn(ws, {"status"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();
    EXPECT_NE(r.err.find(held), std::string::npos) << r.Describe();
    EXPECT_NE(r.err.find(held2), std::string::npos) << r.Describe();
    for (const char* p : {"/notes.txt", "/other/x.txt"}) {
      EXPECT_NE(r.err.find(std::string("note: ") + p +
                           " lies outside the slice alice:home: no changeset can hold it, and tw leaves it out\n"),
                std::string::npos)
          << p << ": " << r.Describe();
    }
    EXPECT_EQ(r.err.find("/build.log"), std::string::npos) << r.Describe();
    EXPECT_EQ(r.err.find("/.gitignore"), std::string::npos) << r.Describe();
    for (const char* p : {"notes.txt", ".gitignore", "build.log"}) fs::remove(ws / p);
    fs::remove_all(ws / "other");
  }

  // Edited in one workspace, the held link is a plain file: diff shows the
  // change of kind create records, and another workspace gets the file.
  writeFile(full / "alice/out", "edited\n");
  r = TwIn(full, {"diff"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const std::string diff = r.out;
  EXPECT_NE(diff.find("deleted file mode 120000"), std::string::npos) << diff;
  EXPECT_NE(diff.find("new file mode 100644"), std::string::npos) << diff;
  r = TwIn(full, {"create", "-m", "edit", "--submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  r = Tw({"show", testserver::Content(server()).Head(), "--patch"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find(diff), std::string::npos) << r.out << "\nwant:\n" << diff;
  r = TwIn(lazy, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(what(fs::path(lazy) / "alice/out"), "file:edited\n");
  r = TwIn(lazy, {"status"});
  EXPECT_EQ(r.err.find(held), std::string::npos) << r.Describe();
}

// A link target that is not UTF-8 cannot travel in a listing's text field:
// it comes by its content, and every view makes the same link of it.
TEST_F(MountE2E, ALinkTargetThatIsNotUTF8ReachesEveryView) {
  fs::path full = MakeDir("full");
  ASSERT_EQ(TwIn(full, {"init", "alice:home", "--quiet"}).exitCode, 0);
  std::string lazy = mountHome();
  testserver::Content(server()).Commit({{"/alice/raw/server", link("tgt\xff.txt")},
                                        {"/alice/raw/mode", file("tgt\xff.txt", 0120000)}});
  fs::path fresh = MakeDir("fresh");
  const std::pair<const char*, fs::path> views[] = {{"full", full}, {"lazy", fs::path(lazy)}, {"fresh", fresh}};
  for (const auto& [name, ws] : views) {
    SCOPED_TRACE(name);
    RunResult r = std::string(name) == "fresh" ? TwIn(ws, {"init", "alice:home", "--quiet"}) : TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    for (const char* leaf : {"server", "mode"}) EXPECT_EQ(what(ws / "alice/raw" / leaf), "link:tgt\xff.txt") << leaf;
    r = TwIn(ws, {"status"});
    EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();
  }
}

}  // namespace
}  // namespace tw::e2e
