// The import command and its server-side road: one request on a server
// stream, the phases printed as they come, reconnects (with resumption)
// when the stream drops or falls silent after "working", and the summary.
#include "gitimport/import_cmd.h"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "gitimport/import_common.h"
#include "gitimport/import_retry.h"
#include "gitimport/local_import.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "rpc/call.h"
#include "rpc/conn.h"

namespace tw::gitimport {
namespace v1 = tarnwick::core::v1;
namespace {

// The JSON record of an import (the service's response).
struct importOutput {
  // The field names declared for the command's JSON output; importCommand hands this type to
  // WithSchemaOutput.
  static std::vector<std::string> JSONFields() {
    return {"source", "mount_path", "mode", "target_ref", "final_commit_id", "commits"};
  }
};

// Prints the phases of a server-side import on standard error.
class importProgressReporter {
 public:
  // Keeps a reference to the timing, which must outlive the reporter. A null out silences it just
  // as quiet does.
  importProgressReporter(std::ostream* out, bool quiet, const importTiming& t) : out_(out), quiet_(quiet), t_(t) {}

  void report(const v1::ImportGitRepositoryProgress& p) {
    // Returning here also leaves replaced_ at 0. That does no harm, because the summary that reads
    // it is skipped in the same cases, quiet and JSON output.
    if (quiet_ || out_ == nullptr) return;
    const std::string& phase = p.phase();
    // Ids and messages come from the repository or the server, so they go through TerminalSafeLine
    // before they reach the terminal.
    std::string id = TerminalSafeLine(ShortCommitID(p.git_commit_id()));
    std::string line;
    if (phase == "cloning") {
      line = "cloning repository...";
    } else if (phase == "listing_commits") {
      line = "listing commits...";
    } else if (phase == "listed_commits") {
      line = fmt::format("found {} commit(s)", p.total());
    } else if (phase == "waiting") {
      line = "waiting for the previous connection of this import to finish its commit...";
    } else if (phase == "done") {
      line = "import complete";
    } else if (phase == "replaced") {
      // The first commit removed or overwrote files that were under the
      // mount (the import was asked to replace them).
      replaced_ = p.current();
      line = fmt::format("replacing {} file(s) already under the mount", p.current());
    } else if (phase == "reading_commit" || phase == "uploading_blobs" || phase == "submitting" ||
               phase == "published" || phase == "skipped") {
      // Asked once per message, because a yes also restarts the throttle period. The phases of one
      // commit share that period, so its reading line may appear and its published line not.
      if (!shouldPrintCommitLine(p)) return;
      if (phase == "reading_commit") {
        line = fmt::format("reading {}/{} {} {}", p.current(), p.total(), id, TerminalSafeLine(p.message()));
      } else if (phase == "uploading_blobs") {
        line = fmt::format("uploading {}/{} {} ({} changed path(s))", p.current(), p.total(), id,
                           p.changed_path_count());
      } else if (phase == "submitting") {
        line = fmt::format("publishing {}/{} {}", p.current(), p.total(), id);
      } else if (phase == "published") {
        line = fmt::format("published {}/{} {} -> {} ({} changed path(s))", p.current(), p.total(), id,
                           TerminalSafeLine(p.native_commit_id()), p.changed_path_count());
      } else {
        line = fmt::format("skipped {}/{} {} -> {}", p.current(), p.total(), id,
                           TerminalSafeLine(p.native_commit_id()));
      }
    } else {
      // Other phases print nothing. One of them is "working", which importAttempt uses to arm its
      // watchdog.
      return;
    }
    *out_ << line << "\n" << std::flush;
  }

  int64_t replaced() const { return replaced_; }

  // A large import shows its first and last commit and otherwise at most
  // one commit line per throttle period.
  bool shouldPrintCommitLine(const v1::ImportGitRepositoryProgress& p) {
    Clock::time_point now = t_.Now();
    // With 20 commits or fewer every line is printed. With 21, commits 1 and 21 always are, and
    // commit 2 only if the last printed line is at least lineThrottle old. A dropped line leaves
    // last_ alone, so a steady flow of messages cannot hold back output for good.
    if (p.total() > 20 && 1 < p.current() && p.current() != p.total() && last_ &&
        now - *last_ < t_.lineThrottle) {
      return false;
    }
    last_ = now;
    return true;
  }

