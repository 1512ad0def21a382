// Detaching a checks-only daemon from its stream, and standing by with
// cheap polls until a check is queued.
#include <random>

#include "agentd/daemon.h"
#include "agentd/doorbell.h"
#include "base/deadline.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/time_format.h"
#include <grpcpp/channel.h>

#include "proto/core/v1/agent.grpc.pb.h"
#include "rpc/call.h"

namespace tw::agentd {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// These two codes are taken as a standing no, so TryDetach and Standby both give up on polling and
// keep to the stream. Other errors count as passing ones and are tried again.
bool isRefusal(const Err& err) {
  StatusCode c = StatusCodeOf(err);
  return c == StatusCode::FailedPrecondition || c == StatusCode::Unimplemented;
}

// Adds a random extra of up to a tenth, so 30s becomes 30s to 33s and many daemons do not poll in
// step. The delay is never shortened. Zero or less comes back as it is, because the distribution
// needs an upper bound that is not below 0.
Duration jitter(Duration d) {
  if (d <= Duration::zero()) return d;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, d.count() / 10);
  return d + Duration(dist(rng));
}

}  // namespace

// The flag wins over the environment variable, and a result of zero means the daemon does not
// detach. An empty getenv counts as an unset variable.
Result<Duration> DetachAfterFor(bool checksOnly, bool flagGiven, Duration flagValue,
                                const std::function<std::string(const std::string&)>& getenv) {
  if (flagGiven) {
    if (flagValue < Duration::zero()) {
      return Err(Error("invalid_args", "--detach-after must not be negative", "Use 0 to stay connected."));
    }
    // Comes before the checksOnly test, so an explicit 0 is accepted for an interactive daemon
    // too.
    if (flagValue == Duration::zero()) return Duration::zero();
    if (!checksOnly) {
      return Err(Error("invalid_args", "--detach-after works with --automation (or --ci) only",
                       "Only an automation agent can detach; an interactive agent daemon holds its stream for its "
                       "conversations."));
    }
    return flagValue;
  }
  if (!checksOnly) return Duration::zero();
  std::string v = TrimSpace(getenv ? getenv("TARNWICK_AGENT_DETACH_AFTER") : std::string());
  if (v.empty()) return Duration(minutes(2));
  auto d = ParseDuration(v);
  if (!d || *d < Duration::zero()) {
    return Err(Error("invalid_args", "TARNWICK_AGENT_DETACH_AFTER is not a duration: " + v,
                     "Use a value like 2m, or 0 to stay connected."));
  }
  return *d;
}

// Unlike DetachAfterFor, this ignores a value that does not parse instead of refusing it. Anything
// under 10ms is ignored as well, since it would have Standby poll almost without a pause.
std::optional<Duration> StandbyPollOverride(const std::function<std::string(const std::string&)>& getenv) {
  std::string v = TrimSpace(getenv ? getenv("TARNWICK_AGENT_POLL_INTERVAL") : std::string());
  if (v.empty()) return std::nullopt;
  auto d = ParseDuration(v);
  if (!d || *d < milliseconds(10)) return std::nullopt;
  return *d;
}

// The count excludes the failure at hand: 0 gives 30s, 1 gives 1m, 2 gives 2m, 3 gives 4m, and 4
// would give 8m, so it is cut to 5m. The early return also ends the doubling long before it could
// overflow.
Duration StandbyFailureDelay(int failures) {
  Duration d = seconds(30);
  for (int i = 0; i < failures && i < 8; ++i) {
    d *= 2;
    if (d >= minutes(5)) return minutes(5);
  }
  return std::min<Duration>(d, minutes(5));
}

// Zero or a negative number means the server named no delay. The clamp bounds what it does name:
// 1000 becomes 5s and 3600000 becomes 5m.
Duration StandbyPollDelay(int64_t pollAfterMs) {
  Duration d = pollAfterMs > 0 ? SaturatingDuration(pollAfterMs, milliseconds(1)) : Duration(seconds(30));
  return std::clamp<Duration>(d, seconds(5), minutes(5));
}

