// Names that end (or hold) blanks are kept exactly by every writer (fs
// write, fs upload, MCP, a workspace's create, import --mount, slice create
// --mkdir) and every reader (init, sync, listings): a space, a tab, U+00A0
// and U+3000 at the end of a name are names on Linux and in Git.
#include <fstream>

#include "base/strings.h"
#include "base/process.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class NamesE2E : public WorkspaceE2E {
 protected:
  // The content at the head, or "<missing>".
  std::string Head(const std::string& path) {
    auto e = content().Entry(content().Head(), path);
    if (!e) return "<missing>";
    auto blob = content().FindBlob(e->content_hash());
    return blob ? blob->data : "<no blob>";
  }
  std::string Git(const fs::path& dir, std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"git", "-c", "user.name=a", "-c", "user.email=a@x"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = dir.string();
    auto r = RunProcess(o);
    EXPECT_TRUE(r.ok() && r->status.Success()) << "git " << Join(args, " ") << ": " << (r ? r->err : "");
    return r ? TrimSpace(r->out) : "";
  }
  RunResult Mcp(const Json& edits) {
    Json req = {{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params",
                 {{"name", "create_changeset"},
                  {"arguments", {{"slice", "alice/home"}, {"title", "mcp"}, {"submit", true}, {"edits", edits}}}}}};
    return Tw({"mcp"}, RunOptions{.stdinData = req.dump() + "\n"});
  }
};

const std::string kNbsp = "\xc2\xa0", kIdeo = "\xe3\x80\x80";

TEST_F(NamesE2E, TrailingBlanksFromEveryWriterThroughInitAndSync) {
  Start();
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  Commit({{"/alice/readme", File("r")}});

  auto ok = [](const RunResult& r) { EXPECT_EQ(r.exitCode, 0) << r.Describe(); };
  ok(Tw({"fs", "write", "/alice/w/write ", "--text", "w"}));
  ok(Tw({"fs", "write", "/alice/w/tab\t", "--text", "t"}));
  fs::path local = MakeDir("local");
  WriteText(local / "up ", "u");
  WriteText(local / ("tree" + kNbsp) / ("f" + kIdeo), "f");
  ok(Tw({"fs", "upload", (local / "up ").string(), "/alice/w/up "}));
  ok(Tw({"fs", "upload", "-r", (local / ("tree" + kNbsp)).string(), "/alice/w/tree" + kNbsp}));
  RunResult mcp = Mcp(Json::array({{{"op", "write"}, {"path", "/alice/w/mcp "}, {"content", "m"}}}));
  ok(mcp);
  EXPECT_NE(mcp.out.find("commit_id"), std::string::npos) << mcp.out;
  ok(Tw({"slice", "create", "alice:nb", "--include", "/alice/nb" + kNbsp + "/deep", "--mkdir"}));
  fs::path repo = MakeDir("repo");
  Git(repo, {"init", "-q"});
  WriteText(repo / "g ", "g");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "g"});
  ok(Tw({"import", repo.string(), "--local", "--mount", "/alice/lib ", "--quiet"}));

  EXPECT_EQ(Head("/alice/w/write "), "w");
  EXPECT_EQ(Head("/alice/w/write"), "<missing>");
  EXPECT_EQ(Head("/alice/w/tab\t"), "t");
  EXPECT_EQ(Head("/alice/w/up "), "u");
  EXPECT_EQ(Head("/alice/w/tree" + kNbsp + "/f" + kIdeo), "f");
  EXPECT_EQ(Head("/alice/w/mcp "), "m");
  EXPECT_EQ(Head("/alice/lib /g "), "g");
  auto folder = content().Entry(content().Head(), "/alice/nb" + kNbsp + "/deep");
  EXPECT_TRUE(folder.has_value());

  // A checkout holds every name as written.
  fs::path ws = MakeDir("ws");
  RunResult r = TwIn(ws, {"init", "alice:home", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Tree(ws / "alice"),
            (std::vector<std::string>{"lib /", "lib /g ", "nb" + kNbsp + "/", "nb" + kNbsp + "/deep/", "readme", "w/",
                                      "w/mcp ", "w/tab\t", "w/tree" + kNbsp + "/", "w/tree" + kNbsp + "/f" + kIdeo,
                                      "w/up ", "w/write "}));
  r = TwIn(ws, {"status"});
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();

  // A change made in the workspace keeps its name too, and a sync brings
  // what the others wrote since, and removes what they removed.
  WriteText(ws / ("alice/w/local" + kIdeo), "l");
  r = TwIn(ws, {"create", "-m", "local", "--submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Head("/alice/w/local" + kIdeo), "l");
  ok(Tw({"fs", "write", "/alice/w/late ", "--text", "late"}));
  ok(Mcp(Json::array({{{"op", "write"}, {"path", "/alice/w/mcp2\t"}, {"content", "m2"}}})));
  r = Tw({"fs", "rm", "/alice/w/up "});
  ok(r);
  EXPECT_NE(r.out.find("removed /alice/w/up "), std::string::npos) << r.out;
  EXPECT_EQ(Head("/alice/w/up "), "<missing>");
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "alice/w/late "), "late");
  EXPECT_EQ(ReadText(ws / "alice/w/mcp2\t"), "m2");
  EXPECT_FALSE(fs::exists(ws / "alice/w/up "));
  EXPECT_FALSE(fs::exists(ws / "alice/w/late"));
  r = TwIn(ws, {"status"});
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();
}

}  // namespace
}  // namespace tw::e2e
