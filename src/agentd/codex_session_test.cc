// Codex sessions against the stand-in runtime (tests/fixtures/codex): the
// child's start, handshake, thread, turns, failures and Close.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agentd/codex_client.h"
#include "agentd/runtime.h"
#include "base/json.h"
#include "base/process.h"
#include "base/test_tmpdir.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines that do not parse are skipped, so a last line the child is still writing is left for a
// later read, and a missing file gives an empty list. Polling while the child runs depends on
// both.
std::vector<Json> readJSONLines(const fs::path& p) {
  std::vector<Json> out;
  std::istringstream in(readFile(p));
  for (std::string line; std::getline(in, line);) {
    if (auto j = ParseJSON(line)) out.push_back(*j);
  }
  return out;
}

// The methods the stand-in read, in order.
std::vector<std::string> methodsRead(const fs::path& state) {
  std::vector<std::string> out;
  // Each record wraps the raw input line as a string, so the message is parsed a second time here.
  // Messages without a method, such as answers to requests, are left out.
  for (const Json& rec : readJSONLines(state / "input.jsonl")) {
    auto msg = ParseJSON(rec["line"].get<std::string>());
    if (msg && msg->is_object() && msg->contains("method")) out.push_back((*msg)["method"].get<std::string>());
  }
  return out;
}

// GoogleTest builds a new fixture for each TEST_F, so changes to `hostEnv`, `vars` or `rt` do not
// reach other tests. Within one test they persist from one loop pass to the next.
class CodexSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = fs::path(tmp.path()) / "state";
    work = fs::path(tmp.path()) / "conversations" / "c1";
    fs::create_directories(work);
    rt.Binary = std::string(TW_CODEX_STANDIN_DIR) + "/codex";
    // The spaces have a purpose: the first test expects the child to be told "1.2.3", so a version
    // passed on untrimmed fails there.
    rt.Version = " 1.2.3 ";
    // One entry for each rule under test: TW_TOKEN and HOME are to be replaced by the run's own
    // values, DATABASE_URL must not reach the child and KEEP must. PATH has a fallback because
    // building a std::string from a null pointer is undefined.
    hostEnv = {"PATH=" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"),
               "CODEX_STANDIN_STATE=" + state.string(),
               "TW_TOKEN=host-token",
               "DATABASE_URL=postgres://secret",
               "KEEP=1",
               "HOME=/host/home"};
    // Both callbacks read the fixture's members when they are called, not here, so a test can
    // still change them after SetUp and before open().
    rt.HostEnv = [this] { return hostEnv; };
    rt.Getenv = [this](const std::string& k) {
      auto it = vars.find(k);
      return it == vars.end() ? std::string() : it->second;
    };
  }

  Result<std::shared_ptr<Session>> open(const std::string& threadID = "", const Context& ctx = Context::Background(),
                                        TranscriptFunc transcript = {}) {
    return rt.OpenSession(ctx, work.string(), threadID, "Work carefully.", transcript);
  }

  // Runs a turn and collects its events.
  Err turn(Session& s, const std::string& text, std::vector<RuntimeEvent>* events = nullptr,
           const Context& ctx = Context::Background()) {
    // The vector has no lock, so tests read it only after RunTurn has returned, going through the
    // future where the turn ran on another thread.
    return s.RunTurn(ctx, text, [events](const RuntimeEvent& ev) {
      if (events) events->push_back(ev);
    });
  }

  tw::testing::TempDir tmp;
  fs::path state, work;
  CodexRuntime rt;
  std::vector<std::string> hostEnv;
  std::map<std::string, std::string> vars;
};

