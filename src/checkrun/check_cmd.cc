// tw check list, logs, rerun and allow.
#include "checkrun/check_cmd.h"

#include <ostream>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "checkrun/run_log.h"
#include "checkrun/run_lookup.h"
#include "cli/model.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "proto/core/v1/check.grpc.pb.h"
#include "rpc/call.h"

namespace tw::checkrun {
namespace v1 = tarnwick::core::v1;
using Args = std::vector<std::string>;
namespace {

constexpr const char* kLogsUsage = "tw check logs [changeset] <check|run-id>";
constexpr const char* kRerunUsage = "tw check rerun [changeset] <check|run-id>";

// Pads to `width` characters (not bytes) with spaces; never cuts.
std::string pad(const std::string& s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a character counts once,
    // at its first byte. "é" is two bytes but one character, and padding it to 3 adds two spaces.
    if ((c & 0xc0) != 0x80) ++chars;
  }
  // The comparison comes first because width - chars is unsigned and would wrap to a huge count
  // for a longer string.
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

// "%-10s %-24s %s" of status, name and run id, server text escaped.
std::string runLine(const v1::CheckRun& run) {
  // Escaping comes before padding, so the width is measured on the text that is printed. A status
  // or name longer than its column pushes the rest to the right instead of being cut.
  return pad(TerminalSafeLine(run.status()), 10) + " " + pad(TerminalSafeLine(run.check_name()), 24) + " " +
         TerminalSafeLine(run.id());
}

// Fetches the latest runs inside a session and prints them as JSON or as one line each. The JSON
// branch comes before the quiet test, so quiet doesn't suppress machine output.
Err runCheckList(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& changeset) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto latest = latestCheckRuns(s, changeset);
    if (!latest) return latest.error();
    std::string handle = ChangesetLabel(latest->changeset.id());
    if (opts.JSONOutput()) {
      Json checks = Json::array();
      for (const auto& run : latest->runs) checks.push_back(checkRunOutput::From(run).ToJSON());
      return cli::WriteJSONOutput(r.out(), opts, Json{{"changeset", handle}, {"checks", std::move(checks)}});
    }
    if (opts.Quiet) return {};
    std::ostream& w = r.out();
    if (latest->runs.empty()) {
      w << "no check runs on " << TerminalSafeLine(handle) << "'s current patchset\n";
      return {};
    }
    for (const auto& run : latest->runs) {
      w << runLine(run);
      // The summary is shown for runs that did not pass, where it can tell the reader why; a
      // passed run keeps its line short.
      if (!run.summary().empty() && run.status() != "passed") w << "  " << TerminalSafeLine(run.summary());
      w << "\n";
    }
    return {};
  });
}

// Writes log pieces to standard output: as they are into a file or pipe,
// with only colour sequences left acting on a terminal.
class logWriter {
 public:
  logWriter(const cli::Runner& r, bool flushEach) : out_(r.out()), console_(r.stdoutIsConsole()), flush_(flushEach) {}
  // Both branches end at the same stream check, so a failed write comes back to the log reader as
  // an error instead of being lost. Flushing after each piece is what lets someone following a log
  // see it as it arrives.
  Err write(std::string_view piece) {
    if (console_) {
      out_ << filter_.Feed(piece);
    } else {
      out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    if (flush_) out_.flush();
    return out_ ? Err() : cli::CheckOutputWritten(out_);
  }
  // Call once after the last write: the filter is fed piece by piece, and whatever text it gives
  // up at the end is printed here. Output that isn't a console bypassed the filter and has nothing
  // to finish.
  void finish() {
    if (console_) out_ << filter_.Finish();
  }

 private:
  std::ostream& out_;
  bool console_;
  bool flush_;
  TerminalLogFilter filter_;
};

// Finds the run from the changeset and key, then takes one of two paths: a tail is read to its end
// and written in one go, while a full log is written piece by piece as it comes.
Err runCheckLogs(const Context& ctx, const cli::Runner& r, const checkCommandArgs& a, bool follow, int tail) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto run = resolveCheckRun(s, a.changeset, a.key);
    if (!run) return run.error();
    logWriter w(r, follow);
    // Zero, the flag's default, means the whole log. With a tail and follow together nothing is
    // printed until the read returns, and a read that fails prints nothing.
    if (tail > 0) {
      auto read = readCheckRunLogTail(ctx, s.Conn(), *run, follow, logPause(r), s.Config(), tail);
      if (read.err) return read.err;
      Err e = w.write(read.tail.text());
      w.finish();
      return e;
    }
    Err e = streamCheckRunLog(
        ctx, s.Conn(), *run, follow, [&](std::string_view piece) { return w.write(piece); }, logPause(r),
        s.Config());
    // Runs even when the stream ended in an error, so that text already received is out before the
    // error is returned.
    w.finish();
    return e;
  });
}

