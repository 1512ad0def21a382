// Dialing: transport credentials, channel arguments, blocking and lazy dials.
#include "rpc/conn.h"

#include <atomic>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/security/credentials.h>

#include "api/protobuf_log.h"
#include "base/coded_error.h"
#include "base/deadline.h"
#include "base/fatal_note.h"
#include "base/strings.h"

namespace tw::rpc {

struct Conn::State {
  // A lazy connection makes its channel (and starts gRPC) on first use: a
  // command that ends up making no call pays for neither.
  std::function<std::shared_ptr<grpc::Channel>()> makeChannel;
  mutable std::once_flag made;
  mutable std::shared_ptr<grpc::Channel> channel;
  std::string target;
  bool useTLS = false;
  bool tokenAllowed = false;
  bool sendToken = true;
  GetenvFunc getenv;
  SleepFunc sleep;

  ~State();
};

namespace {

std::atomic<bool> gParkChannels{false};
std::mutex gParkedMu;
// Never destroyed: a parked channel must outlive static destructors.
std::shared_ptr<grpc::Channel>* gParked = nullptr;

}  // namespace

void ParkClosedChannels() { gParkChannels = true; }

Conn::State::~State() {
  if (!gParkChannels || !channel) return;
  std::shared_ptr<grpc::Channel> before;
  {
    std::lock_guard<std::mutex> lock(gParkedMu);
    if (gParked == nullptr) gParked = new std::shared_ptr<grpc::Channel>();
    before = std::exchange(*gParked, std::move(channel));
  }
}

std::shared_ptr<grpc::Channel> Conn::Channel() const {
  if (!state_) return nullptr;
  std::call_once(state_->made, [s = state_.get()] {
    if (s->makeChannel) s->channel = s->makeChannel();
  });
  return state_->channel;
}

void Conn::StartConnecting() const {
  if (auto ch = Channel()) (void)ch->GetState(true);
}

const std::string& Conn::Target() const {
  static const std::string kEmpty;
  return state_ ? state_->target : kEmpty;
}

bool Conn::UsesTLS() const { return state_ && state_->useTLS; }
bool Conn::TokenAllowed() const { return state_ && state_->tokenAllowed; }
bool Conn::SendsToken() const { return state_ && state_->sendToken; }

std::string Conn::Getenv(const std::string& name) const {
  return lookupEnv(state_ ? state_->getenv : GetenvFunc(), name);
}

GetenvFunc Conn::EnvLookup() const { return state_ ? state_->getenv : GetenvFunc(); }

Err Conn::Sleep(const Context& ctx, Clock::duration d) const {
  if (state_ && state_->sleep) return state_->sleep(ctx, d);
  return ctx.Sleep(d);
}

namespace {

// Where Linux distributions keep the system trust store as one PEM bundle.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot open {}", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("cannot read {}", path);
  return ss.str();
}

// The roots to verify servers with: empty means gRPC's default, which is the
// system store. With an extra CA file, the system bundle plus that file.
Result<std::string> rootCertificates(const GetenvFunc& getenv) {
  std::string extraPath = TrimSpace(lookupEnv(getenv, std::string(kTLSCAFileEnv)));
  if (extraPath.empty()) return std::string();
  auto extra = readFile(extraPath);
  if (!extra) return Wrap(extra.error(), std::string(kTLSCAFileEnv));
  if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Errorf("{}: {} holds no PEM certificate", kTLSCAFileEnv, extraPath);
  }
  std::string roots;
  for (const char* bundle : kSystemBundles) {
    if (auto sys = readFile(bundle); sys && !sys->empty()) {
      roots = std::move(*sys);
      break;
    }
  }
  if (!roots.empty() && roots.back() != '\n') roots.push_back('\n');
  return roots + *extra;
}

}  // namespace

// In the tw executable the gRPC libraries' static initialisers (trace flags,
// per-CPU statistics that read the CPU list, an eventfd probe, registries:
// over three hundred of them) are moved out of .init_array into this section
// at link time (cmake/StaticDeps.cmake), so that a command that never
// connects does not pay for them. They run here, in link order, before the
// first use of gRPC. In binaries linked with the archives as they are (tests,
// the test server) the section is absent and the symbols are null.
extern "C" {
using initFunc = void (*)();
extern const initFunc __start_tw_grpc_init_array[] __attribute__((weak, visibility("hidden")));
extern const initFunc __stop_tw_grpc_init_array[] __attribute__((weak, visibility("hidden")));
}

