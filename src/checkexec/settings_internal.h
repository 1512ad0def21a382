// Waits of the check runner that tests shorten.
#ifndef TW_CHECKEXEC_SETTINGS_INTERNAL_H_
#define TW_CHECKEXEC_SETTINGS_INTERNAL_H_

#include <chrono>

#include "base/context.h"

namespace tw::checkexec {

struct runnerWaits {
  // How long a check's output may stay open after it exited or was stopped.
  Clock::duration waitDelay = std::chrono::seconds(30);
  // Each `info` probe of a runtime.
  Clock::duration probeTimeout = std::chrono::seconds(15);
  // The forced removal of a container, and of a run's network and the
  // look at a failed service's log.
  Clock::duration removeTimeout = std::chrono::seconds(15);
  // Between two readiness probes of a service.
  Clock::duration readyPause = std::chrono::milliseconds(500);
};

// The process's waits; tests change them before running anything.
runnerWaits& waits();

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_SETTINGS_INTERNAL_H_
