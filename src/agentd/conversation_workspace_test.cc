// Conversation workspaces and child keys through the daemon's handlers with
// the in-process test server, and re-runs, mount tests and the workspace
// initialisation replaced: the lazy branch and its "needs FUSE" fallback,
// rotation over a live mount, a close during the start, reconcile, the
// key ids the daemon trusts, and the unmount that waits for the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "agentd/record_key.h"
#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "agentd/daemon_testing.h"
#include "base/coded_error.h"
#include "base/files.h"
#include "base/test_tmpdir.h"
#include "mountd/control.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;
using testing::DaemonEnv;
using testing::Eventually;

// No runtime is started here; a daemon without one runs checks only.
class NoRuntime : public Runtime {
 public:
  Result<std::shared_ptr<Session>> OpenSession(const Context&, const std::string&, const std::string&,
                                               const std::string&, const TranscriptFunc&) override {
    return MakeError("no runtime in this test");
  }
};

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env_.StartWithAcmeWeb());
    d_ = env_.NewDaemon(std::make_shared<ManualClock>());
    d_->WorkingDir = tmp_.path();
    d_->RuntimeImpl = std::make_shared<NoRuntime>();
    d_->Host.WorkspaceInit = [this](const Context& ctx, const std::string& dir, const std::string&,
                                    const std::string&, const EnvMap& vars) {
      // A held init goes on when released or when its start is cancelled;
      // one cancelled may still write a file (it was under way), after the
      // close returned or, when the close waits for the start, a moment later.
      auto reg = ctx.OnCancel([this] {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu_);
      inits_++;
      initVars_ = vars;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holdInit_ || ctx.Done(); });
      if (holdInit_) cv_.wait_for(lock, std::chrono::milliseconds(300), [&] { return closeReturned_; });
      // As the real init, which refuses a folder that is a workspace already.
      if (refuseExisting_ && fs::exists(fs::path(dir) / "acme" / "web" / "a.txt")) {
        return WorkspaceInitResult{"", MakeError("already a workspace")};
      }
      (void)WriteAtomicFile((fs::path(dir) / "acme" / "web" / "a.txt").string(), "a", 0644);
      return WorkspaceInitResult{};
    };
    d_->RunTWFn = [this](const Context&, const std::string&, const EnvMap& vars,
                         const std::vector<std::string>& args) {
      std::lock_guard<std::mutex> lock(mu_);
      runs_.push_back(args);
      runVars_.push_back(vars);
      return runAnswer_(args);
    };
    d_->LazyMounts().IsMountedFn = [this](const std::string& p) {
      std::lock_guard<std::mutex> lock(mu_);
      return mounted_.count(p) > 0;
    };
  }

  v1::StartConversation startMsg(const std::string& id, const std::string& role = "writer") {
    v1::StartConversation m;
    m.set_conversation_id(id);
    m.mutable_slice()->set_account("acme");
    m.mutable_slice()->set_slice("web");
    m.set_title("t");
    m.set_role(role);
    return m;
  }
  std::string workdir(const std::string& id) { return (fs::path(tmp_.path()) / "conversations" / id).string(); }
  std::string runHome(const std::string& id) { return (fs::path(tmp_.path()) / "run-homes" / id).string(); }
  // Starts the conversation on a lazy workspace that the mount command
  // mounts, and checks it is ready.
  void startMountedLazily(const std::string& id) {
    d_->Lazy = true;
    runAnswer_ = [this, id](const std::vector<std::string>& args) {
      if (args[1] == "mount") {
        lazyRecord(id);
        mounted_.insert(workdir(id));
      }
      return WorkspaceInitResult{};
    };
    d_->HandleStartConversation(Context::Background(), startMsg(id));
    ASSERT_TRUE(d_->FindConversation(id) && d_->FindConversation(id)->isReady());
  }

  // The daemon's next start in the same folder, with every mount gone.
  std::unique_ptr<Daemon> nextStartMountsGone() {
    auto next = env_.NewDaemon(std::make_shared<ManualClock>(), "d2");
    next->WorkingDir = tmp_.path();
    next->RuntimeImpl = std::make_shared<NoRuntime>();
    next->LazyMounts().IsMountedFn = d_->LazyMounts().IsMountedFn;
    next->RunTWFn = d_->RunTWFn;
    std::lock_guard<std::mutex> lock(mu_);
    mounted_.clear();
    return next;
  }

  // A lazy workspace record for the conversation under its run home.
  mountd::Record lazyRecord(const std::string& id) {
    mountd::Record r;
    r.ID = "0123456789abcdef";
    r.Account = "acme";
    r.Slice = "web";
    r.MountPath = workdir(id);
    EXPECT_FALSE(mountd::WriteRecord((fs::path(runHome(id)) / ".local/share/tarnwick/mounts").string(), r));
    return r;
  }
  // id -> active, for the keys of a conversation.
  std::map<std::string, bool> keys(const std::string& conv) {
    std::map<std::string, bool> out;
    Json dump = env_.Control("auth.dump", Json::object());
    for (const auto& k : dump["api_keys"]) {
      if (k["name"] == "conv-" + conv) out[k["id"]] = k["active"].get<bool>();
    }
    return out;
  }
  int active(const std::string& conv) {
    int n = 0;
    for (const auto& [id, on] : keys(conv)) n += on;
    return n;
  }
  // Unmounts succeed, recorded in `out` by mount path.
  void recordUnmounts(std::vector<std::string>* out) {
    d_->LazyMounts().UnmountFn = [this, out](const Context&, const std::string&, const mountd::Record& r) {
      std::lock_guard<std::mutex> lock(mu_);
      out->push_back(r.MountPath);
      mounted_.erase(r.MountPath);
      return Err();
    };
  }

  DaemonEnv env_;
  tw::testing::TempDir tmp_;
  std::unique_ptr<Daemon> d_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holdInit_ = false;
  bool closeReturned_ = false;
  bool refuseExisting_ = false;
  int inits_ = 0;
  EnvMap initVars_;
  std::vector<std::vector<std::string>> runs_;
  std::vector<EnvMap> runVars_;
  std::set<std::string> mounted_;
  std::function<WorkspaceInitResult(const std::vector<std::string>&)> runAnswer_ = [](const auto&) {
    return WorkspaceInitResult{};
  };
};

