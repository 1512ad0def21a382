// Cancels a context when the process gets an interrupt or terminate signal,
// for long-running commands (the agent daemon, the automation runner).
#ifndef TW_BASE_SIGNAL_WATCH_H_
#define TW_BASE_SIGNAL_WATCH_H_

#include <signal.h>

#include <thread>

#include "base/context.h"

namespace tw {

// Cancels a context when the process gets an interrupt or terminate signal,
// whichever thread the signal lands on, until destroyed.
class SignalWatch {
 public:
  explicit SignalWatch(Context::CancelFunc cancel);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::thread thread_;
};

}  // namespace tw

#endif  // TW_BASE_SIGNAL_WATCH_H_
