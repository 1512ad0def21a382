// A script's output as log lines: cut at line ends, masked, held to 64 KiB
// with the line end, and handed on in batches as soon as a batch fills (in
// lines or bytes), so memory stays bounded whatever the script prints.
#ifndef TW_RUNNER_LOG_LINES_H_
#define TW_RUNNER_LOG_LINES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw::secretmask {
class Masker;
}

namespace tw::runner {

// Lines per AppendRunLog call.
inline constexpr size_t kLogBatchLines = 100;
// The longest line text: with its line end it fits in 64 KiB.
inline constexpr size_t kMaxLogLineBytes = 65535;
// A batch is handed on once its text reaches this many bytes, whatever its
// lines: the pieces of one long line would otherwise make batches of 6 MiB.
inline constexpr size_t kLogBatchBytes = 1u << 20;

// The longest prefix of `s` of at most `limit` bytes that does not end
// inside a UTF-8 sequence (at least one byte when s is not empty).
size_t UTF8CutPoint(std::string_view s, size_t limit);

class LogLines {
 public:
  using SendFunc = std::function<void(std::vector<std::string> lines)>;
  // `m` may be null (nothing masked).
  LogLines(std::shared_ptr<const secretmask::Masker> m, SendFunc send, size_t batch = kLogBatchLines,
           size_t maxLine = kMaxLogLineBytes, size_t batchBytes = kLogBatchBytes);

  // Output as it arrives, in any pieces.
  void Write(std::string_view chunk);
  // The last line (it needs no line end) and the last, partial batch.
  void Finish();

  int64_t lines() const { return lines_; }

 private:
  void lineDone(std::string_view line);
  void cutLong(bool lineEnded);
  void push(std::string text);

  std::shared_ptr<const secretmask::Masker> m_;
  SendFunc send_;
  size_t batchSize_, maxLine_, batchBytesLimit_;
  size_t batchBytes_ = 0;
  std::string partial_;  // the current line's bytes not yet handed on
  bool cut_ = false;     // the current line has been cut already
  std::vector<std::string> batch_;
  int64_t lines_ = 0;
};

}  // namespace tw::runner

#endif  // TW_RUNNER_LOG_LINES_H_
