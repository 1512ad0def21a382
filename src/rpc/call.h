// The one call wrapper every server call goes through.
//
// Each unary attempt gets a fresh grpc::ClientContext carrying the context's
// deadline and cancellation, the bearer token as "authorization" metadata and
// the requested compression; Unavailable is retried for safe methods (three
// attempts, 250 ms then 500 ms apart); every attempt is traced; the final
// status becomes an error value that keeps code and message. Streams get the
// same prepared context and a trace line for their opening, no retry.
//
//   auto resp = rpc::Call(conn, ctx, "RepositoryService/GetRef",
//       [&](grpc::ClientContext& c, GetRefResponse* out) { return stub.GetRef(&c, req, out); });
#ifndef TW_RPC_CALL_H_
#define TW_RPC_CALL_H_

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "rpc/conn.h"

namespace tw::rpc {

struct CallOptions {
  // Compress outgoing messages with gzip. Callers that want zstd get gzip:
  // this gRPC cannot register a zstd codec, so the program never offers it.
  bool compress = false;
  // Streams only: the call ends (DeadlineExceeded, naming the method) when
  // a Read, Write or Finish through the Stream waits this long for the
  // server; zero: never. A stalled server then cannot hold a command
  // forever, while time the caller spends between reads does not count.
  Clock::duration idleLimit{};
};

// A finished call's status as an error (empty for OK). When the context was
// cancelled or ran out, that stays in the chain too, so a cancelled command
// is recognised as such.
Err statusToErr(const grpc::Status& status, const Context& ctx);
Err statusToErr(const grpc::Status& status);

namespace detail {

using AttemptFunc = std::function<grpc::Status(grpc::ClientContext&)>;
// Retry, trace and status conversion around `attempt`.
Err invokeUnary(const Conn& conn, const Context& ctx, std::string_view method, const CallOptions& opts,
                const AttemptFunc& attempt);

// The response type of a callable (grpc::ClientContext&, Resp*).
template <class F>
struct callTraits : callTraits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class C, class R, class A, class Out>
struct callTraits<R (C::*)(A, Out*) const> {
  using Response = Out;
};
template <class C, class R, class A, class Out>
struct callTraits<R (C::*)(A, Out*)> {
  using Response = Out;
};

// Call's response type: given explicitly, or read from the callable.
struct deduceResponse {};
template <class Resp, class Fn>
struct responseOf {
  using type = Resp;
};
template <class Fn>
struct responseOf<deduceResponse, Fn> {
  using type = typename callTraits<Fn>::Response;
};

// Owns the ClientContext of one stream and its link to the tw::Context.
class StreamCall;
// Cancels a stream's call once it has been idle for its limit.
class IdleWatch;
struct IdleWatchDeleter {
  void operator()(IdleWatch* p) const;
};
using IdleWatchPtr = std::unique_ptr<IdleWatch, IdleWatchDeleter>;
IdleWatchPtr watchIdle(StreamCall& call, Clock::duration limit, std::string_view method);
// A wait on the server begins or ends.
void waitBegins(IdleWatch& w);
void waitEnds(IdleWatch& w);
// The error of a stream the watch ended, or none.
Err idleError(const IdleWatch& w);
struct StreamCallDeleter {
  void operator()(StreamCall* p) const;
};
using StreamCallPtr = std::unique_ptr<StreamCall, StreamCallDeleter>;
Result<StreamCallPtr> prepareStream(const Conn& conn, const Context& ctx, const CallOptions& opts);
grpc::ClientContext& clientOf(StreamCall& call);
Err finishStream(StreamCall& call, const grpc::Status& status);
void traceStreamOpen(const Conn& conn, const Context& ctx, std::string_view method, Clock::time_point start,
                     const Err& err);

}  // namespace detail

// One unary call. `method` is "Service/Method" (the API package is added) or
// a full path "/package.Service/Method". `fn` makes the call on the given
// ClientContext and fills `out`; it runs once per attempt. The response type
// comes from `fn`'s second parameter, or explicitly: Call<GetRefResponse>(...).
template <class R = detail::deduceResponse, class Fn, class Resp = typename detail::responseOf<R, Fn>::type>
Result<Resp> Call(const Conn& conn, const Context& ctx, std::string_view method, Fn&& fn,
                  const CallOptions& opts = {}) {
  Resp out{};
  Err err = detail::invokeUnary(conn, ctx, method, opts, [&](grpc::ClientContext& c) {
    out = Resp{};
    return fn(c, &out);
  });
  if (err) return err;
  return Result<Resp>(std::move(out));
}

// An open stream together with the ClientContext it runs on; the stream is
// always destroyed first.
template <class S>
class Stream {
 public:
  Stream(detail::StreamCallPtr call, std::unique_ptr<S> stream, detail::IdleWatchPtr idle = nullptr)
      : call_(std::move(call)), idle_(std::move(idle)), stream_(std::move(stream)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& o) noexcept {
    stream_.reset();
    idle_.reset();
    call_ = std::move(o.call_);
    idle_ = std::move(o.idle_);
    stream_ = std::move(o.stream_);
    return *this;
  }
  ~Stream() {
    stream_.reset();
    idle_.reset();
  }

  S* operator->() const { return stream_.get(); }
  S& operator*() const { return *stream_; }
  grpc::ClientContext& Client() const { return detail::clientOf(*call_); }
  // Read and Write of the gRPC stream, timed by the idle watch; streams
  // opened with an idle limit go through these.
  template <class M>
  bool Read(M* m) {
    return waited([&] { return stream_->Read(m); });
  }
  template <class M>
  bool Write(const M& m) {
    return waited([&] { return stream_->Write(m); });
  }
  // Finishes the stream (Finish() of the gRPC stream) and converts its
  // status; a stream the idle watch ended says so.
  Err Finish() {
    Err err = detail::finishStream(*call_, waited([&] { return stream_->Finish(); }));
    if (idle_) {
      if (Err stalled = detail::idleError(*idle_)) return stalled;
    }
    return err;
  }

 private:
  template <class F>
  auto waited(F&& f) {
    if (idle_) detail::waitBegins(*idle_);
    auto r = f();
    if (idle_) detail::waitEnds(*idle_);
    return r;
  }

  detail::StreamCallPtr call_;
  detail::IdleWatchPtr idle_;  // stopped before the call's context goes
  std::unique_ptr<S> stream_;
};

// Opens a stream: `open` gets the prepared ClientContext and returns the
// stub's stream (std::unique_ptr<ClientReader<...>> and the like).
template <class Fn>
auto OpenStream(const Conn& conn, const Context& ctx, std::string_view method, Fn&& open,
                const CallOptions& opts = {})
    -> Result<Stream<typename std::invoke_result_t<Fn&, grpc::ClientContext&>::element_type>> {
  using S = typename std::invoke_result_t<Fn&, grpc::ClientContext&>::element_type;
  auto call = detail::prepareStream(conn, ctx, opts);
  if (!call) return call.error();
  auto start = Clock::now();
  detail::IdleWatchPtr idle;
  if (opts.idleLimit > Clock::duration::zero()) idle = detail::watchIdle(**call, opts.idleLimit, method);
  std::unique_ptr<S> stream = open(detail::clientOf(**call));
  Err err = stream ? Err() : Errorf("could not open the stream {}", method);
  detail::traceStreamOpen(conn, ctx, method, start, err);
  if (err) return err;
  return Stream<S>(std::move(*call), std::move(stream), std::move(idle));
}

}  // namespace tw::rpc

#endif  // TW_RPC_CALL_H_
