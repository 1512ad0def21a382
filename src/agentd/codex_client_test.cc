// The runtime's JSON-RPC client in process: the test plays the runtime over
// two pipes, line by line.
#include "agentd/codex_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"

namespace tw::agentd {
namespace {

// A client whose runtime side is the test.
class PipeRuntime {
 public:
  // Builds both pipes before the client, which writes to fromClient_[1] and reads toClient_[0];
  // the test keeps the opposite ends. With -1 where a codexSession passes its stop descriptor,
  // reading ends here through the pipe itself, by end of file or an over-long line.
  explicit PipeRuntime(std::shared_ptr<DaemonClock> clock = nullptr) {
    EXPECT_EQ(::pipe2(toClient_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromClient_, O_CLOEXEC), 0);
    client_ = std::make_unique<CodexClient>(fromClient_[1], std::move(clock));
    // Started last, because the loop uses the client and the pipe at once. Replies and
    // notifications are handled on this thread, so whatever a turn's emit function touches is
    // shared with the test's thread.
    reader_ = std::thread([this] { client_->readLoop(toClient_[0], -1); });
  }
  ~PipeRuntime() {
    // The write end must close before the join: it belongs to this same process, so readLoop would
    // otherwise see no end of file and the join would hang.
    CloseOutput();
    reader_.join();
    // The descriptor is closed inside CloseWriter's callback, the way codexSession::Close closes
    // the child's standard input, so the client takes part in the closing of the end it writes to.
    client_->CloseWriter([this] { ::close(fromClient_[1]); });
    CloseReadEnd();
    ::close(fromClient_[0]);
  }
  CodexClient& client() { return *client_; }