TEST_F(CodexSessionTest, OpensAThreadAndRunsTurns) {
  auto ctx = WithRuntimeEnv(Context::Background(), {{"HOME", "/run-homes/c1"}, {"TW_TOKEN", "child-key"}});
  auto s = open("", ctx);
  ASSERT_TRUE(s) << s.error().Text();
  std::string tid = (*s)->ThreadID();
  // Searching backwards from position 0 can match only at the start, so 0 means the id begins with
  // "thr-".
  EXPECT_EQ(tid.rfind("thr-", 0), 0u) << tid;
  EXPECT_TRUE((*s)->Alive());

  std::vector<RuntimeEvent> events;
  ASSERT_TRUE(turn(**s, "hello", &events).ok());
  // At least one streamed update and the final message. The number of updates depends on timing,
  // as deltas are coalesced, so only the first and last events are pinned.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().Type, "message_delta");
  EXPECT_TRUE(events.front().Ephemeral);
  EXPECT_EQ(events.back().Type, "message");
  EXPECT_EQ(events.back().Text, "echo: hello");
  EXPECT_FALSE(events.back().Ephemeral);

  events.clear();
  ASSERT_TRUE(turn(**s, "@tools", &events).ok());
  std::vector<std::string> labels;
  for (const auto& ev : events) labels.push_back(ev.Role + " " + ev.Type + " " + ev.Text);
  // "edit a.txt" and "file change" are the two forms of a change label, with and without a usable
  // path. The last entry is what CodexTurn makes of an item type it has no case for: role agent,
  // type delta.
  EXPECT_EQ(labels, (std::vector<std::string>{"tool tool_call ls -la", "tool tool_call edit a.txt",
                                               "tool tool_call file change", "tool tool_call fs.read",
                                               "tool tool_call search: tarnwick docs", "tool tool_call todo list",
                                               "agent delta compacted"}));
  (*s)->Close();
  EXPECT_FALSE((*s)->Alive());

  // What the runtime was given: its arguments, folder and environment.
  auto inv = readJSONLines(state / "invocations.jsonl");
  // Two turns but one start: the child is kept between turns.
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0]["argv"], Json::array({"app-server"}));
  // Symlinks are resolved here because a process sees its working folder without them; the
  // thread's `cwd` below is compared with the path as it was passed.
  EXPECT_EQ(inv[0]["cwd"], fs::canonical(work).string());
  const Json& env = inv[0]["env"];
  EXPECT_EQ(env["TW_TOKEN"], "child-key");
  EXPECT_EQ(env["HOME"], "/run-homes/c1");
  EXPECT_EQ(env["KEEP"], "1");
  EXPECT_FALSE(env.contains("DATABASE_URL"));

  // The handshake and the thread's params.
  EXPECT_EQ(methodsRead(state),
            (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start", "turn/start"}));
  // Index 0 is initialize and 3 the first turn/start. That matches the method list above only
  // while the session sends nothing without a method in between, since methodsRead leaves such
  // lines out and this list keeps them.
  auto lines = readJSONLines(state / "input.jsonl");
  auto init = ParseJSON(lines[0]["line"].get<std::string>());
  EXPECT_EQ(EncodeJSON((*init)["params"], {.indent = -1, .trailingNewline = false}),
            R"({"clientInfo":{"name":"tarnwick","title":"tarnwick agent","version":"1.2.3"}})");
  auto thread = ParseJSON(readFile(state / "threads" / (tid + ".json")));
  ASSERT_TRUE(thread);
  EXPECT_EQ((*thread)["sandbox"], "workspace-write");
  EXPECT_EQ((*thread)["approvalPolicy"], "never");
  EXPECT_EQ((*thread)["cwd"], work.string());
  EXPECT_EQ((*thread)["developerInstructions"], "Work carefully.");
  auto turnStart = ParseJSON(lines[3]["line"].get<std::string>());
  EXPECT_EQ(EncodeJSON((*turnStart)["params"], {.indent = -1, .trailingNewline = false}),
            R"({"threadId":")" + tid + R"(","input":[{"type":"text","text":"hello"}],"summary":"detailed"})");
}

TEST_F(CodexSessionTest, ResumesAKnownThreadAndReplacesAnUnknownOne) {
  std::string tid;
  {
    auto s = open();
    ASSERT_TRUE(s) << s.error().Text();
    tid = (*s)->ThreadID();
  }
  int transcripts = 0;
  // Counts its calls, because the transcript is wanted only when a thread cannot be resumed: the
  // known id leaves the count at 0, "thr-gone" raises it to 1.
  TranscriptFunc transcript = [&](const Context&) -> Result<std::string> {
    ++transcripts;
    return std::string("user: earlier question");
  };
  auto again = open(tid, Context::Background(), transcript);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->ThreadID(), tid);
  EXPECT_EQ(transcripts, 0);
  (*again)->Close();

  auto fresh = open("thr-gone", Context::Background(), transcript);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_NE((*fresh)->ThreadID(), "thr-gone");
  EXPECT_EQ(transcripts, 1);
  auto thread = ParseJSON(readFile(state / "threads" / ((*fresh)->ThreadID() + ".json")));
  ASSERT_TRUE(thread);
  EXPECT_EQ((*thread)["developerInstructions"], "Work carefully.\n\nuser: earlier question");
}