// Resolves the changeset and key to one existing run first, since the request names a run id and
// not a check. What is printed describes the new run in the response, not the one that was looked
// up.
Err runCheckRerun(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const checkCommandArgs& a) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto run = resolveCheckRun(s, a.changeset, a.key);
    if (!run) return run.error();
    v1::RerunCheckRequest req;
    req.set_run_id(run->id());
    auto& stub = s.Client<v1::CheckService>();
    auto fresh = rpc::Call(s.Conn(), s.Ctx(), "CheckService/RerunCheck",
                           [&](grpc::ClientContext& c, v1::CheckRun* o) { return stub.RerunCheck(&c, req, o); });
    if (!fresh) return fresh.error();
    if (opts.JSONOutput()) {
      // Summary, daemon and duration keep their empty defaults, and ToJSON leaves them out.
      checkRunOutput o{fresh->check_name(), fresh->status(), fresh->id(), fresh->attempt()};
      return cli::WriteJSONOutput(r.out(), opts, o.ToJSON());
    }
    if (opts.Quiet) return {};
    std::string id = TerminalSafeLine(fresh->id());
    r.out() << "rerunning " << TerminalSafeLine(fresh->check_name()) << " as " << id << " (attempt "
            << fresh->attempt() << "); tw check logs " << id << " --follow to watch\n";
    return {};
  });
}

// Works on the changeset the session helper resolved, then reports the answer as schema output or
// as text. An empty patchset is sent as it is, which by the flag's help means the current one.
Err runCheckAllow(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& changeset,
                  const std::string& patchset) {
  return cli::withChangesetSession(r, ctx, changeset, [&](cli::Session& s, const cli::ChangesetTarget& t) -> Err {
    v1::AllowPatchsetSecretsRequest req;
    req.set_changeset_id(t.ChangesetID);
    req.set_patchset_id(TrimSpace(patchset));
    auto& stub = s.Client<v1::CheckService>();
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "CheckService/AllowPatchsetSecrets",
                          [&](grpc::ClientContext& c, v1::AllowPatchsetSecretsResponse* o) {
                            return stub.AllowPatchsetSecrets(&c, req, o);
                          });
    if (!resp) return resp.error();
    // The id that was sent goes along as a fallback label, for an answer that carries no changeset
    // id.
    allowPatchsetSecretsOutput out = allowPatchsetSecretsOutput::From(*resp, t.ChangesetID);
    return cli::WriteSchemaOutput(r.out(), opts, out.ToJSON(), [&]() -> Err {
      std::ostream& w = r.out();
      std::string head = "allowed secrets for " + TerminalSafeLine(out.Changeset) + " (" +
                         TerminalSafeLine(out.PatchsetID) + ")";
      if (resp->rerun_checks().empty()) {
        w << head << "\n";
        return {};
      }
      w << head << "; running " << resp->rerun_checks_size() << " check(s):\n";
      for (const auto& run : resp->rerun_checks()) w << "  " << runLine(run) << "\n";
      return {};
    });
  });
}