TEST_F(WorkspaceTest, LazyWithoutFUSEFallsBackToACheckoutOnce) {
  d_->Lazy = true;
  runAnswer_ = [this](const std::vector<std::string>& args) {
    if (args[1] != "mount") return WorkspaceInitResult{};
    lazyRecord("c1");  // what a mount that failed half-way leaves
    return WorkspaceInitResult{"tw mount needs FUSE, which this system does not have", MakeError("exit status 1")};
  };
  d_->HandleStartConversation(Context::Background(), startMsg("c1"));
  auto conv = d_->FindConversation("c1");
  ASSERT_TRUE(conv);
  EXPECT_TRUE(conv->isReady());
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[0], (std::vector<std::string>{"--quiet", "mount", "acme:web", workdir("c1"), "--agent-conversation",
                                                "c1"}));
  // With re-runs replaced, the checkout is a re-run too.
  EXPECT_EQ(runs_[1], (std::vector<std::string>{"--quiet", "workspace", "init", "acme:web", "--agent-conversation",
                                                "c1"}));
  EXPECT_EQ(testing::Count(env_.err.Text(),
                           "lazy workspaces are not available here (tw mount needs FUSE, which this system does not "
                           "have); checking out instead\n"),
            1u);
  // Both got the conversation's variables: its own key, never the daemon's.
  EXPECT_EQ(runVars_[0].at("HOME"), runHome("c1"));
  EXPECT_TRUE(runVars_[0].at("TW_TOKEN").starts_with("twk_"));
  EXPECT_EQ(runVars_[1].at("TW_TOKEN"), runVars_[0].at("TW_TOKEN"));
  // No state of the failed mount is left behind.
  EXPECT_FALSE(fs::exists(fs::path(runHome("c1")) / ".local/share/tarnwick/mounts/0123456789abcdef"));
  EXPECT_TRUE(d_->conversationWorkspaceUsable("c1", workdir("c1")));
}

TEST_F(WorkspaceTest, MountFailuresThatAreFinal) {
  struct Case {
    std::string name;
    bool lazy, record;
    std::string output;
  } cases[] = {
      {"lazy daemon, another failure", true, false, "permission denied"},
      {"a record makes even a plain daemon mount", false, true, "tw mount needs FUSE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = c.lazy ? "a" : "b";
    d_->Lazy = c.lazy;
    if (c.record) lazyRecord(id);
    runAnswer_ = [&](const auto&) { return WorkspaceInitResult{c.output, MakeError("exit status 1")}; };
    int before = inits_;
    d_->HandleStartConversation(Context::Background(), startMsg(id));
    auto conv = d_->FindConversation(id);
    ASSERT_TRUE(conv);
    Err err = conv->waitReady(Context::Background());
    EXPECT_EQ(err.Text(), "mounting the workspace for acme:web failed: exit status 1: " + c.output);
    EXPECT_EQ(inits_, before);
  }
}

TEST_F(WorkspaceTest, RotationOverALiveMountKeepsTheOldKeyUntilTheRemountWorked) {
  auto now = std::chrono::system_clock::now();
  d_->WallNow = [&] { return now; };
  std::vector<std::string> unmounts;
  d_->LazyMounts().UnmountFn = [&](const Context&, const std::string&, const mountd::Record& r) {
    unmounts.push_back(r.MountPath);
    return Err();
  };
  d_->HandleStartConversation(Context::Background(), startMsg("c1"));
  auto conv = d_->FindConversation("c1");
  ASSERT_TRUE(conv && conv->isReady());
  std::string first = conv->getChildKeyID();
  auto rec = lazyRecord("c1");
  mounted_.insert(workdir("c1"));

  // Eleven minutes left: reused.
  now += std::chrono::hours(11) + std::chrono::minutes(49);
  ASSERT_TRUE(d_->ensureConversationChildKey(Context::Background(), *conv));
  EXPECT_EQ(conv->getChildKeyID(), first);
  EXPECT_TRUE(unmounts.empty());

  // Nine minutes left: replaced. A failed remount revokes the new key only
  // and mounts the workspace again with the old one.
  now += std::chrono::minutes(2);
  runAnswer_ = [](const std::vector<std::string>& args) {
    return args[2] == "--workspace" && args.size() == 5 ? WorkspaceInitResult{"no daemon", MakeError("exit status 1")}
                                                        : WorkspaceInitResult{};
  };
  auto failed = d_->ensureConversationChildKey(Context::Background(), *conv);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "remounting lazy workspace after key rotation failed: exit status 1: no daemon");
  EXPECT_EQ(conv->getChildKeyID(), first);
  EXPECT_EQ(unmounts.size(), 1u);
  EXPECT_EQ(keys("c1").size(), 2u);
  EXPECT_TRUE(keys("c1").at(first));
  EXPECT_EQ(active("c1"), 1);
  ASSERT_GE(runs_.size(), 2u);
  EXPECT_EQ(runs_.back(), (std::vector<std::string>{"--quiet", "mount", "--workspace", rec.ID, workdir("c1")}));
  EXPECT_NE(runVars_[runVars_.size() - 2].at("TW_TOKEN"), runVars_.back().at("TW_TOKEN"));

  // A remount that works: the new key is kept, the old one revoked.
  runAnswer_ = [](const auto&) { return WorkspaceInitResult{}; };
  ASSERT_TRUE(d_->ensureConversationChildKey(Context::Background(), *conv));
  EXPECT_NE(conv->getChildKeyID(), first);
  EXPECT_FALSE(keys("c1").at(first));
  EXPECT_EQ(active("c1"), 1);
  auto meta = readConversationMeta((fs::path(workdir("c1")) / ".agent-meta.json").string());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->child_key_id, conv->getChildKeyID());
}

TEST_F(WorkspaceTest, AKeyMintedByAStepThatFailsIsRevoked) {
  // The run home cannot be made: the start fails and its new key is revoked.
  ASSERT_FALSE(WriteAtomicFile((fs::path(tmp_.path()) / "run-homes").string(), "not a folder", 0644));
  d_->HandleStartConversation(Context::Background(), startMsg("c1"));
  auto failed = d_->FindConversation("c1");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->isReady());
  EXPECT_EQ(keys("c1").size(), 1u);
  EXPECT_EQ(active("c1"), 0);
  ASSERT_TRUE(fs::remove(fs::path(tmp_.path()) / "run-homes"));

  // The unmount before a rotation fails: the new key is revoked, the old
  // one (which the mount still uses) kept.
  auto now = std::chrono::system_clock::now();
  d_->WallNow = [&] { return now; };
  d_->LazyMounts().UnmountFn = [](const Context&, const std::string&, const mountd::Record&) { return MakeError("busy"); };
  d_->HandleStartConversation(Context::Background(), startMsg("c2"));
  auto conv = d_->FindConversation("c2");
  ASSERT_TRUE(conv && conv->isReady());
  std::string first = conv->getChildKeyID();
  lazyRecord("c2");
  mounted_.insert(workdir("c2"));
  now += std::chrono::hours(11) + std::chrono::minutes(51);
  auto rotated = d_->ensureConversationChildKey(Context::Background(), *conv);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().Text(), "unmounting lazy workspace before key rotation failed: busy");
  EXPECT_EQ(conv->getChildKeyID(), first);
  EXPECT_EQ(keys("c2").size(), 2u);
  EXPECT_TRUE(keys("c2").at(first));
  EXPECT_EQ(active("c2"), 1);
}