TEST_F(CodexSessionTest, SandboxModeReachesTheThreadAndPermissionRequests) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string mode, decision;
  };
  // The decision column is for the permissions request alone, which only full access approves. The
  // second request of the turn is approved in all three cases, so one answer chosen by mode for
  // both would fail. The odd case and spaces in " Read-Only " must still select read-only.
  const Case cases[] = {
      {"default", {}, "workspace-write", "denied"},
      {"read-only", {{"TARNWICK_CODEX_SANDBOX", " Read-Only "}}, "read-only", "denied"},
      {"full access", {{"TW_CODEX_DANGER_FULL_ACCESS", "yes"}}, "danger-full-access", "approved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars = c.env;
    auto s = open();
    ASSERT_TRUE(s) << s.error().Text();
    auto thread = ParseJSON(readFile(state / "threads" / ((*s)->ThreadID() + ".json")));
    EXPECT_EQ((*thread)["sandbox"], c.mode);
    std::vector<RuntimeEvent> events;
    ASSERT_TRUE(turn(**s, "@approval item/permissions/requestApproval ; @approval", &events).ok());
    std::vector<std::string> answers;
    for (const auto& ev : events) {
      if (ev.Type == "message") answers.push_back(ev.Text);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{R"(answer: {"decision":")" + c.decision + R"("})",
                                                 R"(answer: {"decision":"approved"})"}));
  }
}