// Sets how often runDetachWatch samples idleness: 2m gives 5s, 4s gives 2s. The 1ms floor keeps
// the tick above zero, without which the watch would spin on one instant.
Duration DetachTick(Duration detachAfter) {
  if (detachAfter >= seconds(10)) return seconds(5);
  return std::max<Duration>(detachAfter / 2, milliseconds(1));
}

v1::StandbyPollRequest Daemon::standbyPollRequest() const {
  v1::StandbyPollRequest req;
  // Protobuf string fields must hold valid UTF-8, and a name can come from outside the program.
  req.set_name(ToValidUTF8(ResolvedAgentName(Name)));
  req.set_runtime("ci");
  req.set_version(ToValidUTF8(version()));
  for (const auto& r : containerRuntimes()) req.add_container_runtimes(r);
  req.set_allow_host_exec(allowHostExec());
  req.set_instance_id(InstanceID);
  req.set_doorbell_open(DoorbellOpen.load());
  return req;
}

// Dials on first use and keeps the connection for later polls. A failed dial stores nothing, so
// the next poll dials again.
Result<rpc::Conn> Daemon::pollConnection() {
  std::lock_guard<std::mutex> lock(pollMu_);
  if (pollConn_) return *pollConn_;
  auto c = dialLazy(Host.ServerAddr, Host.Insecure);
  if (!c) return c.error();
  pollConn_ = *c;
  return *c;
}

void Daemon::ClosePollConnection() {
  std::lock_guard<std::mutex> lock(pollMu_);
  if (pollConn_) pollConn_->Close();
  pollConn_.reset();
}

Result<v1::StandbyPollResponse> Daemon::standbyPollRPC(const Context& ctx) {
  // A set StandbyPollFn replaces the whole exchange, before any connection is made; the tests
  // script their answers through it.
  if (StandbyPollFn) return StandbyPollFn(ctx);
  auto conn = pollConnection();
  if (!conn) return conn.error();
  v1::StandbyPollRequest req = standbyPollRequest();
  for (const auto& c : containerRuntimes()) req.add_container_runtimes(c);
  req.set_allow_host_exec(allowHostExec());
  req.set_instance_id(InstanceID);
  req.set_doorbell_open(DoorbellOpen.load());
  // Bounds one poll, so a server that never answers becomes an ordinary failure and the standby
  // loop can back off.
  auto [cctx, cancel] = authContext(ctx).WithTimeout(seconds(20));
  auto stub = v1::AgentService::NewStub(conn->Channel());
  auto resp = rpc::Call(*conn, cctx, "AgentService/StandbyPoll",
                        [&](grpc::ClientContext& c, v1::StandbyPollResponse* out) { return stub->StandbyPoll(&c, req, out); });
  cancel();
  return resp;
}

DetachOutcome Daemon::TryDetach(const Context& streamCtx) {
  // Cleared before the poll because the request reports this flag to the server.
  DoorbellOpen.store(false);
  auto resp = standbyPollRPC(streamCtx);
  if (!resp && isRefusal(resp.error())) {
    StandbyUnsupported.store(true);
    say("the server does not take detached checks daemons; staying connected");
    return DetachOutcome::kUnsupported;
  }
  if (!resp || resp->pending() || !checks_.ChecksIdle()) return DetachOutcome::kStayConnected;
  // Idleness is read again once the flag is up: a check that began after the first look still
  // keeps the daemon connected. The flag stays up only when the detach message was sent; otherwise
  // it is taken down below.
  Detaching.store(true);
  if (checks_.ChecksIdle()) {
    v1::DaemonMessage m;
    m.mutable_detach();
    if (!sendDaemonMessage(streamCtx, std::move(m))) return DetachOutcome::kDetached;
  }
  Detaching.store(false);
  return DetachOutcome::kStayConnected;
}

void Daemon::runDetachWatch(Context streamCtx) {
  Duration tick = DetachTick(DetachAfter);
  TimePoint idleSince = clock->Now();
  TimePoint next = idleSince;
  for (;;) {
    // Wake times are counted from the previous target, not from when the work ended, so a slow
    // TryDetach does not make the ticks drift.
    next += tick;
    if (SleepUntil(*clock, streamCtx, next)) return;
    TimePoint now = next;
    if (checks_.ChecksIdle()) {
      if (now - idleSince < DetachAfter) continue;
      DetachOutcome out = TryDetach(streamCtx);
      if (out != DetachOutcome::kStayConnected) return;
    }
    // Reached when a check is running or the attempt ended in staying connected. Either way a full
    // DetachAfter of idleness must pass before the next attempt.
    idleSince = now;
  }
}