// A start whose workspace cannot be made leaves the failed conversation and
// nothing else: its key revoked (a reconcile passes failed conversations
// over), and no lazy workspace, folder or run home that the next start
// would trip over.
TEST_F(WorkspaceTest, AFailedStartLeavesNoKeyAndNothingTheNextStartTripsOver) {
  struct Case {
    std::string name, id;
    bool lazy;
  };
  const Case cases[] = {
      {"the lazy mount fails and leaves its workspace", "c1", true},
      {"the checkout fails half-way", "c2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = (fs::path(workdir(c.id)) / "acme/web/a.txt").string();
    d_->Lazy = c.lazy;
    runAnswer_ = [&](const std::vector<std::string>& args) {
      if (args[1] == "mount") {
        lazyRecord(c.id);
        return WorkspaceInitResult{"permission denied", MakeError("exit status 1")};
      }
      (void)WriteAtomicFile(file, "a", 0644);
      return WorkspaceInitResult{"no space left on device", MakeError("exit status 1")};
    };
    d_->HandleStartConversation(Context::Background(), startMsg(c.id));
    auto conv = d_->FindConversation(c.id);
    ASSERT_TRUE(conv);
    EXPECT_TRUE(conv->waitReady(Context::Background()));
    EXPECT_EQ(keys(c.id).size(), 1u);
    EXPECT_EQ(active(c.id), 0);
    EXPECT_FALSE(fs::exists(workdir(c.id)));
    EXPECT_FALSE(fs::exists(runHome(c.id)));
    EXPECT_FALSE(fs::exists(d_->conversationStatePath(c.id)));

    // Started again on a daemon that checks out (the checkout refuses a
    // folder that holds one): a checkout, with a key of its own.
    d_->Lazy = false;
    runs_.clear();
    runAnswer_ = [&](const std::vector<std::string>&) {
      if (fs::exists(file)) return WorkspaceInitResult{"already a workspace", MakeError("exit status 1")};
      (void)WriteAtomicFile(file, "a", 0644);
      return WorkspaceInitResult{};
    };
    d_->HandleStartConversation(Context::Background(), startMsg(c.id));
    EXPECT_FALSE(conv->waitReady(Context::Background()));
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0][1], "workspace");
    EXPECT_EQ(keys(c.id).size(), 2u);
    EXPECT_EQ(active(c.id), 1);
  }
}

// A repeated start that fails fails the conversation: no message runs with
// its key any more, so the key is revoked at once. The next good start
// mints a key of its own and mounts the lazy workspace again with it.
TEST_F(WorkspaceTest, ARepeatedStartThatFailsRevokesTheKeyAndTheNextOneMountsWithItsOwn) {
  struct Case {
    std::string name, id;
    std::function<void(v1::StartConversation&)> spoil;
  };
  const Case cases[] = {
      {"slice not allowed", "c1", [this](v1::StartConversation&) { d_->AllowedSlices = {"acme/other"}; }},
      {"no slice", "c2", [](v1::StartConversation& m) { m.clear_slice(); }},
      {"a key the server refuses", "c3", [](v1::StartConversation& m) { m.set_role("owner"); }},
  };
  std::vector<std::string> unmounts;
  recordUnmounts(&unmounts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startMountedLazily(c.id));
    auto conv = d_->FindConversation(c.id);
    std::string first = conv->getChildKeyID();
    std::string firstToken = runVars_.back().at("TW_TOKEN");
    v1::StartConversation bad = startMsg(c.id);
    c.spoil(bad);
    d_->HandleStartConversation(Context::Background(), bad);
    EXPECT_TRUE(conv->waitReady(Context::Background()));
    EXPECT_FALSE(keys(c.id).at(first));
    EXPECT_EQ(active(c.id), 0);

    d_->AllowedSlices.clear();
    runs_.clear();
    runVars_.clear();
    unmounts.clear();
    d_->HandleStartConversation(Context::Background(), startMsg(c.id));
    EXPECT_FALSE(conv->waitReady(Context::Background()));
    EXPECT_EQ(active(c.id), 1);
    EXPECT_NE(conv->getChildKeyID(), first);
    // The mount signed in with the revoked key is replaced.
    EXPECT_EQ(unmounts, std::vector<std::string>{workdir(c.id)});
    ASSERT_FALSE(runs_.empty());
    EXPECT_EQ(runs_.back()[1], "mount");
    EXPECT_NE(runVars_.back().at("TW_TOKEN"), firstToken);
  }
}

// A message that waited behind a turn while a repeated start failed the
// conversation runs nothing: not with the key revoked, nor with one of its
// own.
TEST_F(WorkspaceTest, AMessageThatWaitedWhileAStartFailedTheConversationRunsNothing) {
  auto runtime = std::make_shared<testing::CountingRuntime>();
  d_->RuntimeImpl = runtime;
  d_->HandleStartConversation(Context::Background(), startMsg("c1"));
  auto conv = d_->FindConversation("c1");
  ASSERT_TRUE(conv && conv->isReady());
  // A turn under way: it holds the run lock and the turn ticket before the
  // message's, so the message waits behind it once it found the
  // conversation ready.
  std::unique_lock<std::mutex> turn(conv->runMu);
  uint64_t turnTicket = conv->takeTurnTicket();
  std::thread message([&] {
    v1::DeliverUserMessage m;
    m.set_conversation_id("c1");
    m.set_text("go on");
    m.set_seq(2);
    d_->HandleUserMessage(Context::Background(), m);
  });
  ASSERT_TRUE(Eventually([&] { return conv->turnTicketWaiters() == 1; }));
  d_->AllowedSlices = {"acme/other"};
  std::thread start([&] { d_->HandleStartConversation(Context::Background(), startMsg("c1")); });
  ASSERT_TRUE(Eventually([&] { return conv->readyFired() && !conv->isReady(); }));
  conv->doneTurnTicket(turnTicket);
  turn.unlock();
  start.join();
  message.join();
  EXPECT_EQ(runtime->opened, 0);
  EXPECT_EQ(keys("c1").size(), 1u);
  EXPECT_EQ(active("c1"), 0);
}

