// Error chains: plain and wrapping errors, and the cancellation sentinels.
#include "base/err.h"

namespace tw {

Err ErrorNode::Unwrap() const { return {}; }

Err Err::Unwrap() const { return node_ ? node_->Unwrap() : Err(); }

bool Err::Is(const Err& target) const {
  // Only an empty error matches an empty target; the loop below stops at an empty node and would
  // answer false for this pair.
  if (!target.node_) return !node_;
  for (Err e = *this; e.node_; e = e.Unwrap()) {
    if (e.node_ == target.node_) return true;
  }
  return false;
}

std::string PlainError::Text() const {
  if (!cause_) return message_;
  // An empty message adds no separator, so Wrap(cause, "") reads just like its cause.
  if (message_.empty()) return cause_.Text();
  return message_ + ": " + cause_.Text();
}

std::string PlainError::TerminalText() const {
  if (!cause_) return message_;
  if (message_.empty()) return cause_.TerminalText();
  return message_ + ": " + cause_.TerminalText();
}

Err MakeError(std::string message) { return PlainError(std::move(message)); }

Err Wrap(Err cause, std::string context) {
  if (!cause) return {};
  return PlainError(std::move(context), std::move(cause));
}

Err WrapText(Err cause, std::string text) {
  return WrappedTextError(std::move(text), std::move(cause));
}

const Err& Canceled() {
  // One node serves every call: Is() compares node pointers, so a new node each time would match
  // nothing returned earlier.
  static const Err e = MakeError("context canceled");
  return e;
}

const Err& DeadlineExceeded() {
  static const Err e = MakeError("context deadline exceeded");
  return e;
}

}  // namespace tw
