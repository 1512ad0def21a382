// The required-check waits of a submission, and the check reports that
// submissions print: a failing run's log tail read from the check log
// stream.
#include "changesets/check_watch.h"

#include <algorithm>
#include <deque>
#include <ostream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "changesets/ops.h"
#include "changesets/records.h"
#include "checkrun/latest_runs.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/check.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/snapshot.h"

#include <grpcpp/grpcpp.h>

namespace tw::changesets {
namespace v1 = tarnwick::core::v1;
namespace {

constexpr auto kDaemonLookInterval = std::chrono::seconds(30);
constexpr size_t kLogTailLines = 30;
// A log with very long lines is still cut to this many bytes of tail.
constexpr size_t kLogTailBytes = 1 << 20;

std::string lowerTrim(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

Result<v1::ListCheckRunsResponse> listRuns(const Context& ctx, const rpc::Conn& conn, const std::string& changesetID,
                                           const std::string& patchsetID) {
  v1::ListCheckRunsRequest req;
  req.set_changeset_id(changesetID);
  req.set_patchset_id(patchsetID);
  auto stub = v1::CheckService::NewStub(conn.Channel());
  return rpc::Call(conn, ctx, "CheckService/ListCheckRuns", [&](grpc::ClientContext& c, v1::ListCheckRunsResponse* o) {
    return stub->ListCheckRuns(&c, req, o);
  });
}

// The last lines of a streamed text, never holding more than the tail.
class lineTail {
 public:
  void add(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      open_.append(chunk.substr(0, nl));
      if (open_.size() > kLogTailBytes) open_.erase(0, open_.size() - kLogTailBytes);
      if (nl == std::string_view::npos) break;
      lines_.push_back(std::move(open_));
      open_.clear();
      if (lines_.size() > kLogTailLines) lines_.pop_front();
      chunk.remove_prefix(nl + 1);
    }
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out(lines_.begin(), lines_.end());
    if (!open_.empty()) out.push_back(open_);
    if (out.size() > kLogTailLines) out.erase(out.begin(), out.end() - kLogTailLines);
    return out;
  }
  bool blank() const {
    for (const auto& l : lines()) {
      if (!TrimSpace(l).empty()) return false;
    }
    return true;
  }

 private:
  std::deque<std::string> lines_;
  std::string open_;
};

}  // namespace

std::string formatCheckRunDuration(int64_t ms) {
  if (ms <= 0) return "";
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
}

bool isFailedCheckStatus(std::string_view status) {
  std::string s = lowerTrim(status);
  return s == "failed" || s == "errored" || s == "canceled";
}

checkProgressWatch::checkProgressWatch(std::ostream* out, requiredChecksFunc required)
    : out_(out), required_(std::move(required)) {}

Err checkProgressWatch::poll(const Context& ctx, const rpc::Conn* conn, const std::string& changesetIDIn,
                             const std::string& pending) {
  std::string changesetID = TrimSpace(changesetIDIn);
  if (conn == nullptr || changesetID.empty()) return {};
  watchedChangesetChecks& w = watched_[changesetID];
  if (!w.loaded) {
    w.loaded = true;
    v1::GetChangesetRequest req;
    req.set_changeset_id(changesetID);
    auto stub = v1::ChangesetService::NewStub(conn->Channel());
    auto cs = rpc::Call(*conn, ctx, "ChangesetService/GetChangeset",
                        [&](grpc::ClientContext& c, v1::Changeset* o) { return stub->GetChangeset(&c, req, o); });
    if (cs) {
      w.patchsetID = cs->current_patchset_id();
      if (const v1::Patchset* ps = workspace::currentPatchset(&*cs)) {
        for (const auto& name : ps->submit_requirements().required_checks()) {
          std::string n = TrimSpace(name);
          if (!n.empty()) w.required.insert(n);
        }
      }
      if (required_) {
        for (const auto& n : required_(ctx, *cs)) w.required.insert(n);
      }
    }
  }
  auto runs = listRuns(ctx, *conn, changesetID, w.patchsetID);
  if (!runs) return {};
  return observe(changesetID, pending, w.required, checkrun::LatestPatchsetCheckRuns(runs->runs(), w.patchsetID));
}

Err checkProgressWatch::observe(const std::string& changesetID, const std::string& pending,
                                const std::set<std::string>& required, const std::vector<v1::CheckRun>& latest) {
  if (latest.empty()) return {};
  int total = 0, passed = 0;
  for (const auto& run : latest) {
    if (TrimSpace(run.check_name()).empty()) continue;
    ++total;
    std::string st = lowerTrim(run.status());
    if (st == "passed" || st == "skipped") ++passed;
  }
  auto& seen = lastStatus_[changesetID];
  const v1::CheckRun* chosen = nullptr;
  for (const auto& run : latest) {
    std::string name = TrimSpace(run.check_name());
    std::string status = lowerTrim(run.status());
    if (name.empty() || status.empty()) continue;
    auto it = seen.find(name);
    bool hadStatus = it != seen.end();
    if (!hadStatus || it->second != status) {
      seen[name] = status;
      if (out_ && !(!hadStatus && status == "queued")) {
        std::vector<std::string> parts;
        if (isFailedCheckStatus(status)) {
          std::string id = TrimSpace(run.id());
          std::string summary = TrimSpace(run.summary());
          if (!id.empty()) parts.push_back(id);
          if (!summary.empty()) parts.push_back(summary);
        }
        if (run.duration_ms() > 0) {
          std::string d = formatCheckRunDuration(run.duration_ms());
          parts.push_back(total == 1 ? d : fmt::format("{}, {}/{} passed", d, passed, total));
        }
        std::string details = parts.empty() ? "" : " (" + Join(parts, "; ") + ")";
        *out_ << "check " << TerminalSafeLine(name) << ": " << TerminalSafeLine(status) << TerminalSafeLine(details)
              << "\n";
      }
    }
    if (chosen == nullptr && isFailedCheckStatus(status) && (required.count(name) || name == TrimSpace(pending))) {
      chosen = &run;
    }
  }
  if (chosen == nullptr) return {};
  failing_ = *chosen;
  std::string name = TrimSpace(chosen->check_name());
  std::string summary = TrimSpace(chosen->summary());
  std::string message = "required check " + GoQuote(name) + " " + lowerTrim(chosen->status());
  if (!summary.empty()) message += " (" + summary + ")";
  std::string label = changesetIDLabel(changesetID);
  std::string runID = TrimSpace(chosen->id());
  std::string hint = runID.empty()
                         ? fmt::format("Run tw check rerun {} {} to retry.", label, name)
                         : fmt::format("Run tw check logs {} to inspect, or tw check rerun {} {} to retry.", runID,
                                       label, name);
  return UserError("required_check_failed", TerminalSafeLine(message), TerminalSafeLine(hint));
}

checkDaemonWatch::checkDaemonWatch(std::ostream* out, std::function<Clock::time_point()> now)
    : out_(out), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

void checkDaemonWatch::look(const Context& ctx, const rpc::Conn* conn, const std::string& changesetID,
                            const std::string& pending, bool nameChanged) {
  if (out_ == nullptr || conn == nullptr || TrimSpace(changesetID).empty() || TrimSpace(pending).empty()) return;
  Clock::time_point t = now_();
  if (!nameChanged && lastLook_ && t - *lastLook_ < kDaemonLookInterval) return;
  lastLook_ = t;
  auto runs = listRuns(ctx, *conn, TrimSpace(changesetID), "");
  if (!runs) return;
  for (const auto& run : runs->runs()) {
    const std::string& daemon = run.daemon_id();
    if (daemon.empty()) continue;
    if (run.daemon_online()) {
      warned_.erase(daemon);
      continue;
    }
    if (run.check_name() != pending || lowerTrim(run.status()) != "queued") continue;
    if (run.daemon_last_seen_at().empty() || warned_.count(daemon)) continue;
    warned_.insert(daemon);
    std::string name = run.daemon_name().empty() ? daemon : run.daemon_name();
    *out_ << "CI daemon " << TerminalSafeLine(name) << " is offline (last seen "
          << TerminalSafeLine(run.daemon_last_seen_at()) << "); " << TerminalSafeLine(GoQuote(pending))
          << " starts when it reconnects (or when the slice names another CI daemon)\n";
  }
}

Err retrySubmitWhileChecksPending(const Context& ctx, const rpc::Conn& conn, Duration timeout,
                                  const submitAttemptFunc& attempt, const checkWaitEnv& env) {
  const changesetWaitConfig* cfg = env.config;
  auto now = cfg && cfg->now ? cfg->now : [] { return Clock::now(); };
  auto sleep = cfg && cfg->sleep ? cfg->sleep : sleepWithContext;
  Duration retryDelay = cfg && cfg->checkRetryDelay > Duration::zero() ? cfg->checkRetryDelay
                                                                        : Duration(std::chrono::seconds(5));
  Clock::time_point deadline = now() + timeout;
  bool quiet = env.opts.Quiet;
  std::ostream* out = quiet ? nullptr : &env.runner.errOut();
  checkProgressWatch watch(out, env.required);
  std::optional<checkDaemonWatch> daemons;
  if (!quiet) daemons.emplace(out, now);
  auto leftNow = [&] { return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(deadline - now())); };

