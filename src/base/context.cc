// Context nodes: a tree whose cancellation flows from parents to children.
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/deadline.h"

namespace tw {

struct Context::Node : std::enable_shared_from_this<Node> {
  std::shared_ptr<Node> parent;
  // Value slot (at most one per node).
  std::optional<std::type_index> key;
  std::shared_ptr<const void> value;
  std::optional<Clock::time_point> deadline;  // effective (includes parents')
  bool cancellable = false;                   // has its own cancel state
  bool detached = false;                      // ancestors' cancellation stops here

  std::mutex mu;
  std::condition_variable cv;  // signalled on cancellation and after each callback
  Err err;                     // set once when cancelled
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running = 0;  // the callback being run by cancel(), if any
  std::thread::id runner;
  Registration parentReg;  // link from the nearest cancellable ancestor

  // The nearest node (self included) that can be cancelled.
  Node* cancelNode() {
    for (Node* n = this; n; n = n->parent.get()) {
      if (n->cancellable) return n;
      if (n->detached) return nullptr;
    }
    return nullptr;
  }

  void cancel(Err why) {
    std::unique_lock<std::mutex> lock(mu);
    if (err) return;
    // A deadline that passed before anyone noticed still wins, as if a
    // timer had ended the context at that moment.
    if (why.Is(Canceled()) && deadline && Clock::now() >= *deadline) why = DeadlineExceeded();
    err = std::move(why);
    cv.notify_all();
    // Callbacks run one at a time without the lock, so they may cancel
    // others or drop registrations; a registration dropped meanwhile on
    // another thread waits for its running callback to finish.
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      running = 0;
      cv.notify_all();
    }
  }
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!node_) return;
  {
    std::unique_lock<std::mutex> lock(node_->mu);
    if (node_->callbacks.erase(id_) == 0 && node_->running == id_ && node_->runner != std::this_thread::get_id()) {
      // The callback is running on another thread: whatever it uses must
      // outlive it, so wait until it returns.
      node_->cv.wait(lock, [&] { return node_->running != id_; });
    }
  }
  node_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancellable = true;
  std::weak_ptr<Node> weak = n;
  n->parentReg = OnCancel([weak, self = *this] {
    if (auto c = weak.lock()) c->cancel(self.Error() ? self.Error() : Canceled());
  });
  return {Context(n), [weak] {
            if (auto c = weak.lock()) c->cancel(Canceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point at) const {
  auto [ctx, cancel] = WithCancel();
  if (!ctx.node_->deadline || at < *ctx.node_->deadline) ctx.node_->deadline = at;
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock::duration d) const {
  return WithDeadline(DeadlineAfter(Clock::now(), d));
}

Context Context::WithoutCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->detached = true;
  return Context(n);
}

Context Context::withValue(std::type_index key, std::shared_ptr<const void> v) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->key = key;
  n->value = std::move(v);
  return Context(n);
}

std::shared_ptr<const void> Context::value(std::type_index key) const {
  for (Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key && *n->key == key) return n->value;
  }
  return nullptr;
}

namespace {
struct InsecureValue {
  bool on;
};
struct TokenValue {
  std::string token;
};
}  // namespace

Context Context::WithInsecure(bool insecure) const {
  return WithValue<InsecureValue>(std::make_shared<const InsecureValue>(InsecureValue{insecure}));
}

bool Context::Insecure() const {
  auto v = Value<InsecureValue>();
  return v && v->on;
}

Context Context::WithToken(std::string token) const {
  return WithValue<TokenValue>(std::make_shared<const TokenValue>(TokenValue{std::move(token)}));
}

std::string Context::Token() const {
  auto v = Value<TokenValue>();
  return v ? v->token : std::string();
}

Err Context::Error() const {
  if (Node* c = node_->cancelNode()) {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->err) return c->err;
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return DeadlineExceeded();
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Node* c = node_->cancelNode();
  if (!c) return {};
  std::unique_lock<std::mutex> lock(c->mu);
  if (c->err) {
    lock.unlock();
    fn();
    return {};
  }
  uint64_t id = c->nextId++;
  c->callbacks.emplace(id, std::move(fn));
  return Registration(c->shared_from_this(), id);
}

Err Context::Sleep(Clock::duration d) const {
  // Cap very long waits so that the end point cannot overflow.
  constexpr Clock::duration kLongest = std::chrono::hours(24 * 365 * 100);
  auto until = Clock::now() + std::min(d, kLongest);
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  if (Node* c = node_->cancelNode()) {
    std::unique_lock<std::mutex> lock(c->mu);
    c->cv.wait_until(lock, until, [&] { return static_cast<bool>(c->err); });
  } else {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait_until(lock, until, [] { return false; });
  }
  return Error();
}

}  // namespace tw