  // Writes raw bytes as the runtime's output.
  void Send(const std::string& data) { EXPECT_TRUE(TrySend(data).ok()); }
  void SendLine(const std::string& line) { Send(line + "\n"); }
  Err TrySend(const std::string& data) { return WriteAllNoSigpipe(toClient_[1], data); }
  // Once the client has stopped reading: a writer blocked on the full pipe
  // fails instead of waiting forever.
  void CloseReadEnd() {
    // A test may close this end before the destructor does. The -1 keeps the second call from
    // closing a descriptor number that has since been given to something else.
    if (toClient_[0] >= 0) ::close(toClient_[0]);
    toClient_[0] = -1;
  }
  void CloseOutput() {
    // Guarded like CloseReadEnd, since tests close the output early to play the runtime's exit and
    // the destructor closes it again.
    if (toClient_[1] >= 0) ::close(toClient_[1]);
    toClient_[1] = -1;
  }
  // The next line the client wrote, without its line feed; "" after 5 s.
  std::string ReadLine() {
    std::string line;
    char c;
    for (;;) {
      // Polled before each byte, so the 5 s limit starts anew with every byte. Reading one byte at
      // a time leaves the next line in the pipe, where a later ReadLine or Quiet finds it.
      struct pollfd fd = {fromClient_[0], POLLIN, 0};
      if (::poll(&fd, 1, 5000) <= 0) return "";
      // End of file or an error drops a partly read line. An empty line gives "" too, so tests
      // that only need a request to have arrived compare with "".
      if (::read(fromClient_[0], &c, 1) != 1) return "";
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  // Whether the client wrote anything within 100 ms.
  bool Quiet() {
    // Only a timeout counts as quiet: pending bytes, a hang-up or a poll error all make this
    // false. Lines already taken by ReadLine do not matter.
    struct pollfd fd = {fromClient_[0], POLLIN, 0};
    return ::poll(&fd, 1, 100) == 0;
  }

 private:
  // Index 0 is the read end and index 1 the write end, as pipe2 fills them.
  int toClient_[2] = {-1, -1};
  int fromClient_[2] = {-1, -1};
  std::unique_ptr<CodexClient> client_;
  std::thread reader_;
};

// Runs a call on its own thread, since the test has to read the request and write the reply while
// the call blocks. The client is held by reference, so the future must finish before the
// PipeRuntime goes; the other arguments are copied.
std::future<Result<std::string>> CallAsync(CodexClient& c, const Context& ctx, const std::string& method,
                                           Json params = Json::object()) {
  // Without std::launch::async the call could be deferred until get(), and ReadLine would time out
  // waiting for a request nobody had sent.
  return std::async(std::launch::async, [&c, ctx, method, params] { return c.call(ctx, method, params); });
}

TEST(CodexClient, RequestsAreNumberedAndRepliesMatchedByID) {
  PipeRuntime rt;
  auto first = CallAsync(rt.client(), Context::Background(), "initialize", Json{{"a", 1}});
  // Reading the request before answering makes sure the reply cannot overtake the call it belongs
  // to.
  EXPECT_EQ(rt.ReadLine(), R"({"id":1,"method":"initialize","params":{"a":1}})");
  // Lines that are not messages, responses for other ids or with an id that
  // is not an integer, and blank lines are passed over.
  rt.Send("not json\n[1]\n\n   \n{\"id\":\"1\",\"result\":{\"wrong\":1}}\n{\"id\":99,\"result\":{}}\n{}\n");
  rt.SendLine(R"(  {"result":{"ok":true},"id":1}  )");
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().Text();
  // The result comes back as JSON text, not as a parsed value.
  EXPECT_EQ(*r, R"({"ok":true})");

  auto second = CallAsync(rt.client(), Context::Background(), "thread/start");
  EXPECT_EQ(rt.ReadLine(), R"({"id":2,"method":"thread/start","params":{}})");
  rt.SendLine(R"({"id":2,"error":{"code":-32600,"message":"no such thread"}})");
  auto e = second.get();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "jsonrpc error -32600: no such thread");
  // The typed error stays reachable behind the text, so a caller can tell a refusal by the runtime
  // from a broken connection.
  ASSERT_NE(e.error().As<JSONRPCError>(), nullptr);
  EXPECT_EQ(e.error().As<JSONRPCError>()->code, -32600);

  EXPECT_TRUE(rt.client().notify("initialized", Json::object()).ok());
  EXPECT_EQ(rt.ReadLine(), R"({"method":"initialized","params":{}})");
}

TEST(CodexClient, AnswersTheRuntimesRequestsWithTheirOwnID) {
  struct Case {
    const char* name;
    std::string sandbox;
    std::string request;
    std::string reply;
  };
  // The sandbox mode decides only the permissions cases here: denied under workspace-write,
  // approved under danger-full-access. The id {"k" : 1} comes back with its inner spaces, which
  // parsing and encoding it again would lose.
  const Case cases[] = {
      {"command approval, string id", "workspace-write",
       R"({"id":"req-1","method":"item/commandExecution/requestApproval","params":{"command":"rm -rf /"}})",
       R"({"id":"req-1","result":{"decision":"approved"}})"},
      {"file change approval", "read-only", R"({"id":5,"method":"item/fileChange/requestApproval","params":{}})",
       R"({"id":5,"result":{"decision":"approved"}})"},
      {"patch approval, id kept byte for byte", "", R"({"id": {"k" : 1},"method":"applyPatchApproval"})",
       R"({"id":{"k" : 1},"result":{"decision":"approved"}})"},
      {"exec approval", "", R"({"id":6,"method":"execCommandApproval","params":{}})",
       R"({"id":6,"result":{"decision":"approved"}})"},
      {"permissions in a closed sandbox", "workspace-write",
       R"({"id":"p","method":"item/permissions/requestApproval","params":{"permissions":["network"]}})",
       R"({"id":"p","result":{"decision":"denied"}})"},
      {"permissions in an open sandbox", "danger-full-access",
       R"({"id":"p","method":"item/permissions/requestApproval","params":{}})",
       R"({"id":"p","result":{"decision":"approved"}})"},
      {"unknown request", "", R"({"id":7,"method":"something/new","params":{}})", R"({"id":7,"result":{}})"},
  };
  PipeRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the request goes out. The reply is read before the next round, so the mode does
    // not change while a request is being answered.
    rt.client().setSandboxMode(c.sandbox);
    rt.SendLine(c.request);
    EXPECT_EQ(rt.ReadLine(), c.reply);
  }
}

TEST(CodexClient, EndOfOutputFailsWaitingAndLaterCalls) {
  PipeRuntime rt;
  auto waiting = CallAsync(rt.client(), Context::Background(), "initialize");
  // Waits until the request is out, so that the end of output meets a call already under way and
  // not one still to be made.
  EXPECT_NE(rt.ReadLine(), "");
  EXPECT_FALSE(rt.client().closed());
  rt.CloseOutput();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected EOF");
  EXPECT_TRUE(rt.client().closed());
  // Made on the test's own thread: with reading over, no reply can come, so the call has to fail
  // by itself or the test would hang here.
  auto later = rt.client().call(Context::Background(), "turn/start", Json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "unexpected EOF");
}

TEST(CodexClient, LinesUpTo16MiBAreReadAndLongerOnesEndReading) {
  PipeRuntime rt;
  auto call = CallAsync(rt.client(), Context::Background(), "initialize");
  EXPECT_NE(rt.ReadLine(), "");
  // A response line of exactly 16 MiB is taken whole.
  std::string head = R"({"id":1,"result":")", tail = R"("})";
  // head takes 18 bytes and tail 2, so big is kCodexMaxLine - 20 and the line meets the limit
  // exactly. The line feed added by SendLine does not count towards it.
  std::string big(kCodexMaxLine - head.size() - tail.size(), 'a');
  // The line is far larger than a pipe's buffer, so the write can finish only as the client drains
  // the other end.
  std::thread writer([&] { rt.SendLine(head + big + tail); });
  auto r = call.get();
  writer.join();
  ASSERT_TRUE(r) << r.error().Text();
  // The two extra bytes are the quotes around the string, which stay part of the result's text.
  EXPECT_EQ(r->size(), big.size() + 2);

  auto next = CallAsync(rt.client(), Context::Background(), "thread/start");
  EXPECT_NE(rt.ReadLine(), "");
  // One byte more: reading stops as at the end of the output, and the reply
  // behind it is never seen.
  std::thread writer2([&] {
    (void)rt.TrySend(head + big + "a" + tail + "\n");
    (void)rt.TrySend(R"({"id":2,"result":{}})" "\n");
  });
  // Has to come before CloseReadEnd: the failure shows that the client has stopped reading, so the
  // descriptor is no longer in use when it is closed.
  auto e = next.get();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "unexpected EOF");
  EXPECT_TRUE(rt.client().closed());
  // writer2 may be stuck in a full pipe that nobody reads any more. Closing the read end breaks
  // its write; joining first could wait forever.
  rt.CloseReadEnd();
  writer2.join();
}

TEST(CodexClient, AReplyAfterTheCallerGaveUpIsDropped) {
  PipeRuntime rt;
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto first = CallAsync(rt.client(), ctx, "initialize");
  // The first seven characters, {"id":1, are enough to show which request this is.
  EXPECT_EQ(rt.ReadLine().substr(0, 7), R"({"id":1)");
  // Cancelled after the request was sent, so the runtime may still answer an id that nobody waits
  // for.
  cancel();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));

  auto second = CallAsync(rt.client(), Context::Background(), "thread/start");
  EXPECT_EQ(rt.ReadLine().substr(0, 7), R"({"id":2)");
  // The late reply goes first: if replies were handed out in order of arrival instead of by id,
  // the second call would get it.
  rt.SendLine(R"({"id":1,"result":{"late":true}})");
  rt.SendLine(R"({"id":2,"result":{"mine":true}})");
  auto r2 = second.get();
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, R"({"mine":true})");
}

