// The required-check waits of a submission, and the check reports that
// submissions print: a failing run's log tail read from the check log
// stream.
#include "changesets/check_watch.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/coded_error.h"
#include "base/deadline.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "changesets/ops.h"
#include "changesets/records.h"
#include "checkrun/latest_runs.h"
#include "checkrun/run_log.h"
#include "checkrun/run_lookup.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/check.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/snapshot.h"

#include <grpcpp/grpcpp.h>

namespace tw::changesets {
namespace v1 = tarnwick::core::v1;
namespace {

// Repeats a submission attempt until no required check holds it back, the time runs out or a
// required check fails. Between attempts, checkProgressWatch lists the check runs, prints status
// changes and turns a failure into an error, while checkDaemonWatch warns when a queued run's CI
// daemon is offline. Both remember what they have printed, so one instance has to serve the whole
// wait. The functions at the end print a failing run's log tail, or a short pointer to it, and are
// also used to explain a blocked submission.
constexpr auto kDaemonLookInterval = std::chrono::seconds(30);
constexpr int kLogTailLines = 30;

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

}  // namespace

// Gives "999ms" for 999 and "1.5s" for 1500. Zero or less gives an empty string, meaning that no
// duration is known.
std::string formatCheckRunDuration(int64_t ms) {
  if (ms <= 0) return "";
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
}

// Compares after trimming and lowercasing, so " Failed " counts. A canceled run is a failure here,
// which makes a canceled required check end the wait.
bool isFailedCheckStatus(std::string_view status) {
  std::string s = lowerTrim(status);
  return s == "failed" || s == "errored" || s == "canceled";
}

checkProgressWatch::checkProgressWatch(std::ostream* out, requiredChecksFunc required)
    : out_(out), required_(std::move(required)) {}

// Loads the changeset's patchset and required names on the first call and reuses them afterwards,
// while the runs are listed anew on each call. A failed listing is not an error: the wait goes on
// and the next round tries again.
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
        // Names from the callback are added to those in the patchset's submit requirements;
        // neither source replaces the other.
        for (const auto& n : required_(ctx, *cs)) w.required.insert(n);
      }
    }
  }
  auto runs = listRuns(ctx, *conn, changesetID, w.patchsetID);
  if (!runs) return {};
  return observe(changesetID, pending, w.required, checkrun::LatestPatchsetCheckRuns(runs->runs(), w.patchsetID));
}

// Goes through the runs twice. The first pass counts them, because a line printed in the second
// may quote the totals; the second prints changes and picks the failing run. Runs without a name
// are left out of both.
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
      // A check first seen as queued is recorded but not printed, so a fresh list of waiting
      // checks makes no noise. A check that returns to queued from another status is printed.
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
          // The passed count is added only when there are several checks, as in "check lint:
          // passed (1.2s, 2/3 passed)". Skipped runs count as passed.
          parts.push_back(total == 1 ? d : fmt::format("{}, {}/{} passed", d, passed, total));
        }
        std::string details = parts.empty() ? "" : " (" + Join(parts, "; ") + ")";
        *out_ << "check " << TerminalSafeLine(name) << ": " << TerminalSafeLine(status) << TerminalSafeLine(details)
              << "\n";
      }
    }
    // The first matching failure is kept, but the loop goes on so that the other checks' changes
    // are still printed. This test is outside the status comparison, so a failure already printed
    // in an earlier round is still returned as an error. The pending name counts even if it is not
    // in the required set.
    if (chosen == nullptr && isFailedCheckStatus(status) && (required.count(name) || name == TrimSpace(pending))) {
      chosen = &run;
    }
  }
  if (chosen == nullptr) return {};
  // A copy, because chosen points into the caller's list, while the log tail is printed after that
  // list is gone.
  failing_ = *chosen;
  std::string name = TrimSpace(chosen->check_name());
  std::string summary = TrimSpace(chosen->summary());
  std::string message = "required check " + GoQuote(name) + " " + lowerTrim(chosen->status());
  if (!summary.empty()) message += " (" + summary + ")";
  std::string label = changesetIDLabel(changesetID);
  std::string runID = TrimSpace(chosen->id());
  // The logs command needs a run id, so without one the hint offers just the rerun.
  std::string hint = runID.empty()
                         ? fmt::format("Run tw check rerun {} {} to retry.", label, name)
                         : fmt::format("Run tw check logs {} to inspect, or tw check rerun {} {} to retry.", runID,
                                       label, name);
  return UserError("required_check_failed", TerminalSafeLine(message), TerminalSafeLine(hint));
}