TEST_F(CodexSessionTest, TurnFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the error text
    bool alive;        // after the turn
  };
  // Of twelve standard error lines the last five, 8 to 12, are quoted; with none to quote, the
  // sentence stands without a colon. An error notification ends only the turn, while the other
  // three cases end the session as well.
  const Case cases[] = {
      {"error notification", "@error", "codex turn error: model overloaded", true},
      {"exit with standard error lines", "@stderr 12",
       "codex app-server exited before the turn completed: standin stderr line 8\nstandin stderr line 9\n"
       "standin stderr line 10\nstandin stderr line 11\nstandin stderr line 12",
       false},
      {"silent exit mid-turn", "@deltas 2 0 ; @exit", "codex app-server exited before the turn completed", false},
      {"over-long line", "@longline", "codex app-server exited before the turn completed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open();
    ASSERT_TRUE(s) << s.error().Text();
    Err e = turn(**s, c.text);
    EXPECT_EQ(e.Text(), c.want);
    // Alive turns false once reading has ended; allow the reader to notice.
    for (int i = 0; i < 200 && (*s)->Alive() && !c.alive; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above gives up after 200 sleeps of 5 ms, about a second, and does not wait at all
    // for a session meant to stay alive.
    EXPECT_EQ((*s)->Alive(), c.alive);
    if (!c.alive) {
      Err again = turn(**s, "hello");
      EXPECT_EQ(again.Text().rfind("codex app-server is not running", 0), 0u) << again.Text();
    }
    (*s)->Close();
  }
}

TEST_F(CodexSessionTest, LateNotificationsAndStrayLinesAreDropped) {
  // Late notifications from a finished turn would be given to the next turn
  // if one were running, so each case has a session of its own.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // the kept events' texts
  };
  const Case cases[] = {
      {"after turn/completed", "@late", {}},
      {"not messages, stray responses", "@garbage ; next", {"echo: next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open();
    ASSERT_TRUE(s) << s.error().Text();
    std::vector<RuntimeEvent> events;
    ASSERT_TRUE(turn(**s, c.text, &events).ok());
    // Late notifications can arrive after RunTurn has returned. The pause lets them come in while
    // the session is open, so that one passed on would show in `events`; an immediate Close could
    // hide it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*s)->Close();
    std::vector<std::string> texts;
    for (const auto& ev : events) {
      if (!ev.Ephemeral) texts.push_back(ev.Text);
    }
    EXPECT_EQ(texts, c.want);
  }
}

TEST_F(CodexSessionTest, LateNotificationsOfAFinishedTurnNeverReachTheNextTurn) {
  // The first turn completes, then repeats a message and its turn/completed
  // while the second turn runs: with or without the turn id in the
  // turn/start reply, the second turn sees neither.
  for (std::string reply : {"", "id"}) {
    SCOPED_TRACE("turn/start reply: " + reply);
    // Must be set before open(), as a child gets its environment when it starts. The pop_back at
    // the end of the pass keeps the next one from carrying the variable twice.
    hostEnv.push_back("CODEX_STANDIN_TURN_REPLY=" + reply);
    auto s = open();
    ASSERT_TRUE(s) << s.error().Text();
    std::vector<RuntimeEvent> first, second;
    ASSERT_TRUE(turn(**s, "@late 300", &first).ok());
    // The second turn sleeps 0.8 s, so ending in under 750 ms would mean that the first turn's
    // repeated completion had ended it. The 50 ms between the two is slack.
    auto start = std::chrono::steady_clock::now();
    Err e = turn(**s, "@sleep 0.8 ; after the sleep", &second);
    ASSERT_TRUE(e.ok()) << e.Text();
    // Ended by its own completion, not the late one.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(750));
    std::vector<std::string> texts;
    for (const auto& ev : second) {
      if (!ev.Ephemeral) texts.push_back(ev.Text);
    }
    EXPECT_EQ(texts, std::vector<std::string>{"echo: after the sleep"});
    EXPECT_TRUE(first.empty());
    (*s)->Close();
    hostEnv.pop_back();
  }
}

TEST_F(CodexSessionTest, HandshakeFailureQuotesTheLastStandardErrorLines) {
  hostEnv.push_back("CODEX_STANDIN_FAIL_INITIALIZE=12");
  auto s = open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "codex initialize failed: jsonrpc error -32000: initialize refused: init failure line 8\n"
            "init failure line 9\ninit failure line 10\ninit failure line 11\ninit failure line 12");
  // The text added around the error must not hide its type: a caller can still find the JSON-RPC
  // error inside.
  EXPECT_NE(s.error().As<JSONRPCError>(), nullptr);
}

TEST_F(CodexSessionTest, StartFailuresAreReturnedUnchanged) {
  rt.Binary = (fs::path(tmp.path()) / "no-such-codex").string();
  auto s = open();
  ASSERT_FALSE(s);
  // Starts the same missing binary directly and compares the two texts. The test then holds
  // whatever Process says, and fails if OpenSession adds words of its own.
  ProcessOptions opts;
  opts.argv = {rt.Binary};
  auto direct = Process::Start(opts);
  ASSERT_FALSE(direct);
  EXPECT_EQ(s.error().Text(), direct.error().Text());
}

TEST_F(CodexSessionTest, CancellingTheTurnReturnsTheCancellation) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().Text();
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The init capture copies the context into the lambda; before C++20 a plain [&] could not
  // capture a structured binding.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return turn(**s, "@sleep 600", nullptr, ctx); });
  // Cancel once the stand-in has the turn.
  for (int i = 0; i < 2000; ++i) {
    auto m = methodsRead(state);
    if (!m.empty() && m.back() == "turn/start") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  Err e = done.get();
  EXPECT_TRUE(e.Is(Canceled())) << e.Text();
  // A turn started on an ended context fails with the cancellation too, even
  // through "codex turn/start failed".
  Err e2 = turn(**s, "hello", nullptr, ctx);
  EXPECT_TRUE(e2.Is(Canceled())) << e2.Text();
}

// A runtime that stops reading cannot take a long message: the turn is
// stuck writing it, and cancelling the turn still ends it.
TEST_F(CodexSessionTest, CancellingATurnStuckWritingToAStalledRuntimeEndsIt) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(turn(**s, "@stall").ok());
  auto [ctx, cancel] = Context::Background().WithCancel();
  // 1 << 20 is 1,048,576 bytes, against the 65,536 a Linux pipe holds by default, so the write has
  // to block.
  std::string text(1 << 20, 'x');  // more than a pipe holds
  auto running = std::async(std::launch::async, [&, ctx = ctx] { return turn(**s, text, nullptr, ctx); });
  // Shows that the turn really is stuck before it is cancelled; a turn that had failed at once
  // would otherwise look like a quick cancellation.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  cancel();
  bool ended = running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // get() would wait forever on a turn that ignored the cancellation. Closing the session first
  // frees it, and the hang is reported by the check on `ended`.
  if (!ended) (*s)->Close();
  Err e = running.get();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(e.Is(Canceled())) << e.Text();
}