TEST(CodexClient, ADeadlineEndsTheWait) {
  PipeRuntime rt;
  // No reply is ever sent, so the 50 ms deadline alone ends the call, and its error is told apart
  // from a cancellation.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(50));
  auto r = rt.client().call(ctx, "initialize", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
}

TEST(CodexClient, ACallOnAnEndedContextIsNeverSent) {
  PipeRuntime rt;
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = rt.client().call(ctx, "turn/start", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));
  // The error alone would not show that the request was held back; the empty pipe does.
  EXPECT_TRUE(rt.Quiet());
}

TEST(CodexClient, ResumeFallsBackToANewThreadWithTheTranscript) {
  PipeRuntime rt;
  int transcriptCalls = 0;
  // Counts its calls, since the transcript is wanted once, for the new thread that replaces the
  // lost one.
  TranscriptFunc transcript = [&](const Context&) -> Result<std::string> {
    ++transcriptCalls;
    return std::string("\n user: hi \n");
  };
  auto run = std::async(std::launch::async, [&] {
    return rt.client().openThread(Context::Background(), "/w/c1", "thr-old", "  Be brief.  ", transcript,
                                  "workspace-write");
  });
  // The instructions are trimmed and the transcript is left out, as a resumed thread has its own
  // history. In the thread/start that follows, "Be brief." and the trimmed "user: hi" are joined
  // by a blank line.
  EXPECT_EQ(rt.ReadLine(),
            R"({"id":1,"method":"thread/resume","params":{"threadId":"thr-old","cwd":"/w/c1","sandbox":"workspace-write","approvalPolicy":"never","developerInstructions":"Be brief."}})");
  rt.SendLine(R"({"id":1,"error":{"code":-32600,"message":"no thread"}})");
  EXPECT_EQ(rt.ReadLine(),
            R"({"id":2,"method":"thread/start","params":{"cwd":"/w/c1","sandbox":"workspace-write","approvalPolicy":"never","developerInstructions":"Be brief.\n\nuser: hi"}})");
  rt.SendLine(R"({"id":2,"result":{"thread":{"id":"thr-new"}}})");
  auto id = run.get();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "thr-new");
  EXPECT_EQ(transcriptCalls, 1);
  // openThread also records the mode on the client, which uses it to answer later permission
  // requests.
  EXPECT_EQ(rt.client().sandboxMode(), "workspace-write");
}

