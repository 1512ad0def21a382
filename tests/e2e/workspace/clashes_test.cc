// A file where a folder is, or anything below a file, would break every
// checkout: each writer (fs write and mkdir, fs upload, the shell, MCP)
// refuses such an edit before anything lands, naming both paths, unless
// the same edit removes the other; the server refuses what gets past a
// client (a landing onto a head that moved), and the slices still check out
// and sync afterwards.
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class ClashesE2E : public WorkspaceE2E {
 protected:
  std::string Head(const std::string& path) {
    auto e = content().Entry(content().Head(), path);
    if (!e) return "<missing>";
    if (e->kind() == tarnwick::core::v1::ENTRY_KIND_DIRECTORY) return "<folder>";
    auto blob = content().FindBlob(e->content_hash());
    return blob ? blob->data : "<no blob>";
  }
  RunResult Mcp(const Json& edits) {
    Json req = {{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params",
                 {{"name", "create_changeset"},
                  {"arguments", {{"slice", "acme/app"}, {"title", "mcp"}, {"submit", true}, {"edits", edits}}}}}};
    return Tw({"mcp"}, RunOptions{.stdinData = req.dump() + "\n"});
  }
  // The MCP tool's error member, or null.
  static Json McpError(const RunResult& r) {
    auto reply = ParseJSON(r.out);
    if (!reply) return Json();
    return (*reply)["result"]["structuredContent"].value("error", Json());
  }
};