// A lazy workspace lost while the daemon runs (its mount server died, or
// it was unmounted): a turn does not run the runtime in the bare mount
// point, and a turn that lost it on the way captures nothing. A start
// mounts it again; a checkout is never taken for a lost mount.
TEST_F(WorkspaceTest, ATurnOnALazyWorkspaceNoLongerMountedRunsAndCapturesNothing) {
  class turnRuntime : public Runtime {
   public:
    class session : public Session {
     public:
      explicit session(turnRuntime& rt) : rt_(rt) {}
      bool Alive() override { return true; }
      void Close() override {}
      Err RunTurn(const Context&, const std::string&, const RuntimeEmitFunc&) override {
        ++rt_.turns;
        if (rt_.onTurn) rt_.onTurn();
        return {};
      }
      std::string ThreadID() override { return "t1"; }

     private:
      turnRuntime& rt_;
    };
    Result<std::shared_ptr<Session>> OpenSession(const Context&, const std::string&, const std::string&,
                                                 const std::string&, const TranscriptFunc&) override {
      return std::shared_ptr<Session>(std::make_shared<session>(*this));
    }
    std::atomic<int> turns{0};
    std::function<void()> onTurn;
  };
  auto runtime = std::make_shared<turnRuntime>();
  d_->RuntimeImpl = runtime;
  std::map<std::string, int> captures;
  d_->Host.CaptureChangeset = [&](const Context&, const std::string& dir, const EnvMap&,
                                  const std::string&) -> Result<CaptureResult> {
    ++captures[fs::path(dir).filename().string()];
    return CaptureResult{false, ""};
  };
  int64_t seq = 0;
  auto message = [&](const std::string& id) {
    v1::DeliverUserMessage m;
    m.set_conversation_id(id);
    m.set_text("go on");
    m.set_seq(++seq);
    d_->HandleUserMessage(Context::Background(), m);
  };
  auto lose = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    mounted_.erase(workdir("c1"));
  };
  ASSERT_NO_FATAL_FAILURE(startMountedLazily("c1"));
  message("c1");
  EXPECT_EQ(runtime->turns, 1);
  EXPECT_EQ(captures["c1"], 1);

  // Lost during a turn: nothing captured.
  runtime->onTurn = lose;
  message("c1");
  EXPECT_EQ(runtime->turns, 2);
  EXPECT_EQ(captures["c1"], 1);
  // Lost before one: it does not run; the conversation waits for a start.
  runtime->onTurn = nullptr;
  message("c1");
  EXPECT_EQ(runtime->turns, 2);
  EXPECT_EQ(captures["c1"], 1);
  EXPECT_TRUE(d_->FindConversation("c1")->isReady());
  Err err = d_->conversationTurnErr(*d_->FindConversation("c1"));
  auto coded = AsError(err);
  ASSERT_TRUE(coded) << err.Text();
  EXPECT_EQ(coded->Code, "workspace_not_mounted");
  EXPECT_EQ(coded->Message, "the lazy workspace of conversation c1 at " + workdir("c1") + " is not mounted");

  // The next start mounts it again, and turns run there.
  runs_.clear();
  d_->HandleStartConversation(Context::Background(), startMsg("c1"));
  ASSERT_FALSE(runs_.empty());
  EXPECT_EQ(runs_.back()[1], "mount");
  message("c1");
  EXPECT_EQ(runtime->turns, 3);
  EXPECT_EQ(captures["c1"], 2);

  // A checkout: no mount to look for.
  d_->Lazy = false;
  d_->HandleStartConversation(Context::Background(), startMsg("c2"));
  ASSERT_TRUE(d_->FindConversation("c2")->isReady());
  message("c2");
  EXPECT_EQ(runtime->turns, 4);
  EXPECT_EQ(captures["c2"], 1);
}

// Closing a conversation whose failed start removed what it made: there is
// nothing to archive, which is no failure.
TEST_F(WorkspaceTest, ClosingAFailedStartArchivesNothingQuietly) {
  runAnswer_ = [](const auto&) { return WorkspaceInitResult{"no space left on device", MakeError("exit status 1")}; };
  d_->HandleStartConversation(Context::Background(), startMsg("c1"));
  auto conv = d_->FindConversation("c1");
  ASSERT_TRUE(conv);
  ASSERT_TRUE(conv->waitReady(Context::Background()));
  ASSERT_FALSE(fs::exists(workdir("c1")));
  v1::CloseWorkspace close;
  close.set_conversation_id("c1");
  d_->HandleCloseWorkspace(close);
  EXPECT_EQ(d_->FindConversation("c1"), nullptr);
  EXPECT_EQ(env_.err.Text().find("agent workspace archive"), std::string::npos) << env_.err.Text();
  EXPECT_FALSE(fs::exists(fs::path(tmp_.path()) / "conversations/.archived/c1"));
}

TEST_F(WorkspaceTest, ChildKeyRequestsAndTheConversationEnvironment) {
  // What the key asks for: a 70-byte id names it with 64 bytes, an empty
  // role asks for contributor, the slice goes as its canonical key.
  std::string id(70, 'x');
  auto minted = d_->Keys().mintConversationChildKey(Context::Background(), id, " Acme ", "Web", " ");
  ASSERT_TRUE(minted) << minted.error().Text();
  Json dump = env_.Control("auth.dump", Json::object());
  ASSERT_EQ(dump["api_keys"].size(), 1u);
  const Json& k = dump["api_keys"][0];
  EXPECT_EQ(k["id"], minted->id);
  EXPECT_EQ(k["name"].get<std::string>(), "conv-" + id.substr(0, 59));
  EXPECT_EQ(k["slices"], Json::array({"acme/web"}));
  EXPECT_EQ(k["max_role"], "contributor");
  EXPECT_EQ(k["purpose"], "conversation " + id);
  EXPECT_EQ(k["conversation_id"], id);
  EXPECT_TRUE(k["active"].get<bool>());
  auto left = minted->expiresAt - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(11) + std::chrono::minutes(59));
  EXPECT_LE(left, std::chrono::hours(12));

  // The map: the run home, its data home, the key, the daemon's address,
  // and the user's own runtime folder only when the host names none and
  // it exists.
  d_->Host.ServerAddr = " 127.0.0.1:1234 ";
  d_->Host.Home = (fs::path(tmp_.path()) / "user").string();
  struct Case {
    const char* name;
    std::string hostCodexHome;
    bool codexFolder;
    bool wantCodexHome;
  };
  const Case cases[] = {
      {"host names its own", "/elsewhere/.codex", true, false},
      {"host names none, the folder exists", " ", true, true},
      {"host names none, no folder", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(d_->Host.Home, ec);
    if (c.codexFolder) fs::create_directories(fs::path(d_->Host.Home) / ".codex");
    d_->Getenv = [&](const std::string& name) { return name == "CODEX_HOME" ? c.hostCodexHome : std::string(); };
    EnvMap want = {{"HOME", "/rh"},
                   {"XDG_DATA_HOME", "/rh/.local/share"},
                   {"TW_TOKEN", "twk_secret"},
                   {"TW_SERVER_ADDR", "127.0.0.1:1234"},
                   {"TARNWICK_SERVER_ADDR", "127.0.0.1:1234"}};
    if (c.wantCodexHome) want["CODEX_HOME"] = (fs::path(d_->Host.Home) / ".codex").string();
    EXPECT_EQ(d_->conversationEnvMap("twk_secret", "/rh"), want);
  }
}