TEST(CodexClient, ResumeOutcomes) {
  struct Case {
    const char* name;
    std::string resumeReply;  // empty: none (the context ends)
    std::string transcript;   // "!" fails
    std::string startParams;  // expected thread/start params, empty: none sent
    std::string startReply;
    std::string want;  // thread id, or "error: " and the text
  };
  // The blank instructions trim to nothing. With an empty or failing transcript
  // developerInstructions is left out altogether, and "only transcript" stands there without a
  // leading blank line. A failing transcript does not stop the new thread, and a resume reply
  // without a thread id counts as a failed resume.
  const Case cases[] = {
      {"resumed", R"({"id":1,"result":{"thread":{"id":"thr-old"}}})", "t", "", "", "thr-old"},
      {"resumed without a thread id", R"({"id":1,"result":{}})", "!",
       R"({"cwd":"/w","sandbox":"read-only","approvalPolicy":"never"})", R"({"id":2,"result":{"thread":{"id":"n"}}})",
       "n"},
      {"start without a thread id", R"({"id":1,"result":{"thread":{}}})", "",
       R"({"cwd":"/w","sandbox":"read-only","approvalPolicy":"never"})", R"({"id":2,"result":{"thread":{"id":""}}})",
       "error: codex thread/start returned no thread id"},
      {"start refused", R"({"id":1,"error":{"code":1,"message":"x"}})", "only transcript",
       R"({"cwd":"/w","sandbox":"read-only","approvalPolicy":"never","developerInstructions":"only transcript"})",
       R"({"id":2,"error":{"code":-1,"message":"busy"}})", "error: codex thread/start failed: jsonrpc error -1: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client for each case, so request ids start at 1 again and match the prepared
    // replies.
    PipeRuntime rt;
    TranscriptFunc transcript = [&](const Context&) -> Result<std::string> {
      if (c.transcript == "!") return MakeError("no transcript");
      return c.transcript;
    };
    auto run = std::async(std::launch::async, [&] {
      return rt.client().openThread(Context::Background(), "/w", "thr-old", " ", transcript, "read-only");
    });
    EXPECT_NE(rt.ReadLine(), "");
    rt.SendLine(c.resumeReply);
    if (!c.startParams.empty()) {
      EXPECT_EQ(rt.ReadLine(), R"({"id":2,"method":"thread/start","params":)" + c.startParams + "}");
      rt.SendLine(c.startReply);
    }
    auto id = run.get();
    std::string got = id ? *id : "error: " + id.error().Text();
    EXPECT_EQ(got, c.want);
    // Only this case is refused by the runtime at thread/start; the added "codex thread/start
    // failed" text must not hide the typed error.
    if (!id && c.startReply.find("busy") != std::string::npos) {
      EXPECT_NE(id.error().As<JSONRPCError>(), nullptr);
    }
    // For "resumed" this shows that no thread/start followed; for the others, that there was no
    // further attempt.
    EXPECT_TRUE(rt.Quiet());
  }
}

TEST(CodexClient, ResumeCutShortByTheContextStartsNothing) {
  PipeRuntime rt;
  auto [ctx, cancel] = Context::Background().WithCancel();
  bool transcriptCalled = false;
  // ctx comes from a structured binding, which a C++17 lambda cannot capture directly, so it is
  // copied under the same name.
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return rt.client().openThread(ctx, "/w", "thr-old", "", [&](const Context&) -> Result<std::string> {
      transcriptCalled = true;
      return std::string("t");
    }, "workspace-write");
  });
  // The cancellation has to hit a resume already sent. Unlike a refusal by the runtime, it must
  // not lead to a new thread.
  EXPECT_NE(rt.ReadLine(), "");
  cancel();
  auto id = run.get();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(Canceled()));
  EXPECT_FALSE(transcriptCalled);
  EXPECT_TRUE(rt.Quiet());
}