// The pid this machine gives the stand-in's process that its own PID
// namespace calls `nsPid` (the runtime runs isolated): the process whose
// last NSpid is `nsPid` and whose environment names this test's state
// folder; 0 (no process: gone) where there is none.
pid_t hostPid(pid_t nsPid, const fs::path& state) {
  // Entries in environ end with a NUL. Matching it too keeps a folder named "state" from also
  // matching one named "state2".
  const std::string mark = "CODEX_STANDIN_STATE=" + state.string() + std::string(1, '\0');
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // /proc also lists entries such as "self" and "meminfo"; only all-digit names are processes.
    // One that exits during the scan reads as empty text and is passed over below.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string status = readFile((e.path() / "status").string());
    size_t at = status.find("NSpid:");
    if (at == std::string::npos) continue;
    // NSpid lists a process's pids from the outer namespace to the innermost. `at + 6` skips the
    // label, and the length loses the same 6 to stop at the newline: "NSpid: 4242 7" leaves 4242
    // and 7, and 7 is compared.
    std::istringstream fields(status.substr(at + 6, status.find('\n', at) - at - 6));
    std::string last, f;
    while (fields >> f) last = f;
    if (last != std::to_string(nsPid)) continue;
    // The inner pid is not enough, since each PID namespace numbers its processes from 1 and
    // several tests may run at once. The state folder in the environment tells them apart.
    if (readFile((e.path() / "environ").string()).find(mark) == std::string::npos) continue;
    return std::stoi(name);
  }
  return 0;
}