// Returns an empty Err when the daemon should connect again, for a queued check or a refusal, and
// the context's error when the context ends.
Err Daemon::Standby(const Context& ctx) {
  say("idle for " + FormatDuration(DetachAfter) +
      ": detached from the server; polling for queued checks (it connects again when one is queued)");
  std::unique_ptr<Doorbell> bell;
  // Stops the doorbell on every return path. It is declared after bell, so it runs while the
  // Doorbell still exists.
  struct StopBell {
    std::unique_ptr<Doorbell>& b;
    ~StopBell() {
      if (b) b->Stop();
    }
  } stopBell{bell};
  int failures = 0;
  auto override = StandbyPollOverride(Getenv);
  for (;;) {
    DoorbellOpen.store(bell && bell->IsConnected());
    auto resp = standbyPollRPC(ctx);
    // Looked at before the answer, so a poll cut short by shutdown is not logged as a failure.
    if (ctx.Done()) return ctx.Error();
    Duration delay;
    if (!resp && isRefusal(resp.error())) {
      StandbyUnsupported.store(true);
      say("the server does not take detached checks daemons: connecting");
      return {};
    }
    if (!resp) {
      // Drops the connection so that the next poll dials afresh.
      ClosePollConnection();
      delay = StandbyFailureDelay(failures);
      say("standby poll failed: " + resp.error().Text() + "; trying again in " +
          FormatDuration(std::chrono::round<seconds>(delay)));
      ++failures;
    } else if (resp->pending()) {
      say("a check is queued: connecting");
      return {};
    } else {
      delay = StandbyPollDelay(resp->poll_after_ms());
      if (!resp->doorbell_url().empty() && !resp->doorbell_token().empty() && !DoorbellDisabled(Getenv)) {
        bool requireTLS = usesNonLoopbackTLS(Host.ServerAddr);
        if (!bell) {
          bell = std::make_unique<Doorbell>(ctx, clock, resp->doorbell_url(), resp->doorbell_token(), requireTLS,
                                            [this](const Context& c) { return insecureFromContext(c); },
                                            [this](const std::string& line) { say(line); }, Getenv);
          // Gives a new doorbell up to two seconds to connect, so the delay chosen below can
          // already count on it.
          bell->WaitReady(ctx, seconds(2));
        } else {
          bell->Update(resp->doorbell_url(), resp->doorbell_token(), requireTLS);
        }
      }
      DoorbellOpen.store(bell && bell->IsConnected());
      if (DoorbellOpen.load() && resp->safety_poll_after_ms() > 0) {
        // With the doorbell connected the poll is only a fallback, so the server's longer interval
        // is used without StandbyPollDelay's clamp.
        delay = SaturatingDuration(resp->safety_poll_after_ms(), milliseconds(1));
      }
      failures = 0;
    }
    // The setting replaces the server's delay and the failure back-off alike, but only while no
    // doorbell is connected. failures already includes the latest one, so with 2s the first
    // failure waits 2s, the second 4s and the third 8s.
    if (override && !(bell && bell->IsConnected())) {
      delay = *override;
      for (int i = 1; i < failures && i <= 8; ++i) delay *= 2;
      if (failures >= 2) delay = std::min<Duration>(delay, minutes(5));
    }
    // Index 0 is a lost doorbell and index 1 a ring. Both end the wait early and lead to a poll,
    // but only the ring is announced.
    WaitResult w = bell ? Wait(*clock, ctx, jitter(delay), {&bell->lost(), &bell->woken()})
                        : Wait(*clock, ctx, jitter(delay));
    if (w.end == WaitEnd::kDone) return ctx.Error();
    if (w.end == WaitEnd::kSignalled && w.index == 1) say("the doorbell rang: polling");
  }
}

}  // namespace tw::agentd