 private:
  std::ostream* out_;
  bool quiet_;
  const importTiming& t_;
  int64_t replaced_ = 0;
  // Empty until the first commit line, which is therefore never throttled.
  std::optional<Clock::time_point> last_;
};

void printImportSummary(std::ostream& w, const v1::ImportGitRepositoryResponse& r, int64_t replaced) {
  w << fmt::format("imported {} commit(s) from {}\n", r.commits_size(), TerminalSafeLine(r.source()));
  w << fmt::format("mount: {}\n", TerminalSafeLine(r.mount_path()));
  // Left out when nothing was replaced, so an ordinary import does not mention it.
  if (replaced > 0) w << fmt::format("replaced: {} file(s) already under the mount\n", replaced);
  w << fmt::format("mode: {}\n", TerminalSafeLine(r.mode()));
  w << fmt::format("final commit: {}\n", TerminalSafeLine(r.final_commit_id()));
  for (const auto& c : r.commits()) {
    w << fmt::format("  {} -> {} {}\n", TerminalSafeLine(ShortCommitID(c.git_commit_id())),
                     TerminalSafeLine(c.native_commit_id()), TerminalSafeLine(c.message()));
  }
}

// One streamed attempt with its silence watchdog.
Result<v1::ImportGitRepositoryResponse> importAttempt(const Context& ctx, const rpc::Conn& conn,
                                                      const v1::ImportGitRepositoryRequest& req,
                                                      importProgressReporter& reporter, const importTiming& t,
                                                      int64_t& commits) {
  // A context of its own lets the watchdog end this attempt without cancelling the caller's.
  // Comparing the two later tells silence from a cancel by the caller.
  auto [actx, cancel] = ctx.WithCancel();
  auto stub = v1::RepositoryService::NewStub(conn.Channel());
  auto stream = rpc::OpenStream(conn, actx, "RepositoryService/ImportGitRepositoryStream",
                                [&](grpc::ClientContext& c) { return stub->ImportGitRepositoryStream(&c, req); });
  if (!stream) {
    cancel();
    return stream.error();
  }
  // Time of the last message as a plain tick count, so both threads can use it as an atomic; the
  // watchdog turns it back into a time point.
  std::atomic<int64_t> lastReceive{t.Now().time_since_epoch().count()};
  // working arms the watchdog: until the server has sent that phase, a long silence is not held
  // against it. silent records that the watchdog, and nobody else, cut the stream.
  std::atomic<bool> working{false}, silent{false};
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  // Four looks per limit, but never more often than every 10 ms. A limit of 40 s gives a tick of
  // 10 s, so a silent stream is cut roughly 40 to 50 s after its last message; a limit of 20 ms
  // would give 5 ms and is raised to 10.
  const Clock::duration tick = std::max<Clock::duration>(t.silenceLimit / 4, std::chrono::milliseconds(10));
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(doneMu);
    for (;;) {
      // Doubles as the sleep between looks and as the way out: it returns true as soon as finish
      // has set done, without waiting for the tick to end.
      if (doneCv.wait_for(lock, tick, [&] { return done; })) return;
      auto since = t.Now() - Clock::time_point(Clock::duration(lastReceive.load()));
      if (working.load() && since > t.silenceLimit) {
        // Set before the cancel, so that the reading thread, woken by it, already finds the
        // reason.
        silent = true;
        cancel();
        return;
      }
    }
  });
  // Has to run on every path once the watchdog has started, since destroying a thread that was not
  // joined ends the process. done is set under the mutex so the watchdog cannot miss it between
  // its check and its wait.
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(doneMu);
      done = true;
    }
    doneCv.notify_all();
    watchdog.join();
    cancel();
  };

  std::optional<v1::ImportGitRepositoryResponse> result;
  v1::ImportGitRepositoryProgress p;
  while ((*stream)->Read(&p)) {
    // Every message counts as a sign of life, whatever its phase.
    lastReceive = t.Now().time_since_epoch().count();
    if (p.phase() == "working") working = true;
    reporter.report(p);
    // Only ever raised, so a resumed stream that goes through earlier commits again as "skipped"
    // does not lower the count carried over from the attempt before.
    if ((p.phase() == "published" || p.phase() == "skipped") && p.current() > commits) commits = p.current();
    if (p.has_result()) result = p.result();
  }
  // Called while the watchdog still runs, so a server that hangs at this point can be cut off as
  // well.
  Err err = stream->Finish();
  finish();
  if (err) {
    // A cut by the watchdog arrives here as a plain cancellation and is replaced by the silence
    // error. If the caller's context has ended too, the stream's own error stays.
    if (silent && !ctx.Error()) return serverWentSilent();
    return err;
  }
  // A stream may end without an error and still have sent no result; that is a failure, not an
  // empty import.
  if (!result) return MakeError("import completed without a final result");
  return std::move(*result);
}