void StartGRPC() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before any message is built for a call: the library's log lines never
    // reach the terminal.
    api::QuietProtobufLog();
    if (__start_tw_grpc_init_array != nullptr) {
      for (const initFunc* f = __start_tw_grpc_init_array; f != __stop_tw_grpc_init_array; ++f) (*f)();
    }
    // gRPC writes its own diagnostics (failed handshakes, reconnects) to
    // standard error, which belongs to the program's messages and error
    // documents. Failures reach the caller as statuses instead; setting
    // GRPC_VERBOSITY or GRPC_TRACE brings gRPC's log back for debugging.
    if (!ProcessGetenv("GRPC_VERBOSITY").empty() || !ProcessGetenv("GRPC_TRACE").empty()) return;
    gpr_set_log_function([](gpr_log_func_args* a) {
      // gRPC writes this line and then aborts: the program stops through
      // its own last-resort report instead, which says what happened.
      if (a->severity == GPR_LOG_SEVERITY_ERROR && a->message != nullptr &&
          (HasPrefix(a->message, "assertion failed") || HasPrefix(a->message, "UNREACHABLE CODE"))) {
        SetFatalNote(fmt::format("the gRPC library stopped: {} ({}:{})", a->message,
                                 a->file != nullptr ? a->file : "?", a->line));
        std::terminate();
      }
    });
  });
}

