// The call wrapper: per-attempt client contexts, retry, trace, status errors.
#include "rpc/call.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>

#include "base/coded_error.h"
#include "base/heap.h"
#include "rpc/retry.h"
#include "base/strings.h"
#include "rpc/trace.h"

namespace tw::rpc {

namespace {

constexpr Clock::duration kRetryStep = std::chrono::milliseconds(250);

// Lets a cancellation callback reach a ClientContext without outliving it:
// the owner clears `client` under the lock before the context dies.
struct cancelLink {
  std::mutex mu;
  grpc::ClientContext* client = nullptr;
};

// The context's deadline on gRPC's monotonic clock, which runs with ours.
// A wall-clock deadline is converted twice (here and inside gRPC), and a
// thread preempted between the two clock readings of either conversion
// moved the call's end before the context's: the call then failed with
// DEADLINE_EXCEEDED while the context had not yet expired, and the error
// lost its DeadlineExceeded cause. Our clock is read first, so a pause
// between the readings can only move the call's end later.
gpr_timespec grpcDeadline(Clock::time_point t) {
  auto left = t - Clock::now();
  gpr_timespec now = gpr_now(GPR_CLOCK_MONOTONIC);
  if (left <= Clock::duration::zero()) return now;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return gpr_time_add(now, gpr_time_from_nanos(nanos, GPR_TIMESPAN));
}

std::string bearerToken(const Conn& conn, const Context& ctx) {
  if (!conn.SendsToken()) return {};
  return TrimSpace(ctx.Token());
}

Err refuseTokenInClear(const Conn& conn) {
  Error e("insecure_transport",
          fmt::format("refusing to send the sign-in token to {} over a connection without TLS", conn.Target()),
          "Use a grpcs:// address, or pass --insecure (or set TW_INSECURE=1) if this server is meant to be reached "
          "without TLS.");
  return e;
}

// Checks done before any attempt: an open connection, a token that can be
// sent at all, and no token in clear to a host the user did not allow
// plaintext for.
Err checkCallable(const Conn& conn, const std::string& token) {
  if (!conn.IsOpen()) return Errorf("the connection to the server is closed");
  // A lazy connection may not have made its channel yet; the call's client
  // context needs gRPC started either way.
  StartGRPC();
  if (UnsendableTokenByte(token) != std::string_view::npos) {
    return Error("malformed_token",
                 "the sign-in token holds a character a token cannot hold (a control character, DEL or a byte "
                 "above 0x7E); it was not sent",
                 "Sign in again with tw auth login or tw auth use-key.");
  }
  if (!token.empty() && !conn.TokenAllowed()) return refuseTokenInClear(conn);
  return {};
}

}  // namespace

size_t UnsendableTokenByte(std::string_view token) {
  for (size_t i = 0; i < token.size(); ++i) {
    auto c = static_cast<unsigned char>(token[i]);
    if (c < 0x20 || c > 0x7E) return i;
  }
  return std::string_view::npos;
}

// One attempt's ClientContext, set up from the tw::Context.
class detail::StreamCall {
 public:
  StreamCall(const Context& ctx, const std::string& token, const CallOptions& opts)
      : ctx_(ctx), link_(std::make_shared<cancelLink>()) {
    if (auto dl = ctx.Deadline()) client_.set_deadline(grpcDeadline(*dl));
    if (!token.empty()) client_.AddMetadata("authorization", "Bearer " + token);
    if (opts.compress) {
      KeepSmallFreedHeap();
      client_.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    }
    link_->client = &client_;
    reg_ = ctx.OnCancel([link = link_] {
      std::lock_guard<std::mutex> lock(link->mu);
      if (link->client) link->client->TryCancel();
    });
  }
  ~StreamCall() {
    reg_ = Context::Registration();
    std::lock_guard<std::mutex> lock(link_->mu);
    link_->client = nullptr;
  }
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  grpc::ClientContext& client() { return client_; }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  grpc::ClientContext client_;
  std::shared_ptr<cancelLink> link_;
  Context::Registration reg_;
};

Err statusToErr(const grpc::Status& status, const Context& ctx) {
  if (status.ok()) return {};
  auto code = static_cast<StatusCode>(status.error_code());
  Err cause;
  if (code == StatusCode::Canceled || code == StatusCode::DeadlineExceeded) cause = ctx.Error();
  return StatusError(code, status.error_message(), cause);
}

Err statusToErr(const grpc::Status& status) { return statusToErr(status, Context::Background()); }

namespace detail {

void StreamCallDeleter::operator()(StreamCall* p) const { delete p; }

grpc::ClientContext& clientOf(StreamCall& call) { return call.client(); }

Err finishStream(StreamCall& call, const grpc::Status& status) { return statusToErr(status, call.ctx()); }

class IdleWatch {
 public:
  IdleWatch(grpc::ClientContext* client, Clock::duration limit, std::string method)
      : client_(client), limit_(limit), method_(std::move(method)) {
    thread_ = std::thread([this] { run(); });
  }
  ~IdleWatch() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Begin() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiting_ = true;
      since_ = Clock::now();
    }
    cv_.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    waiting_ = false;
  }
  Err Error() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fired_) return {};
    auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count() / 1000.0;
    std::string text = fmt::format("the server sent nothing for {}s on {}; the call was ended", secs, method_);
    tw::Error e("stream_stalled", text,
            "Run the same command again; if the server stalls again, tw doctor checks the connection.");
    e.Cause = StatusError(StatusCode::DeadlineExceeded, text);
    return Err(std::move(e));
  }

 private:
  // Only a wait on the server counts, not the caller's own time between
  // reads (flow control keeps the server from sending meanwhile).
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (!waiting_) {
        cv_.wait(lock);
        continue;
      }
      Clock::time_point due = since_ + limit_;
      if (Clock::now() >= due) {
        fired_ = true;
        client_->TryCancel();
        return;
      }
      cv_.wait_until(lock, due);
    }
  }

  grpc::ClientContext* client_;
  const Clock::duration limit_;
  const std::string method_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point since_;
  bool waiting_ = false, stop_ = false, fired_ = false;
  std::thread thread_;
};