// The server refuses a commit whose trees no checkout can hold (an empty
// entry name, one name twice) naming the commit and the entry: the same
// refusal as the local import's, with its way out.
Err serverTreeRefusal(const Err& e) {
  // Only an InvalidArgument whose message starts with "git commit " is rewritten. All other
  // errors, including other invalid arguments, pass through unchanged.
  if (StatusCodeOf(e) != StatusCode::InvalidArgument) return e;
  std::string msg = StatusMessageOrText(e);
  if (!HasPrefix(msg, "git commit ")) return e;
  Error coded("invalid_import_path", TerminalSafeLine(msg),
              "Rename or remove that path in the Git history, or import it under another tool.");
  // The server's error stays attached as the cause, so its status is not lost behind the new code.
  coded.Cause = e;
  return Err(std::move(coded));
}

// importCommand repeats these defaults when it declares its flags, so a change to one belongs in
// both. local and batchSize do not reach the server-side import.
struct importFlags {
  std::string mount, slice, mode = "shallow";
  bool deep = false, resume = true, local = false, replace = false;
  int64_t maxCommits = 0;
  int retries = 8, batchSize = 250;
};

// The configuration, mount, slice and commit limit are checked before the connection is dialled,
// so a wrong argument fails without touching the network.
Err runImportGitRepository(const Context& ctx, const std::string& source, const importFlags& f,
                           const cli::Runner& r, const cli::Options& opts, const std::string& mode) {
  auto cfg = cli::readUserConfig(r);
  if (!cfg) return cfg.error();
  if (f.mount.empty()) return Err(Error("missing_mount", "missing import mount path", std::string(kMountHint)));
  // The mount goes to the server as given; what it names must still be a
  // path a checkout can hold.
  if (auto mount = Canonical(f.mount)) {
    // A mount that Canonical cannot read is not refused at this step; only one it can read is
    // checked further.
    if (Err e = CheckRepoPath(*mount)) return e;
  }
  std::string sliceText = f.slice;
  if (sliceText.empty()) {
    auto account = importAccountFromMount(f.mount);
    // The account comes from the mount: /zorn/tools/repo gives zorn, and so the slice zorn:home.
    if (!account) return account.error();
    sliceText = *account + ":home";
  }
  // Must stay ahead of the request, where the count is narrowed to 32 bits.
  if (Err e = checkMaxCommits(f.maxCommits)) return e;
  auto conn = dialImportStream(ctx, r, cfg->ServerAddr);
  if (!conn) return conn.error();
  Context call = ctx.WithToken(cfg->Token);
  // The work sits in a function called on the spot so that each of its returns, early errors
  // included, goes on to the Close below.
  Err out = [&]() -> Err {
    auto ref = cli::resolveSliceRefInput(r, call, &*conn, sliceText, *cfg);
    if (!ref) return ref.error();
    v1::ImportGitRepositoryRequest req;
    req.set_source(source);
    req.set_mount_path(f.mount);
    *req.mutable_authoring_slice() = *ref;
    req.set_mode(mode);
    req.set_target_ref("refs/global/main");
    req.set_max_commits(static_cast<int32_t>(f.maxCommits));
    req.set_resume(f.resume);
    req.set_replace(f.replace);
    const importTiming t = importTimingFor(r);
    const bool machine = opts.JSONOutput();
    // One reporter serves all attempts. The throttle carries on across a reconnect, and a replaced
    // count sent before a drop is still there for the summary.
    importProgressReporter reporter(&r.errOut(), opts.Quiet || machine, t);
    auto stub = v1::RepositoryService::NewStub(conn->Channel());
    importAttemptFunc<v1::ImportGitRepositoryResponse> attempt =
        [&](const Context& actx, int64_t& commits) -> Result<v1::ImportGitRepositoryResponse> {
      // JSON output has no use for phases, so it takes the plain call. That path has no watchdog
      // and leaves commits as it was.
      if (machine) {
        return rpc::Call(*conn, actx, "RepositoryService/ImportGitRepository",
                         [&](grpc::ClientContext& c, v1::ImportGitRepositoryResponse* o) {
                           return stub->ImportGitRepository(&c, req, o);
                         });
      }
      return importAttempt(actx, *conn, req, reporter, t, commits);
    };
    // Only quiet mode turns the retry notes off. With JSON output they still go to standard error,
    // which keeps standard output to the record alone.
    auto resp = importWithRetries(call, f.retries, f.resume, opts.Quiet ? nullptr : &r.errOut(), t, attempt);
    // The check for a mount that is not empty looks at the error first; what it returns then goes
    // through the tree refusal.
    if (!resp) return serverTreeRefusal(mountNotEmptyFromServer(resp.error()));
    if (machine) return writeImportJSON(r.out(), opts, *resp);
    if (!opts.Quiet) printImportSummary(r.out(), *resp, reporter.replaced());
    return {};
  }();
  conn->Close();
  return out;
}

}  // namespace