namespace {

struct channelSetup {
  DialTarget target;
  std::string roots;  // extra PEM roots for TLS
  bool tokenAllowed = false;
  bool keepalive = false;
  bool ownConnection = false;
};

// What a connection needs decided before any gRPC work: the target, whether
// the token may ride on it, the extra roots (a bad CA file fails the dial).
Result<channelSetup> dialOptions(std::string_view address, bool insecure, const DialOptions& opts) {
  channelSetup s;
  s.target = resolveDialTargetPolicy(address, insecure, opts.getenv);
  if (s.target.target.empty()) return Errorf("cannot dial an empty server address");
  if (Err e = CheckServerAddress(address)) return e;
  std::string host = extractDialHost(s.target.target);
  s.tokenAllowed = s.target.useTLS || isLoopbackHost(host) || insecureTransportRequested(insecure, opts.getenv);
  if (s.target.useTLS) {
    auto roots = rootCertificates(opts.getenv);
    if (!roots) return roots.error();
    s.roots = std::move(*roots);
  }
  s.keepalive = opts.keepalive;
  s.ownConnection = opts.ownConnection;
  return s;
}

// The channel with the standard options of every connection: credentials,
// message limits, windows, keepalive when asked.
std::shared_ptr<grpc::Channel> createChannel(const channelSetup& s) {
  StartGRPC();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (s.target.useTLS) {
    // gRPC verifies the certificate against the target's host (the server
    // name) and negotiates TLS 1.2 or newer.
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = s.roots;
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  // The per-stream window, kept fixed: the bandwidth probe would grow it,
  // and the connection's window with it, until a stream whose reader is
  // slower than the server (a checkout storing contents) holds tens of MiB
  // of received bytes in gRPC's buffers.
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // gRPC shares a connection between channels of the same target and
  // options; a pool of the channel's own keeps it apart.
  if (s.ownConnection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (s.keepalive) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 20000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  return grpc::CreateCustomChannel(s.target.target, creds, args);
}

Conn makeConn(const channelSetup& s, const DialOptions& opts, bool lazy) {
  auto state = std::make_shared<Conn::State>();
  if (lazy) {
    state->makeChannel = [s] { return createChannel(s); };
  } else {
    state->channel = createChannel(s);
  }
  state->target = s.target.target;
  state->useTLS = s.target.useTLS;
  state->tokenAllowed = s.tokenAllowed;
  state->sendToken = opts.sendToken;
  state->getenv = opts.getenv;
  state->sleep = opts.sleep;
  return Conn(std::move(state));
}

std::chrono::system_clock::time_point toSystem(Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
}

// Why a channel in transient failure could not connect, as gRPC tells a call
// that does not wait for a connection: "failed to connect to all addresses;
// last error: UNKNOWN: ipv4:127.0.0.1:443: Ssl handshake failed: ...". The
// probe is the standard health check without credentials; on a failed
// channel it fails at once inside the process. Empty when there is no reason.
std::string connectFailure(grpc::Channel& ch) {
  if (ch.GetState(/*try_to_connect=*/false) != GRPC_CHANNEL_TRANSIENT_FAILURE) return {};
  grpc::ClientContext c;
  c.set_wait_for_ready(false);
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  grpc::Slice empty{std::string()};
  grpc::ByteBuffer req(&empty, 1);
  grpc::ByteBuffer resp;
  grpc::internal::RpcMethod probe("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(&ch, probe, &c, req, &resp);
  if (st.error_code() != grpc::StatusCode::UNAVAILABLE) return {};
  std::string why = st.error_message();
  constexpr std::string_view kLast = "last error: ";
  if (auto at = why.find(kLast); at != std::string::npos) why.erase(0, at + kLast.size());
  constexpr std::string_view kUnknown = "UNKNOWN: ";
  if (why.starts_with(kUnknown)) why.erase(0, kUnknown.size());
  return why;
}

// A failed TLS handshake (an untrusted certificate, one for another name, a
// server without TLS) fails again on every reconnect: waiting out the dial
// limit would only hide the reason.
bool isHandshakeFailure(const std::string& why) {
  std::string s = ToLowerASCII(why);
  return s.find("handshake failed") != std::string::npos || s.find("not in peer certificate") != std::string::npos;
}

Err handshakeFailed(const std::string& target, const std::string& why) {
  return Error("tls_handshake_failed", fmt::format("TLS handshake with {} failed ({})", target, why),
               "Check the server address. If the server's certificate comes from a private certificate authority, "
               "set TW_TLS_CA_FILE to that authority's certificate (PEM); if the server does not use TLS, give a "
               "grpc:// address.");
}

// Waits for the channel to become ready, checking the context between short
// waits so that a cancelled command stops at once.
Err waitReady(const Context& ctx, grpc::Channel& ch, Clock::time_point until, const std::string& target) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  auto prev = GRPC_CHANNEL_IDLE;
  for (;;) {
    auto state = ch.GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return {};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && prev != state) {
      if (std::string why = connectFailure(ch); isHandshakeFailure(why)) return handshakeFailed(target, why);
    }
    prev = state;
    auto now = Clock::now();
    Err e = ctx.Error();
    if (!e && now >= until) e = DeadlineExceeded();
    if (e) {
      // Out of time: say what the last connection attempt ran into.
      std::string why = e.Is(DeadlineExceeded()) ? connectFailure(ch) : std::string();
      if (why.empty()) return Wrap(e, "connecting to " + target);
      return WrapText(e, fmt::format("connecting to {}: {} (last error: {})", target, e.Text(), why));
    }
    ch.WaitForStateChange(state, toSystem(std::min(until, now + kSlice)));
  }
}

}  // namespace

Result<Conn> dialWithOptions(const Context& ctx, std::string_view address, const DialOptions& opts) {
  auto until = DeadlineAfter(Clock::now(), opts.blockLimit);
  if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
  auto setup = dialOptions(address, insecureFromContext(ctx), opts);
  if (!setup) return setup.error();
  Conn conn = makeConn(*setup, opts, false);
  if (Err e = waitReady(ctx, *conn.Channel(), until, setup->target.target)) return e;
  return conn;
}

Result<Conn> dial(const Context& ctx, std::string_view address, const DialOptions& opts) {
  return dialWithOptions(ctx, address, opts);
}

Result<Conn> dialStream(const Context& ctx, std::string_view address, DialOptions opts) {
  opts.keepalive = true;
  return dialWithOptions(ctx, address, opts);
}

Result<Conn> dialAgentStream(const Context& ctx, std::string_view address, DialOptions opts) {
  return dialStream(ctx, address, std::move(opts));
}

Result<Conn> dialLazy(std::string_view address, bool insecure, const DialOptions& opts) {
  auto setup = dialOptions(address, insecure, opts);
  if (!setup) return setup.error();
  return makeConn(*setup, opts, true);
}

}  // namespace tw::rpc
