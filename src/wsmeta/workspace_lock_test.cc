/*
 * Exercises the workspace lock on real files in a temporary folder, with all contention made
 * inside one process. That works because a hold remembers the thread that took it and flock ties a
 * lock to one open of the file, so a second thread or a second open stands in for another command.
 * Between them the tests cover refusal and waiting, takeover of a leftover file, nested and moved
 * holds, and a link in the lock file's place. Several check both sides of a hold: the process's
 * own table, through lockingCommand, and the file on disk.
 */
#include "wsmeta/workspace_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/test_tmpdir.h"
#include "wsmeta/workspace_meta.h"

namespace tw::wsmeta {
namespace {

using namespace std::chrono_literals;

class WorkspaceLockTest : public ::testing::Test {
 protected:
  // Taking the lock creates the file but not the folder around it, so .tw must exist before the
  // first Acquire. An Err tests true on failure, hence ASSERT_FALSE.
  void SetUp() override { ASSERT_FALSE(MakeDirAll(twDirOf(root()), 0755)); }
  const std::string& root() const { return tmp_.path(); }
  std::string lockFile() const { return twFileOf(root(), "lock"); }

  // The lock taken on another thread, as another command would hold it.
  template <typename Fn>
  static auto onOtherThread(Fn fn) {
    // std::launch::async matters: a deferred call would run on the calling thread and count as a
    // nested hold. get() waits for the thread to end, so fn may capture locals by reference and
    // they are filled in on return.
    return std::async(std::launch::async, fn).get();
  }

 private:
  tw::testing::TempDir tmp_;
};

TEST_F(WorkspaceLockTest, SecondWriterWaitsThenFailsNamingTheHolder) {
  // A wait of 0s still takes a free lock, since the deadline is looked at only after a failed
  // attempt.
  auto held = WorkspaceLock::Acquire(Context::Background(), root(), "tw sync", 0s);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_TRUE(held->held());
  EXPECT_TRUE(held->outermost());
  EXPECT_EQ("tw sync", lockingCommand(root()));

  // Another thread neither takes it at once nor after waiting.
  LockHolder holder;
  auto tried = onOtherThread([&] { return WorkspaceLock::TryAcquire(root(), "tw status", &holder); });
  ASSERT_TRUE(tried) << tried.error().Text();
  EXPECT_FALSE(tried->has_value());
  EXPECT_EQ("tw sync", holder.Command);
  EXPECT_EQ(::getpid(), holder.Pid);
  EXPECT_FALSE(holder.Started.empty());

  // Taken before the waiter sets its own deadline, so the measured time cannot come out under the
  // 100ms wait. The waiter sleeps at most 50ms between attempts.
  auto start = std::chrono::steady_clock::now();
  auto waited = onOtherThread([&] { return WorkspaceLock::Acquire(Context::Background(), root(), "tw modify", 100ms); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_FALSE(waited);
  auto coded = AsError(waited.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ("workspace_busy", coded->Code);
  EXPECT_TRUE(coded->Retriable);
  // The expected text stops at "started " because the time that follows differs from run to run.
  EXPECT_NE(std::string::npos,
            coded->Message.find("this workspace is busy: tw sync (process " + std::to_string(::getpid()) + ", started "))
      << coded->Message;

  // Once it is let go the other writer gets it, and the file goes with the
  // last hold.
  held->Release();
  EXPECT_FALSE(std::filesystem::exists(lockFile()));
  EXPECT_EQ("", lockingCommand(root()));
  // The lambda returns a bool and not the lock, so the hold ends on that thread and the file is
  // gone by the check below.
  auto next = onOtherThread([&] {
    auto l = WorkspaceLock::Acquire(Context::Background(), root(), "tw modify", 0s);
    bool ok = l && l->held() && l->outermost() && lockingCommand(root()) == "tw modify";
    return ok;
  });
  EXPECT_TRUE(next);
  EXPECT_FALSE(std::filesystem::exists(lockFile()));
}

TEST_F(WorkspaceLockTest, WaiterGetsTheLockWhenTheHolderFinishesInTime) {
  auto held = WorkspaceLock::Acquire(Context::Background(), root(), "tw sync", 0s);
  ASSERT_TRUE(held);
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    // Signalled just before Acquire, so the release below may come before or after the first
    // attempt; the waiter must succeed either way.
    waiting.set_value();
    auto l = WorkspaceLock::Acquire(Context::Background(), root(), "tw modify", 10s);
    return l ? lockingCommand(root()) : l.error().Text();
  });
  waiting.get_future().wait();
  held->Release();
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(10s));
  EXPECT_EQ("tw modify", waiter.get());
}

TEST_F(WorkspaceLockTest, AKilledHoldersFileIsTakenOverAtOnce) {
  // What a killed holder leaves: the file with its record, no lock on it.
  ASSERT_FALSE(WriteAtomicFile(lockFile(), R"({"pid":999999,"command":"tw sync","started":"2024-01-01T00:00:00Z"})" "\n",
                               0644));
  // The kernel's lock decides, not the record: the old pid is never looked up, and the leftover
  // text is truncated and rewritten for the new holder.
  auto l = WorkspaceLock::Acquire(Context::Background(), root(), "tw modify", 0s);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(l->outermost());
  // The record names the new holder for anyone who finds it busy.
  LockHolder holder;
  auto tried = onOtherThread([&] { return WorkspaceLock::TryAcquire(root(), "tw status", &holder); });
  ASSERT_TRUE(tried);
  EXPECT_FALSE(tried->has_value());
  EXPECT_EQ("tw modify", holder.Command);
  EXPECT_EQ(::getpid(), holder.Pid);
}

TEST_F(WorkspaceLockTest, TheHoldingThreadTakesItAgainAndTheOutermostReleaseFreesIt) {
  auto outer = WorkspaceLock::Acquire(Context::Background(), root(), "tw sync", 0s);
  ASSERT_TRUE(outer);
  {
    // A nested hold records nothing, so this command's name never replaces "tw sync" in the table
    // or the file.
    auto inner = WorkspaceLock::Acquire(Context::Background(), root(), "tw workspace hydrate", 0s);
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->held());
    EXPECT_FALSE(inner->outermost());
    auto again = WorkspaceLock::TryAcquire(root(), "tw status", nullptr);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->has_value());
    EXPECT_FALSE((*again)->outermost());
  }
  // The inner holds ended: still held, by the outer command.
  EXPECT_TRUE(std::filesystem::exists(lockFile()));
  EXPECT_EQ("tw sync", lockingCommand(root()));
  auto other = onOtherThread([&] { return WorkspaceLock::TryAcquire(root(), "tw status", nullptr); });
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());

  // A moved hold releases once.
  WorkspaceLock moved = std::move(*outer);
  // The move emptied the source's key, so this Release returns at once and leaves the table and
  // the file alone.
  outer->Release();
  EXPECT_EQ("tw sync", lockingCommand(root()));
  moved.Release();
  EXPECT_EQ("", lockingCommand(root()));
  EXPECT_FALSE(std::filesystem::exists(lockFile()));
}