// Notifications reach the current turn only.
TEST(CodexClient, NotificationsGoToTheCurrentTurnOnly) {
  PipeRuntime rt;
  std::vector<RuntimeEvent> events;
  std::mutex mu;
  // The emit function runs on the reader's thread while the test reads the events, hence the
  // mutex. The last argument wakes waitTurn so that it can look at the turn again.
  auto turn = std::make_shared<CodexTurn>(
      [&](const RuntimeEvent& ev) {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(ev);
      },
      nullptr, [&] { rt.client().wake(); });
  rt.SendLine(R"({"method":"item/completed","params":{"item":{"id":"a","type":"agentMessage","text":"before"}}})");
  // A request round trip shows that the line above has been handled.
  rt.SendLine(R"({"id":1,"method":"x"})");
  EXPECT_EQ(rt.ReadLine(), R"({"id":1,"result":{}})");
  rt.client().setTurn(turn);
  rt.SendLine(R"({"method":"item/completed","params":{"item":{"id":"b","type":"agentMessage","text":"during"}}})");
  rt.SendLine(R"({"method":"turn/completed","params":{}})");
  // 0 means that the turn completed; RunTurn then returns the turn's outcome.
  EXPECT_EQ(rt.client().waitTurn(Context::Background(), *turn), 0);
  EXPECT_TRUE(turn->outcome().ok());
  // The turn is still set on the client, so this item is dropped because the turn has finished,
  // not because there is none.
  rt.SendLine(R"({"method":"item/completed","params":{"item":{"id":"c","type":"agentMessage","text":"late"}}})");
  rt.SendLine(R"({"id":2,"method":"x"})");
  EXPECT_EQ(rt.ReadLine(), R"({"id":2,"result":{}})");
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Text, "during");
}

// Notifications that name a turn reach only that turn: a finished turn's
// late ones are dropped, and so are those of any other turn.
TEST(CodexClient, NotificationsNamingAnotherTurnAreDropped) {
  PipeRuntime rt;
  std::vector<std::string> texts;
  std::mutex mu;
  auto newTurn = [&] {
    return std::make_shared<CodexTurn>(
        [&](const RuntimeEvent& ev) {
          std::lock_guard<std::mutex> lock(mu);
          texts.push_back(ev.Text);
        },
        nullptr, [&] { rt.client().wake(); });
  };
  // Names the turn in params.turnId, while the turn/completed lines below name it in
  // params.turn.id; both forms have to be matched.
  auto item = [](const std::string& turnID, const std::string& text) {
    return R"({"method":"item/completed","params":{"threadId":"t","turnId":")" + turnID +
           R"(","item":{"id":"i","type":"agentMessage","text":")" + text + R"("}}})";
  };
  // Numbers the runtime's own requests, which are separate from the ids the client gives its
  // calls.
  int sync = 0;
  auto handled = [&] {  // a request round trip: every line before it is handled
    ++sync;
    rt.SendLine(R"({"id":)" + std::to_string(sync) + R"(,"method":"x"})");
    EXPECT_EQ(rt.ReadLine(), R"({"id":)" + std::to_string(sync) + R"(,"result":{}})");
  };

  // The first turn learns its id from its first notification.
  auto one = newTurn();
  rt.client().setTurn(one);
  rt.SendLine(item("T1", "one"));
  // By now the turn has taken T1 as its id, so an item of T9 is not its own.
  rt.SendLine(item("T9", "another turn's"));
  rt.SendLine(R"({"method":"turn/completed","params":{"threadId":"t","turn":{"id":"T1"}}})");
  EXPECT_EQ(rt.client().waitTurn(Context::Background(), *one), 0);
  EXPECT_EQ(one->id(), "T1");

  // The second turn's id comes from the turn/start reply; T1 is finished.
  auto two = newTurn();
  rt.client().setTurn(two);
  // Set before any notification arrives; otherwise the late T1 item would be taken as the one that
  // names this turn.
  two->setID("T2");
  rt.SendLine(item("T1", "late"));
  rt.SendLine(R"({"method":"turn/completed","params":{"turn":{"id":"T1"}}})");
  rt.SendLine(item("T3", "stray"));
  handled();
  // The completion of T1 must not end the second turn; checked after the round trip, when that
  // line has surely been handled.
  EXPECT_FALSE(two->done());
  // A notification that names no turn still goes to the current one.
  rt.SendLine(R"({"method":"item/completed","params":{"item":{"id":"j","type":"agentMessage","text":"no id"}}})");
  rt.SendLine(item("T2", "two"));
  rt.SendLine(R"({"method":"turn/completed","params":{"turn":{"id":"T2","status":"completed"}}})");
  EXPECT_EQ(rt.client().waitTurn(Context::Background(), *two), 0);
  rt.client().setTurn(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "no id", "two"}));
}