TEST_F(ClashesE2E, EveryWriterRefusesThenCheckoutsStillWork) {
  Start();
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  Commit({{"/alice/keep/important.txt", File("important\n")},
          {"/alice/a.txt", File("a\n")},
          {"/alice/src/m.c", File("m\n")},
          {"/acme/app/a.txt", File("app a\n")},
          {"/acme/app/src/m.c", File("app m\n")}});
  const std::string head = content().Head();
  const std::string fsHint = "\nhint: Remove it first (tw fs rm ";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  fs::path local = MakeDir("local");
  WriteText(local / "src1/d/f", "f\n");
  WriteText(local / "one.txt", "one\n");
  const Case cases[] = {
      {"fs write below a file", {"fs", "write", "/alice/keep/important.txt/x.txt", "--text", "x"},
       "cannot put /alice/keep/important.txt/x.txt below the file /alice/keep/important.txt" + fsHint +
           "/alice/keep/important.txt), or choose another path.\n"},
      {"fs write over a folder", {"fs", "write", "/alice/src", "--text", "x"},
       "cannot put a file at /alice/src, where the folder /alice/src holds /alice/src/m.c" + fsHint +
           "/alice/src), or choose another path.\n"},
      {"fs mkdir over a file", {"fs", "mkdir", "/alice/src/m.c"},
       "cannot make the folder /alice/src/m.c, where the file /alice/src/m.c is" + fsHint +
           "/alice/src/m.c), or choose another path.\n"},
      {"fs mv below a file", {"fs", "mv", "/alice/a.txt", "/alice/keep/important.txt/a.txt"},
       "cannot put /alice/keep/important.txt/a.txt below the file /alice/keep/important.txt" + fsHint +
           "/alice/keep/important.txt), or choose another path.\n"},
      {"fs upload of a tree onto a file", {"fs", "upload", (local / "src1").string(), "/alice/keep/important.txt", "-r"},
       "cannot put /alice/keep/important.txt/d/f below the file /alice/keep/important.txt" + fsHint +
           "/alice/keep/important.txt), or choose another path.\n"},
      {"fs upload below a file, in a dry run",
       {"fs", "upload", (local / "src1").string(), "/alice/keep/important.txt/sub", "-r", "--dry-run"},
       "cannot put /alice/keep/important.txt/sub/d/f below the file /alice/keep/important.txt" + fsHint +
           "/alice/keep/important.txt), or choose another path.\n"},
      // A file onto a folder is offered a place in it, never the folder's removal.
      {"fs upload of a file onto a folder", {"fs", "upload", (local / "one.txt").string(), "/alice/src"},
       "/alice/src is a folder, so the file is not put in its place\nhint: To put it in the folder as "
       "/alice/src/one.txt, run tw fs upload " + (local / "one.txt").string() + " /alice/src/.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Tw(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err, c.err);
  }

  // The shell: each refused line says why; the good one lands.
  RunResult sh = Tw({"--quiet", "shell"}, RunOptions{.stdinData = "write /alice/src/m.c/sub x\nmkdir /alice/d4\n"
                                                                  "mv /alice/d4 /alice/a.txt\nmkdir /alice/src/m.c\n"});
  ASSERT_EQ(sh.exitCode, 0) << sh.Describe();
  EXPECT_EQ(sh.err,
            "error: cannot put /alice/src/m.c/sub below the file /alice/src/m.c\n"
            "hint: Remove it first (rm /alice/src/m.c), or choose another path.\n"
            "error: destination exists: /alice/a.txt\n"
            "hint: Move it away or remove it first (rm /alice/a.txt).\n"
            "error: cannot make the folder /alice/src/m.c, where the file /alice/src/m.c is\n"
            "hint: Remove it first (rm /alice/src/m.c), or choose another path.\n");
  EXPECT_EQ(Head("/alice/d4"), "<folder>");

  // MCP: refused as tool errors; with the file removed in the same call the
  // edit lands.
  RunResult mcp = Mcp(Json::array({{{"op", "write"}, {"path", "/acme/app/a.txt/sub"}, {"content", "s"}}}));
  ASSERT_EQ(mcp.exitCode, 0) << mcp.Describe();
  EXPECT_EQ(McpError(mcp).value("code", ""), "file_folder_clash") << mcp.out;
  EXPECT_EQ(McpError(mcp).value("message", ""), "cannot put /acme/app/a.txt/sub below the file /acme/app/a.txt");
  mcp = Mcp(Json::array({{{"op", "write"}, {"path", "/acme/app/src"}, {"content", "s"}}}));
  EXPECT_EQ(McpError(mcp).value("message", ""),
            "cannot put a file at /acme/app/src, where the folder /acme/app/src holds /acme/app/src/m.c");
  EXPECT_EQ(McpError(mcp).value("hint", ""),
            "Add an edit {\"op\": \"delete\", \"path\": \"/acme/app/src\"} to the same call, or choose another path.");
  mcp = Mcp(Json::array({{{"op", "delete"}, {"path", "/acme/app/a.txt"}},
                         {{"op", "write"}, {"path", "/acme/app/a.txt/sub"}, {"content", "s"}}}));
  EXPECT_TRUE(McpError(mcp).is_null()) << mcp.out;

  // Nothing refused reached the tree.
  EXPECT_EQ(Head("/alice/keep/important.txt"), "important\n");
  EXPECT_EQ(Head("/alice/a.txt"), "a\n");
  EXPECT_EQ(Head("/alice/src/m.c"), "m\n");
  EXPECT_EQ(Head("/acme/app/a.txt/sub"), "s");
  EXPECT_EQ(Head("/acme/app/src/m.c"), "app m\n");

  // Two changes, each fine on its own base: the second is refused where it
  // would land.
  RunResult open = Tw({"fs", "write", "/alice/z/x", "--text", "x", "--no-submit", "--json"});
  ASSERT_EQ(open.exitCode, 0) << open.Describe();
  std::string pending = ParseOut(open)["changeset"];
  ASSERT_EQ(Tw({"fs", "write", "/alice/z", "--text", "z"}).exitCode, 0);
  RunResult submit = Tw({"cs", "submit", pending});
  EXPECT_EQ(submit.exitCode, 1) << submit.Describe();
  EXPECT_NE(submit.err.find("collide in /alice/z, /alice/z/x\n"), std::string::npos) << submit.err;
  EXPECT_EQ(Head("/alice/z"), "z");

  // Every slice still checks out whole and syncs.
  for (const char* slice : {"alice:home", "acme:app"}) {
    SCOPED_TRACE(slice);
    fs::path ws = MakeDir(std::string("ws-") + slice);
    RunResult r = TwIn(ws, {"init", slice, "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    r = TwIn(ws, {"sync"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
  }
  EXPECT_NE(content().Head(), head);
}

}  // namespace
}  // namespace tw::e2e