TEST_F(WorkspaceTest, ACloseDuringTheStartAbandonsIt) {
  d_->RunTWFn = nullptr;
  holdInit_ = true;
  std::thread start([&] { d_->HandleStartConversation(Context::Background(), startMsg("c1")); });
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return inits_ == 1; });
  }
  v1::CloseWorkspace close;
  close.set_conversation_id("c1");
  close.set_delete_workspace(true);
  d_->HandleCloseWorkspace(close);
  {
    std::lock_guard<std::mutex> lock(mu_);
    holdInit_ = false;
    cv_.notify_all();
  }
  start.join();
  EXPECT_EQ(d_->FindConversation("c1"), nullptr);
  EXPECT_EQ(keys("c1").size(), 1u);
  EXPECT_EQ(active("c1"), 0);
  EXPECT_FALSE(fs::exists(runHome("c1")));
}

// A close that lands while the start checks the workspace out waits for
// that start, then removes or archives what it wrote.
TEST_F(WorkspaceTest, ACloseDuringTheCheckoutDisposesOfWhatTheStartWrote) {
  d_->RunTWFn = nullptr;
  for (bool del : {true, false}) {
    SCOPED_TRACE(del ? "delete" : "archive");
    const std::string id = del ? "c-del" : "c-arch";
    {
      std::lock_guard<std::mutex> lock(mu_);
      holdInit_ = true;
      closeReturned_ = false;
      inits_ = 0;
    }
    std::thread start([&] { d_->HandleStartConversation(Context::Background(), startMsg(id)); });
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return inits_ == 1; });
    }
    v1::CloseWorkspace close;
    close.set_conversation_id(id);
    close.set_delete_workspace(del);
    d_->HandleCloseWorkspace(close);
    {
      std::lock_guard<std::mutex> lock(mu_);
      closeReturned_ = true;
      holdInit_ = false;
      cv_.notify_all();
    }
    start.join();
    EXPECT_FALSE(fs::exists(workdir(id)));
    EXPECT_EQ(fs::exists(fs::path(tmp_.path()) / "conversations/.archived" / id / "acme/web/a.txt"), !del);
    EXPECT_EQ(active(id), 0);
    EXPECT_EQ(fs::exists(runHome(id)), !del);
  }
}

// A close that lands while a start mounts the lazy workspace (its first
// mount, or the mount again after a key rotation of a repeated start with
// another role): the mount supervisor finishes the mount even when the
// command that asked for it is killed, so the mount must be let finish and
// then be unmounted by the close, or it outlives the close, served from
// state the close removed.
TEST_F(WorkspaceTest, ACloseDuringALazyMountUnmountsWhatTheMountMade) {
  d_->Lazy = true;
  std::vector<std::string> unmounts;
  recordUnmounts(&unmounts);
  for (bool rotation : {false, true}) {
    const std::string id = rotation ? "c2" : "c1";
    SCOPED_TRACE(id);
    d_->RunTWFn = [&](const Context&, const std::string&, const EnvMap&, const std::vector<std::string>& args) {
      if (args.size() >= 2 && args[1] == "mount") {
        lazyRecord(id);
        std::lock_guard<std::mutex> lock(mu_);
        mounted_.insert(workdir(id));
      }
      return WorkspaceInitResult{};
    };
    if (rotation) {
      d_->HandleStartConversation(Context::Background(), startMsg(id));
      ASSERT_TRUE(d_->FindConversation(id)->isReady());
    }
    bool asked = false, supervisorDone = false;
    closeReturned_ = false;
    std::thread supervisor;
    d_->RunTWFn = [&](const Context& ctx, const std::string&, const EnvMap&, const std::vector<std::string>& args) {
      if (args.size() < 2 || args[1] != "mount") return WorkspaceInitResult{};
      // The supervisor: mounts once the test lets it, whatever became of
      // the command.
      supervisor = std::thread([&] {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return closeReturned_; });
        lazyRecord(id);
        mounted_.insert(workdir(id));
        supervisorDone = true;
        cv_.notify_all();
      });
      auto reg = ctx.OnCancel([this] {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu_);
      asked = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return supervisorDone || ctx.Done(); });
      if (!supervisorDone) return WorkspaceInitResult{"", MakeError("signal: killed")};
      return WorkspaceInitResult{};
    };
    std::thread start([&] { d_->HandleStartConversation(Context::Background(), startMsg(id, "reader")); });
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return asked; });
    }
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      v1::CloseWorkspace close;
      close.set_conversation_id(id);
      close.set_delete_workspace(true);
      d_->HandleCloseWorkspace(close);
      closed = true;
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    // The supervisor goes on once the close has returned, or once it is
    // plainly waiting for the start.
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(300), [&] { return closed.load(); });
      closeReturned_ = true;
      cv_.notify_all();
    }
    closer.join();
    start.join();
    supervisor.join();
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(mounted_.empty());
    ASSERT_FALSE(unmounts.empty());
    EXPECT_EQ(unmounts.back(), workdir(id));
    EXPECT_FALSE(fs::exists(workdir(id)));
    EXPECT_FALSE(fs::exists(runHome(id)));
    EXPECT_EQ(active(id), 0);
  }
}

// The server may repeat a start while the first still checks out: the
// second waits for it and finds the conversation ready, instead of
// checking out into the same folder and failing the conversation.
TEST_F(WorkspaceTest, ARepeatedStartWaitsForTheFirst) {
  d_->RunTWFn = nullptr;
  refuseExisting_ = true;
  holdInit_ = true;
  std::thread first([&] { d_->HandleStartConversation(Context::Background(), startMsg("c1")); });
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return inits_ == 1; });
  }
  std::thread second([&] { d_->HandleStartConversation(Context::Background(), startMsg("c1")); });
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return inits_ == 2; });
    holdInit_ = false;
    cv_.notify_all();
  }
  first.join();
  second.join();
  EXPECT_EQ(inits_, 1);
  auto conv = d_->FindConversation("c1");
  ASSERT_TRUE(conv);
  EXPECT_FALSE(conv->waitReady(Context::Background()));
  EXPECT_EQ(active("c1"), 1);
}

