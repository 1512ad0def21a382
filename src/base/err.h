// Errors as values: a nullable, immutable chain of error nodes.
//
// `Err` is what fallible functions return (or carry inside `Result<T>`). An
// empty `Err` means success. Each node has a text and optionally a cause, so a
// chain reads outer to inner; `As<T>()` and `Is()` walk the chain the way the
// frame's checks for a coded error, a server status or a cancelled context do.
#ifndef TW_BASE_ERR_H_
#define TW_BASE_ERR_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tw {

class Err;

// One link of an error chain. Subclasses are immutable once built.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The whole text of the error, including what the cause says when this
  // node's text embeds it (as a wrapping error does).
  virtual std::string Text() const = 0;
  // The text as a terminal shows it: Text(), except that a server's words
  // in it (a status's message) keep to one line, their line breaks escaped,
  // so that they cannot start a line of output of their own. Text() stays
  // as it is for the JSON error document and for matching.
  virtual std::string TerminalText() const { return Text(); }
  // The wrapped error, or an empty Err.
  virtual Err Unwrap() const;
};

class [[nodiscard]] Err {
 public:
  Err() = default;
  explicit Err(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}
  // Any node type converts, so `return Error{...};` and
  // `return StatusError{...};` work where an Err is expected.
  template <class T, class = std::enable_if_t<std::is_base_of_v<ErrorNode, std::decay_t<T>>>>
  Err(T&& node) : node_(std::make_shared<std::decay_t<T>>(std::forward<T>(node))) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  std::string TerminalText() const { return node_ ? node_->TerminalText() : std::string(); }
  Err Unwrap() const;
  const ErrorNode* node() const { return node_.get(); }

  // The first node of type T in the chain, or nullptr. The node stays valid
  // while this Err lives: each node owns its cause.
  template <class T>
  const T* As() const {
    for (Err e = *this; e.node_; e = e.Unwrap()) {
      if (auto* p = dynamic_cast<const T*>(e.node_.get())) return p;
    }
    return nullptr;
  }
  template <class T>
  bool Has() const { return As<T>() != nullptr; }

  // Whether `target` (a sentinel made once, such as Canceled()) is this error
  // or anywhere in its chain. Compared by identity.
  bool Is(const Err& target) const;

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a message and an optional cause. With a cause its text is
// "message: cause text", the usual way each layer adds what it was doing.
class PlainError : public ErrorNode {
 public:
  PlainError(std::string message, Err cause = {}) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Text() const override;
  std::string TerminalText() const override;
  Err Unwrap() const override { return cause_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  Err cause_;
};

// An error whose whole text is given and that still wraps a cause, for texts
// where the cause sits inside the sentence (Go's "%w" in the middle).
class WrappedTextError : public ErrorNode {
 public:
  WrappedTextError(std::string text, Err cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Err Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Err cause_;
};

Err MakeError(std::string message);
// "context: cause"; returns an empty Err when cause is empty.
Err Wrap(Err cause, std::string context);
// An error with exactly `text` that wraps `cause`.
Err WrapText(Err cause, std::string text);

template <class... Args>
Err Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return MakeError(fmt::format(f, std::forward<Args>(args)...));
}

// The cancellation of a context, and a deadline that passed.
const Err& Canceled();
const Err& DeadlineExceeded();

}  // namespace tw

#endif  // TW_BASE_ERR_H_
