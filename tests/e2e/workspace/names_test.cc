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
  // The name without its blank is another path, one that is not there.
  r = Tw({"fs", "rm", "/alice/w/up"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("path /alice/w/up does not exist"), std::string::npos) << r.err;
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

// A path in the server's tree that is not UTF-8 (a Git import can bring
// one): init, with an empty or a warm cache, and sync both stop with
// invalid_remote_path, write nothing and cache no listing; once the tree
// is mended, everything checks out.
TEST_F(NamesE2E, APathThatIsNotUTF8StopsInitAndSyncAlike) {
  Start();
  Changes files;
  for (int i = 0; i < 17; i++) files["/acme/app/f" + std::to_string(i) + ".txt"] = File("f");
  files["/acme/app/README"] = File("r");
  Commit(files);
  fs::path ws0 = MakeDir("ws0");
  ASSERT_EQ(TwIn(ws0, {"init", "acme:app", "--quiet"}).exitCode, 0);
  const std::string bad = "/acme/app/bad/caf\xe9.txt";
  Commit({{bad, File("latin-1")}});
  const std::string shown = "/acme/app/bad/caf\\xe9.txt";
  const std::string hint =
      "\nhint: tw cannot show or change such a path; list the folders beside it, or have it renamed on the server.\n";

  RunResult r = TwIn(ws0, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "the server's listing of /acme/app/bad holds a path that is not valid UTF-8: " + shown + hint);
  for (bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "warm cache" : "empty cache");
    if (!warm) fs::remove_all(CacheRoot());
    fs::path ws = MakeDir(warm ? "warm" : "cold");
    r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err, "the server's checkout of acme:app holds a path that is not valid UTF-8: " + shown + hint);
    EXPECT_EQ(Tree(ws / "acme"), std::vector<std::string>{});
    r = TwIn(ws, {"init", "acme:app", "--json"});
    EXPECT_EQ(ParseOut(r.err)["error"]["code"], "invalid_remote_path");
  }
  r = TwIn(ws0, {"sync", "--json"});
  EXPECT_EQ(ParseOut(r.err)["error"]["code"], "invalid_remote_path");

  // Mended on the server: a checkout holds all 18 files, and the sync goes on.
  Commit({{bad, std::nullopt}});
  fs::path ws = MakeDir("mended");
  r = TwIn(ws, {"init", "acme:app", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Tree(ws / "acme/app").size(), 18u);
  r = TwIn(ws, {"status"});
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.out;
  r = TwIn(ws0, {"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
}

// A checkout stream the server stops feeding ends after the transfer idle
// limit (two seconds in test runs) instead of holding init forever.
TEST_F(NamesE2E, AStalledCheckoutEnds) {
  Start();
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  Commit({{"/acme/app/a.txt", File("a")}});
  content().SetBehaviour([&] {
    auto b = content().Behaviour();
    b.checkoutHeaderPauseMs = 60000;
    return b;
  }());
  fs::path ws = MakeDir("ws");
  RunResult r = TwIn(ws, {"init", "acme:app"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err,
            "the server sent nothing for 2s on RepositoryService/Checkout; the call was ended\nhint: Run the same "
            "command again; if the server stalls again, tw doctor checks the connection.\n");
}

}  // namespace
}  // namespace tw::e2e
