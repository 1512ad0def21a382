// The runner's command and loop: sign-in, base address, signals, claims,
// one job at a time, and the waits between empty claims.
#include "runner/runner_cmd.h"

#include <ostream>

#include "base/coded_error.h"
#include "base/process.h"
#include "base/signal_watch.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/url.h"
#include "cli/test_wait.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "rpc/target_policy.h"
#include "runner/job.h"
#include "runner/runner.h"

namespace tw::runner {
namespace {

// Runs `tw agent runner`. agentRunnerCommand binds the flags to a RunnerOptions that
// runAgentRunner reads once the command runs. Setup goes in a fixed order: account, saved sign-in,
// base address and plaintext check come before the HTTP client exists, and the job record folder
// is checked before recovery works in it. The loop then claims and runs one job at a time, waiting
// after an empty or failed claim. Claims, jobs and waits share one cancellable context, so a
// signal ends whichever is under way.
constexpr const char* kShortUsage = "Usage: tw agent runner --account <account> [--daemon-id <id>] [--label <label>]";
constexpr const char* kUsage =
    "tw agent runner --account <account> [--daemon-id <id>] [--label <label>]... [--poll-interval 5s] [--once]";

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The token goes in clear only to a loopback host, or where the user
// allowed plaintext.
Err checkPlaintext(const std::string& base, bool insecureAllowed) {
  if (!HasPrefix(ToLowerASCII(base), "http://") || insecureAllowed) return {};
  auto u = ParseURL(base);
  // An address that does not parse is refused like a remote host, because its host cannot be shown
  // to be loopback.
  if (u && rpc::isLoopbackHost(u->Hostname())) return {};
  return Error("insecure_transport",
               fmt::format("refusing to send the sign-in and run tokens to {} over a connection without TLS", base),
               "Use an https:// address, or pass --insecure (or set TW_INSECURE=1) if this server is meant to be "
               "reached without TLS.");
}

}  // namespace

// A flag of blanks counts as not given. A given flag is used with its own scheme and port, and
// `insecure` then has no say here; checkPlaintext judges the result afterwards.
std::string runnerBaseURL(const std::string& serverURL, const std::string& serverAddr, bool insecure) {
  std::string given = TrimSpace(serverURL);
  if (!given.empty()) return trimSlashes(given);
  return rpc::serverHTTPBaseURL(serverAddr, insecure);
}

// Returns an error for a failed setup and, with `once`, for a failed claim. A cancelled loop
// returns no error, and a job that fails is printed but does not change the result.
Err runAgentRunner(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const RunnerOptions& o) {
  std::string account = TrimSpace(o.account);
  std::string daemonID = TrimSpace(o.daemonID);
  if (account.empty()) return UserError("invalid_args", "--account is required", kShortUsage);
  auto cfg = cli::readUserConfig(r);
  if (!cfg) return cfg.error();
  if (TrimSpace(cfg->Token).empty()) {
    return UserError("not_logged_in", "no saved auth token", "Sign in with tw auth login or tw auth use-key first.");
  }
  bool insecure = opts.Insecure || r.Insecure;
  std::string base = runnerBaseURL(o.serverURL, cfg->ServerAddr, insecure);
  // Must stay ahead of recovery and the first claim, since both send tokens to this base.
  if (Err e = checkPlaintext(base, rpc::insecureTransportRequested(insecure, r.envLookup()))) return e;

  auto [loop, cancel] = ctx.WithCancel();
  SignalWatch signals(cancel);

  double scale = cli::testWaitScale(r);
  HttpClient client(RunnerClientOptions());
  RunnerHTTP h{&client, base, ScaledWait(scale)};
  JobSettings js;
  // A duration times a double counts in floating point and does not convert back by itself; the
  // cast cuts it to whole nanoseconds.
  js.outputGrace = std::chrono::duration_cast<Duration>(js.outputGrace * scale);
  js.ownerToken = TrimSpace(cfg->Token);
  // Without a home folder recordDir keeps its default, and the folder check below is skipped if
  // that is empty.
  if (std::string home = r.homeDir(); !home.empty()) js.recordDir = home + "/.tarnwick/runner-jobs";
  std::ostream& err = r.errOut();
  if (!opts.Quiet) err << fmt::format("automation agent listening for {} against {}\n", account, base) << std::flush;
  if (!opts.Quiet && !IsolationAvailable()) err << NoIsolationWarning(account) << std::flush;
  // What a runner killed during a job left: its folder goes, its run is
  // reported.
  // The job records hold run tokens and the start deletes in their folder:
  // one that is a link or another user's is refused, never followed.
  if (!js.recordDir.empty()) {
    if (auto held = OpenJobRecordDir(js.recordDir); !held) {
      return Error("unsafe_runner_folder", "runner folder " + TerminalSafeLine(held.error().Text()),
                   "The runner writes and deletes in " + TerminalSafeLine(js.recordDir) +
                       " itself: move it away and start again, so that the runner makes a folder of its own.");
    }
  }
  // Captures the stream and options by reference, so it may be used only while this function runs.
  auto noteRemoved = [&err, &opts](const std::string& line) {
    if (!opts.Quiet) err << TerminalSafeLine(line) << "\n" << std::flush;
  };
  // Recovery runs under Quiet too; only its messages are dropped. A report that fails here does
  // not keep the runner from starting.
  for (const auto& lost : RecoverLostJobs(h, js.recordDir, JobTempDir(), noteRemoved)) {
    if (opts.Quiet) continue;
    std::string id = TerminalSafeLine(lost.runID);
    if (!lost.err) {
      err << fmt::format("reported run {}, which a runner that stopped had left\n", id);
    } else if (lost.refused) {
      err << fmt::format("the server refused the report of run {}, which a runner that stopped had left: {}\n", id,
                         TerminalSafe(lost.err.TerminalText()));
    } else {
      err << fmt::format("could not report run {}, which a runner that stopped had left (tried again at the next "
                         "start): {}\n",
                         id, TerminalSafe(lost.err.TerminalText()));
    }
    err << std::flush;
  }

  ClaimRequest claim{cfg->Token, account, daemonID, o.labels};
  // Raises a short, zero or negative interval to the floor: 100 ms becomes 250 ms. The template
  // argument is needed because the two values count in different units.
  auto interval = std::max<Duration>(o.pollInterval, kMinPollInterval);
  for (;;) {
    auto job = claimRunnerJob(loop, h, claim);
    if (!job) {
      // Cancelling makes the claim under way fail as well, so the context is looked at first;
      // otherwise a normal stop would be printed, and with `once` returned, as a claim error.
      if (loop.Error()) return {};
      if (!opts.Quiet) err << "runner claim error: " << TerminalSafe(job.error().TerminalText()) << "\n" << std::flush;
      if (o.once) return job.error();
    } else if (job->has_value()) {
      // Refers into `job`, which lives until the end of this pass of the loop.
      const runnerClaimJob& j = **job;
      if (!opts.Quiet) err << fmt::format("running {} ({})\n", TerminalSafeLine(j.automation_id), TerminalSafeLine(j.run_id)) << std::flush;
      if (Err e = executeRunnerJob(loop, h, j, js); e && !opts.Quiet) {
        err << fmt::format("run {} error: {}\n", TerminalSafeLine(j.run_id), TerminalSafe(e.TerminalText())) << std::flush;
      }
      if (o.once) return {};
      // Skips the wait, so queued jobs run back to back; the interval applies only when a claim
      // gave no job.
      continue;
    } else if (o.once) {
      return {};
    }
    // The wait fails only when the context ends, which is a normal stop and no error.
    if (h.wait(loop, interval)) return {};
  }
}

std::string NoIsolationWarning(const std::string& account) {
  return fmt::format(
      "warning: jobs can read this user's files, its saved sign-in included: this machine does not allow the user "
      "namespaces that would hide them\n"
      "hint: run the runner as a user of its own, signed in with a key for the runner only: sudo useradd "
      "--create-home tw-runner, then sudo -iu tw-runner tw auth login, then sudo -iu tw-runner tw agent runner "
      "--account {}\n",
      account.empty() ? "<account>" : account);
}

// The command keeps its own copy of `r` but only the pointer `opts`, so the caller's options must
// outlive the command.
std::unique_ptr<cli::Command> agentRunnerCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("runner", "Run an automation agent loop for action.bash runs_on jobs");
  cmd->Aliases = {"automation-runner"};
  cmd->Long =
      "Poll Tarnwick over outbound HTTPS for queued action.bash runs_on jobs\n"
      "matching this agent's identity (agent ID, daemon ID, @account/group\n"
      "memberships, username, or optional --label) and execute them locally with\n"
      "secret masking, local tw-auto bridge endpoints, and restart-resilient retries.\n"
      "\n"
      "Jobs run as the user running this command. Where the system allows user\n"
      "namespaces, this user's tw folder (its sign-in) and credential folders\n"
      "(~/.ssh, ~/.aws and the like) are hidden from them and they cannot read the\n"
      "runner's processes; elsewhere they can read this user's files, and the\n"
      "runner says so when it starts: run it as a user of its own then. The\n"
      "runner's own credentials (TW_TOKEN and the like) are kept out of their\n"
      "environment and masked in their logs, and the bridge admits only this\n"
      "user's processes.";
  // Shared because the flags write through plain pointers into these fields after this function
  // has returned; the copy held by Run keeps them alive.
  auto o = std::make_shared<RunnerOptions>();
  auto& f = cmd->Flags();
  f.String("account", "", "", "account slug to claim runs_on jobs for", &o->account);
  f.String("daemon-id", "", "", "optional automation agent daemon ID to claim jobs targeted at that daemon",
           &o->daemonID);
  f.StringArray("label", "", {}, "optional runner label(s) matching action.bash.runs_on (admin-authorized)",
                &o->labels);
  f.DurationFlag("poll-interval", "", std::chrono::seconds(5), "poll interval when no job is queued",
                 &o->pollInterval);
  f.Bool("once", "", false, "claim and run at most one job, then exit", &o->once);
  f.String("server-url", "", "", "override HTTP(S) base URL (defaults to signed-in server)", &o->serverURL);
  cmd->Args = cli::NoArgs(kUsage);
  // `*opts` is read when the command runs, so values set after this function returns are seen.
  cmd->Run = [r, opts, o](const Context& ctx, cli::Command&, const std::vector<std::string>&) -> Err {
    return runAgentRunner(ctx, r, *opts, *o);
  };
  return cmd;
}

}  // namespace tw::runner
