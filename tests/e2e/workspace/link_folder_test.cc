// A folder on the main line that becomes a link, and a link that becomes a
// folder: sync makes the change where the workspace holds no edit there,
// refuses naming the edits otherwise, and status never says clean while
// sync refuses.
#include <cstdlib>
#include <functional>

#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class LinkFolderE2E : public WorkspaceE2E {
 protected:
  static std::string What(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return "missing";
    if (fs::is_symlink(st)) return "link:" + fs::read_symlink(p).string();
    if (fs::is_directory(st)) return "dir";
    return "file:" + ReadText(p);
  }
};

TEST_F(LinkFolderE2E, SyncTurnsAnUneditedFolderIntoALinkAndBack) {
  Start();
  Commit({{"/alice/tgt/t.txt", File("t\n")}, {"/alice/sub/x.txt", File("x\n")}, {"/alice/sub/deep/y.txt", File("y\n")},
          {"/alice/self", File(".", 0120000)}});
  fs::path ws = MakeDir("ws");
  ASSERT_EQ(TwIn(ws, {"init", "alice:home", "--quiet"}).exitCode, 0);
  const fs::path a = ws / "alice";
  ASSERT_EQ(What(a / "self"), "link:.");

  // The folder becomes a link; the link (to the workspace's own folder)
  // becomes a folder.
  Commit({{"/alice/sub/x.txt", std::nullopt},
          {"/alice/sub/deep/y.txt", std::nullopt},
          {"/alice/sub", File("tgt", 0120000)},
          {"/alice/self", std::nullopt},
          {"/alice/self/s.txt", File("s\n")}});
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(What(a / "sub"), "link:tgt");
  EXPECT_EQ(What(a / "self"), "dir");
  EXPECT_EQ(What(a / "self/s.txt"), "file:s\n");
  EXPECT_EQ(What(a / "tgt/t.txt"), "file:t\n");
  r = TwIn(ws, {"status"});
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();

  // And back again.
  Commit({{"/alice/sub", std::nullopt},
          {"/alice/sub/x.txt", File("x2\n")},
          {"/alice/self/s.txt", std::nullopt},
          {"/alice/self", File(".", 0120000)}});
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(What(a / "sub"), "dir");
  EXPECT_EQ(What(a / "sub/x.txt"), "file:x2\n");
  EXPECT_EQ(What(a / "self"), "link:.");
  r = TwIn(ws, {"status"});
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();
}

// A folder holding an edit, or a link the user made where the main line now
// has a folder, is never replaced: sync refuses naming the edit and changes
// no file, status shows the edit, and the hint printed runs as written
// and keeps it.
TEST_F(LinkFolderE2E, AnEditInTheWayIsNamedKeptAndTheHintWorks) {
  Start();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;  // in the folder of the case
    const char* named;                           // what sync names, below it
    const char* kept;                            // what holds the edit after the hint
  };
  const std::vector<Case> cases = {
      {"an edited file in the folder", [](const fs::path& a) { WriteText(a / "sub/deep/y.txt", "mine\n"); },
       "sub (your edits below it: /alice/hN/sub/deep/y.txt)", "sub/deep/y.txt"},
      {"a new file in the folder", [](const fs::path& a) { WriteText(a / "sub/new.txt", "new\n"); },
       "sub (your edits below it: /alice/hN/sub/new.txt)", "sub/new.txt"},
      {"a link the user made to another folder", [](const fs::path& a) { fs::create_symlink("tgt", a / "made"); },
       "made is a link", "tgt/t.txt"},
      {"a link the user made to its own folder", [](const fs::path& a) { fs::create_symlink(".", a / "made"); },
       "made is a link", "sub/x.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string home = "/alice/h" + std::to_string(++n);
    Commit({{home + "/tgt/t.txt", File("t\n")}, {home + "/sub/x.txt", File("x\n")},
            {home + "/sub/deep/y.txt", File("y\n")}});
    fs::path ws = MakeDir("ws" + std::to_string(n));
    ASSERT_EQ(TwIn(ws, {"init", "alice:home", "--quiet"}).exitCode, 0);
    const fs::path a = ws / home.substr(1);
    c.edit(a);
    bool link = std::string(c.named).find("link") != std::string::npos;
    if (link) {
      Commit({{home + "/made/m.txt", File("m\n")}});
    } else {
      Commit({{home + "/sub/x.txt", std::nullopt}, {home + "/sub/deep/y.txt", std::nullopt},
              {home + "/sub", File("tgt", 0120000)}});
    }
    auto tree = Tree(ws / "alice");
    RunResult r = TwIn(ws, {"sync"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    std::string named = c.named;
    if (size_t at = named.find("hN"); at != std::string::npos) named.replace(at, 2, "h" + std::to_string(n));
    EXPECT_NE(r.err.find(home.substr(1) + "/" + named), std::string::npos) << r.Describe();
    EXPECT_EQ(Tree(ws / "alice"), tree);
    RunResult st = TwIn(ws, {"status"});
    EXPECT_EQ(st.out.find("status: clean"), std::string::npos) << st.Describe();

    // The hint, as printed.
    if (link) {
      size_t open = r.err.find('(', r.err.find("hint: ")), close = r.err.find(')', open);
      ASSERT_NE(close, std::string::npos) << r.err;
      std::string cmd = r.err.substr(open + 1, close - open - 1);
      cmd = cmd.substr(0, cmd.find(": what it shows"));
      ASSERT_EQ(std::system(("cd '" + ws.string() + "' && " + cmd).c_str()), 0) << cmd;
    } else {
      ASSERT_NE(r.err.find("hint: Run tw create --message <title> first, then run tw sync again"), std::string::npos)
          << r.err;
      RunResult made = TwIn(ws, {"create", "--message", "keep"});
      ASSERT_EQ(made.exitCode, 0) << made.Describe();
    }
    r = TwIn(ws, {"sync"});
    if (link) {
      EXPECT_EQ(r.exitCode, 0) << r.Describe();
      EXPECT_EQ(What(a / "made/m.txt"), "file:m\n");
    }
    EXPECT_TRUE(fs::exists(a / c.kept)) << c.kept;
    EXPECT_EQ(What(a / "tgt/t.txt"), "file:t\n");
  }
}

}  // namespace
}  // namespace tw::e2e