  std::string previous;
  bool first = true;
  while (true) {
    auto found = attempt(leftNow());
    if (!found) return found.error();
    Duration left = leftNow();
    if (found->name.empty() || left <= Duration::zero()) return {};
    bool changed = first || found->name != previous;
    if (out && changed) *out << "waiting for required check " << TerminalSafeLine(GoQuote(found->name)) << " to pass...\n";
    if (Err e = watch.poll(ctx, &conn, found->changesetID, found->name)) {
      if (out && watch.failingRun()) printCheckRunLogTail(ctx, conn, watch.failingRun(), *out);
      return e;
    }
    if (daemons) daemons->look(ctx, &conn, found->changesetID, found->name, changed);
    if (Err e = sleep(ctx, std::min(left, retryDelay))) return e;
    previous = found->name;
    first = false;
  }
}

void printCheckRunLogTail(const Context& ctx, const rpc::Conn& conn, const v1::CheckRun* run, std::ostream& out) {
  if (run == nullptr) return;
  lineTail tail;
  bool read = false;
  if (!run->id().empty()) {
    v1::StreamCheckRunRequest req;
    req.set_run_id(run->id());
    auto stub = v1::CheckService::NewStub(conn.Channel());
    auto stream = rpc::OpenStream(conn, ctx, "CheckService/StreamCheckRun",
                                  [&](grpc::ClientContext& c) { return stub->StreamCheckRun(&c, req); });
    if (stream) {
      v1::CheckRunLog piece;
      while ((*stream)->Read(&piece)) tail.add(piece.chunk());
      read = !stream->Finish();
    }
  }
  std::string name = TerminalSafeLine(run->check_name());
  std::string id = TerminalSafeLine(run->id());
  if (read && !tail.blank()) {
    out << "--- last lines of " << name << " (" << id << "); full log: tw check logs " << id << " ---\n";
    for (const auto& line : tail.lines()) out << TerminalSafeLine(line) << "\n";
    return;
  }
  if (run->id().empty()) return;
  std::string summary = TrimSpace(run->summary());
  out << "failing check " << name << " (" << id << ")" << (summary.empty() ? "" : " (" + TerminalSafeLine(summary) + ")")
      << "; inspect: tw check logs " << id << "\n";
}

