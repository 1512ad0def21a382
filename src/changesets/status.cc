// cs status: the compact status of one changeset with its requirements and
// the latest check results of its current patchset, optionally waiting until
// it has landed.
#include <ostream>

#include "api/plain_json.h"
#include "base/coded_error.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "changesets/publish_wait.h"
#include "changesets/records.h"
#include "checkrun/latest_runs.h"
#include "proto/core/v1/check.grpc.pb.h"
#include "rpc/call.h"

namespace tw::changesets {
namespace {

// The failure that --quiet reports in place of text, which is why its hint says to drop that flag.
Err notSubmitted() {
  return UserError("changeset_not_submitted", "changeset is not submitted",
                   "Run tw cs status without --quiet for details.");
}

// Stricter than the status alone: a changeset marked submitted whose commit id is still empty does
// not count as landed, so --watch goes on to wait for it.
bool landed(const v1::Changeset& cs) { return cs.status() == "submitted" && !cs.commit_id().empty(); }

void printStatus(std::ostream& w, const v1::Changeset& cs, const std::vector<changesetCheckOutput>& checks) {
  w << "changeset: " << TerminalSafeLine(changesetDisplayName(cs)) << "\n";
  w << "status: " << TerminalSafeLine(cs.status()) << "\n";
  if (!cs.title().empty()) w << "title: " << TerminalSafeLine(cs.title()) << "\n";
  if (!cs.submit_blocked_reason().empty()) {
    w << "submit_blocked_reason: " << TerminalSafeLine(displaySubmitBlockedReason(cs.submit_blocked_reason()))
      << "\n";
  }
  // Protobuf gives 0 for an unset number, so the row is left out rather than printed as patchset
  // 0.
  if (cs.current_patchset_number() > 0) w << "patchset: " << cs.current_patchset_number() << "\n";
  printSubmitRequirements(w, currentPatchsetSubmitRequirements(&cs));
  if (checks.empty()) return;
  w << "checks:\n";
  for (const auto& c : checks) {
    w << "  " << TerminalSafeLine(c.Name) << ": " << TerminalSafeLine(c.Status);
    if (!c.Daemon.empty()) w << " (on " << TerminalSafeLine(c.Daemon) << ")";
    w << "\n";
  }
}

}  // namespace

// An empty result has three causes the caller cannot tell apart: no patchset id, a failed call, or
// no runs. Without a patchset id the server is not asked at all.
std::vector<changesetCheckOutput> currentPatchsetChecks(const Context& ctx, const rpc::Conn& conn,
                                                        const std::string& changesetID,
                                                        const std::string& patchsetID) {
  std::vector<changesetCheckOutput> rows;
  if (patchsetID.empty()) return rows;
  auto stub = v1::CheckService::NewStub(conn.Channel());
  v1::ListCheckRunsRequest req;
  req.set_changeset_id(changesetID);
  req.set_patchset_id(patchsetID);
  auto resp = rpc::Call(conn, ctx, "CheckService/ListCheckRuns",
                        [&](grpc::ClientContext& c, v1::ListCheckRunsResponse* o) { return stub->ListCheckRuns(&c, req, o); });
  // The checks are an addition to the status: without them it still stands.
  if (!resp) return rows;
  for (const auto& run : checkrun::LatestPatchsetCheckRuns(resp->runs(), patchsetID)) {
    // The initializer is positional: name, status, run id and daemon name must follow the field
    // order of changesetCheckOutput.
    rows.push_back(changesetCheckOutput{run.check_name(), run.status(), run.id(), run.daemon_name()});
  }
  return rows;
}

Err runChangesetStatus(cli::Session& s, const cli::ChangesetTarget& t, const statusRequest& req) {
  const cli::Runner& r = req.runner;
  const cli::Options& opts = req.opts;
  v1::Changeset cs;
  if (Err e = s.GetChangeset(t.ChangesetID, &cs)) return e;
  bool machine = opts.JSONOutput();
  if (req.watch && !landed(cs)) {
    changesetWaitConfig tuning = runnerWaitConfig(r);
    publishWaitRequest wait;
    wait.changesetID = t.ChangesetID;
    wait.displayName = displayChangesetID(&cs);
    wait.timeout = req.waitTime;
    // Progress goes to the error stream and is dropped for --quiet and JSON, so it does not mix
    // with the report.
    wait.progress = !opts.Quiet && !machine;
    wait.progressOut = &r.errOut();
    wait.config = &tuning;
    auto done = waitForChangesetSubmitted(s.AuthCtx(req.ctx), s.Conn(), wait, &cs, false);
    if (!done) return done.error();
    // The wait's record replaces the one read before it, so the checks, the JSON and the quiet
    // result below describe the changeset after the wait.
    cs = *done->changeset;
  }
  changesetOutput out = changesetOutputFromProto(cs);
  out.DependencyID.clear();
  // Check runs are fetched while the changeset is still open, for instance a draft; once it is
  // submitted or abandoned the call is skipped.
  if (cs.status() != "submitted" && cs.status() != "abandoned") {
    out.Checks = currentPatchsetChecks(s.AuthCtx(req.ctx), s.Conn(), cs.id(), cs.current_patchset_id());
  }
  // JSON is decided before quiet: with both set, the document is written and an unsubmitted
  // changeset is no error.
  if (machine) return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
  if (opts.Quiet) return cs.status() == "submitted" ? Err() : notSubmitted();
  printStatus(r.out(), cs, out.Checks);
  return {};
}

}  // namespace tw::changesets
