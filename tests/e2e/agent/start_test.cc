// tw agent start against the test server: its refusals in order, the folder
// rules, the online line and record, signals, and reconnection.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "agent_e2e.h"
#include "harness/temp_dir.h"

namespace tw::e2e {
namespace {

// Runs the command once per row in one empty folder, so no refusal here can come from the folder's
// contents. Several rows carry more than one fault and expect only the error of the check that
// runs first, which is how the order is pinned. A new check in the command must not overtake the
// error a row expects.
TEST_F(AgentE2E, RefusalsInOrder) {
  auto empty = MakeDir("empty");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string code;
    std::string message;
  };
  // The first row breaks three rules and must hear about --lazy; the second shows --runtime
  // reported ahead of --slice, and --ci reported under the name --automation. A malformed slice
  // wins over the unsupported runtime, and so does a missing login, brought about by the empty
  // TW_TOKEN.
  std::vector<Case> cases = {
      {{"--automation", "--lazy", "--runtime", "x", "--slice", "a/b"}, {}, "invalid_args",
       "--automation cannot be used with --lazy"},
      {{"--ci", "--runtime", "codex", "--slice", "a/b"}, {}, "invalid_args",
       "--automation cannot be used with --runtime"},
      {{"--automation", "--slice", "a/b"}, {}, "invalid_args", "--automation cannot be used with --slice"},
      {{"--slice", "nope", "--runtime", "claude"}, {}, "invalid_slice_ref", "slice must be account:slice"},
      {{"--runtime", "claude"}, {{"TW_TOKEN", ""}}, "not_logged_in", "not logged in"},
      {{"--runtime", "claude"}, {}, "invalid_agent_runtime", "unsupported agent runtime: claude"},
      {{"--detach-after", "30s"}, {}, "invalid_args", "--detach-after works with --automation (or --ci) only"},
      {{"--automation", "--detach-after", "-1s"}, {}, "invalid_args", "--detach-after must not be negative"},
      {{"--automation"}, {{"TARNWICK_AGENT_DETACH_AFTER", "soon"}}, "invalid_args",
       "TARNWICK_AGENT_DETACH_AFTER is not a duration: soon"},
      {{"extra"}, {}, "unexpected_args", "unexpected arguments: extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"--json", "agent", "start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Tw(args, {.env = c.env, .cwd = empty});
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    // An automation start may print its doctor warnings before the document.
    std::string err = r.err;
    // rfind('{', 0) can match only at position 0, so it asks whether the text already starts with
    // the document. If not, the cut falls one past the newline: in "warn\n{...}" the match is at 4
    // and the document starts at 5.
    if (size_t at = err.find("\n{"); err.rfind('{', 0) != 0 && at != std::string::npos) err = err.substr(at + 1);
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw. That is no object, so the assertion below prints the run's output and ends the whole
    // test, not just this row.
    auto doc = Json::parse(err.empty() ? r.out : err, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.Describe();
    EXPECT_EQ(doc["error"]["code"], c.code) << r.Describe();
    EXPECT_EQ(doc["error"]["message"], c.message) << r.Describe();
  }
  // A refusal must come before registration: after all the rows the server still knows no daemon.
  EXPECT_TRUE(Control("agent.daemons").empty());
}

// The unsupported runtime is a probe: its error can appear only once the folder check has passed,
// so both outcomes are seen without a daemon being left running. The hidden .keep file is there
// from the start and must not be what the first refusal names.
TEST_F(AgentE2E, ConversationDaemonFolderRules) {
  auto dir = MakeDir("agentdir");
  std::filesystem::create_directories(dir / "conversations");
  std::filesystem::create_directories(dir / "run-homes");
  std::ofstream(dir / ".keep") << "x";
  std::ofstream(dir / "notes.txt") << "x";
  RunResult r = Tw({"agent", "start", "--runtime", "claude"}, {.cwd = dir});
  EXPECT_NE(r.err.find("agent workspace directory has unexpected contents: notes.txt"), std::string::npos)
      << r.Describe();
  std::filesystem::remove(dir / "notes.txt");
  // Only the allowed names left: the folder passes and the runtime check comes next.
  r = Tw({"agent", "start", "--runtime", "claude"}, {.cwd = dir});
  EXPECT_NE(r.err.find("unsupported agent runtime: claude"), std::string::npos) << r.Describe();

  // The marker file lies in the parent and the command runs in ws/sub, so the check has to look
  // upwards from the working folder. The expected text stops before the path, which is not
  // compared.
  auto ws = MakeDir("ws");
  std::filesystem::create_directories(ws / ".tw");
  std::ofstream(ws / ".tw" / "slice.json") << R"({"account":"alice","slice":"home"})";
  std::filesystem::create_directories(ws / "sub");
  r = Tw({"agent", "start"}, {.cwd = ws / "sub"});
  EXPECT_NE(r.err.find("already inside a tarnwick workspace: "), std::string::npos) << r.Describe();
}

// The daemon writes and deletes in its folders: one that is a link (or no
// folder) is refused at start, by name, and what it names is left alone.
TEST_F(AgentE2E, DaemonFoldersThatAreLinksAreRefused) {
  namespace fs = std::filesystem;
  // Every link below points here. The file two levels down is the witness that nothing was emptied
  // or rewritten through a link.
  auto store = MakeDir("store");
  fs::create_directories(store / "alpha" / "x");
  WriteFile(store / "alpha" / "x" / "f", "keep\n");
  struct Case {
    std::string name;
    bool link;  // else a plain file
    std::vector<std::string> args;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"conversations", true, {}, "is a symbolic link"},
      {".tw-agent", true, {}, "is a symbolic link"},
      {"run-homes", true, {}, "is a symbolic link"},
      {".tw-agent", false, {}, "is not a folder"},
      {".tw-agent", true, {"--automation"}, "is a symbolic link"},
      // The record folders inside, which a start reads and empties.
      {".tw-agent/outbox", true, {}, "is a symbolic link"},
      {".tw-agent/open-turns", true, {}, "is a symbolic link"},
      {".tw-agent/open-turns", true, {"--automation"}, "is a symbolic link"},
      {"conversations/.archived", true, {}, "is a symbolic link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a folder of its own, numbered because names such as .tw-agent occur in
    // several rows and a leftover link would spoil the next one.
    auto dir = MakeDir("linked-" + std::to_string(++n));
    // For .tw-agent/outbox this makes a real .tw-agent, so that only the inner folder is at fault.
    // For a name without a slash the parent is dir itself, which exists already, and the call does
    // nothing.
    fs::create_directories((dir / c.name).parent_path());
    if (c.link) {
      fs::create_directory_symlink(store, dir / c.name);
    } else {
      WriteFile(dir / c.name, "not a folder\n");
    }
    std::vector<std::string> args = {"--json", "agent", "start", "--name", "l3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Tw(args, {.cwd = dir});
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    std::string err = r.err;
    if (size_t at = err.find("\n{"); err.rfind('{', 0) != 0 && at != std::string::npos) err = err.substr(at + 1);
    auto doc = Json::parse(err, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.Describe();
    EXPECT_EQ(doc["error"]["code"], "unsafe_agent_folder") << r.Describe();
    EXPECT_EQ(doc["error"]["message"], "agent folder " + (dir / c.name).string() + " " + c.why) << r.Describe();
  }
  // Another user's folder (only root can make one here).
  if (::geteuid() == 0) {
    auto dir = MakeDir("foreign");
    fs::create_directory(dir / "conversations");
    ASSERT_EQ(::chown((dir / "conversations").c_str(), 65534, 65534), 0);
    RunResult r = Tw({"agent", "start", "--name", "l3"}, {.cwd = dir});
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("agent folder " + (dir / "conversations").string() + " belongs to another user"),
              std::string::npos)
        << r.Describe();
    // Not a folder this user can be told to move: one may not be allowed to.
    EXPECT_NE(r.err.find("start it in a folder of your own"), std::string::npos) << r.Describe();
    EXPECT_EQ(r.err.find("move it away"), std::string::npos) << r.Describe();
  }
  EXPECT_EQ(ReadFile(store / "alpha" / "x" / "f"), "keep\n");
  // The count covers the top level only: it stays 1, for alpha, unless something was created in or
  // removed from the store through one of the links.
  EXPECT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), 1);
  EXPECT_TRUE(Control("agent.daemons").empty());
}

TEST_F(AgentE2E, OnlineLineSignalsAndReconnection) {
  auto dir = MakeDir("auto");
  auto agent = StartAgent({"agent", "start", "--ci", "--name", "box-1"}, {.cwd = dir});
  // The record is looked up by name on the server, so the test waits for the online line first;
  // before registration there may be nothing to find.
  ASSERT_TRUE(agent->WaitOut(" online\n")) << agent->Describe();
  Json rec = Record("box-1");
  ASSERT_TRUE(rec.is_object());
  // Compares the whole of stdout, not a part of it. The same comparison after the reconnection
  // shows that a replaced stream does not print the online line a second time.
  EXPECT_EQ(agent->Out(), "agent daemon " + rec["id"].get<std::string>() + " online\n");
  EXPECT_EQ(rec["runtime"], "ci");
  EXPECT_EQ(rec["version"], "dev");

  // A stream ended with a status is replaced; the daemon keeps its id.
  Control("agent.end_stream", {{"daemon_id", rec["id"]}, {"code", "unavailable"}, {"message", "deploy"}});
  ASSERT_TRUE(agent->WaitErr("agent stream disconnected: rpc error: code = Unavailable desc = deploy; reconnecting...\n"))
      << agent->Describe();
  // The state alone could still be the one from before the cut, so the stream count must have
  // reached 2 as well: the first stream and its replacement.
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Record("box-1")["streams"] == 2 && Record("box-1")["state"] == "online"; },
                                    std::chrono::seconds(15)));
  EXPECT_EQ(Record("box-1")["id"], rec["id"]);
  EXPECT_EQ(agent->Out(), "agent daemon " + rec["id"].get<std::string>() + " online\n");

  // run_checks is announced even before checks can run.
  Control("agent.send", {{"daemon_id", rec["id"]},
                         {"message", {{"run_checks", {{"checks", {{{"run_id", " r1 "}}, {{"run_id", ""}}}}}}}}});
  // The count takes in both checks sent, while the list holds trimmed ids and leaves out blank
  // ones: " r1 " becomes r1 and "" disappears, hence checks=2 beside a single id.
  ASSERT_TRUE(agent->WaitErr("agent received RunChecks: checks=2 run_ids=[r1]\n")) << agent->Describe();

  EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Describe();
  EXPECT_EQ(Record("box-1")["state"], "offline");
}