void reportFailingChecks(const Context& ctx, const rpc::Conn& conn, const v1::SubmitStackResponse* resp,
                         const cli::Runner& r, const cli::Options& opts) {
  if (resp == nullptr || opts.Quiet) return;
  for (const auto& res : resp->results()) {
    reportSingleFailingCheck(ctx, conn, res.changeset_id(), displaySubmitBlockedReason(res.blocked_reason()), r, opts);
  }
}

void reportSingleFailingCheck(const Context& ctx, const rpc::Conn& conn, const std::string& changesetID,
                              const std::string& message, const cli::Runner& r, const cli::Options& opts) {
  if (opts.Quiet || TrimSpace(changesetID).empty() || TrimSpace(message).empty()) return;
  static const re2::RE2 kFailing(R"re(required check "([^"]+)" is failing)re");
  std::string name;
  if (!re2::RE2::PartialMatch(message, kFailing, &name)) return;
  auto runs = listRuns(ctx, conn, TrimSpace(changesetID), "");
  if (!runs) return;
  for (const auto& run : checkrun::LatestPatchsetCheckRuns(runs->runs(), "")) {
    if (run.check_name() != name) continue;
    printCheckRunLogTail(ctx, conn, &run, r.errOut());
    return;
  }
}

}  // namespace tw::changesets
