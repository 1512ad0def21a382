// Check runs and their outboxes in process: the address rule, the spec
// conversion, slots shared by a daemon, cancels, setup failures, and the
// outbox bounds, acknowledgements and eviction.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "agentd/check_tree.h"
#include "agentd/daemon.h"
#include "agentd/daemon_testing.h"

namespace tw::agentd {
namespace {

using namespace std::chrono_literals;
using testing::DaemonEnv;
using testing::Eventually;

// A configured address wins and is only trimmed: " cfg:443 " gives "cfg:443" though the message
// names another. Without one, the message's address counts, and only if it stays on this machine.
// The host is judged as a whole, so a name that merely begins with "localhost" is refused. Two
// blank addresses give an error of their own.
TEST(CheckRunHelpers, ServerAddressAndLoopback) {
  struct Case {
    std::string configured, message, want, err;
  } cases[] = {
      {" cfg:443 ", "127.0.0.1:7000", "cfg:443", ""},
      {"", " 127.0.0.1:7000 ", "127.0.0.1:7000", ""},
      {"", "unix:///run/tw.sock", "unix:///run/tw.sock", ""},
      {"", "http://localhost:8080/x", "http://localhost:8080/x", ""},
      {"", "[::1]:9", "[::1]:9", ""},
      {"", "[::ffff:127.0.0.2]:9", "[::ffff:127.0.0.2]:9", ""},
      {"", "tarnwick.example:443", "", "refusing untrusted check server address \"tarnwick.example:443\""},
      {"", "grpcs://10.0.0.1:443", "", "refusing untrusted check server address \"grpcs://10.0.0.1:443\""},
      {"", "localhost.evil.example:1", "", "refusing untrusted check server address \"localhost.evil.example:1\""},
      {" ", " ", "", "check server address is not configured"},
  };
  // An empty `err` marks a row that must succeed; in the other rows `want` is not looked at.
  for (const auto& c : cases) {
    auto got = ResolveRunChecksServerAddr(c.configured, c.message);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.message << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.message;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(CheckRunHelpers, SpecFromProtoAndMasker) {
  v1::CheckRunSpec s;
  s.set_run_id("r");
  s.set_name("lint");
  s.set_command("make lint");
  s.set_timeout_ms(1500);
  s.mutable_build()->set_dockerfile("  ");
  auto* svc = s.add_services();
  svc->set_name("db");
  svc->set_ready_timeout_ms(250);
  (*s.mutable_env())["TOKEN"] = "abcd1234";
  (*s.mutable_env())["SHORT"] = "abc";
  // Three cases for the masker: TOKEN has an 8-byte value and is masked, SHORT has a 3-byte value
  // and stays readable, and NOT_THERE names no env entry and must do no harm.
  s.add_secret_env("TOKEN");
  s.add_secret_env("SHORT");
  s.add_secret_env("NOT_THERE");
  checks::CheckSpec c = CheckSpecFromProto(&s);
  EXPECT_EQ(c.Name, "lint");
  EXPECT_EQ(c.Run, "make lint");
  EXPECT_EQ(c.Timeout, 1500ms);
  EXPECT_FALSE(c.Build) << "a blank Dockerfile is no build";
  ASSERT_EQ(c.Services.size(), 1u);
  EXPECT_EQ(c.Services[0].ReadyTimeout, 250ms);
  EXPECT_EQ(c.Env.size(), 2u);
  // A negative timeout becomes zero rather than a negative duration. The blank before "Dockerfile"
  // is kept: trimming only decides whether there is a build at all, it does not change the name.
  s.set_timeout_ms(-5);
  s.mutable_build()->set_dockerfile(" Dockerfile");
  c = CheckSpecFromProto(&s);
  EXPECT_EQ(c.Timeout, Duration::zero());
  ASSERT_TRUE(c.Build);
  EXPECT_EQ(c.Build->Dockerfile, " Dockerfile");
  EXPECT_TRUE(CheckSpecFromProto(nullptr).Run.empty());

  auto m = CheckSecretMasker(&s);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(secretmask::Mask(m.get(), "t=abcd1234 s=abc"), "t=*** s=abc");
  EXPECT_EQ(CheckSecretMasker(nullptr), nullptr);

  // 100 + 1 + 100 + 1 + 100 = 302 bytes, over the bound of 200: 197 bytes of text stay and "..."
  // fills bytes 197 to 199. The line breaks must be gone as well.
  std::string three = std::string(100, 'a') + "\n" + std::string(100, 'b') + "\n" + std::string(100, 'c');
  std::string one = OneLineSummary(three);
  EXPECT_EQ(one.size(), 200u);
  EXPECT_EQ(one.substr(197), "...");
  EXPECT_EQ(one.find('\n'), std::string::npos);
  // A cut inside a character moves back to its start.
  std::string wide = std::string(196, 'a') + "\xC3\xA9" + std::string(10, 'z');
  // The two-byte character sits at bytes 196 and 197, so keeping 197 bytes would split it. The cut
  // goes back to 196, and the result is 199 bytes, one short of the bound.
  EXPECT_EQ(OneLineSummary(wide), std::string(196, 'a') + "...");
  v1::RunChecks rc;
  rc.add_checks()->set_run_id(" a ");
  rc.add_checks()->set_run_id(" ");
  rc.add_checks()->set_run_id("b");
  EXPECT_EQ(RunCheckIDs(&rc), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(RunCheckIDs(nullptr).empty());
}

// A daemon whose checks are played by the test: each run waits until the
// test lets it finish, and the daemon's outboxes are read directly.
class CheckRunDaemon : public ::testing::Test {
 protected:
  // Start gives an error or nothing, hence ASSERT_FALSE. The commit puts one file under /acme, so
  // that the messages built below name a tree the server really has.
  void SetUp() override {
    ASSERT_FALSE(env_.Start());
    auto c = env_.server.Control("content.commit", {{"files", {{"/acme/f.txt", {{"data", "f\n"}}}}}});
    ASSERT_TRUE(c);
    tree_ = (*c)["tree_id"];
  }
  // An empty `slots` leaves the variable unset. The runner is replaced before a test hands over
  // its first message, because handlers call it from their own threads.
  void Make(const std::string& slots) {
    if (!slots.empty()) env_.env["TARNWICK_CHECK_CONCURRENCY"] = slots;
    d_ = env_.NewDaemon(std::make_shared<ManualClock>(), "cr");
    d_->Checks().RunCheck = [this](const Context& ctx, const std::string& root, const checks::CheckSpec& spec,
                          const checkexec::RunOptions& opts) -> Result<checkexec::RunResult> {
      {
        std::unique_lock<std::mutex> lock(mu_);
        started_.push_back(spec.Name);
        homes_.push_back(opts.dirs ? opts.dirs->home() : "");
        cv_.notify_all();
        // The callback takes mu_ before it notifies. Without that, a cancel could fall between the
        // wait's test of ctx.Done() and its going to sleep, and the wake-up would be lost.
        auto reg = ctx.OnCancel([this] {
          std::lock_guard<std::mutex> l(mu_);
          cv_.notify_all();
        });
        // Names stay in released_ for good, so a check released before it starts passes straight
        // through.
        cv_.wait(lock, [&] { return ctx.Done() || released_.count(spec.Name); });
      }
      checkexec::RunResult r;
      r.Status = "passed";
      r.Summary = "exit 0";
      r.Log = "log of " + spec.Name + "\n";
      return r;
    };
  }
  // Run id and check name are the same string: the runner sees only the name, while outboxes,
  // cancels and acknowledgements go by run id.
  v1::RunChecks Message(const std::vector<std::string>& ids) {
    v1::RunChecks rc;
    rc.set_result_tree_id(tree_);
    rc.mutable_slice()->set_account("acme");
    for (const auto& id : ids) {
      auto* s = rc.add_checks();
      s->set_run_id(id);
      s->set_name(id);
      s->set_command("true");
    }
    return rc;
  }
  void Release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    released_.insert(name);
    cv_.notify_all();
  }
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  // "seq status" of the run's pending updates ("log" for chunks).
  std::vector<std::string> Pending(const std::string& id) {
    std::vector<std::string> out;
    // A run without an outbox gives an empty list, just like one with nothing pending. Tests that
    // need the difference ask FindCheckRunOutbox themselves.
    auto ob = d_->Checks().FindCheckRunOutbox(id);
    if (!ob) return out;
    for (const auto& u : ob->PendingUpdates()) {
      out.push_back(std::to_string(u.client_seq()) + " " + (u.status().empty() ? "log" : u.status()));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the daemon goes before the environment it was made
  // from.
  DaemonEnv env_;
  std::unique_ptr<Daemon> d_;
  std::string tree_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_, homes_;
  std::set<std::string> released_;
};

TEST_F(CheckRunDaemon, FiveChecksOnTwoSlotsInMessageOrder) {
  Make("2");
  // HandleRunChecks returns only when its checks are done, and these wait to be released, so it
  // needs a thread of its own.
  std::thread handler([&] { d_->Checks().HandleRunChecks(Message({"c1", "c2", "c3", "c4", "c5"})); });
  ASSERT_TRUE(Eventually([&] { return Started().size() == 2; }));
  // The two workers took the first two checks; a second message waits for
  // the same two slots.
  auto first = Started();
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), (std::set<std::string>{"c1", "c2"}));
  std::thread other([&] { d_->Checks().HandleRunChecks(Message({"x1"})); });
  // x1 counts as active before it holds a slot. That is what lets a cancel reach a waiting run,
  // and it shows here that the second message was taken up while the number of started checks
  // stays at 2.
  ASSERT_TRUE(Eventually([&] { return d_->Checks().CheckRunActive("x1"); }));
  EXPECT_EQ(Started().size(), 2u);
  EXPECT_FALSE(d_->Checks().ChecksIdle());
  for (const char* id : {"c1", "c2", "c3", "c4", "c5", "x1"}) Release(id);
  handler.join();
  other.join();
  EXPECT_EQ(Started().size(), 6u);
  // Two messages were handled at once, yet the peak is 2 and not 3 or 4: the slots belong to the
  // daemon, not to a message.
  EXPECT_EQ(d_->Checks().CheckSlotsPeak(), 2);
  // Each run numbers its own updates from 1, however the runs interleave.
  EXPECT_EQ(Pending("c3"), (std::vector<std::string>{"1 running", "2 log", "3 passed"}));
  // Host checks each get a home of their own.
  std::set<std::string> homes;
  for (const auto& h : homes_) homes.insert(h);
  // One folder was noted per started check, so six distinct values for six checks mean none was
  // shared. Both handlers are joined by now, so homes_ is read without the lock.
  EXPECT_EQ(homes.size(), 6u);
  // Not idle while updates wait for the server.
  EXPECT_FALSE(d_->Checks().ChecksIdle());
  for (const char* id : {"c1", "c2", "c3", "c4", "c5", "x1"}) {
    v1::CheckRunAck ack;
    ack.set_run_id(id);
    // An acknowledgement covers all updates up to its number: 3 clears running, log and final
    // update together. The outboxes are then empty and finished, and the daemon counts as idle.
    ack.set_acked_client_seq(3);
    d_->Checks().HandleCheckRunAck(ack);
  }
  EXPECT_TRUE(d_->Checks().ChecksIdle());
}

TEST_F(CheckRunDaemon, CancelWhileWaitingForASlotAndWhileRunning) {
  Make("1");
  std::thread handler([&] { d_->Checks().HandleRunChecks(Message({"first", "second"})); });
  std::thread other([&] { d_->Checks().HandleRunChecks(Message({"waiting"})); });
  ASSERT_TRUE(Eventually([&] { return Started().size() == 1; }));
  std::string running = Started()[0];
  // Either message may win the single slot. If "first" runs, "waiting" is the one held up;
  // otherwise "waiting" runs and "first" is held up. "second" cannot be running yet, since its
  // message is worked through in order.
  std::string waiting = running == "first" ? "waiting" : "first";
  ASSERT_TRUE(Eventually([&] { return d_->Checks().CheckRunActive(waiting); }));
  v1::CancelCheckRun cancel;
  // The blanks around the id check that a cancel trims it.
  cancel.set_run_id(" " + waiting + " ");
  d_->Checks().HandleCancelCheckRun(cancel);
  ASSERT_TRUE(Eventually([&] { return !Pending(waiting).empty(); }));
  // A run canceled before it got a slot never says "running": its final update is number 1, with
  // exit code -1 as no command ran.
  EXPECT_EQ(Pending(waiting), std::vector<std::string>{"1 canceled"});
  auto ob = d_->Checks().FindCheckRunOutbox(waiting);
  EXPECT_EQ(ob->PendingUpdates()[0].summary(), "canceled");
  EXPECT_EQ(ob->PendingUpdates()[0].exit_code(), -1);

  cancel.set_run_id(running);
  d_->Checks().HandleCancelCheckRun(cancel);
  // The runner returned "passed" when its context ended; the cancel still decides the final
  // status, while the log is kept.
  ASSERT_TRUE(Eventually([&] { return Pending(running).size() == 3; }));
  EXPECT_EQ(Pending(running), (std::vector<std::string>{"1 running", "2 log", "3 canceled"}));
  // An id that is not running is ignored and leaves no trace: it runs later.
  cancel.set_run_id("later");
  d_->Checks().HandleCancelCheckRun(cancel);
  for (const char* id : {"first", "second", "waiting"}) Release(id);
  handler.join();
  other.join();
  // Released beforehand, so the next call can run on this thread without blocking. Had the early
  // cancel been remembered, this run would end "canceled".
  Release("later");
  d_->Checks().HandleRunChecks(Message({"later"}));
  EXPECT_EQ(Pending("later"), (std::vector<std::string>{"1 running", "2 log", "3 passed"}));
}

TEST_F(CheckRunDaemon, SetupFailuresReachEveryRunOnce) {
  Make("");
  // With no configured address the message's own one is used, and that is refused. The failure
  // concerns the whole message, so each run with an id must hear of it; the blank id gets no
  // updates.
  d_->Host.ServerAddr = "";
  v1::RunChecks rc = Message({"a", "b", " "});
  rc.set_server_addr("tarnwick.example:443");
  d_->Checks().HandleRunChecks(rc);
  for (const char* id : {"a", "b"}) {
    // The error goes out twice, as log text and as the summary of the final update. There is no
    // "running" update, since no check was started.
    EXPECT_EQ(Pending(id), (std::vector<std::string>{"1 log", "2 errored"})) << id;
    auto u = d_->Checks().FindCheckRunOutbox(id)->PendingUpdates();
    EXPECT_EQ(u[0].log_chunk(), "refusing untrusted check server address \"tarnwick.example:443\"");
    EXPECT_EQ(u[1].summary(), "refusing untrusted check server address \"tarnwick.example:443\"");
  }
  EXPECT_TRUE(Started().empty());
  // A redelivery of finished runs sends nothing.
  d_->Checks().HandleRunChecks(rc);
  EXPECT_EQ(Pending("a").size(), 2u);
}

TEST_F(CheckRunDaemon, OutboxBoundsAcknowledgementsAndEviction) {
  Make("");
  // No stream: updates wait. 300 log chunks keep the running update and the
  // newest 255 chunks; the final update pushes out the oldest chunk left.
  int64_t seq = 0;
  // Each emit call advances `seq`: running is 1, the 300 chunks are 2 to 301 and the final update
  // is 302.
  d_->Checks().emitCheckRunRunning("big", seq);
  for (int i = 0; i < 300; ++i) d_->Checks().emitCheckRunLog("big", seq, "line");
  auto snap = d_->Checks().FindCheckRunOutbox("big")->Inspect();
  ASSERT_EQ(snap.pendingSeqs.size(), 256u);
  EXPECT_EQ(snap.pendingSeqs.front(), 1);
  // 301 updates against a bound of 256 means 45 are dropped. Number 1 is the running update and
  // stays, so chunks 2 to 46 go and 47 is the oldest left.
  EXPECT_EQ(snap.pendingSeqs[1], 47);
  d_->Checks().emitCheckRunTerminal("big", seq, "passed", 0, "exit 0");
  snap = d_->Checks().FindCheckRunOutbox("big")->Inspect();
  ASSERT_EQ(snap.pendingSeqs.size(), 256u);
  EXPECT_EQ(snap.pendingSeqs[1], 48);
  EXPECT_EQ(snap.pendingSeqs.back(), 302);

  // Acknowledgements: above the highest clears all, a stale one changes
  // nothing, and a terminal outbox with nothing left goes.
  int64_t s2 = 0;
  d_->Checks().emitCheckRunRunning("small", s2);
  d_->Checks().emitCheckRunLog("small", s2, "x");
  v1::CheckRunAck ack;
  ack.set_run_id("small");
  // Only numbers 1 and 2 were emitted. The 5 is nevertheless recorded as acknowledged, and the
  // later, lower 2 must not take it back.
  ack.set_acked_client_seq(5);
  d_->Checks().HandleCheckRunAck(ack);
  EXPECT_TRUE(Pending("small").empty());
  ASSERT_NE(d_->Checks().FindCheckRunOutbox("small"), nullptr) << "not terminal: kept";
  ack.set_acked_client_seq(2);
  d_->Checks().HandleCheckRunAck(ack);
  EXPECT_EQ(d_->Checks().FindCheckRunOutbox("small")->Inspect().ackedClientSeq, 5);
  d_->Checks().emitCheckRunTerminal("small", s2, "passed", 0, "exit 0");
  ack.set_acked_client_seq(3);
  d_->Checks().HandleCheckRunAck(ack);
  EXPECT_EQ(d_->Checks().FindCheckRunOutbox("small"), nullptr);

  // 129 outboxes: the oldest unfinished one stays, the second oldest
  // (terminal, still pending) goes.
  d_->Checks().HandleCheckRunAck([] {
    v1::CheckRunAck a;
    a.set_run_id("big");
    a.set_acked_client_seq(1000);
    return a;
  }());
  // Eviction depends on the exact count, so the outboxes of the earlier steps must all be gone
  // here.
  ASSERT_EQ(d_->Checks().CheckRunOutboxCount(), 0u);
  int64_t s = 0;
  d_->Checks().emitCheckRunRunning("old-open", s);
  // The counter belongs to the caller, one per run, so it starts again for each new run id.
  s = 0;
  d_->Checks().emitCheckRunRunning("old-done", s);
  d_->Checks().emitCheckRunTerminal("old-done", s, "failed", 1, "exit 1");
  for (int i = 0; i < 126; ++i) {
    int64_t n = 0;
    d_->Checks().emitCheckRunRunning("open-" + std::to_string(i), n);
  }
  // 2 + 126 = 128 outboxes, exactly the limit: nothing is evicted yet.
  EXPECT_EQ(d_->Checks().CheckRunOutboxCount(), 128u);
  EXPECT_NE(d_->Checks().FindCheckRunOutbox("old-done"), nullptr);
  int64_t n = 0;
  d_->Checks().emitCheckRunRunning("one-more", n);
  EXPECT_EQ(d_->Checks().CheckRunOutboxCount(), 128u);
  // Eviction picks the oldest finished run, not the oldest run: "old-open" is older but has no
  // final update, so it is passed over. "old-done" goes even though its two updates were never
  // acknowledged.
  EXPECT_EQ(d_->Checks().FindCheckRunOutbox("old-done"), nullptr);
  EXPECT_NE(d_->Checks().FindCheckRunOutbox("old-open"), nullptr);
  // Only unfinished runs left: nothing is evicted.
  n = 0;
  d_->Checks().emitCheckRunRunning("beyond", n);
  // The limit gives way when no run is finished: losing the outbox of an open run would be worse
  // than holding 129.
  EXPECT_EQ(d_->Checks().CheckRunOutboxCount(), 129u);
}

}  // namespace
}  // namespace tw::agentd