std::unique_ptr<cli::Command> listCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = std::make_unique<cli::Command>("list [changeset]",
                                          "List the latest run of each check on a changeset's current patchset");
  c->Args = cli::MaxArgs(1, "tw check list [changeset]");
  // The flag stores its value through a raw pointer, so the string must live as long as the
  // command. The Run closure holds the shared pointer and keeps it alive after this function
  // returns.
  auto changeset = std::make_shared<std::string>();
  c->Flags().String("changeset", "", "", "changeset whose checks to list (default: the workspace's)",
                    changeset.get());
  cli::SendsText(c.get());
  // The runner is copied into the closure, but the options stay a pointer read when the command
  // runs. They must therefore outlive the command, and values parsed after it was built are seen.
  c->Run = [r, opts, changeset](const Context& ctx, cli::Command&, const Args& args) -> Err {
    std::string flag = TrimSpace(*changeset);
    // Naming the changeset both ways is refused even when the two agree. A flag of nothing but
    // spaces was trimmed to empty and counts as not given.
    if (!args.empty() && !flag.empty()) {
      return UserError("invalid_args", "changeset was provided twice",
                       "Pass either tw check list <changeset> or tw check list --changeset <changeset>.");
    }
    return runCheckList(ctx, r, *opts, args.empty() ? flag : args[0]);
  };
  return c;
}

// The options are unused: a log is printed as text whatever output was asked for.
std::unique_ptr<cli::Command> logsCommand(const cli::Runner& r, cli::Options*) {
  auto c = std::make_unique<cli::Command>("logs [changeset] <check|run-id>",
                                          "Print a check run's log (--follow streams it until the run ends)");
  c->Args = cli::RangeArgs(1, 2, "tw check logs [changeset] <check|run-id> [--changeset c] [--follow] [--tail n]");
  struct flags {
    std::string changeset;
    bool follow = false;
    int tail = 0;
  };
  // One shared block holds the three flag values, so the closure needs a single pointer to keep
  // them all alive.
  auto f = std::make_shared<flags>();
  c->Flags().String("changeset", "", "", "changeset whose check to read (default: the workspace's)", &f->changeset);
  c->Flags().Bool("follow", "f", false, "keep streaming until the run ends", &f->follow);
  c->Flags().Int("tail", "", 0, "print only the last n lines", &f->tail);
  cli::SendsText(c.get());
  c->Run = [r, f](const Context& ctx, cli::Command&, const Args& args) -> Err {
    // The argument count alone can't tell a changeset from a check, so the shared resolver sorts
    // them out and rejects a changeset given twice.
    auto a = resolveCheckCommandArgs(f->changeset, args, kLogsUsage);
    if (!a) return a.error();
    return runCheckLogs(ctx, r, *a, f->follow, f->tail);
  };
  return c;
}

std::unique_ptr<cli::Command> rerunCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = std::make_unique<cli::Command>("rerun [changeset] <check|run-id>",
                                          "Run a check again on the changeset's current patchset");
  c->Args = cli::RangeArgs(1, 2, "tw check rerun [changeset] <check|run-id> [--changeset c]");
  auto changeset = std::make_shared<std::string>();
  c->Flags().String("changeset", "", "", "changeset whose check to rerun (default: the workspace's)",
                    changeset.get());
  cli::SendsText(c.get());
  c->Run = [r, opts, changeset](const Context& ctx, cli::Command&, const Args& args) -> Err {
    auto a = resolveCheckCommandArgs(*changeset, args, kRerunUsage);
    if (!a) return a.error();
    return runCheckRerun(ctx, r, *opts, *a);
  };
  return c;
}

// The changeset is positional only, so unlike its siblings this command has no double naming to
// refuse.
std::unique_ptr<cli::Command> allowCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = std::make_unique<cli::Command>(
      "allow [changeset]", "Allow a contributor patchset's CI checks to run with secrets and rerun them");
  c->Args = cli::MaxArgs(1, "tw check allow [changeset] [--patchset id]");
  auto patchset = std::make_shared<std::string>();
  c->Flags().String("patchset", "", "", "patchset id to allow secrets on (default: current patchset)",
                    patchset.get());
  cli::SendsText(c.get());
  c->Run = [r, opts, patchset](const Context& ctx, cli::Command&, const Args& args) -> Err {
    return runCheckAllow(ctx, r, *opts, args.empty() ? std::string() : args[0], *patchset);
  };
  cli::WithSchemaOutput<allowPatchsetSecretsOutput>(c.get());
  return c;
}

}  // namespace