void IdleWatchDeleter::operator()(IdleWatch* p) const { delete p; }

IdleWatchPtr watchIdle(StreamCall& call, Clock::duration limit, std::string_view method) {
  return IdleWatchPtr(new IdleWatch(&call.client(), limit, std::string(method)));
}

void waitBegins(IdleWatch& w) { w.Begin(); }
void waitEnds(IdleWatch& w) { w.End(); }

Err idleError(const IdleWatch& w) { return w.Error(); }

Result<StreamCallPtr> prepareStream(const Conn& conn, const Context& ctx, const CallOptions& opts) {
  std::string token = bearerToken(conn, ctx);
  if (Err e = checkCallable(conn, token)) return e;
  return StreamCallPtr(new StreamCall(ctx, token, opts));
}

void traceStreamOpen(const Conn& conn, const Context& ctx, std::string_view method, Clock::time_point start,
                     const Err& err) {
  auto getenv = conn.EnvLookup();
  if (tracePath(getenv).empty()) return;
  auto rec = traceCall(fullMethodPath(method), start, err, true);
  redactSecret(rec, TrimSpace(ctx.Token()));
  traceEvent(std::move(rec), getenv);
}

namespace {

Err attemptOnce(const Conn& conn, const Context& ctx, const std::string& full, const std::string& token,
                const CallOptions& opts, const AttemptFunc& attempt) {
  auto start = Clock::now();
  Err err;
  {
    StreamCall call(ctx, token, opts);
    err = statusToErr(attempt(call.client()), ctx);
  }
  auto getenv = conn.EnvLookup();
  if (!tracePath(getenv).empty()) {
    auto rec = traceCall(full, start, err, false);
    redactSecret(rec, TrimSpace(ctx.Token()));
    traceEvent(std::move(rec), getenv);
  }
  return err;
}

}  // namespace

Err invokeUnary(const Conn& conn, const Context& ctx, std::string_view method, const CallOptions& opts,
                const AttemptFunc& attempt) {
  std::string token = bearerToken(conn, ctx);
  if (Err e = checkCallable(conn, token)) return e;
  std::string full = fullMethodPath(method);
  bool safe = rpcRetrySafe(full);
  int limit = safe ? 3 : 1;
  for (int n = 1;; n++) {
    Err err = attemptOnce(conn, ctx, full, token, opts, attempt);
    if (StatusCodeOf(err) != StatusCode::Unavailable) return err;
    if (n >= limit) return rpcUnavailableError(rpcMethodName(full), n, safe, err);
    // A command cancelled while waiting gets the plain Unavailable error.
    if (conn.Sleep(ctx, n * kRetryStep)) return err;
  }
}

}  // namespace detail

}  // namespace tw::rpc