TEST_F(WorkspaceLockTest, ALockFileThatIsALinkIsRefusedAndItsTargetLeftAlone) {
  std::string target = root() + "/elsewhere";
  ASSERT_FALSE(WriteAtomicFile(target, "keep\n", 0644));
  ASSERT_EQ(0, ::symlink(target.c_str(), lockFile().c_str()));
  auto l = WorkspaceLock::Acquire(Context::Background(), root(), "tw sync", 0s);
  // O_NOFOLLOW makes the open fail on the link. Were it followed, writing the holder's record
  // would truncate the target and "keep" would be lost.
  ASSERT_FALSE(l);
  EXPECT_NE(std::string::npos, l.error().Text().find(lockFile())) << l.error().Text();
  auto tried = WorkspaceLock::TryAcquire(root(), "tw sync", nullptr);
  EXPECT_FALSE(tried);
  EXPECT_EQ("keep\n", *ReadFile(target));
  EXPECT_EQ("", lockingCommand(root()));
}

TEST_F(WorkspaceLockTest, AnotherProcessHoldingTheFileKeepsItBusy) {
  // A lock held through another open of the file (as another process holds
  // it) is seen; the holder's record is read from the file.
  ASSERT_FALSE(WriteAtomicFile(lockFile(), R"({"pid":4242,"command":"tw land"})" "\n", 0644));
  // flock locks belong to the open file description, so this separate open conflicts with the one
  // TryAcquire makes, even in the same process.
  UniqueFd other(::open(lockFile().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  ASSERT_EQ(0, ::flock(other.get(), LOCK_EX | LOCK_NB));
  LockHolder holder;
  auto tried = WorkspaceLock::TryAcquire(root(), "tw sync", &holder);
  ASSERT_TRUE(tried);
  EXPECT_FALSE(tried->has_value());
  EXPECT_EQ(4242, holder.Pid);
  EXPECT_EQ("tw land", holder.Command);
  auto waited = WorkspaceLock::Acquire(Context::Background(), root(), "tw sync", 0s);
  ASSERT_FALSE(waited);
  // The record above has no "started", so the detail in brackets is the process alone.
  EXPECT_EQ("this workspace is busy: tw land (process 4242) is changing it", AsError(waited.error())->Message);
  // The file stays: it is the other holder's.
  EXPECT_TRUE(std::filesystem::exists(lockFile()));
}

}  // namespace
}  // namespace tw::wsmeta
