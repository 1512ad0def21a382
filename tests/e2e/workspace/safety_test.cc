// A workspace under two commands at once and under commands killed half-way:
// the workspace lock, and what the next command finds after a kill -9 at
// several points of init, hydrate and sync.
#include <signal.h>

#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class SafetyE2E : public WorkspaceE2E {
 protected:
  // A checkout of acme:app holding `n` files f0000.txt … (plus run.sh,
  // 0755); the main line then rewrites every one of them.
  fs::path Checkout(int n) {
    Start();
    Changes before, after;
    for (int i = 0; i < n; i++) {
      std::string name = "/acme/app/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt";
      before[name] = File("old " + std::to_string(i) + "\n");
      after[name] = File("new " + std::to_string(i) + "\n");
    }
    before["/acme/app/run.sh"] = File("#!/bin/sh\n", 0100755);
    base_ = Commit(before);
    head_ = Commit(after);
    fs::path ws = MakeDir("ws");
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    // init took the head; the workspace starts on the older commit.
    return ws;
  }

  std::string base_, head_;
};

TEST_F(SafetyE2E, ASecondWriterWaitsThenFailsNamingTheHolderWhileReadersGoOn) {
  fs::path ws = Checkout(40);
  Commit({{"/acme/app/d0/f0.txt", File("newer\n")}, {"/acme/app/d1/f1.txt", File("newer\n")}});
  WriteText(ws / "acme/app/mine.txt", "mine\n");
  auto sync = TwPaused({"sync"}, "write:1", In(ws));
  ASSERT_TRUE(sync);

  RunOptions quick = In(ws);
  quick.env["TW_LOCK_WAIT"] = "200ms";
  RunResult second = Tw({"create", "-m", "two"}, quick);
  EXPECT_EQ(second.exitCode, 1) << second.Describe();
  EXPECT_EQ(second.err, "this workspace is busy: tw sync (process " + std::to_string(sync->pid()) +
                            ", started " + ReadJSON(ws / ".tw/lock")["started"].get<std::string>() +
                            ") is changing it\nhint: Run this command again when that one has finished; tw status "
                            "shows the workspace meanwhile.\n");
  RunResult json = Tw({"modify", "--json"}, quick);
  EXPECT_NE(json.err.find("\"code\": \"workspace_busy\""), std::string::npos) << json.Describe();

  // A reader does not wait for the lock.
  RunResult status = TwIn(ws, {"status", "--local"});
  EXPECT_EQ(status.exitCode, 0) << status.Describe();

  // The holder dies: its lock goes with it, and the next writer takes it.
  sync->Kill();
  RunResult create = TwIn(ws, {"create", "-m", "one", "--json"});
  EXPECT_EQ(create.exitCode, 0) << create.Describe();
  EXPECT_EQ(ReadJSON(ws / ".tw/lock")["command"], "tw create");
}

}  // namespace
}  // namespace tw::e2e
