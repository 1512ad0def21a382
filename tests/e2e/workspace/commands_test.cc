// The workspace command tree through the real binary: argument rules, the
// lazy-only flags, the group command, the hidden `workspace init`, and the
// folder guards; the test server's seed and control command line.
#include "harness/server_process.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

// Runs the tw binary against a test server and checks exit codes, printed text and the files left
// on disk. A test that checks out a slice calls Start, then Commit, then tw init in a directory
// from MakeDir, so that there is content for init to bring. The help test needs no server at all.
// The last test runs the server as a separate process, filled from a seed file and driven through
// its control command line. The fixture adds nothing to WorkspaceE2E but the suite's name.
class CommandsE2E : public WorkspaceE2E {};

TEST_F(CommandsE2E, ArgumentRulesAndLazyFlags) {
  Start();
  Commit({{"/acme/app/a", File("a")}});
  fs::path ws = MakeDir("ws");
  // One refused command line per row. The error is compared whole, so any change to a message or
  // its hint has to be made here too.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  } cases[] = {
      {{"init"}, 1,
       "expected 1 to 2 argument(s), got 0\nhint: Usage: tw init <slice|account:slice> [dir]  |  tw init --lazy "
       "<slice|account:slice> [dir]\n"},
      {{"init", "a", "b", "c"}, 1,
       "expected 1 to 2 argument(s), got 3\nhint: Usage: tw init <slice|account:slice> [dir]  |  tw init --lazy "
       "<slice|account:slice> [dir]\n"},
      {{"init", "acme:app", "--prefetch", "**/*.go"}, 1,
       "--read-only and --prefetch apply to lazy workspaces only\nhint: Add --lazy.\n"},
      {{"init", "acme:app", "--read-only"}, 1,
       "--read-only and --prefetch apply to lazy workspaces only\nhint: Add --lazy.\n"},
      {{"init", "--lazy", "acme:app", "--read-only", "--prefetch", "["}, 1,
       "invalid --prefetch pattern [\nhint: Use a glob relative to the mount, such as 'acme/app/**/*.go'.\n"},
      {{"workspace", "init"}, 1,
       "expected 1 argument(s), got 0\nhint: Usage: tw workspace init <slice|account:slice>\n"},
      {{"workspace", "hydrate"}, 1,
       "expected at least 1 argument(s), got 0\nhint: Usage: tw workspace hydrate <path> [path...] [--force]\n"},
  };
  for (const auto& c : cases) {
    // The second word is optional in the label because the first row holds only "init". A row
    // needs at least one argument, since args[0] is read without a check.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    RunResult r = TwIn(ws, c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r.Describe();
    EXPECT_EQ(r.err, c.err);
    // All rows share ws, so a refused command that left anything behind, even .tw, shows up at its
    // own row. The checkout after the loop also relies on the directory still being empty.
    EXPECT_EQ(Tree(ws), std::vector<std::string>{});
  }
  // An explicit false alone is a normal checkout.
  RunResult r = TwIn(ws, {"init", "acme:app", "--read-only=false", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(fs::exists(ws / "acme/app/a"));
}

TEST_F(CommandsE2E, GroupCommandAndHelp) {
  // The bare group name, its alias and an unknown subcommand end the same way: the group's help
  // goes to stdout, the error to stderr, and the exit code is 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{"workspace"}, {"ws"}, {"ws", "bogus"}}) {
    RunResult r = Tw(args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.out.find("Manage the current single-slice workspace"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hydrate"), std::string::npos);
    // The spaces around the name make this match an entry in the command list rather than the word
    // "sync" inside a sentence.
    EXPECT_NE(r.out.find("  sync "), std::string::npos);
    EXPECT_EQ(r.out.find("Bind the current directory"), std::string::npos) << "workspace init is hidden";
    EXPECT_EQ(r.err, "missing workspace subcommand\nhint: Run tw workspace --help to list available subcommands.\n");
  }
  RunResult help = Tw({"--help"});
  auto group = help.out.find("Workspaces & History:");
  ASSERT_NE(group, std::string::npos) << help.out;
  // The search starts at the group's heading, so an earlier mention of a command does not count. A
  // command listed under a later group is found beyond the "Changesets & Stacking:" heading and
  // fails the second check.
  for (const char* cmd : {"  init ", "  workspace ", "  sync ", "  context ", "  cache "}) {
    auto at = help.out.find(cmd, group);
    EXPECT_NE(at, std::string::npos) << cmd;
    EXPECT_LT(at, help.out.find("Changesets & Stacking:")) << cmd;
  }
  RunResult initHelp = Tw({"init", "--help"});
  EXPECT_NE(initHelp.out.find("Create a workspace for one slice.\n\nWithout --lazy, tw init checks the slice out into "
                              "dir (created if missing) or\n"),
            std::string::npos)
      << initHelp.out;
  EXPECT_NE(initHelp.out.find("--prefetch stringArray"), std::string::npos);

  RunResult schema = Tw({"schema", "init"});
  EXPECT_NE(schema.out.find("client_object_cache"), std::string::npos) << schema.out;
}

TEST_F(CommandsE2E, HiddenWorkspaceInitBindsAConversation) {
  Start();
  Commit({{"/acme/app/a", File("a")}});
  fs::path conv = MakeDir("conv");
  // The conversation id is passed with a space on each side and must be stored trimmed, as
  // "conv_7".
  RunResult r = TwIn(conv, {"--quiet", "workspace", "init", "acme:app", "--agent-conversation", " conv_7 "});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadJSON(conv / ".tw/slice.json")["conversation_id"], "conv_7");
  // init itself never sets one.
  fs::path plain = MakeDir("plain");
  ASSERT_EQ(TwIn(plain, {"init", "acme:app", "--quiet"}).exitCode, 0);
  // Checks that the key is absent, so an empty or null conversation_id written by init would fail
  // too.
  EXPECT_FALSE(ReadJSON(plain / ".tw/slice.json").contains("conversation_id"));
}

TEST_F(CommandsE2E, FolderGuards) {
  Start();
  Commit({{"/acme/app/a", File("a")}});
  fs::path hidden = MakeDir("hidden");
  // An empty dot file is enough to make the directory count as not empty.
  WriteText(hidden / ".keep", "");
  RunResult r = TwIn(hidden, {"init", "acme:app"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "workspace init requires an empty directory\nhint: Create a new empty directory and run tw init "
                   "<slice|account:slice> there.\n");

  fs::path ws = MakeDir("ws");
  ASSERT_EQ(TwIn(ws, {"init", "acme:app", "--quiet"}).exitCode, 0);
  // The subdirectory is empty and so passes the emptiness rule; only the search through its
  // parents can refuse it. The error names the workspace's root, not the directory the command ran
  // in.
  fs::create_directories(ws / "acme/app/empty-sub");
  r = TwIn(ws / "acme/app/empty-sub", {"init", "acme:app"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "already inside a tarnwick workspace: " + ws.string() +
                       "\nhint: Create a new empty directory outside the existing workspace.\n");

  fs::path damaged = MakeDir("damaged");
  // A .tw folder with no slice.json in a parent directory also stops init, instead of being passed
  // over as if no workspace were there.
  fs::create_directories(damaged / ".tw");
  fs::create_directories(damaged / "inner");
  r = TwIn(damaged / "inner", {"init", "acme:app"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("found " + (damaged / ".tw").string() + " without slice.json"), std::string::npos) << r.err;
  // The refusal neither fills in the damaged .tw nor writes into inner.
  EXPECT_EQ(Tree(damaged), (std::vector<std::string>{".tw/", "inner/"}));

  // A directory argument is made, even inside a busy folder.
  fs::path busy = MakeDir("busy");
  WriteText(busy / "notes.txt", "x");
  // Neither sub nor sub/ws exists yet, so init has to make both levels. Only the target must be
  // empty; notes.txt beside it does not matter.
  r = TwIn(busy, {"init", "acme:app", "sub/ws"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(fs::exists(busy / "sub/ws/acme/app/a"));
  // Naming the busy folder itself is refused, and the error prints its full path rather than the
  // "." that was typed.
  r = TwIn(busy, {"init", "acme:app", "."});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, busy.string() + " is not empty\nhint: tw init checks a slice out into an empty directory.\n");
}

// The test server as a process: a repository from --seed, and one control
// operation from the command line.
TEST_F(CommandsE2E, TestServerSeedAndControl) {
  fs::path seed = MakeDir("seed") / "seed.json";
  // JSON has no octal numbers, so modes are decimal: 493 is 0755, and 40960 is 0120000, a symbolic
  // link whose data is its target. The second commit replaces a.txt and does not mention tool, so
  // the checkout below shows whether commits build on each other.
  WriteText(seed, R"({
    "users": [{"username": "alice", "token": "tok-alice"}],
    "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
    "slices": [{"account": "acme", "name": "app"}],
    "commits": [
      {"files": {"/acme/app/a.txt": {"data": "one"}, "/acme/app/tool": {"data": "run", "mode": 493}}},
      {"files": {"/acme/app/a.txt": {"data": "two"}, "/acme/app/l": {"data": "a.txt", "mode": 40960}}}
    ]})");
  ServerProcessOptions opts;
  opts.args = {"--seed", seed.string()};
  ServerProcess* proc = StartServerProcess(opts);
  ASSERT_NE(proc, nullptr);
  // This is the token the seed gives alice, an admin of acme.
  SetEnv("TW_TOKEN", "tok-alice");

  // The test server's binary also acts as the control client: it takes an address, an operation
  // name and, for content.commit, a JSON body. Later calls reuse ctl and replace only its args.
  Command ctl;
  ctl.program = TestServerBinary();
  ctl.args = {"--control", proc->address(), "content.head"};
  ctl.env = Env();
  auto head = RunCommand(ctl);
  ASSERT_TRUE(head.ok());
  ASSERT_EQ(head->exitCode, 0) << head->Describe();
  auto headDoc = ParseJSON(head->out);
  ASSERT_TRUE(headDoc.ok()) << head->out;

  fs::path ws = MakeDir("ws");
  RunResult r = TwIn(ws, {"init", "acme:app", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Holds only because nothing is committed between content.head and init; the content.commit
  // below has to stay after this check.
  EXPECT_EQ(ParseJSON(r.out).value()["base_commit_id"], (*headDoc)["commit_id"]);
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "two");
  EXPECT_EQ(Mode(ws / "acme/app/tool"), 0755);
  EXPECT_EQ(fs::read_symlink(ws / "acme/app/l").string(), "a.txt");

  ctl.args = {"--control", proc->address(), "content.commit", R"({"files": {"/acme/app/b.txt": {"data": "b"}}})"};
  auto commit = RunCommand(ctl);
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(commit->exitCode, 0) << commit->Describe();
  EXPECT_NE(commit->out.find("\"commit_id\": \"sha256:"), std::string::npos) << commit->out;

  ctl.args = {"--control", proc->address(), "no.such.op"};
  // ok() says only that the process ran. An operation the server does not know shows in the exit
  // code and in stderr, which names it.
  auto bad = RunCommand(ctl);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->exitCode, 1);
  EXPECT_NE(bad->err.find("no.such.op"), std::string::npos) << bad->err;
}

}  // namespace
}  // namespace tw::e2e
