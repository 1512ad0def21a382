// Context: cancellation, deadline and request-scoped values for an operation.
//
// A Context is a cheap handle on an immutable node; derived contexts (with a
// value, a deadline or their own cancel function) see their parent's
// cancellation. A deadline is checked when asked (Done, Sleep, Wait) rather
// than by a timer; calls to the server carry it as their own deadline.
#ifndef TW_BASE_CONTEXT_H_
#define TW_BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include "base/err.h"

namespace tw {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  struct Node;
  // A registration made by OnCancel; unregisters when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<Node> node, uint64_t id) : node_(std::move(node)), id_(id) {}
    Registration(Registration&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();

   private:
    void reset();
    std::shared_ptr<Node> node_;
    uint64_t id_ = 0;
  };
  using CancelFunc = std::function<void()>;

  // A context that is never cancelled and has no deadline or values.
  static Context Background();

  // A child that is cancelled by calling the returned function (or with its
  // parent). Cancelling twice does nothing.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child whose deadline is the earlier of `at` and the parent's.
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point at) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration d) const;
  // A child with this context's values but neither its cancellation nor its
  // deadline, for work that may outlive the operation that started it.
  Context WithoutCancel() const;

  // Request-scoped values, one slot per type.
  template <class T>
  Context WithValue(std::shared_ptr<const T> v) const {
    return withValue(std::type_index(typeid(T)), std::move(v));
  }
  template <class T>
  std::shared_ptr<const T> Value() const {
    return std::static_pointer_cast<const T>(value(std::type_index(typeid(T))));
  }

  // Plaintext transport allowed to non-loopback servers.
  Context WithInsecure(bool insecure) const;
  bool Insecure() const;
  // The bearer token that calls to the server carry.
  Context WithToken(std::string token) const;
  std::string Token() const;

  // Canceled(), DeadlineExceeded(), or empty while the context is live.
  Err Error() const;
  bool Done() const { return static_cast<bool>(Error()); }
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when this context is cancelled (at once when it already
  // is). Deadlines do not trigger it. Keep the registration alive for as long
  // as `fn` may run.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  // Waits for `d`, or less when the context ends first; returns Error() then.
  Err Sleep(Clock::duration d) const;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  Context withValue(std::type_index key, std::shared_ptr<const void> v) const;
  std::shared_ptr<const void> value(std::type_index key) const;
  std::shared_ptr<Node> node_;
};

}  // namespace tw

#endif  // TW_BASE_CONTEXT_H_
