// Waiting for a submitted changeset to be published.
#include "changesets/publish_wait.h"

#include <algorithm>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/terminal_text.h"
#include "cli/model.h"
#include "cli/test_wait.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "rpc/call.h"

#include <grpcpp/channel.h>

namespace tw::changesets {
namespace v1 = tarnwick::core::v1;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The list is built on first use and kept for the rest of the run, so the reference handed out
// stays valid for any wait.
const std::vector<Duration>& builtinSteps() {
  static const std::vector<Duration> kSteps = {milliseconds(50),  milliseconds(100), milliseconds(250),
                                               milliseconds(500), seconds(1),        seconds(2)};
  return kSteps;
}

// Both ways of running out of time, in the GetChangeset call and in the sleep, end in this one
// error.
Err publishTimeout() {
  return UserError("publish_timeout", "changeset accepted but not published before timeout",
                   "Run tw cs status to check publish progress.");
}

}  // namespace

Err sleepWithContext(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return ctx.Error();
  return ctx.Sleep(d);
}

changesetWaitConfig runnerWaitConfig(const cli::Runner& r) {
  changesetWaitConfig cfg;
  double scale = cli::testWaitScale(r);
  // A scale of 1 or more leaves `sleep` empty, so the wait falls back to sleepWithContext at full
  // length.
  if (scale < 1) {
    // The scale is captured by value because the config outlives this call. At 0.1 a 250 ms delay
    // sleeps 25 ms.
    cfg.sleep = [scale](const Context& ctx, Duration d) {
      return sleepWithContext(ctx, std::chrono::duration_cast<Duration>(d * scale));
    };
  }
  return cfg;
}

Result<publishWaitResult> waitForChangesetSubmitted(const Context& ctx, const rpc::Conn& conn,
                                                    const publishWaitRequest& req, const v1::Changeset* inHand,
                                                    bool readMainRef) {
  const changesetWaitConfig* cfg = req.config;
  // A reference, not a copy: a configured list must live unchanged until the wait returns. An
  // empty one is replaced here, which keeps steps.back() below valid.
  const std::vector<Duration>& steps = cfg && !cfg->publishSteps.empty() ? cfg->publishSteps : builtinSteps();
  Duration draftCap = cfg && cfg->draftPublishCap > Duration::zero() ? cfg->draftPublishCap : seconds(5);
  auto sleep = cfg && cfg->sleep ? cfg->sleep : sleepWithContext;

  // The time limit sits on waitCtx alone. Keeping ctx beside it lets the error paths tell a caller
  // that stopped from a wait that ran out.
  auto [waitCtx, cancel] = ctx.WithTimeout(req.timeout);
  struct releaseOnReturn {
    Context::CancelFunc fn;
    ~releaseOnReturn() { fn(); }
  } release{cancel};

  auto stub = v1::ChangesetService::NewStub(conn.Channel());
  size_t step = 0;
  std::string lastSeen, lastPrinted;
  std::unique_ptr<v1::Changeset> cs;
  // Copied, so the caller keeps its record, and the first round is judged without a call.
  if (inHand) cs = std::make_unique<v1::Changeset>(*inHand);
  while (true) {
    if (!cs) {
      v1::GetChangesetRequest get;
      get.set_changeset_id(req.changesetID);
      auto got = rpc::Call(conn, waitCtx, "ChangesetService/GetChangeset",
                           [&](grpc::ClientContext& c, v1::Changeset* o) { return stub->GetChangeset(&c, get, o); });
      if (!got) {
        // Time has run out when waitCtx says so or when the call itself reports DeadlineExceeded.
        // If the caller's own context has ended, the call's error is passed on instead.
        bool deadlinePassed = waitCtx.Error().Is(DeadlineExceeded());
        if (!ctx.Done() && (deadlinePassed || StatusCodeOf(got.error()) == StatusCode::DeadlineExceeded)) {
          return publishTimeout();
        }
        return got.error();
      }
      cs = std::make_unique<v1::Changeset>(std::move(*got));
    }
    const std::string status = cs->status();
    if (req.progress && status != lastPrinted) {
      std::string name = req.displayName;
      if (name.empty()) name = ShortChangesetID(cs->id());
      if (name.empty()) name = req.changesetID;
      std::ostream& out = req.progressOut ? *req.progressOut : std::cerr;
      out << "changeset " << TerminalSafeLine(name) << " status: " << TerminalSafeLine(status) << "\n";
      lastPrinted = status;
    }
    if (status == "submitted" && !cs->commit_id().empty()) {
      publishWaitResult res;
      if (readMainRef) {
        auto repo = v1::RepositoryService::NewStub(conn.Channel());
        v1::GetRefRequest ref;
        ref.set_ref_name("refs/global/main");
        // Uses ctx, not waitCtx: the changeset has landed, so the wait's limit no longer applies
        // to this read.
        auto head = rpc::Call(conn, ctx, "RepositoryService/GetRef",
                              [&](grpc::ClientContext& c, v1::Ref* o) { return repo->GetRef(&c, ref, o); });
        if (!head) return head.error();
        res.mainCommitID = head->commit_id();
      }
      res.changeset = std::move(cs);
      return res;
    }
    // A `submitted` record without a commit id also ends here; it is not polled again.
    if (status != "pending_publish" && status != "draft") {
      return UserError("publish_failed", "changeset publish failed with status " + status,
                       "Run tw cs status for details.");
    }
    // A new status starts again from the shortest delay.
    if (!lastSeen.empty() && lastSeen != status) step = 0;
    lastSeen = status;
    Duration delay = step < steps.size() ? steps[step] : steps.back();
    if (status == "draft") {
      // Past the list's end a draft waits the cap, not the last step: built in, 2 s is followed by
      // 5 s. Within the list the cap still cuts longer steps.
      if (step >= steps.size()) delay = draftCap;
      delay = std::min(delay, draftCap);
    }
    if (Err e = sleep(waitCtx, delay)) {
      // Only a cancelled caller gets its own error; any other failed sleep counts as the timeout.
      if (ctx.Error().Is(Canceled())) return ctx.Error();
      return publishTimeout();
    }
    step++;
    // Dropping the record forces a fresh read; otherwise the loop would judge the same status
    // again.
    cs.reset();
  }
}

// Starts with no record in hand, so even a changeset that has already landed costs one
// GetChangeset and one GetRef.
Result<publishedCommits> waitForChangesetPublished(const Context& ctx, const rpc::Conn& conn,
                                                   const publishWaitRequest& req) {
  auto res = waitForChangesetSubmitted(ctx, conn, req, nullptr, true);
  if (!res) return res.error();
  publishedCommits out;
  if (res->changeset) out.commitID = res->changeset->commit_id();
  out.mainCommitID = res->mainCommitID;
  return out;
}

}  // namespace tw::changesets
