// What a forked copy running user code (a jq filter, a template) sends back
// to the process that waits for it: frames of a kind byte ('o' output, 'd' a
// debug line, 'e' the failure), the length in 4 bytes, the text.
#ifndef TW_TEXTOUT_FORKED_FRAMES_H_
#define TW_TEXTOUT_FORKED_FRAMES_H_

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/err.h"

namespace tw::textout {

// How long user code run over a command's output (a jq filter, a template)
// may take before its copy is killed: a loop without end fails there.
inline constexpr std::chrono::milliseconds kUserCodeTimeLimit{10000};

// Writes one frame to the descriptor (a closed reader is ignored).
void PutFrame(int fd, char kind, std::string_view text);

// Reads the copy's frames as they come: output to `w` (followed by a line
// end when `outputLines`), debug lines to `debug`, the failure kept.
class FrameReader {
 public:
  FrameReader(std::ostream& w, std::ostream* debug, bool outputLines) : w_(w), debug_(debug), lines_(outputLines) {}

  // Fails when writing to `w` fails.
  Err Feed(std::string_view data);

  std::optional<std::string> failure;

 private:
  std::ostream& w_;
  std::ostream* debug_;
  bool lines_;
  std::string held_;
};

}  // namespace tw::textout

#endif  // TW_TEXTOUT_FORKED_FRAMES_H_