checkDaemonWatch::checkDaemonWatch(std::ostream* out, std::function<SysTime()> now)
    : out_(out), now_(std::move(now)) {
  if (!now_) now_ = [] { return Now(); };
}

// Limits itself to one listing per 30 seconds unless forced, since the wait loop may come by every
// 5 seconds. The loop forces a look when the pending check changes.
void checkDaemonWatch::look(const Context& ctx, const rpc::Conn* conn, const std::string& changesetID,
                            const std::string& checkName, bool forced, const cli::UserConfig& cfg) {
  if (out_ == nullptr || conn == nullptr || changesetID.empty() || checkName.empty()) return;
  SysTime t = now_();
  if (!forced && lastLook_ && t - *lastLook_ < kDaemonLookInterval) return;
  // Set before the request, so a failed listing also uses up the interval and is not repeated on
  // the next round.
  lastLook_ = t;
  auto runs = listRuns(checkrun::tokenContext(ctx, cfg), *conn, changesetID, "");
  if (!runs) return;
  note(std::vector<v1::CheckRun>(runs->runs().begin(), runs->runs().end()), checkName, t);
}

// Warns once per daemon and outage. Only queued runs of the named check count, and only when they
// carry both a daemon id and a last-seen time.
void checkDaemonWatch::note(const std::vector<v1::CheckRun>& runs, const std::string& checkName, SysTime at) {
  if (out_ == nullptr) return;
  for (const auto& run : runs) {
    std::string daemon = TrimSpace(run.daemon_id());
    if (run.check_name() != checkName || run.status() != "queued" || daemon.empty() ||
        run.daemon_last_seen_at().empty()) {
      continue;
    }
    if (run.daemon_online()) {
      // Forgetting the daemon once it is online again allows a new warning if it goes offline
      // later in the same wait.
      warned_.erase(daemon);
      continue;
    }
    if (warned_[daemon]) continue;
    warned_[daemon] = true;
    std::string name = run.daemon_name().empty() ? daemon : run.daemon_name();
    *out_ << "CI daemon " << TerminalSafeLine(name) << " is offline" << lastSeenPhrase(run.daemon_last_seen_at(), at)
          << "; " << TerminalSafeLine(GoQuote(checkName))
          << " starts when it reconnects (or when the slice names another CI daemon)\n";
  }
}

// Returns a phrase with its leading space, or nothing when the time cannot be parsed, so the
// caller can append it directly. Seen at 13:20 and asked at 14:05 on the same day, it gives "
// (last seen 13:20 UTC, 45m ago)".
std::string lastSeenPhrase(const std::string& lastSeen, SysTime at) {
  auto seen = ParseRFC3339(TrimSpace(lastSeen));
  if (!seen) return "";
  std::string seenText = FormatRFC3339(*seen);  // UTC: "2026-12-12T14:05:00Z"
  std::string moment = seenText.substr(11, 5) + " UTC";
  // The date is added when the two UTC days differ, which can happen within minutes around
  // midnight.
  if (seenText.substr(0, 10) != FormatRFC3339(at).substr(0, 10)) moment = seenText.substr(0, 10) + " " + moment;
  auto age = at - *seen;
  // A last-seen time ahead of the local clock gives a negative age and also ends here, so no
  // negative number is printed.
  if (age < std::chrono::minutes(1)) return " (last seen " + moment + ")";
  if (age < std::chrono::hours(1)) {
    return fmt::format(" (last seen {}, {}m ago)", moment, std::chrono::duration_cast<std::chrono::minutes>(age).count());
  }
  auto hours = std::chrono::duration_cast<std::chrono::hours>(age).count();
  // Hours are used up to 47; 48 hours become "2d ago", and 71 hours are still 2 days because the
  // division drops the rest.
  if (hours < 48) return fmt::format(" (last seen {}, {}h ago)", moment, hours);
  return fmt::format(" (last seen {}, {}d ago)", moment, hours / 24);
}

