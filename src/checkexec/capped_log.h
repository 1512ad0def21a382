// The capped log of a check command: the first 32 KiB and the last 224 KiB
// of its combined output, the middle dropped with a marker; and the stop of
// a started check process.
#ifndef TW_CHECKEXEC_CAPPED_LOG_H_
#define TW_CHECKEXEC_CAPPED_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/process.h"

namespace tw::checkexec {

// One writer at a time (the command's single output channel); no lock.
class cappedBuffer {
 public:
  static constexpr size_t kHeadBytes = 32768;
  static constexpr size_t kTailBytes = 229376;

  // Accepts everything.
  void Write(std::string_view block);
  // The kept text, oldest to newest.
  std::string String() const;

 private:
  std::string head_;
  std::vector<char> tail_;  // made when the head is full
  size_t next_ = 0;
  int64_t tailWritten_ = 0;
};

// Kills a started check process and, since checks run in a group of their
// own, everything in its group. Nothing for a process never started.
Err killProcessGroup(Process* p);

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_CAPPED_LOG_H_
