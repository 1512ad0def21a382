// A connection to the server and the dialers that make one.
//
// Dialing applies the address policy (rpc/target_policy.h), picks TLS or
// plaintext, sets the message limits, windows and keepalive, and records what
// the call wrapper (rpc/call.h) needs: whether the bearer token may travel on
// this connection, the environment lookup and the retry sleep. gRPC headers
// stay out of this file; only rpc/call.h and the stubs' users need them.
#ifndef TW_RPC_CONN_H_
#define TW_RPC_CONN_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "rpc/target_policy.h"

namespace grpc {
class Channel;
}

namespace tw::rpc {

// Waits between retry attempts; returns the context's error when it ends
// first. Tests pass one that records the waits instead of sleeping.
using SleepFunc = std::function<Err(const Context&, Clock::duration)>;

// The offset of the first byte of a bearer token that cannot travel in call
// metadata (a control character, DEL or a byte above 0x7E), or npos when
// every byte can. gRPC aborts the process on such a header value, so the
// call wrapper refuses the token first.
size_t UnsendableTokenByte(std::string_view token);

inline constexpr Clock::duration kBlockingDialLimit = std::chrono::seconds(10);
inline constexpr int kMaxMessageBytes = 128 << 20;
inline constexpr int kStreamWindowBytes = 4 << 20;

struct DialOptions {
  GetenvFunc getenv;  // TW_TLS, TW_INSECURE, TW_TRACE, TW_TLS_CA_FILE; empty: process env
  SleepFunc sleep;    // retry waits; empty: Context::Sleep
  // Ping after 20 s without activity, also with no call open (long streams).
  bool keepalive = false;
  // False: calls on this connection never carry the context's bearer token,
  // for talking to an address the user named rather than the signed-in one.
  bool sendToken = true;
  Clock::duration blockLimit = kBlockingDialLimit;
  // A connection of its own: other channels to the same server do not share
  // it (bulk transfers kept from queueing ahead of interactive calls).
  bool ownConnection = false;
};

// A connection: a gRPC channel plus what the call wrapper needs. Copies share
// the channel; Close drops this handle's share, as destroying it does (a local needs no closer).
class Conn {
 public:
  Conn() = default;

  bool IsOpen() const { return state_ != nullptr; }
  // The channel for making stubs; null after Close.
  std::shared_ptr<grpc::Channel> Channel() const;
  // Starts connecting in the background, as the first call would.
  void StartConnecting() const;
  const std::string& Target() const;
  bool UsesTLS() const;
  // The token may ride on this connection: TLS, a loopback host, or a
  // plaintext connection the user allowed with --insecure / TW_INSECURE.
  bool TokenAllowed() const;
  // False when dialed with sendToken = false.
  bool SendsToken() const;
  std::string Getenv(const std::string& name) const;
  GetenvFunc EnvLookup() const;
  Err Sleep(const Context& ctx, Clock::duration d) const;
  void Close() { state_.reset(); }

  struct State;
  explicit Conn(std::shared_ptr<const State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<const State> state_;
};

// Makes gRPC ready for use: runs its static initialisers where the build
// deferred them (the tw executable) and quiets its log and protobuf's. Every dial calls it
// first; code that touches gRPC without dialing must call it itself. Safe to
// call from any thread, any number of times.
void StartGRPC();

// From now on a closed connection's channel stays open until the next one
// closes, or to the end of a process that ends with _exit: tearing a
// channel down waits for gRPC's threads in millisecond sleeps, the last
// tens of milliseconds of a short command. At most one channel is kept.
void ParkClosedChannels();

// The Runner's dial override has this shape.
using DialFunc = std::function<Result<Conn>(const Context&, const std::string&)>;

// Blocking dial: waits until the connection is ready, at most 10 s (or the
// context's deadline). Plaintext is allowed when the context says insecure.
// A failed TLS handshake ends the wait at once (tls_handshake_failed).
Result<Conn> dialWithOptions(const Context& ctx, std::string_view address, const DialOptions& opts = {});
// The normal dial.
Result<Conn> dial(const Context& ctx, std::string_view address, const DialOptions& opts = {});
// Blocking dial with keepalive, for long-lived streams.
Result<Conn> dialStream(const Context& ctx, std::string_view address, DialOptions opts = {});
Result<Conn> dialAgentStream(const Context& ctx, std::string_view address, DialOptions opts = {});
// Returns at once and connects in the background; a failure to connect shows
// in the first call. No context and no deadline apply.
Result<Conn> dialLazy(std::string_view address, bool insecure, const DialOptions& opts = {});

}  // namespace tw::rpc

#endif  // TW_RPC_CONN_H_
