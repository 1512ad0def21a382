// Context nodes: a tree whose cancellation flows from parents to children.
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace tw {

struct Context::Node : std::enable_shared_from_this<Node> {
  std::shared_ptr<Node> parent;
  // Value slot (at most one per node).
  std::optional<std::type_index> key;
  std::shared_ptr<const void> value;
  std::optional<Clock::time_point> deadline;  // effective (includes parents')
  bool cancellable = false;                   // has its own cancel state

  std::mutex mu;
  std::condition_variable cv;
  Err err;  // set once when cancelled
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Registration parentReg;  // link from the nearest cancellable ancestor

  // The nearest node (self included) that can be cancelled.
  Node* cancelNode() {
    for (Node* n = this; n; n = n->parent.get()) {
      if (n->cancellable) return n;
    }
    return nullptr;
  }

  void cancel(const Err& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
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
  std::lock_guard<std::mutex> lock(node_->mu);
  node_->callbacks.erase(id_);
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
  return WithDeadline(Clock::now() + d);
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
  auto until = Clock::now() + d;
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
