// Result<T>: a value or the error that prevented it.
#ifndef TW_BASE_RESULT_H_
#define TW_BASE_RESULT_H_

#include <cassert>
#include <optional>
#include <utility>

#include "base/err.h"

namespace tw {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // An empty Err is a caller's mistake; it still makes a failed Result, never
  // one that claims a value it does not hold.
  Result(Err err) : err_(std::move(err)) {
    assert(err_);
    if (!err_) err_ = MakeError("internal error: result without value or error");
  }
  template <class N, class = std::enable_if_t<std::is_base_of_v<ErrorNode, std::decay_t<N>>>>
  Result(N&& node) : err_(std::forward<N>(node)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }

  const Err& error() const { return err_; }
  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Err err_;
};

}  // namespace tw

#endif  // TW_BASE_RESULT_H_
