// What one workspace makes reaches another identically: a link, a file
// turned into a link and back, a link into a folder, a name holding a
// backslash, a case-only pair and an NFD/NFC pair; and a Git import of
// the same names lands them where Git has them.
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/process.h"
#include "base/strings.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class LinksNamesE2E : public WorkspaceE2E {
 protected:
  // What the workspace holds at rel: "link:<target>", "file:<content>",
  // "dir" or "missing".
  static std::string What(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return "missing";
    if (fs::is_symlink(st)) return "link:" + fs::read_symlink(p).string();
    if (fs::is_directory(st)) return "dir";
    return "file:" + ReadText(p);
  }
  void Ok(const RunResult& r) { EXPECT_EQ(r.exitCode, 0) << r.Describe(); }
  std::string Git(const fs::path& dir, std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"git", "-c", "user.name=a", "-c", "user.email=a@x", "-c", "core.symlinks=true"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = dir.string();
    auto r = RunProcess(o);
    EXPECT_TRUE(r.ok() && r->status.Success()) << "git " << Join(args, " ") << ": " << (r ? r->err : "");
    return r ? r->out : "";
  }
};

const std::string kNFC = "caf\xc3\xa9", kNFD = "cafe\xcc\x81";

// Each step is made in the first workspace, submitted, and read back the
// same in a second workspace by sync, in a fresh full init, through fs cat,
// and in show --patch, which git apply lands the same on a copy.
TEST_F(LinksNamesE2E, EveryStepReadsBackTheSameInAnotherWorkspace) {
  Start();
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  Commit({{"/alice/readme", File("r")}});
  fs::path ws1 = MakeDir("ws1"), ws2 = MakeDir("ws2");
  ASSERT_EQ(TwIn(ws1, {"init", "alice:home", "--quiet"}).exitCode, 0);
  ASSERT_EQ(TwIn(ws2, {"init", "alice:home", "--quiet"}).exitCode, 0);
  const fs::path d1 = ws1 / "alice", d2 = ws2 / "alice";
  // Git applies each step's patch to a copy of the main line.
  fs::path mirror = MakeDir("mirror");
  Git(mirror, {"init", "-q"});
  WriteText(mirror / "alice/readme", "r");

  struct Step {
    const char* name;
    std::function<void()> make;
    // path -> what the second workspace must hold there
    std::map<std::string, std::string> want;
    const char* patchHas;  // text show --patch of the head prints
  };
  const Step steps[] = {
      {"a link beside its target",
       [&] {
         WriteText(d1 / "ty/tgt.txt", "target\n");
         WriteText(d1 / "ty/f2link", "f\n");
         fs::create_symlink("tgt.txt", d1 / "ty/link2file");
       },
       {{"ty/tgt.txt", "file:target\n"}, {"ty/f2link", "file:f\n"}, {"ty/link2file", "link:tgt.txt"}},
       "new file mode 120000"},
      {"a file becomes a link",
       [&] {
         fs::remove(d1 / "ty/f2link");
         fs::create_symlink("tgt.txt", d1 / "ty/f2link");
       },
       {{"ty/f2link", "link:tgt.txt"}, {"ty/link2file", "link:tgt.txt"}},
       "120000"},
      {"the link becomes a file again",
       [&] {
         fs::remove(d1 / "ty/f2link");
         WriteText(d1 / "ty/f2link", "back\n");
       },
       {{"ty/f2link", "file:back\n"}},
       "100644"},
      {"a link into a folder",
       [&] {
         WriteText(d1 / "deep/inner/x.txt", "x\n");
         fs::create_symlink("deep/inner", d1 / "dirlink");
       },
       {{"dirlink", "link:deep/inner"}, {"dirlink/x.txt", "file:x\n"}},
       "+deep/inner"},
      {"a name with a backslash beside the folder it is not",
       [&] {
         WriteText(d1 / "c\\d", "backslash\n");
         WriteText(d1 / "c/d", "folder\n");
         WriteText(d1 / "back\\slash.txt", "b\n");
       },
       {{"c\\d", "file:backslash\n"}, {"c/d", "file:folder\n"}, {"back\\slash.txt", "file:b\n"}, {"back", "missing"}},
       "\"b/alice/c\\\\d\""},
      {"a case-only pair and an NFD/NFC pair",
       [&] {
         WriteText(d1 / "Case.txt", "upper\n");
         WriteText(d1 / "case.txt", "lower\n");
         WriteText(d1 / kNFC, "nfc\n");
         WriteText(d1 / kNFD, "nfd\n");
       },
       {{"Case.txt", "file:upper\n"}, {"case.txt", "file:lower\n"}, {kNFC, "file:nfc\n"}, {kNFD, "file:nfd\n"}},
       "case.txt"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.make();
    RunResult r = TwIn(ws1, {"create", "-m", s.name, "--submit"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    r = TwIn(ws1, {"status"});
    EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();

    r = TwIn(ws2, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    for (const auto& [path, want] : s.want) EXPECT_EQ(What(d2 / path), want) << path;
    r = TwIn(ws2, {"status"});
    EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();

    // A fresh full checkout holds the same.
    fs::path fresh = MakeDir(std::string("fresh-") + std::to_string(&s - steps));
    r = TwIn(fresh, {"init", "alice:home", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    for (const auto& [path, want] : s.want) EXPECT_EQ(What(fresh / "alice" / path), want) << path;
    r = TwIn(fresh, {"status"});
    EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();

    // The server's readers: a file's content, a link's target text.
    for (const auto& [path, want] : s.want) {
      if (path == "dirlink/x.txt" || want == "dir" || want == "missing") continue;
      r = Tw({"fs", "cat", "/alice/" + path});
      EXPECT_EQ(r.exitCode, 0) << path << ": " << r.Describe();
      EXPECT_EQ(r.out, want.substr(want.find(':') + 1)) << path;
    }
    r = Tw({"show", content().Head(), "--patch"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.out.find(s.patchHas), std::string::npos) << r.out;
    const std::string patch = r.out.substr(std::min(r.out.find("diff --git "), r.out.size()));
    WriteText(mirror / "step.patch", patch);
    Git(mirror, {"apply", "step.patch"});
    fs::remove(mirror / "step.patch");
    for (const auto& [path, want] : s.want) EXPECT_EQ(What(mirror / "alice" / path), want) << "git apply: " << path;
  }
}

// A Git history with the same names: the import lands a link as a link
// and c\d as one file beside the folder c, and a later commit deleting
// c\d, imported onto the first, leaves c/d in place, as Git does.
TEST_F(LinksNamesE2E, AGitImportKeepsLinksAndBackslashNames) {
  Start();
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  fs::path repo = MakeDir("repo");
  Git(repo, {"init", "-q"});
  WriteText(repo / "tgt.txt", "target\n");
  ASSERT_EQ(0, ::symlink("tgt.txt", (repo / "link").c_str()));
  WriteText(repo / "c\\d", "backslash\n");
  WriteText(repo / "c/d", "folder\n");
  WriteText(repo / "back\\slash.txt", "b\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "one"});
  Ok(Tw({"import", repo.string(), "--local", "--mount", "/alice/g", "--deep", "--quiet"}));

  fs::path ws = MakeDir("ws");
  RunResult r = TwIn(ws, {"init", "alice:home", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const fs::path g = ws / "alice/g";
  EXPECT_EQ(What(g / "link"), "link:tgt.txt");
  EXPECT_EQ(What(g / "c\\d"), "file:backslash\n");
  EXPECT_EQ(What(g / "c/d"), "file:folder\n");
  EXPECT_EQ(What(g / "back\\slash.txt"), "file:b\n");
  EXPECT_EQ(What(g / "back"), "missing");

  Git(repo, {"rm", "-q", "c\\d"});
  Git(repo, {"commit", "-q", "-m", "two"});
  Ok(Tw({"import", repo.string(), "--local", "--mount", "/alice/g", "--deep", "--quiet"}));
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(What(g / "c\\d"), "missing");
  EXPECT_EQ(What(g / "c/d"), "file:folder\n");
  r = Tw({"fs", "ls", "-R", "/alice/g"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("c/d"), std::string::npos) << r.out;
}

// The server's own link kind reaches a workspace as its file-with-link-mode
// form does: by sync, and by hydrating the one path.
TEST_F(LinksNamesE2E, TheServersOwnLinkKindIsMadeByEveryReader) {
  Start();
  Commit({{"/alice/readme", File("r")}});
  fs::path ws = MakeDir("ws");
  ASSERT_EQ(TwIn(ws, {"init", "alice:home", "--quiet"}).exitCode, 0);
  Commit({{"/alice/s/tgt.txt", File("t\n")},
          {"/alice/s/server-link", ServerLink("tgt.txt")},
          {"/alice/s/mode-link", File("tgt.txt", 0120000)}});
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(What(ws / "alice/s/server-link"), "link:tgt.txt");
  EXPECT_EQ(What(ws / "alice/s/mode-link"), "link:tgt.txt");
  r = TwIn(ws, {"status"});
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();

  for (const char* name : {"server-link", "mode-link"}) {
    SCOPED_TRACE(name);
    fs::remove(ws / "alice/s" / name);
    r = TwIn(ws, {"workspace", "hydrate", std::string("alice/s/") + name});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.out.find("hydrated 1 file(s)"), std::string::npos) << r.out;
    EXPECT_EQ(What(ws / "alice/s" / name), "link:tgt.txt");
  }
  r = TwIn(ws, {"status"});
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();
}

// A link whose target leaves the workspace stands there as a plain file of
// its target. Sync and modify judge it by the one rule status uses, so a
// changeset syncs over a moving main line instead of sync sending the user
// to modify and modify recording nothing, round after round.
TEST_F(LinksNamesE2E, AnEscapingLinksStandInIsNoEditToSyncOrModify) {
  Start();
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  Commit({{"/alice/readme", File("r")}, {"/alice/out", File("../../../etc/passwd", 0120000)}});
  fs::path ws = MakeDir("ws");
  Ok(TwIn(ws, {"init", "alice:home", "--quiet"}));
  const fs::path d = ws / "alice";
  ASSERT_EQ(What(d / "out"), "file:../../../etc/passwd");
  WriteText(d / "mine.txt", "mine\n");
  Ok(TwIn(ws, {"create", "-m", "mine", "--quiet"}));

  for (const char* theirs : {"theirs1.txt", "theirs2.txt"}) {
    SCOPED_TRACE(theirs);
    Commit({{std::string("/alice/") + theirs, File("t\n")}});
    RunResult r = TwIn(ws, {"sync"});
    Ok(r);
    EXPECT_EQ(r.err.find("tw modify"), std::string::npos) << r.Describe();
    EXPECT_EQ(What(d / theirs), "file:t\n");
    EXPECT_EQ(What(d / "mine.txt"), "file:mine\n");
    EXPECT_EQ(What(d / "out"), "file:../../../etc/passwd");
    r = TwIn(ws, {"modify"});
    Ok(r);
    r = TwIn(ws, {"sync"});
    Ok(r);
    EXPECT_EQ(r.err.find("tw modify"), std::string::npos) << r.Describe();
    r = TwIn(ws, {"status", "--json"});
    Ok(r);
    Json doc = ParseOut(r);
    EXPECT_EQ(doc["changed_path_count"], 1) << r.Describe();  // mine.txt, the changeset's
    EXPECT_FALSE(doc.contains("uncaptured_paths")) << r.Describe();
  }
  // What lands keeps the link a link: the stand-in was never sent as a file.
  Ok(TwIn(ws, {"submit", "--quiet"}));
  RunResult ls = Tw({"fs", "ls", "-l", "/alice"});
  Ok(ls);
  std::string outLine;
  for (const auto& line : Split(ls.out, "\n")) {
    if (line.size() > 4 && line.substr(line.size() - 4) == " out") outLine = line;
  }
  EXPECT_EQ(outLine.substr(0, 5), "link ") << ls.out;
}

// A link whose target leaves the workspace is a plain file of its text in
// every other workspace, so create refuses it by name before anything is
// sent, and leaves it as it is; pointed inside, the same link lands.
TEST_F(LinksNamesE2E, ALinkLeavingTheWorkspaceIsRefusedByName) {
  Start();
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  Commit({{"/alice/readme", File("r")}});
  fs::path ws = MakeDir("ws");
  Ok(TwIn(ws, {"init", "alice:home", "--quiet"}));
  const fs::path d = ws / "alice";
  WriteText(d / "ty/tgt.txt", "t\n");
  Ok(TwIn(ws, {"create", "-m", "target", "--submit", "--quiet"}));
  const std::string head = content().Head();
  struct Case {
    const char* name;
    const char* leaf;
    const char* target;
  };
  const Case cases[] = {
      {"an absolute target", "ty/abs", "/etc/passwd"},
      {"a climb out of the workspace", "ty/out", "../../../x"},
      {"into the workspace's .tw", "ty/meta", "../../.tw"},
      {"a climb after a name", "ty/via", "tgt.txt/../../../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.target, d / c.leaf);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create", "-m", "link", "--submit"}, std::vector<std::string>{"create", "-m", "link"}}) {
      RunResult r = TwIn(ws, args);
      EXPECT_EQ(r.exitCode, 1) << r.Describe();
      EXPECT_NE(r.err.find("the link \"/alice/" + std::string(c.leaf) + "\" points to \"" + c.target +
                           "\", outside the workspace"),
                std::string::npos)
          << r.Describe();
      EXPECT_NE(r.err.find("hint: Point the link at a path inside the workspace"), std::string::npos) << r.Describe();
    }
    EXPECT_EQ(content().Head(), head);
    EXPECT_EQ(What(d / c.leaf), std::string("link:") + c.target);
    RunResult st = TwIn(ws, {"status"});
    EXPECT_EQ(st.out.find("status: clean"), std::string::npos) << st.Describe();
    fs::remove(d / c.leaf);
  }
  fs::create_symlink("tgt.txt", d / "ty/abs");
  Ok(TwIn(ws, {"create", "-m", "inside", "--submit", "--quiet"}));
  EXPECT_NE(content().Head(), head);
  fs::path other = MakeDir("other");
  Ok(TwIn(other, {"init", "alice:home", "--quiet"}));
  EXPECT_EQ(What(other / "alice/ty/abs"), "link:tgt.txt");
}

// A sync killed after it wrote an escaping link's stand-in: the next
// command puts the workspace back without calling the stand-in a file the
// user changed meanwhile, and the sync run again makes it.
TEST_F(LinksNamesE2E, AKilledSyncPutsAStandInBackWithoutAFalseNote) {
  Start();
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  Commit({{"/alice/readme", File("r")}});
  fs::path ws = MakeDir("ws");
  Ok(TwIn(ws, {"init", "alice:home", "--quiet"}));
  const fs::path d = ws / "alice";
  Commit({{"/alice/out", File("../../../etc/passwd", 0120000)}, {"/alice/z.txt", File("z\n")}});
  RunOptions in;
  in.cwd = ws;
  for (const char* point : {"write:1", "write:2"}) {
    SCOPED_TRACE(point);
    auto sync = TwPaused({"sync"}, point, in);
    ASSERT_TRUE(sync);
    sync->Kill();
    RunResult st = TwIn(ws, {"status", "--local"});
    Ok(st);
    EXPECT_NE(st.err.find("were put back as they were before it"), std::string::npos) << st.Describe();
    EXPECT_EQ(st.err.find("changed again since"), std::string::npos) << st.Describe();
    EXPECT_EQ(What(d / "out"), "missing");
    EXPECT_EQ(What(d / "z.txt"), "missing");
  }
  RunResult r = TwIn(ws, {"sync"});
  Ok(r);
  EXPECT_EQ(r.err.find("changed again since"), std::string::npos) << r.Describe();
  EXPECT_EQ(What(d / "out"), "file:../../../etc/passwd");
  EXPECT_EQ(What(d / "z.txt"), "file:z\n");
}

// A sync killed after it changed links (each kind of change a row) is put
// back by the next command with every link a link again, judged as
// checkout judges it: status says clean, and a create sends nothing.
TEST_F(LinksNamesE2E, AKilledSyncPutsLinksBackAsLinks) {
  Start();
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  struct Row {
    const char* name;
    const char* path;
    std::optional<FileChange> before, after;
    const char* was;  // what the workspace holds there before the sync
  };
  const std::vector<Row> rows = {
      {"a link given another target", "l/retarget", File("t.txt", 0120000), File("u.txt", 0120000), "link:t.txt"},
      {"a link removed", "l/removed", File("t.txt", 0120000), std::nullopt, "link:t.txt"},
      {"a link becomes a file", "l/tofile", File("t.txt", 0120000), File("now a file\n"), "link:t.txt"},
      {"a file becomes a link", "l/tolink", File("a file\n"), File("t.txt", 0120000), "file:a file\n"},
      {"a link that climbs to its folder's parent", "l/up/climb", File("../t.txt", 0120000), File("../u.txt", 0120000),
       "link:../t.txt"},
      {"a link that leaves the workspace", "l/out", File("../../../etc/passwd", 0120000), File("../../x", 0120000),
       "file:../../../etc/passwd"},
  };
  Changes before{{"/alice/l/t.txt", File("t\n")}, {"/alice/l/u.txt", File("u\n")}};
  Changes after;
  for (const auto& row : rows) {
    before["/alice/" + std::string(row.path)] = row.before;
    after["/alice/" + std::string(row.path)] = row.after;
  }
  Commit(before);
  fs::path ws = MakeDir("ws");
  Ok(TwIn(ws, {"init", "alice:home", "--quiet"}));
  const fs::path d = ws / "alice";
  for (const auto& row : rows) ASSERT_EQ(What(d / row.path), row.was) << row.name;
  Commit(after);
  // The changes above are six writes, one per row.
  for (const char* point : {"write:1", "write:3", "write:6"}) {
    SCOPED_TRACE(point);
    auto sync = TwPaused({"sync"}, point, WorkspaceE2E::In(ws));
    ASSERT_TRUE(sync);
    sync->Kill();
    RunResult st = TwIn(ws, {"status"});
    Ok(st);
    EXPECT_NE(st.out.find("status: clean"), std::string::npos) << st.Describe();
    for (const auto& row : rows) EXPECT_EQ(What(d / row.path), row.was) << row.name;
  }
  RunResult made = TwIn(ws, {"create", "-m", "nothing"});
  EXPECT_NE(made.exitCode, 0) << made.Describe();
  Ok(TwIn(ws, {"sync"}));
  for (const auto& row : rows) {
    if (!row.after) {
      EXPECT_EQ(What(d / row.path), "missing") << row.name;
    }
  }
  EXPECT_EQ(What(d / "l/retarget"), "link:u.txt");
  EXPECT_EQ(What(d / "l/tolink"), "link:t.txt");
  EXPECT_EQ(What(d / "l/tofile"), "file:now a file\n");
  RunResult st = TwIn(ws, {"status"});
  EXPECT_NE(st.out.find("status: clean"), std::string::npos) << st.Describe();
}

}  // namespace
}  // namespace tw::e2e
