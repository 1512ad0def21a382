/*
 * Keeps the start of a stream in a plain string and its end in a ring buffer, so memory stays
 * bounded however much is written. Write fills the head first; String joins the parts.
 */
#include "checkexec/capped_log.h"

#include <signal.h>

#include <algorithm>

#include <fmt/format.h>

namespace tw::checkexec {

void cappedBuffer::Write(std::string_view block) {
  if (head_.size() < kHeadBytes) {
    size_t take = std::min(kHeadBytes - head_.size(), block.size());
    head_.append(block.substr(0, take));
    block.remove_prefix(take);
  }
  if (block.empty()) return;
  if (tail_.empty()) tail_.resize(kTailBytes);
  // Counts the whole block before it is trimmed, or the omitted total would come out too low.
  tailWritten_ += static_cast<int64_t>(block.size());
  if (block.size() > kTailBytes) block = block.substr(block.size() - kTailBytes);
  while (!block.empty()) {
    size_t n = std::min(block.size(), kTailBytes - next_);
    std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n), tail_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = (next_ + n) % kTailBytes;
    block.remove_prefix(n);
  }
}

std::string cappedBuffer::String() const {
  if (tailWritten_ == 0) return head_;
  std::string out = head_;
  if (tailWritten_ <= static_cast<int64_t>(kTailBytes)) {
    out.append(tail_.data(), static_cast<size_t>(tailWritten_));
    return out;
  }
  out += fmt::format("\n[check log truncated: {} bytes omitted]\n", tailWritten_ - static_cast<int64_t>(kTailBytes));
  // Once the ring has overflowed, next_ marks the oldest byte, so the text runs from there to the
  // end and then from the start.
  out.append(tail_.data() + next_, kTailBytes - next_);
  out.append(tail_.data(), next_);
  return out;
}

Err killProcessGroup(Process* p) {
  if (p == nullptr || p->pid() <= 0) return {};
  return p->Signal(SIGKILL);
}

}  // namespace tw::checkexec
