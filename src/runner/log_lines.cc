// Log lines: splitting, cutting of long lines on character boundaries,
// masking that sees across the cuts, and batching.
#include "runner/log_lines.h"

#include "base/text.h"
#include "secretmask/masker.h"

namespace tw::runner {

size_t UTF8CutPoint(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s.size();
  size_t c = limit;
  // Step back over continuation bytes, at most three (a longer run is not
  // UTF-8 and is cut anywhere).
  for (int i = 0; i < 3 && c > 0 && (static_cast<unsigned char>(s[c]) & 0xC0) == 0x80; ++i) --c;
  if (c == 0 || (static_cast<unsigned char>(s[c]) & 0xC0) == 0x80) c = limit;
  return c;
}

LogLines::LogLines(std::shared_ptr<const secretmask::Masker> m, SendFunc send, size_t batch, size_t maxLine,
                   size_t batchBytes)
    : m_(std::move(m)), send_(std::move(send)), batchSize_(batch), maxLine_(maxLine), batchBytesLimit_(batchBytes) {
  batch_.reserve(batchSize_);
}

void LogLines::push(std::string text) {
  // Output that is not UTF-8 goes on with U+FFFD in place of the bad bytes.
  if (!ValidUTF8(text)) text = ReplaceInvalidUTF8(text);
  batchBytes_ += text.size();
  batch_.push_back(std::move(text));
  ++lines_;
  if (batch_.size() >= batchSize_ || batchBytes_ >= batchBytesLimit_) {
    send_(std::move(batch_));
    batch_.clear();
    batch_.reserve(batchSize_);
    batchBytes_ = 0;
  }
}

// Hands on pieces of an over-long line. A piece is masked with the bytes
// after it in view, so a secret that a cut would split is still replaced;
// the mask may end a piece a few bytes past the cut, so cuts leave room.
void LogLines::cutLong(bool lineEnded) {
  size_t lookahead = m_ ? m_->LongestCandidate() : 0;
  size_t room = m_ ? secretmask::Masker::kMask.size() : 0;
  while (partial_.size() > maxLine_ && (lineEnded || partial_.size() >= maxLine_ + lookahead)) {
    size_t stop = UTF8CutPoint(partial_, maxLine_ > room ? maxLine_ - room : maxLine_);
    std::string piece;
    size_t used = stop;
    if (m_) {
      used = m_->MaskPrefix(partial_, stop, &piece);
    } else {
      piece = partial_.substr(0, stop);
    }
    partial_.erase(0, used);
    cut_ = true;
    push(std::move(piece));
  }
}

void LogLines::lineDone(std::string_view line) {
  if (partial_.empty() && !cut_) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= maxLine_) {
      push(m_ ? m_->Mask(line) : std::string(line));
      return;
    }
  }
  partial_.append(line);
  if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
  cutLong(true);
  if (!partial_.empty() || !cut_) push(m_ ? m_->Mask(partial_) : partial_);
  partial_.clear();
  cut_ = false;
}

void LogLines::Write(std::string_view chunk) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(chunk);
      cutLong(false);
      return;
    }
    std::string_view line = chunk.substr(0, nl);
    chunk.remove_prefix(nl + 1);
    lineDone(line);
  }
}

void LogLines::Finish() {
  if (!partial_.empty() || cut_) lineDone(std::string_view());
  if (!batch_.empty()) {
    send_(std::move(batch_));
    batch_.clear();
    batchBytes_ = 0;
  }
}

}  // namespace tw::runner