// opts is kept as a pointer and read only when the command runs, so it must outlive the command; r
// is copied.
std::unique_ptr<cli::Command> importCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("import <source>", "Import a Git repository under a mounted path");
  cmd->Long =
      "Import the history of a Git repository under an account-rooted mount path.\n\n"
      "By default the server fetches the repository: its phases are printed as they happen, and a dropped or\n"
      "silent connection is reconnected and the import resumed. With --local the repository is read with the\n"
      "local git, its contents uploaded and its commits published in batches from this machine; a later run\n"
      "resumes what an earlier one published.";
  cmd->Args = cli::ExactArgs(
      1, "tw import <source> --mount /acme/payment/vendor/repo [--slice payment|acme/payment] [--mode shallow|deep] "
         "[--local]");
  // Shared between the flags, which write through raw pointers into it, and the Run function,
  // whose copy keeps it alive after this function returns.
  auto f = std::make_shared<importFlags>();
  auto& fl = cmd->Flags();
  fl.String("mount", "", "", "absolute Tarnwick path where the repository should be mounted", &f->mount);
  fl.String("slice", "", "",
            "authoring slice; defaults to the mount path's account home slice (e.g. /zorn/... -> zorn:home)",
            &f->slice);
  fl.String("mode", "", "shallow", "import mode: shallow or deep", &f->mode);
  fl.Bool("deep", "", false, "import every reachable Git commit", &f->deep);
  fl.Int64("max-commits", "", 0, "maximum recent commits to import in deep mode", &f->maxCommits);
  fl.Bool("resume", "", true, "resume previously completed commits for the same import", &f->resume);
  fl.Int("retries", "", 8,
         "when the connection drops, reconnect and resume up to this many times in a row without progress (0 = never)",
         &f->retries);
  fl.Bool("local", "", false,
          "clone/read the repository locally, upload blobs in batches, and publish commits in batches", &f->local);
  fl.Bool("replace", "", false,
          "remove or overwrite files already under the mount that this import did not put there (refused without it)",
          &f->replace);
  fl.Int("batch-size", "", 250, "commits per server publish batch with --local (max 1000)", &f->batchSize);
  cli::SendsText(cmd.get(), {"<source>"});
  cmd->Run = [r, opts, f](const Context& ctx, cli::Command&, const std::vector<std::string>& a) -> Err {
    // --deep wins over --mode, so "--mode shallow --deep" imports deep. Any other mode text is
    // handed on unchecked from here.
    std::string mode = f->deep ? "deep" : f->mode;
    // Both roads get the same mode, resume, retries and replace; the batch size goes only to the
    // local one.
    if (f->local) {
      localImportSettings s;
      s.mode = mode;
      s.resume = f->resume;
      s.retries = f->retries;
      s.batchSize = f->batchSize;
      s.replace = f->replace;
      return runLocalGitImport(ctx, a[0], f->mount, f->slice, f->maxCommits, r, *opts, s);
    }
    return runImportGitRepository(ctx, a[0], *f, r, *opts, mode);
  };
  cli::WithSchemaOutput<importOutput>(cmd.get());
  return cmd;
}

}  // namespace tw::gitimport