// Returns without error both when an attempt names no pending check and when the time is used up,
// so success here does not prove that the checks passed. The attempt is made before the time is
// tested, so even a zero timeout gets one try.
Err retrySubmitWhileChecksPending(const Context& ctx, const rpc::Conn& conn, Duration timeout,
                                  const submitAttemptFunc& attempt, const checkWaitEnv& env) {
  const changesetWaitConfig* cfg = env.config;
  auto now = cfg && cfg->now ? cfg->now : [] { return Clock::now(); };
  auto sleep = cfg && cfg->sleep ? cfg->sleep : sleepWithContext;
  Duration retryDelay = cfg && cfg->checkRetryDelay > Duration::zero() ? cfg->checkRetryDelay
                                                                        : Duration(std::chrono::seconds(5));
  Clock::time_point deadline = DeadlineAfter(now(), timeout);
  // Quiet removes the progress lines and the daemon watch, but the runs are still polled, so a
  // failing required check ends a quiet wait too.
  bool quiet = env.opts.Quiet;
  std::ostream* out = quiet ? nullptr : &env.runner.errOut();
  checkProgressWatch watch(out, env.required);
  std::optional<checkDaemonWatch> daemons;
  if (!quiet) daemons.emplace(out, cfg && cfg->wallNow ? cfg->wallNow : [] { return Now(); });
  // Held at zero so that an attempt made after the deadline is not handed a negative duration.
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
    // Polled before the sleep, so a check that has already failed ends the wait at once instead of
    // after another delay.
    if (Err e = watch.poll(ctx, &conn, found->changesetID, found->name)) {
      if (out) printCheckRunLogTail(env.runner, ctx, conn, watch.failingRun(), env.user);
      return e;
    }
    if (daemons) daemons->look(ctx, &conn, found->changesetID, found->name, changed, env.user);
    // The shorter of the two times keeps the last sleep from running past the deadline: with 2
    // seconds left and a delay of 5, it sleeps 2. An error from the sleep ends the wait.
    if (Err e = sleep(ctx, std::min(left, retryDelay))) return e;
    previous = found->name;
    first = false;
  }
}

// Prints the log tail when it can be read and is not blank, otherwise one line with the summary
// and the command to use. A null run, or one without an id, prints nothing. Read errors are not
// reported, as the caller already has an error to show.
void printCheckRunLogTail(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn, const v1::CheckRun* run,
                          const cli::UserConfig& cfg) {
  if (run == nullptr) return;
  std::ostream& out = r.errOut();
  std::string name = TerminalSafeLine(run->check_name());
  std::string id = TerminalSafeLine(run->id());
  if (!run->id().empty()) {
    auto read = checkrun::readCheckRunLogTail(ctx, conn, *run, false, checkrun::logPause(r), cfg, kLogTailLines);
    if (!read.err && !read.tail.blank()) {
      // Check output often holds colours: a terminal keeps them, and only
      // them; anything else gets every control character escaped.
      std::string tail = read.tail.text();
      out << "--- last lines of " << name << " (" << id << "); full log: tw check logs " << id << " ---\n"
          << (r.stderrIsConsole() ? TerminalSafeLog(tail) : TerminalSafe(tail));
      return;
    }
  }
  if (run->id().empty()) return;
  std::string summary = TrimSpace(run->summary());
  out << "failing check " << name << " (" << id << ")" << (summary.empty() ? "" : " (" + TerminalSafeLine(summary) + ")")
      << "; inspect: tw check logs " << id << "\n";
}

// Hands over each result's blocked reason in its displayed wording, because that is the text the
// pattern below is matched against. Results blocked for other reasons print nothing.
void reportFailingChecks(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                         const v1::SubmitStackResponse* resp, const cli::UserConfig& cfg, const cli::Options& opts) {
  if (resp == nullptr || opts.Quiet) return;
  for (const auto& res : resp->results()) {
    reportSingleFailingCheck(r, ctx, conn, res.changeset_id(), displaySubmitBlockedReason(res.blocked_reason()), cfg,
                             opts);
  }
}

// Takes the check's name from the message, so this depends on the message's wording: from
// 'required check "lint" is failing' it gets lint. Without a match or a run to show it stays
// silent.
void reportSingleFailingCheck(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                              const std::string& changesetID, const std::string& message, const cli::UserConfig& cfg,
                              const cli::Options& opts) {
  if (opts.Quiet || TrimSpace(changesetID).empty() || TrimSpace(message).empty()) return;
  // Static, so the pattern is compiled once and shared by later calls.
  static const re2::RE2 kFailing(R"re(required check "([^"]+)" is failing)re");
  std::string name;
  if (!re2::RE2::PartialMatch(message, kFailing, &name)) return;
  auto run = checkrun::resolveCheckRun(r, ctx, conn, changesetID, name, cfg);
  if (!run) return;
  printCheckRunLogTail(r, ctx, conn, &*run, cfg);
}

}  // namespace tw::changesets