TEST_F(WorkspaceTest, ReconcileDropsOnlyReadyConversations) {
  d_->RunTWFn = nullptr;
  // The workspace of "ready" was mounted again at the daemon's start with a
  // key that loading did not take (it was still in use then).
  auto remount = d_->Keys().mintConversationChildKey(Context::Background(), "ready", "acme", "web", "writer");
  ASSERT_TRUE(remount) << remount.error().Text();
  d_->Keys().setReattachedKey("ready", ReattachedKey{remount->id, remount->secret, "writer", runHome("ready")});
  d_->HandleStartConversation(Context::Background(), startMsg("ready"));
  d_->HandleStartConversation(Context::Background(), startMsg("failed", "owner"));  // refused by the server
  holdInit_ = true;
  std::thread start([&] { d_->HandleStartConversation(Context::Background(), startMsg("starting")); });
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return inits_ == 2; });
  }
  ASSERT_TRUE(d_->FindConversation("failed"));
  EXPECT_NE(d_->FindConversation("failed")->waitReady(Context::Background()).Text().find(
                "agent credential delegation failed: "),
            std::string::npos);
  v1::ReconcileWorkspaces listAll;
  for (std::string id : {"ready", "failed", "starting"}) listAll.add_active_conversation_ids(id);
  d_->HandleReconcileWorkspaces(listAll);
  EXPECT_EQ(d_->ConversationCount(), 3u);
  d_->HandleReconcileWorkspaces(v1::ReconcileWorkspaces());
  EXPECT_EQ(d_->FindConversation("ready"), nullptr);
  EXPECT_TRUE(d_->FindConversation("failed"));
  EXPECT_TRUE(d_->FindConversation("starting"));
  EXPECT_FALSE(fs::exists(workdir("ready")));
  EXPECT_EQ(active("ready"), 0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    holdInit_ = false;
    cv_.notify_all();
  }
  start.join();
  EXPECT_TRUE(d_->FindConversation("starting")->isReady());
}

TEST_F(WorkspaceTest, ClosingTrustsTheDaemonsOwnKeyIdAndNeverRemovesALiveMount) {
  d_->RunTWFn = nullptr;
  d_->HandleStartConversation(Context::Background(), startMsg("c1"));
  d_->HandleStartConversation(Context::Background(), startMsg("c2"));
  std::string key1 = d_->FindConversation("c1")->getChildKeyID();
  std::string key2 = d_->FindConversation("c2")->getChildKeyID();

  // A daemon that never loaded c1 (another process) closes it: the key in
  // its own records is revoked, not the one the runtime wrote into the
  // workspace's meta file.
  auto other = env_.NewDaemon(std::make_shared<ManualClock>(), "d2");
  other->WorkingDir = tmp_.path();
  other->RuntimeImpl = std::make_shared<NoRuntime>();
  other->LazyMounts().IsMountedFn = [](const std::string&) { return false; };
  auto meta = readConversationMeta((fs::path(workdir("c1")) / ".agent-meta.json").string());
  ASSERT_TRUE(meta);
  meta->child_key_id = key2;
  ASSERT_FALSE(writeMetaFile((fs::path(workdir("c1")) / ".agent-meta.json").string(), *meta));
  // It had mounted c1 again at its start, with a key of its own.
  auto remount = other->Keys().mintConversationChildKey(Context::Background(), "c1", "acme", "web", "writer");
  ASSERT_TRUE(remount) << remount.error().Text();
  other->Keys().setReattachedKey("c1", ReattachedKey{remount->id, remount->secret, "writer", runHome("c1")});
  v1::CloseWorkspace close;
  close.set_conversation_id("c1");
  other->HandleCloseWorkspace(close);
  EXPECT_FALSE(keys("c1").at(key1));
  EXPECT_FALSE(keys("c1").at(remount->id));
  EXPECT_TRUE(keys("c2").at(key2));
  EXPECT_TRUE(fs::exists(fs::path(tmp_.path()) / "conversations/.archived/c1/acme/web/a.txt"));

  // c2 is mounted and the unmount fails: its folder stays where it is.
  lazyRecord("c2");
  mounted_.insert(workdir("c2"));
  d_->LazyMounts().UnmountFn = [](const Context&, const std::string&, const mountd::Record&) { return MakeError("busy"); };
  close.set_conversation_id("c2");
  d_->HandleCloseWorkspace(close);
  EXPECT_NE(env_.err.Text().find("agent workspace unmount failed for " + workdir("c2") + ": busy\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(workdir("c2")) / "acme/web/a.txt"));
  EXPECT_FALSE(fs::exists(fs::path(tmp_.path()) / "conversations/.archived/c2"));
}

// A lazy workspace that cannot be unmounted is left in place, and so is
// its run home: the mount's state and the edits not yet captured are there.
TEST_F(WorkspaceTest, ADeleteThatCannotUnmountKeepsTheRunHome) {
  d_->LazyMounts().UnmountFn = [](const Context&, const std::string&, const mountd::Record&) { return MakeError("busy"); };
  for (bool byReconcile : {false, true}) {
    std::string id = byReconcile ? "c2" : "c1";
    SCOPED_TRACE(id);
    d_->HandleStartConversation(Context::Background(), startMsg(id));
    ASSERT_TRUE(d_->FindConversation(id) && d_->FindConversation(id)->isReady());
    lazyRecord(id);
    {
      std::lock_guard<std::mutex> lock(mu_);
      mounted_.insert(workdir(id));
    }
    if (byReconcile) {
      d_->HandleReconcileWorkspaces(v1::ReconcileWorkspaces());
    } else {
      v1::CloseWorkspace close;
      close.set_conversation_id(id);
      close.set_delete_workspace(true);
      d_->HandleCloseWorkspace(close);
    }
    EXPECT_EQ(d_->FindConversation(id), nullptr);
    EXPECT_TRUE(fs::is_directory(workdir(id)));
    auto recs = mountd::Records((fs::path(runHome(id)) / ".local/share/tarnwick/mounts").string());
    ASSERT_TRUE(recs);
    EXPECT_EQ(recs->size(), 1u);
  }
}

// A lazy workspace the daemon never loaded (its re-mount at start failed,
// so its meta file was out of reach) is archived with its record: the next
// start must not mount the closed conversation again.
TEST_F(WorkspaceTest, ArchivingAnUnloadedLazyWorkspaceMovesItsRecordAlong) {
  mountd::Record rec = lazyRecord("c9");
  ASSERT_FALSE(EnsureDirMode(workdir("c9"), 0700));
  v1::CloseWorkspace close;
  close.set_conversation_id("c9");
  d_->HandleCloseWorkspace(close);
  std::string archived = (fs::path(tmp_.path()) / "conversations" / ".archived" / "c9").string();
  EXPECT_TRUE(fs::is_directory(archived));
  auto recs = mountd::Records((fs::path(runHome("c9")) / ".local/share/tarnwick/mounts").string());
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].MountPath, archived);

  d_->ReattachLazyWorkspaces(Context::Background());
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(keys("c9").empty());
}

