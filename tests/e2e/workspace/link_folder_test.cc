// A folder on the main line that becomes a link, and a link that becomes a
// folder: sync makes the change where the workspace holds no edit there,
// refuses naming the edits otherwise, and status never says clean while
// sync refuses.
#include <cstdlib>
#include <functional>

#include "server/changeset_model.h"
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

// tw sync killed at each of its writes while it turns a link into a folder
// of files, and back: the next command puts the workspace back as it was
// (the link a link, no part of the folder left), status says clean, and
// the sync run again makes the change whole. The user's own edit stays.
TEST_F(LinkFolderE2E, ASyncKilledWhileALinkAndAFolderTradePlacesIsUndone) {
  Start();
  Commit({{"/alice/tgt/t.txt", File("t\n")}, {"/alice/sub", File("tgt", 0120000)}});
  fs::path ws = MakeDir("ws");
  ASSERT_EQ(TwIn(ws, {"init", "alice:home", "--quiet"}).exitCode, 0);
  const fs::path a = ws / "alice";
  WriteText(a / "mine.txt", "mine\n");
  auto clean = [&](const std::string& point) {
    RunResult st = TwIn(ws, {"status"});
    EXPECT_EQ(st.exitCode, 0) << point << ": " << st.Describe();
    EXPECT_NE(st.out.find("1 changed path(s)"), std::string::npos) << point << ": " << st.Describe();
    EXPECT_NE(st.out.find("added  /alice/mine.txt"), std::string::npos) << point << ": " << st.Describe();
  };
  struct Move {
    const char* name;
    Changes change;
    std::map<std::string, std::string> before, after;
    std::vector<const char*> points;  // each write; "temp": a file under its hidden name
  };
  const std::vector<Move> moves = {
      {"a link becomes a folder",
       {{"/alice/sub", std::nullopt},
        {"/alice/sub/a.txt", File("a\n")},
        {"/alice/sub/b.txt", File("b\n")},
        {"/alice/sub/deep/c.txt", File("c\n")}},
       {{"sub", "link:tgt"}},
       {{"sub", "dir"}, {"sub/a.txt", "file:a\n"}, {"sub/deep/c.txt", "file:c\n"}},
       {"write:1", "write:2", "temp:2", "write:3", "write:4"}},
      {"the folder becomes a link again",
       {{"/alice/sub/a.txt", std::nullopt},
        {"/alice/sub/b.txt", std::nullopt},
        {"/alice/sub/deep/c.txt", std::nullopt},
        {"/alice/sub", File("tgt", 0120000)}},
       {{"sub", "dir"}, {"sub/a.txt", "file:a\n"}, {"sub/b.txt", "file:b\n"}, {"sub/deep/c.txt", "file:c\n"}},
       {{"sub", "link:tgt"}},
       {"write:1", "write:2", "write:3", "write:4"}},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    Commit(m.change);
    // Four paths change: killed at each write, and as the new base is
    // recorded.
    for (const char* point : m.points) {
      SCOPED_TRACE(point);
      auto sync = TwPaused({"sync"}, point, In(ws));
      ASSERT_TRUE(sync);
      sync->Kill();
      clean(point);
      for (const auto& [path, want] : m.before) EXPECT_EQ(What(a / path), want) << path;
      EXPECT_EQ(What(a / "mine.txt"), "file:mine\n");
    }
    auto sync = TwPaused({"sync"}, "commit:1", In(ws));
    ASSERT_TRUE(sync);
    sync->Kill();
    clean("commit:1");
    for (const auto& [path, want] : m.after) EXPECT_EQ(What(a / path), want) << path;
    RunResult r = TwIn(ws, {"sync"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    for (const auto& [path, want] : m.after) EXPECT_EQ(What(a / path), want) << path;
    clean("after");
  }
}

// A file the main line turns into a link, or a link into a file, while the
// workspace holds an uncommitted edit there: sync refuses and changes
// nothing, and the edit, kept in a changeset as the hint says, survives the
// sync that follows.
TEST_F(LinkFolderE2E, AnEditToAFileTurningIntoALinkOrBackIsNeverLost) {
  Start();
  struct Case {
    const char* name;
    FileChange base, main;
    std::function<void(const fs::path&)> edit;
    const char* mine;  // what the edit leaves at the path
  };
  auto rewrite = [](const char* text) {
    return [text](const fs::path& p) {
      fs::remove(p);
      WriteText(p, text);
    };
  };
  auto relink = [](const char* target) {
    return [target](const fs::path& p) {
      fs::remove(p);
      fs::create_symlink(target, p);
    };
  };
  const std::vector<Case> cases = {
      {"an edited file becomes a link", File("f\n"), File("t.txt", 0120000), rewrite("mine\n"), "file:mine\n"},
      {"a link replaced by a file becomes a file", File("t.txt", 0120000), File("theirs\n"), rewrite("mine\n"),
       "file:mine\n"},
      {"a link given another target becomes a file", File("t.txt", 0120000), File("theirs\n"), relink("u.txt"),
       "link:u.txt"},
      {"a link replaced by a file gets another target", File("t.txt", 0120000), File("u.txt", 0120000),
       rewrite("mine\n"), "file:mine\n"},
      {"a file turned into a link by the user becomes a link", File("f\n"), File("u.txt", 0120000), relink("t.txt"),
       "link:t.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string home = "/alice/e" + std::to_string(++n);
    Commit({{home + "/t.txt", File("t\n")}, {home + "/u.txt", File("u\n")}, {home + "/f", c.base}});
    fs::path ws = MakeDir("ws" + std::to_string(n));
    ASSERT_EQ(TwIn(ws, {"init", "alice:home", "--quiet"}).exitCode, 0);
    const fs::path f = ws / home.substr(1) / "f";
    c.edit(f);
    Commit({{home + "/f", c.main}});

    RunResult r = TwIn(ws, {"sync"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(What(f), c.mine);
    ASSERT_NE(r.err.find("hint: Run tw create --message <title> first, then run tw sync again"), std::string::npos)
        << r.Describe();
    RunResult st = TwIn(ws, {"status"});
    EXPECT_EQ(st.out.find("status: clean"), std::string::npos) << st.Describe();

    RunResult made = TwIn(ws, {"create", "--message", "keep", "--json"});
    ASSERT_EQ(made.exitCode, 0) << made.Describe();
    r = TwIn(ws, {"sync"});
    EXPECT_EQ(r.exitCode, 3) << r.Describe();
    // The path holds the edit, or the conflict's markers around it.
    std::string mine = c.mine;
    bool link = mine.rfind("link:", 0) == 0;
    std::string data = mine.substr(mine.find(':') + 1);
    std::string now = What(f);
    EXPECT_TRUE(now == mine || (now.rfind("file:<<<<<<<", 0) == 0 && now.find(data) != std::string::npos)) << now;
    // The changeset holds the edit as made: a link as a link.
    auto lock = server().model().Acquire();
    const auto* cs = testserver::ChangesetsOf(server()).Find(ParseOut(made)["changeset_id"].get<std::string>());
    ASSERT_NE(cs, nullptr);
    ASSERT_EQ(cs->patchsets(0).file_edits_size(), 1);
    EXPECT_EQ(cs->patchsets(0).file_edits(0).content_hash(), HashOf(data));
    EXPECT_EQ(cs->patchsets(0).file_edits(0).mode(), link ? 0120000u : 0100644u);
  }
}

}  // namespace
}  // namespace tw::e2e