// A status message from the server reaches the daemon's notes with its
// control characters shown, not acted on by the terminal.
TEST_F(AgentE2E, ServerTextInNotesIsEscaped) {
  auto agent = StartAgent({"agent", "start", "--ci", "--name", "esc"}, {.cwd = MakeDir("auto")});
  ASSERT_TRUE(agent->WaitOut(" online\n")) << agent->Describe();
  // The message carries an escape sequence that would set a terminal's title, and a carriage
  // return that would let "done" overwrite the start of the line.
  Control("agent.end_stream",
          {{"daemon_id", Record("esc")["id"]}, {"code", "unavailable"}, {"message", "deploy\x1b]0;owned\x07\rdone"}});
  // Waiting for the end of the line ensures that the complete note is there when Err() is searched
  // below.
  ASSERT_TRUE(agent->WaitErr("reconnecting...\n")) << agent->Describe();
  EXPECT_NE(agent->Err().find("agent stream disconnected: rpc error: code = Unavailable desc = "
                              "deploy\\x1b]0;owned\\x07\\rdone; reconnecting...\n"),
            std::string::npos)
      << agent->Describe();
  // Searches all of stderr, so a raw control byte in any other note fails the test too.
  EXPECT_EQ(agent->Err().find_first_of("\x1b\x07\r"), std::string::npos) << agent->Describe();
  EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Describe();
}