// A lazy workspace that cannot be mounted again when the daemon starts
// leaves its conversation unusable: a turn would run in the bare mount
// point and take the workspace for emptied. A close still archives it with
// its record and revokes its key.
TEST_F(WorkspaceTest, AWorkspaceNotMountedAgainLeavesItsConversationUnusable) {
  ASSERT_NO_FATAL_FAILURE(startMountedLazily("c1"));
  std::string key = d_->FindConversation("c1")->getChildKeyID();

  // The next start of the daemon, its mounts gone, and the mount refused.
  auto next = nextStartMountsGone();
  runAnswer_ = [](const auto&) { return WorkspaceInitResult{"no FUSE device", MakeError("exit status 1")}; };
  next->ReattachLazyWorkspaces(Context::Background());
  next->LoadExistingConversations();
  next->releaseUnloadedReattachments();
  auto conv = next->FindConversation("c1");
  ASSERT_TRUE(conv);
  Err err = conv->waitReady(Context::Background());
  auto coded = AsError(err);
  ASSERT_TRUE(coded) << err.Text();
  EXPECT_EQ(coded->Code, "workspace_not_mounted");
  EXPECT_EQ(coded->Message, "the lazy workspace of conversation c1 at " + workdir("c1") + " is not mounted");
  EXPECT_EQ(active("c1"), 1);  // the remount's key is revoked, the conversation's kept

  v1::CloseWorkspace close;
  close.set_conversation_id("c1");
  next->HandleCloseWorkspace(close);
  EXPECT_FALSE(keys("c1").at(key));
  EXPECT_EQ(active("c1"), 0);
  std::string archived = (fs::path(tmp_.path()) / "conversations/.archived/c1").string();
  EXPECT_TRUE(fs::is_directory(archived));
  auto recs = mountd::Records((fs::path(runHome("c1")) / ".local/share/tarnwick/mounts").string());
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].MountPath, archived);
}

// A link swapped in place of run-homes before the next start re-attaches
// the lazy workspaces: nothing is read or mounted through it, no key is
// minted for what it names, and the line says why.
TEST_F(WorkspaceTest, ReattachReadsNoRunHomesThroughALink) {
  ASSERT_NO_FATAL_FAILURE(startMountedLazily("c1"));
  auto next = nextStartMountsGone();
  fs::path homes = fs::path(tmp_.path()) / "run-homes";
  fs::path elsewhere = fs::path(tmp_.path()) / "elsewhere";
  fs::rename(homes, elsewhere);
  fs::create_directory_symlink(elsewhere, homes);
  runs_.clear();
  next->ReattachLazyWorkspaces(Context::Background());
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(active("c1"), 1);  // the conversation's own key only
  EXPECT_NE(env_.err.Text().find(homes.string() + " is a symbolic link"), std::string::npos) << env_.err.Text();
}

// The run home is the runtime's to write: a link it puts on the way to its
// mount records, or in place of one, leads the next start to no record
// (the record where the link points is never read), so nothing is mounted
// and no key minted for it. Without a link the record is mounted again.
TEST_F(WorkspaceTest, ReattachFollowsNoLinkInARunHome) {
  const std::string mounts = ".local/share/tarnwick/mounts";
  const std::vector<std::string> linked = {"", ".local", mounts, mounts + "/0123456789abcdef",
                                           mounts + "/0123456789abcdef/mount.json"};
  for (size_t i = 0; i < linked.size(); ++i) {
    const std::string id = "c" + std::to_string(i + 1);
    SCOPED_TRACE(id + " " + linked[i]);
    ASSERT_NO_FATAL_FAILURE(startMountedLazily(id));
    auto next = nextStartMountsGone();
    if (!linked[i].empty()) {
      fs::path at = fs::path(runHome(id)) / linked[i];
      fs::path real = fs::path(tmp_.path()) / ("real-" + id);
      fs::rename(at, real);
      if (fs::is_directory(real)) {
        fs::create_directory_symlink(real, at);
      } else {
        fs::create_symlink(real, at);
      }
    }
    runs_.clear();
    next->ReattachLazyWorkspaces(Context::Background());
    bool mounted = false;
    for (const auto& args : runs_) mounted = mounted || std::find(args.begin(), args.end(), workdir(id)) != args.end();
    EXPECT_EQ(mounted, linked[i].empty()) << ::testing::PrintToString(runs_);
    EXPECT_EQ(active(id), linked[i].empty() ? 2 : 1);
    next->releaseUnloadedReattachments(true);
  }
}

// A workspace mounted again at the daemon's start for a conversation it
// holds a record of but did not load, and busy then, keeps its key while the daemon runs and after it
// stops: the mount still fetches with it. The key is recorded, so that a
// close, or a later start of the daemon once the mount is let go, revokes
// it.
TEST_F(WorkspaceTest, ARemountKeyOfABusyMountOutlivesTheStopUntilTheMountIsLetGoOrClosed) {
  bool busy = true;
  d_->LazyMounts().UnmountFn = [&](const Context&, const std::string&, const mountd::Record& r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (busy) return MakeError("busy");
    mounted_.erase(r.MountPath);
    return Err();
  };
  runAnswer_ = [this](const std::vector<std::string>& args) {
    if (args[1] == "mount") mounted_.insert(args.back());
    return WorkspaceInitResult{};
  };
  for (bool byClose : {false, true}) {
    std::string id = byClose ? "c2" : "c1";
    SCOPED_TRACE(id);
    lazyRecord(id);
    // The daemon's own record names the slice; without the meta file in
    // the workspace the conversation is not loaded.
    ConversationMeta own;
    own.conversation_id = id;
    own.slice_account = "acme";
    own.slice_name = "web";
    own.role = "reader";
    fs::create_directories(fs::path(d_->conversationStatePath(id)).parent_path());
    auto sealed = SealDaemonRecord(d_->WorkingDir, own.ToJSON(), id + ".json");
    ASSERT_TRUE(sealed);
    ASSERT_FALSE(WriteJSONFile(d_->conversationStatePath(id), *sealed, 0600));
    busy = true;
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread run([&, ctx = ctx] { (void)d_->Run(ctx, "codex", Duration::zero(), false); });
    bool held = Eventually([&] {
      return env_.err.Text().find("agent workspace unmount failed for " + workdir(id) + ": busy\n") !=
             std::string::npos;
    });
    cancel();
    run.join();
    ASSERT_TRUE(held) << env_.err.Text();
    ASSERT_EQ(keys(id).size(), 1u);
    EXPECT_EQ(active(id), 1);

    // The next start of the daemon, the mount still busy and served.
    auto next = env_.NewDaemon(std::make_shared<ManualClock>(), "d2");
    next->WorkingDir = tmp_.path();
    next->RuntimeImpl = std::make_shared<NoRuntime>();
    next->LazyMounts().IsMountedFn = d_->LazyMounts().IsMountedFn;
    next->RunTWFn = d_->RunTWFn;
    next->LazyMounts().UnmountFn = d_->LazyMounts().UnmountFn;
    runs_.clear();
    next->ReattachLazyWorkspaces(Context::Background());
    next->LoadExistingConversations();
    next->releaseUnloadedReattachments();
    EXPECT_TRUE(runs_.empty());
    EXPECT_EQ(keys(id).size(), 1u);
    EXPECT_EQ(active(id), 1);
    if (byClose) {
      v1::CloseWorkspace close;
      close.set_conversation_id(id);
      close.set_delete_workspace(true);
      next->HandleCloseWorkspace(close);
    } else {
      {
        std::lock_guard<std::mutex> lock(mu_);
        busy = false;
      }
      next->releaseUnloadedReattachments(true);  // its stop
      EXPECT_EQ(mounted_.count(workdir(id)), 0u);
    }
    EXPECT_EQ(active(id), 0);

    std::lock_guard<std::mutex> lock(mu_);
    fs::remove_all(runHome(id));
    mounted_.clear();
  }
}