// Also true for pid 0, hostPid's answer when nothing matched, because /proc has no entry 0.
bool processGone(pid_t pid) {
  // Gone, or a zombie left for a reaper that is not ours.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The command name stands in parentheses and may hold spaces or a ")" itself, so the last one is
  // searched for. The state letter is two places on: in "42 (a) b) Z 1" the last ")" is at 8 and
  // the Z at 10.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Also what it started in a session of its own.
TEST_F(CodexSessionTest, CloseEndsTheRuntimeAndWhatItStarted) {
  for (std::string how : {"", " detached"}) {
    SCOPED_TRACE(how);
    // Both passes share the state folder. A pid file left by the first would give the second a
    // process that is already dead.
    fs::remove(state / "grandchild.pid");
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto s = open("", ctx);
    ASSERT_TRUE(s) << s.error().Text();
    auto running = std::async(std::launch::async, [&] { return turn(**s, "@spawn grandchild" + how + " ; @sleep 600"); });
    pid_t pid = 0;
    for (int i = 0; i < 2000 && pid == 0; ++i) {
      std::string text = readFile(state / "grandchild.pid");
      if (!text.empty()) pid = std::stoi(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(pid, 0);
    // The file holds the pid from the child's own namespace, which on the host may belong to an
    // unrelated process. From here on `pid` is the host's number.
    pid = hostPid(pid, state);
    EXPECT_FALSE(processGone(pid));
    // The grandchild holds the runtime's output pipes; Close still returns.
    auto closed = std::async(std::launch::async, [&] { (*s)->Close(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    (*s)->Close();  // again: nothing more happens
    EXPECT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The turn was still asleep in the child, so Close must bring it back as an error and not as a
    // completed turn.
    EXPECT_FALSE(running.get().ok());
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      gone = processGone(pid);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    // Cleans up after a failed check. `pid` is not 0 here, since processGone(0) is true; kill with
    // pid 0 would signal the test's own process group.
    if (!gone) ::kill(pid, SIGKILL);
  }
}

// The runtime's exit ends reading even when something it started outside
// its process group still holds the pipes: the turn fails instead of
// waiting for a reply that cannot come, and what the runtime wrote before
// it exited still arrives.
TEST_F(CodexSessionTest, AnExitMidTurnEndsTheTurnWhateverStillHoldsThePipes) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<RuntimeEvent> events;
  // The order matters: the stray must hold the pipes before the runtime exits, and "last" is
  // written just before the exit, so it is lost if reading stops the moment the exit is noticed.
  auto running = std::async(std::launch::async, [&] { return turn(**s, "@spawn stray detached ; @say last ; @exit", &events); });
  bool ended = running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) (*s)->Close();
  Err e = running.get();
  std::string text = readFile(state / "stray.pid");
  ASSERT_FALSE(text.empty());
  // The stray left the runtime's session; it ends with the runtime all the
  // same.
  pid_t stray = hostPid(std::stoi(text), state);
  // If the stray had already ended when it was looked up, hostPid gave 0 and the first poll counts
  // it as gone.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = processGone(stray);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  if (!gone) ::kill(stray, SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_EQ(e.Text(), "codex app-server exited before the turn completed");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Text, "last");
  EXPECT_FALSE((*s)->Alive());
}

// The count includes the descriptor that the iteration itself opens, one extra on each call, so
// only the difference between two counts means anything.
size_t openFds() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Closed from an event, on the reader's own task: the turn ends, and once
// the session is let go nothing of it is left open.
TEST_F(CodexSessionTest, CloseFromAnEventEndsTheTurn) {
  size_t fdsBefore = openFds();
  auto s = open();
  ASSERT_TRUE(s) << s.error().Text();
  Session& session = **s;
  auto done = std::async(std::launch::async, [&] {
    // The sleep keeps the turn from completing by itself, so only the callback's Close can end it
    // within the limit. The callback may run for several deltas, so Close may be repeated.
    return session.RunTurn(Context::Background(), "@deltas 3 0 ; @sleep 600",
                           [&](const RuntimeEvent&) { session.Close(); });
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get().Text(), "codex app-server exited before the turn completed");
  EXPECT_FALSE(session.Alive());
  // Drops the test's hold on the session, so `session` must not be used from here on. Descriptors
  // may be let go in the background, hence the polling, for up to 500 × 10 ms.
  s->reset();
  size_t fds = openFds();
  for (int i = 0; i < 500 && fds != fdsBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fds = openFds();
  }
  EXPECT_EQ(fds, fdsBefore);
}

TEST_F(CodexSessionTest, TheEndOfTheSessionContextEndsTheChild) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto s = open("", ctx);
  ASSERT_TRUE(s) << s.error().Text();
  // Ends the context the session was opened with, not one of a turn. No turn is running, so the
  // end shows only through Alive().
  cancel();
  bool dead = false;
  for (int i = 0; i < 2000 && !dead; ++i) {
    dead = !(*s)->Alive();
    if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(dead);
}

TEST(CodexErrors, LastLines) {
  EXPECT_EQ(LastLines("\n a\nb\nc \n", 5), "a\nb\nc");
  EXPECT_EQ(LastLines("1\n2\n3\n4\n5\n6\n7", 5), "3\n4\n5\n6\n7");
  EXPECT_EQ(LastLines("", 5), "");
}

TEST(CodexErrors, StandardErrorKeepsOnlyItsEnd) {
  SafeBuffer buf(16);
  size_t taken = 0;
  for (int i = 0; i < 100; ++i) taken += buf.Write("line " + std::to_string(i) + "\n");
  // Ten lines of 7 bytes and ninety of 8 make 790: Write reports all it was given, including what
  // the buffer then drops.
  EXPECT_EQ(taken, 790u);
  std::string kept = buf.String();
  EXPECT_EQ(kept.size(), 16u);
  EXPECT_EQ(LastLines(kept, 2), "line 98\nline 99");
}

TEST(CodexErrors, InitializeParams) {
  EXPECT_EQ(EncodeJSON(InitializeParams("  "), {.indent = -1, .trailingNewline = false}),
            R"({"clientInfo":{"name":"tarnwick","title":"tarnwick agent","version":"dev"}})");
}

TEST(CodexRPC, TurnStartParamsAreTheDocumentsEncoding) {
  // Written without building the document: every text must come out as the
  // encoder writes it (escapes, U+2028, invalid UTF-8, HTML characters).
  struct Case {
    const char* name;
    std::string thread, text;
  };
  // The NUL is appended as a char because inside the literal it would end the text there.
  const Case cases[] = {
      {"plain", "thr-1", "x"},
      {"empty", "", ""},
      {"quotes and backslashes", "t\"1", "say \"hi\" \\ now"},
      {"control characters", "t", std::string("a\nb\tc\x01") + '\0' + "d\x7f"},
      {"HTML characters", "t", "<a href='x'>&</a>"},
      {"line separators", "t", "a\u2028b\u2029c"},
      {"non-ASCII", "t", "caf\u00e9 \U0001F600"},
      {"invalid UTF-8", "t\xc3", "a\xff\xfe b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is of text, so the members are set in the order TurnStartParams has to write
    // them.
    Json params = Json::object();
    params["threadId"] = c.thread;
    params["input"] = Json::array({Json{{"type", "text"}, {"text", c.text}}});
    params["summary"] = "detailed";
    EXPECT_EQ(TurnStartParams(c.thread, c.text),
              EncodeJSON(params, {.indent = -1, .escapeHTML = false, .trailingNewline = false}));
  }
}

}  // namespace
}  // namespace tw::agentd