TEST(CodexClient, TurnIDs) {
  struct Case {
    std::string params;
    std::string want;
  };
  // An empty turnId falls through to turn.id, giving u3. An id that is not a string, a turn that
  // is not an object and text that is not JSON all give "", which means no turn is named.
  const Case cases[] = {
      {R"({"threadId":"t","turnId":"u1","itemId":"i"})", "u1"},
      {R"({"turn":{"id":"u2","status":"completed"}})", "u2"},
      {R"({"turnId":"","turn":{"id":"u3"}})", "u3"},
      {R"({"turnId":7})", ""},
      {R"({"turn":"u4"})", ""},
      {R"({"delta":"x"})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NotificationTurnID(c.params), c.want) << c.params;
  // Reads the turn/start reply. On "" RunTurn sets no id, and the turn learns it from its first
  // notification.
  EXPECT_EQ(ParseTurnID(R"({"turn":{"id":"u5"}})"), "u5");
  EXPECT_EQ(ParseTurnID("{}"), "");
}

// A caller is woken for its reply once the lines read with the reply have
// been passed on: a turn's first events leave before the thread that started
// the turn is switched to.
TEST(CodexClient, ACallReturnsOnceTheNotificationsReadWithItsReplyArePassedOn) {
  PipeRuntime rt;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> emitted{0};
  // Holds the reader inside the first event until the test releases it, which keeps the lines read
  // with the reply from being finished.
  auto turn = std::make_shared<CodexTurn>(
      [&](const RuntimeEvent&) {
        ++emitted;
        // Any other wake-up meanwhile (a turn ending, a spurious one) must not
        // hand the reply over early either.
        rt.client().wake();
        released.wait();
      },
      nullptr, [&] { rt.client().wake(); });
  rt.client().setTurn(turn);
  auto call = CallAsync(rt.client(), Context::Background(), "turn/start");
  EXPECT_EQ(rt.ReadLine(), R"({"id":1,"method":"turn/start","params":{}})");
  // The reply and the turn's first item in one write, as the runtime sends them.
  rt.Send("{\"id\":1,\"result\":{}}\n"
          "{\"method\":\"item/completed\",\"params\":{\"item\":{\"id\":\"a\",\"type\":\"agentMessage\",\"text\":\"hi\"}}}\n");
  // The count of 1 below shows that the reader is held in the emit function, so the call is
  // waiting for it and not merely for a slow reply.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(emitted.load(), 1);
  // Has to come before call.get(), which would otherwise wait for a reader that waits for this
  // release.
  release.set_value();
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "{}");
  // A reply read alone wakes its caller at once.
  auto second = CallAsync(rt.client(), Context::Background(), "x");
  EXPECT_EQ(rt.ReadLine(), R"({"id":2,"method":"x","params":{}})");
  rt.SendLine(R"({"id":2,"result":{"ok":1}})");
  // The bounded wait makes a missed wake-up fail the test instead of hanging it.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(*second.get(), R"({"ok":1})");
}

TEST(CodexClient, WaitTurnEndsWhenReadingEnds) {
  PipeRuntime rt;
  // Never set on the client and given no emit function: waitTurn works on the turn it is passed,
  // and here only the end of reading can end the wait.
  CodexTurn turn(nullptr, nullptr, [&] { rt.client().wake(); });
  auto w = std::async(std::launch::async, [&] { return rt.client().waitTurn(Context::Background(), turn); });
  rt.CloseOutput();
  // Neither 0 (completed) nor 2 (context ended): RunTurn reports this as the runtime having exited
  // before the turn completed. It holds whether the output closes before or after the wait begins.
  EXPECT_EQ(w.get(), 1);
}

}  // namespace
}  // namespace tw::agentd
