/*
 * Packs text into frames and takes them apart again from a byte stream that may be cut anywhere.
 * The length is in the machine's own byte order, as both ends run on the same host.
 */
#include "textout/forked_frames.h"

#include <cstdint>
#include <cstring>
#include <ostream>

#include "base/process.h"

namespace tw::textout {

void PutFrame(int fd, char kind, std::string_view text) {
  std::string frame(1, kind);
  uint32_t n = static_cast<uint32_t>(text.size());
  frame.append(reinterpret_cast<const char*>(&n), sizeof n);
  frame.append(text);
  (void)WriteAllNoSigpipe(fd, frame);
}

Err FrameReader::Feed(std::string_view data) {
  held_.append(data);
  size_t at = 0;
  while (held_.size() - at >= 5) {
    uint32_t n;
    std::memcpy(&n, held_.data() + at + 1, sizeof n);
    // With n = 10 and 4 text bytes held, 4 < 10 stops here; the header stays in held_ and is read
    // again.
    if (held_.size() - at - 5 < n) break;
    char kind = held_[at];
    std::string_view text(held_.data() + at + 5, n);
    at += 5 + n;
    if (kind == 'o') {
      w_ << text;
      if (lines_) w_ << '\n';
      w_.flush();
      if (!w_) return Errorf("writing output: write failed");
    } else if (kind == 'd') {
      if (debug_ != nullptr) *debug_ << text << '\n' << std::flush;
    } else {
      failure = std::string(text);
    }
  }
  held_.erase(0, at);
  return {};
}

}  // namespace tw::textout