// A key minted to mount a workspace again that its conversation takes over
// without its secret (its role differs) is named in the daemon's records
// at once: the file is how the next start of the daemon revokes it.
TEST_F(WorkspaceTest, AConversationThatTakesARemountKeyRecordsIt) {
  ASSERT_NO_FATAL_FAILURE(startMountedLazily("c1"));
  // Records without a role: mounted again as a reader, loaded as a
  // contributor.
  auto own = readConversationMeta(d_->conversationStatePath("c1"));
  ASSERT_TRUE(own);
  own->role.clear();
  // Written as the daemon writes it, sealed: a copy it did not seal is
  // refused (ConversationE2E.ARecordOfTheDaemonsRewrittenByAnotherHandIsRefused).
  auto sealed = SealDaemonRecord(d_->WorkingDir, own->ToJSON(), "c1.json");
  ASSERT_TRUE(sealed);
  ASSERT_FALSE(WriteJSONFile(d_->conversationStatePath("c1"), *sealed, 0600));

  auto next = nextStartMountsGone();
  next->ReattachLazyWorkspaces(Context::Background());
  next->LoadExistingConversations();
  next->releaseUnloadedReattachments();
  auto conv = next->FindConversation("c1");
  ASSERT_TRUE(conv);
  EXPECT_TRUE(conv->isReady());
  std::string key = conv->getChildKeyID();
  EXPECT_TRUE(keys("c1").at(key));
  auto recorded = readConversationMeta(next->conversationStatePath("c1"));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->child_key_id, key);
}

// Removing a lazy workspace takes the lock of its state folder that tw
// mount, its discard and tw workspace delete take: a mount holding it is
// waited for, and what it mounted again is not removed from under it.
TEST_F(WorkspaceTest, RemovingALazyWorkspaceWaitsForAMountUnderWay) {
  d_->HandleStartConversation(Context::Background(), startMsg("c1"));
  ASSERT_TRUE(d_->FindConversation("c1") && d_->FindConversation("c1")->isReady());
  mountd::Record rec = lazyRecord("c1");
  std::string state = mountd::StateDir((fs::path(runHome("c1")) / ".local/share/tarnwick/mounts").string(), rec.ID);
  mounted_.insert(workdir("c1"));
  bool unmounted = false;
  d_->LazyMounts().UnmountFn = [&](const Context&, const std::string&, const mountd::Record&) {
    std::lock_guard<std::mutex> lock(mu_);
    mounted_.erase(workdir("c1"));
    unmounted = true;
    cv_.notify_all();
    return Err();
  };
  // The mount under way holds the lock.
  UniqueFd mountLock(::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(mountLock.get(), LOCK_EX), 0);
  std::thread closer([&] {
    v1::CloseWorkspace close;
    close.set_conversation_id("c1");
    close.set_delete_workspace(true);
    d_->HandleCloseWorkspace(close);
  });
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return unmounted; });
    mounted_.insert(workdir("c1"));  // what the mount serves once it is done
  }
  mountLock = UniqueFd();
  closer.join();
  EXPECT_TRUE(fs::exists(fs::path(state) / "mount.json"));
  EXPECT_TRUE(fs::is_directory(workdir("c1")));
  EXPECT_TRUE(fs::is_directory(runHome("c1")));
  EXPECT_NE(env_.err.Text().find("agent workspace unmount failed for " + workdir("c1") + ": " + workdir("c1") +
                                 " was mounted again meanwhile\n"),
            std::string::npos);
  EXPECT_EQ(active("c1"), 0);
}

// A mount server that answers one control request with an empty reply.
class OneReplyMountServer {
 public:
  explicit OneReplyMountServer(const std::string& path) : path_(path) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 4) != 0) {
      ADD_FAILURE() << "listen " << path << ": " << ErrnoText(errno);
      return;
    }
    thread_ = std::thread([this] {
      UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
      if (!conn.valid()) return;
      char c;
      while (::read(conn.get(), &c, 1) == 1 && c != '\n') {
      }
      (void)WriteAll(conn.get(), "{}\n", "reply");
    });
  }
  ~OneReplyMountServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  UniqueFd fd_;
  std::thread thread_;
};

// The kernel lets go of a mount before its server has closed the layer: the
// unmount a close falls back on returns only once the layer is free, or the
// delete or archive after it races the server's last writes.
TEST_F(WorkspaceTest, TheFallbackUnmountWaitsForTheServerToCloseTheLayer) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old == nullptr ? "" : old;
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR"); }
  } restore{old != nullptr, saved};
  std::string run = (fs::path(tmp_.path()) / "run").string();
  ASSERT_FALSE(EnsureDirMode(run, 0700));
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);

  mountd::Record rec = lazyRecord("c1");
  std::string layer =
      (fs::path(mountd::StateDir((fs::path(runHome("c1")) / ".local/share/tarnwick/mounts").string(), rec.ID)) /
       "local")
          .string();
  ASSERT_FALSE(EnsureDirMode(layer, 0700));
  UniqueFd held(::open(layer.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  OneReplyMountServer server(mountd::ControlPath(run, rec.ID));
  std::atomic<bool> released{false};
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released = true;
    held = UniqueFd();
  });
  Err err = d_->LazyMounts().unmountLazyWorkspace(runHome("c1"), rec);
  bool waited = released;
  closer.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace tw::agentd
