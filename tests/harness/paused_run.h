// A tw run stopped at one step of its work (the TW_TEST_PAUSE_AT hook) and
// killed there with SIGKILL, as a closed laptop, an out-of-memory kill or a
// timed-out job would: no clean-up of its own runs.
//
//   auto run = TwPaused({"sync"}, "write:40", In(ws));
//   ASSERT_TRUE(run) ...;              // it reached its 40th file write
//   RunResult other = TwIn(ws, {...}); // it still holds what it held
//   RunResult killed = run->Kill();   // or run->Resume(); run->Wait();
#ifndef TW_TESTS_HARNESS_PAUSED_RUN_H_
#define TW_TESTS_HARNESS_PAUSED_RUN_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "harness/process.h"
#include "harness/temp_dir.h"

namespace tw::e2e {

class PausedRun {
 public:
  // Starts the command (standard output and error go to files) with
  // TW_TEST_PAUSE_AT=`point` added to its environment.
  static Result<std::unique_ptr<PausedRun>> Start(Command cmd, const std::string& point);
  ~PausedRun();
  PausedRun(const PausedRun&) = delete;
  PausedRun& operator=(const PausedRun&) = delete;

  // Waits until the run says it paused; false when it ended first or the
  // time ran out.
  bool WaitPaused(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Kills it with SIGKILL and reaps it; what it printed.
  RunResult Kill();
  // Lets it go on from its pause point (SIGCONT); Wait for its end.
  void Resume();
  // Waits for its end (for a run that never reaches its point).
  RunResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }
  std::string Err() const;

 private:
  PausedRun() : dir_("tw-paused") {}
  RunResult result(int status) const;

  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = 0;  // of a run that ended by itself
};

}  // namespace tw::e2e

#endif  // TW_TESTS_HARNESS_PAUSED_RUN_H_