// Filled by position, so the order here must follow the order of the struct's fields. Name,
// summary and daemon are all strings, and swapping them would still compile.
checkRunOutput checkRunOutput::From(const v1::CheckRun& run) {
  return {run.check_name(), run.status(),      run.id(), run.attempt(), run.summary(),
          run.daemon_name(), run.duration_ms()};
}

// The first four keys are present even when empty; the other three are dropped when empty or zero,
// so a reader must not count on them. The keys should stay in step with JSONFields.
Json checkRunOutput::ToJSON() const {
  JSONObject o;
  o.Add("name", Name).Add("status", Status).Add("run_id", RunID).Add("attempt", Attempt);
  o.AddOmitEmpty("summary", Summary).AddOmitEmpty("daemon", Daemon).AddOmitEmpty("duration_ms", DurationMs);
  return std::move(o).Build();
}

allowPatchsetSecretsOutput allowPatchsetSecretsOutput::From(const v1::AllowPatchsetSecretsResponse& resp,
                                                             const std::string& sentID) {
  allowPatchsetSecretsOutput out;
  out.Changeset = ShortChangesetID(resp.changeset_id());
  // The label falls back in steps: the short form of the answered id, then that id in full, then
  // the id that was sent. ChangesetID below takes no fallback and stays empty if the answer left
  // it out.
  if (out.Changeset.empty()) out.Changeset = !resp.changeset_id().empty() ? resp.changeset_id() : sentID;
  out.ChangesetID = resp.changeset_id();
  out.PatchsetID = resp.patchset_id();
  out.AllowedBy = resp.allowed_by_subject_id();
  out.AllowedAt = resp.allowed_at();
  for (const auto& run : resp.rerun_checks()) out.RerunChecks.push_back(checkRunOutput::From(run));
  return out;
}

Json allowPatchsetSecretsOutput::ToJSON() const {
  JSONObject o;
  o.Add("changeset", Changeset).Add("changeset_id", ChangesetID).Add("patchset_id", PatchsetID);
  o.Add("allowed_by", AllowedBy).AddOmitEmpty("allowed_at", AllowedAt);
  // The key is left out when no check was rerun, so readers won't find an empty array.
  if (!RerunChecks.empty()) {
    Json runs = Json::array();
    for (const auto& r : RerunChecks) runs.push_back(r.ToJSON());
    o.Add("rerun_checks", std::move(runs));
  }
  return std::move(o).Build();
}

Result<checkCommandArgs> resolveCheckCommandArgs(const std::string& changesetFlag, const Args& args,
                                                 const std::string& usage) {
  std::string flag = TrimSpace(changesetFlag);
  // A lone argument is the check or run id, and the changeset comes from the flag. "lint" with
  // --changeset c1 gives {c1, lint}; without the flag the changeset is empty, which the flag's
  // help describes as the workspace's.
  if (args.size() == 1) return checkCommandArgs{flag, args[0]};
  if (args.size() == 2) {
    if (!flag.empty()) {
      return UserError("invalid_args", "changeset was provided both positionally and with --changeset",
                       "Usage: " + usage);
    }
    // With two arguments the changeset comes first: "c1 lint" gives the same pair as the flag
    // form. Only the changeset is trimmed; the key is passed on as typed.
    return checkCommandArgs{TrimSpace(args[0]), args[1]};
  }
  // The commands' own range check admits one or two arguments, so this answers callers that come
  // without it.
  return UserError("invalid_args", fmt::format("expected 1 to 2 argument(s), got {}", args.size()),
                   "Usage: " + usage);
}

// Assembles the group. The options pointer is handed to each subcommand and kept in closures, so
// it must stay valid for as long as the returned command can run.
std::unique_ptr<cli::Command> checkCommand(const cli::Runner& r, cli::Options* opts) {
  auto check = std::make_unique<cli::Command>(
      "check", "List a changeset's check runs, print a check's log, rerun a check, allow secrets");
  check->Annotations[std::string(cli::kSchemaGroup)] = "true";
  check->Run = cli::RequireSubcommand("check");
  check->AddCommand(listCommand(r, opts));
  check->AddCommand(logsCommand(r, opts));
  check->AddCommand(rerunCommand(r, opts));
  check->AddCommand(allowCommand(r, opts));
  return check;
}

}  // namespace tw::checkrun