TEST_F(AgentE2E, StartingAgainFindsTheSameDaemonAndJSONReportsIt) {
  auto dir = MakeDir("auto");
  auto first = StartAgent({"agent", "start", "--automation", "--name", "same"}, {.cwd = dir});
  ASSERT_TRUE(first->WaitOut("online")) << first->Describe();
  EXPECT_EQ(first->Stop(), 0);
  auto again = StartAgent({"--json", "agent", "start", "--automation", "--name", "same"}, {.cwd = dir});
  // Waits for the closing brace, because "online" can be seen while the document is still
  // incomplete and would not parse.
  ASSERT_TRUE(again->WaitOut("}")) << again->Describe();
  auto doc = Json::parse(again->Out(), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << again->Describe();
  EXPECT_EQ(doc["daemon_id"], Record("same")["id"]);
  EXPECT_EQ(doc["status"], "online");
  // The second start took over the existing registration under the same name; a new one would make
  // this 2.
  EXPECT_EQ(Control("agent.daemons").size(), 1u);
  // A clean end of the stream by the server stops the daemon with exit 0.
  Control("agent.end_stream", {{"daemon_id", doc["daemon_id"]}});
  // Signal 0 delivers nothing, so the exit code comes from the daemon's own reaction to the ended
  // stream.
  EXPECT_EQ(again->Stop(0), 0) << again->Describe();

  auto quiet = StartAgent({"--quiet", "agent", "start", "--automation", "--name", "same"}, {.cwd = dir});
  // With --quiet there is no output to wait for, so readiness is read from the server. The count
  // runs on across processes: first, again and quiet each opened one stream, which makes 3.
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Record("same")["streams"] == 3; }, std::chrono::seconds(15)));
  EXPECT_EQ(quiet->Stop(), 0);
  EXPECT_EQ(quiet->Out(), "");
}

TEST_F(AgentE2E, AProtocolErrorIsRetried) {
  // Must be set before the daemon starts, so that its very first registration gets the faulty
  // reply.
  Control("agent.behaviour", {{"first_reply", "blank_id"}});
  auto agent = StartAgent({"agent", "start", "--automation", "--name", "p"}, {.cwd = MakeDir("auto")});
  ASSERT_TRUE(agent->WaitErr("agent stream disconnected: server did not acknowledge agent daemon registration; "
                             "reconnecting...\n"))
      << agent->Describe();
  // The daemon keeps retrying while this is read, so the number is not fixed in advance; the wait
  // below asks for more streams than this and for the online state, since a further failed attempt
  // also raises the count.
  int before = Record("p")["streams"];
  Control("agent.behaviour", {{"first_reply", "registered"}});
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Record("p")["streams"] > before && Record("p")["state"] == "online"; },
                                    std::chrono::seconds(15)));
  // Only a first pass that registers reports the daemon online.
  EXPECT_EQ(agent->Stop(), 0);
  EXPECT_EQ(agent->Out(), "");
}

}  // namespace
}  // namespace tw::e2e
