// cs submit (and cs create --submit): SubmitChangeset, retried while a
// required check has no result, then the wait for publication, then the
// workspace's base moved onto the landed commit when the submitted
// changeset is the workspace's own, and the report.
#include <ostream>

#include <re2/re2.h>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/check_watch.h"
#include "changesets/ops.h"
#include "changesets/publish_wait.h"
#include "changesets/records.h"
#include "changesets/stack_submit.h"
#include "checkrun/capture.h"
#include "cli/web_links.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/changeset_fetch.h"
#include "workspace/lazy_changeset_hooks.h"
#include "workspace/lazy_detect.h"
#include "workspace/metadata.h"
#include "workspace/snapshot.h"

namespace tw::changesets {
namespace {

// The server's words for a submission waiting on a check.
const re2::RE2& pendingCheckPattern() {
  // Compiled once, on the first call. The one group captures the check's name: required check
  // "lint" has no result gives lint. The caller uses PartialMatch, so other words around the
  // phrase do no harm.
  static const re2::RE2 kPattern(R"re(required check "([^"]+)" has no result)re");
  return kPattern;
}

// The patchset of the changeset whose id is the expected one, else its
// current patchset.
const v1::Patchset* submittedPatchset(const v1::Changeset& cs, const std::string& expected) {
  // Looks for the patchset that was asked to land, since the current one may differ by the time
  // the changeset is read again. A match points into the changeset passed in, which must outlive
  // it.
  for (const auto& p : cs.patchsets()) {
    if (!expected.empty() && p.id() == expected) return &p;
  }
  return workspace::currentPatchset(&cs);
}

constexpr const char* kMergedNote =
    "the base had moved, so the server merged this changeset onto the latest base before landing it; run tw sync "
    "to bring the merge into this workspace";
constexpr const char* kNotOnBaseNote =
    "the changeset landed on top of changes this workspace does not have, so the workspace keeps its base; run tw "
    "sync to bring them in";

}  // namespace

// Builds the new base locally: the old base's files plus the patchset's edits, labelled with the
// landed commit. This equals the landed content only if that commit sits directly on the old base,
// so the caller must establish that first, as runChangesetSubmit does with landedOnBase. A null
// patchset leaves the files as they were.
Result<workspace::BaseSnapshot> landedBaseSnapshot(workspace::FileMap files, const v1::Patchset* ps,
                                                   const std::string& landedCommitID, const workspace::Config& ws) {
  workspace::BaseSnapshot next;
  next.CommitID = landedCommitID;
  next.Files = std::move(files);
  if (ps != nullptr) {
    workspace::FileEdits edits(ps->file_edits().begin(), ps->file_edits().end());
    if (Err e = workspace::applyFileEditsToSnapshot(next.Files, edits, ws)) return e;
  }
  return next;
}

// The same computation for a caller that has not read the base snapshot yet.
Result<workspace::BaseSnapshot> postSubmitBaseSnapshot(const cli::Runner& r, const v1::Patchset* ps,
                                                       const std::string& landedCommitID,
                                                       const workspace::Config& ws) {
  auto base = workspace::readBaseSnapshot(r);
  if (!base) return base.error();
  return landedBaseSnapshot(std::move(base->Files), ps, landedCommitID, ws);
}

Result<bool> landedOnBase(const cli::Session& s, const std::string& commitID, const std::string& base) {
  // A missing id gives false without asking the server, while a failed call below is an error, so
  // the caller can tell "not on the base" from "could not find out".
  if (commitID.empty() || base.empty()) return false;
  v1::GetCommitRequest req;
  req.set_commit_id(commitID);
  auto stub = v1::RepositoryService::NewStub(s.Conn().Channel());
  auto commit = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/GetCommit",
                          [&](grpc::ClientContext& c, v1::Commit* o) { return stub->GetCommit(&c, req, o); });
  if (!commit) return commit.error();
  // Exactly one parent, and it must be the base. With base A, a commit whose parent is A passes;
  // parent B, or the two parents A and B, gives false.
  return commit->parent_ids_size() == 1 && commit->parent_ids(0) == base;
}

// The order matters: refusals come before the request is sent, the wait for publication before the
// base moves, and the base move before the report on the output stream.
Err runChangesetSubmit(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg,
                       bool wait, Duration watchTimeout) {
  auto resolved = cli::resolveChangesetTargetWithConfig(r, nullptr, arg);
  if (!resolved) return resolved.error();
  cli::ChangesetTarget t = *resolved;
  changesetWaitConfig cfg = runnerWaitConfig(r);
  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        auto fetched = workspace::getChangeset(s.Ctx(), s.Conn(), t.ChangesetID);
        if (!fetched) return fetched.error();
        v1::Changeset cs = std::move(*fetched);
        // A prefix that matched the workspace's changeset by its digits alone
        // may name another one: only the server's id says.
        if (t.UsingWorkspaceCurrent && cs.id() != t.State.CurrentChangesetID) t.UsingWorkspaceCurrent = false;
        std::string display = displayChangesetID(&cs);
        if (display.empty()) display = t.ChangesetID;
        std::string expected = cs.current_patchset_id();
        // For the workspace's own changeset the locally recorded patchset wins over the server's
        // current one. With p2 here and p3 on the server, the request names p2, the content this
        // workspace holds.
        if (t.UsingWorkspaceCurrent && !t.State.CurrentPatchsetID.empty()) expected = t.State.CurrentPatchsetID;

        if (t.UsingWorkspaceCurrent && t.HasWorkspace) {
          auto conflicts = workspace::readWorkspaceConflictState(r);
          if (!conflicts) return conflicts.error();
          const auto& c = conflicts->first;
          // The second member says whether a conflict record exists. It blocks when it is for this
          // changeset and names either no patchset or the one about to be submitted; a record for
          // another patchset does not stand in the way.
          if (conflicts->second && c.ChangesetID == cs.id() && (c.PatchsetID.empty() || c.PatchsetID == expected)) {
            return UserError("unresolved_conflicts", "workspace has unresolved sync conflicts",
                             "Resolve conflicts and run tw cs update before submitting.");
          }
        }
        // The test above reads the workspace's own conflict record; this one looks at the patchset
        // the server returned, so it also covers a changeset that is not the workspace's.
        if (Err e = refuseConflictedPatchset(cs, workspace::currentPatchset(&cs))) return e;
        // A changeset lands after the changesets it stacks on, never alone
        // before them.
        auto unlanded = unlandedBaseChangesets(s, cs);
        if (!unlanded) return unlanded.error();
        if (!unlanded->empty()) return baseChangesetsNotLanded(cs, *unlanded, t.State, t.HasWorkspace);
        // Taken after UsingWorkspaceCurrent was corrected above, so a changeset that merely shares
        // digits with the workspace's one does not move its base.
        const bool own = t.UsingWorkspaceCurrent && t.HasWorkspace;

        v1::SubmitChangesetRequest req;
        req.set_changeset_id(t.ChangesetID);
        req.set_expected_current_patchset_id(expected);
        auto& stub = s.Client<v1::ChangesetService>();
        v1::SubmitChangesetResponse resp;
        Err lastErr;
        // Leaves its outcome in resp and lastErr because the code after the retry needs the last
        // attempt's response. A success clears lastErr, or an earlier refusal would be taken for
        // the final result.
        auto submitOnce = [&] {
          auto got = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/SubmitChangeset",
                               [&](grpc::ClientContext& c, v1::SubmitChangesetResponse* o) {
                                 return stub.SubmitChangeset(&c, req, o);
                               });
          if (got) {
            resp = std::move(*got);
            lastErr = {};
          } else {
            lastErr = got.error();
          }
        };
        if (wait) {
          checkWaitEnv env;
          env.runner = r;
          env.opts = opts;
          env.user = s.Config();
          env.config = &cfg;
          env.required = [&r](const Context& c, const v1::Changeset& x) {
            return checkrun::workspaceRequiredChecksForChangeset(r, c, x);
          };
          // Three outcomes for the retry: an empty pendingCheck when the server accepted, a named
          // one when a required check has yet to report, and an error for anything else. The
          // duration is ignored because an attempt does not wait for publication; that happens
          // further down.
          auto attempt = [&](Duration) -> Result<pendingCheck> {
            submitOnce();
            if (!lastErr) return pendingCheck{};
            std::string name;
            // StatusOf is tested first because an error need not carry a server status, and its
            // message is read through that pointer.
            if (StatusOf(lastErr) && re2::RE2::PartialMatch(StatusOf(lastErr)->message, pendingCheckPattern(), &name)) {
              return pendingCheck{name, t.ChangesetID};
            }
            return lastErr;
          };
          if (Err e = retrySubmitWhileChecksPending(s.Ctx(), s.Conn(), watchTimeout, attempt, env)) {
            auto coded = AsError(e);
            if (!coded || coded->Code != "required_check_failed") {
              reportSingleFailingCheck(r, s.Ctx(), s.Conn(), t.ChangesetID, StatusMessageOrText(e), s.Config(), opts);
            }
            return landingConflictError(std::move(e), cs.id(), own);
          }
        } else {
          submitOnce();
        }
        // Without wait there is no retry, so a check that has no result yet ends the command here
        // like other refusals.
        if (lastErr) {
          reportSingleFailingCheck(r, s.Ctx(), s.Conn(), t.ChangesetID, StatusMessageOrText(lastErr), s.Config(), opts);
          return landingConflictError(std::move(lastErr), cs.id(), own);
        }

        std::string commitID = resp.commit_id();
        std::string newRef = resp.new_ref_commit_id();
        std::string status = resp.status();
        // An answer that is pending, or that names no new ref commit, does not yet show the
        // landing. One that is submitted with a ref commit skips this wait.
        if (wait && (newRef.empty() || status == "pending_publish")) {
          publishWaitRequest preq;
          preq.changesetID = t.ChangesetID;
          preq.displayName = display;
          preq.timeout = watchTimeout;
          preq.progress = !opts.Quiet && !opts.JSONOutput();
          preq.progressOut = &r.errOut();
          preq.config = &cfg;
          auto published = waitForChangesetPublished(s.Ctx(), s.Conn(), preq);
          if (!published) return published.error();
          // Publication overrides the first answer: pending_publish becomes submitted, and both
          // commit ids are replaced.
          status = "submitted";
          commitID = published->commitID;
          newRef = published->mainCommitID;
        }
        // An empty status counts as submitted, which both allows the base move and picks the
        // success report below.
        if (status.empty()) status = "submitted";

        std::optional<workspace::lazyWorkspace> lazy;
        if (t.HasWorkspace) {
          auto found = workspace::currentLazyWorkspace(r);
          if (!found) return found.error();
          lazy = std::move(*found);
        }

        const bool landedOwn = status == "submitted" && own;
        bool quietText = opts.Quiet || opts.JSONOutput();
        if (landedOwn) {
          // Starts from the record read before the submission, so a failed second read still
          // leaves a changeset to look in; merged then stays false.
          v1::Changeset inUse = cs;
          bool merged = false;
          if (auto again = workspace::getChangeset(s.Ctx(), s.Conn(), t.ChangesetID)) {
            inUse = std::move(*again);
            const v1::Patchset* cur = workspace::currentPatchset(&inUse);
            // A merge made by the server shows as a new current patchset: p3 was expected, and now
            // it is p4 of kind submit_merge. The workspace's files lack what the merge brought in,
            // so the base is left alone, lazy workspace or not.
            merged = cur && !expected.empty() && cur->id() != expected && cur->kind() == "submit_merge";
          }
          const v1::Patchset* ps = submittedPatchset(inUse, expected);
          if (merged) {
            if (!quietText) r.errOut() << kMergedNote << "\n";
          } else if (lazy) {
            const auto& hooks = workspace::installedLazyChangesetHooks();
            std::string landed = newRef.empty() ? commitID : newRef;
            Result<bool> moved =
                hooks.land ? hooks.land(s.Ctx(), &s.Conn(), *lazy, ps, landed, t.Config, t.Workspace, t.State)
                           : Result<bool>(workspace::lazyChangesetSupportMissing());
            // A missing hook was given the form of a failed one, so both end in this warning and
            // the command still reports the landing.
            if (!moved) {
              r.errOut() << "warning: the changeset landed, but the lazy workspace keeps its old base ("
                         << TerminalSafeLine(moved.error().Text()) << "); run tw sync\n";
            } else if (!*moved && !quietText) {
              r.errOut() << kNotOnBaseNote << "\n";
            }
          } else {
            auto store = workspace::openWorkspaceMetadataStore(r);
            if (!store) return store.error();
            // The snapshot's commit id is preferred because the files the new base is built from
            // come from that snapshot; the state's id serves when it names none.
            std::string base = store->base.CommitID.empty() ? t.State.BaseCommitID : store->base.CommitID;
            // The changeset's own commit: the main line's head may hold
            // later landings this workspace has not seen.
            std::string landed = commitID.empty() ? newRef : commitID;
            auto onBase = landedOnBase(s, landed, base);
            // Stays empty unless the commit sits directly on the base, so after the warning or the
            // note the metadata store is not written.
            std::optional<workspace::State> next;
            if (!onBase) {
              // The changeset landed all the same, and is reported so below.
              r.errOut() << "warning: the changeset landed, but the workspace keeps its base (reading commit "
                         << TerminalSafeLine(landed) << " failed: " << TerminalSafeLine(StatusMessageOrText(onBase.error()))
                         << "); run tw sync\n";
            } else if (!*onBase) {
              if (!quietText) r.errOut() << kNotOnBaseNote << "\n";
            } else {
              auto after = stateAfterOwnLanding(r, s, opts, store->state, ps ? ps->id() : std::string());
              if (!after) return after.error();
              next = std::move(*after);
            }
            // The files are moved out of the store in this block, so store->base.Files must not be
            // read after it.
            if (next) {
              // The store read the base snapshot already: no second read.
              auto snap = landedBaseSnapshot(std::move(store->base.Files), ps, landed, store->config);
              if (!snap) return snap.error();
              // State, config and snapshot each carry the base commit. They get the same id and go
              // to CommitBase together, so that they do not name different bases.
              next->BaseCommitID = landed;
              workspace::Config wsCfg = store->config;
              wsCfg.BaseCommitID = landed;
              if (Err e = store->CommitBase(*next, wsCfg, std::move(*snap), nullptr)) return e;
            }
          }
        }

        std::string label = changesetIDLabel(t.ChangesetID);
        std::string link = changesetWebURL(t.ChangesetID);
        // JSON is decided before quiet, so --quiet does not suppress the document. Here
        // changeset_url and web_url carry the same link.
        if (opts.JSONOutput()) {
          Json doc = Json::object();
          doc["changeset"] = label;
          doc["changeset_id"] = cs.id();
          doc["changeset_url"] = link;
          doc["commit_id"] = commitID;
          doc["new_ref_commit_id"] = newRef;
          doc["status"] = status;
          doc["target_ref"] = resp.target_ref();
          doc["web_url"] = link;
          return cli::WriteJSONOutput(r.out(), opts, doc);
        }
        if (opts.Quiet) return {};
        auto& w = r.out();
        // Only submitted is reported as landed; another status, such as pending_publish, is
        // reported as accepted, with the command that waits for the rest.
        if (status == "submitted") {
          w << "submitted changeset " << TerminalSafeLine(label) << " to " << TerminalSafeLine(resp.target_ref())
            << "\n";
          if (!link.empty()) w << "view: " << TerminalSafeLine(link) << "\n";
          if (!commitID.empty()) {
            w << "landed as commit " << TerminalSafeLine(commitID)
              << " (a commit id, not a changeset id; share the view link)\n";
          }
          return {};
        }
        std::string name = TerminalSafeLine(display);
        w << "submit accepted for " << name << "; status: " << TerminalSafeLine(status) << "\n";
        w << "Run tw cs status --watch " << name << " to wait for publish.\n";
        if (!link.empty()) w << "view: " << TerminalSafeLine(link) << "\n";
        return {};
      },
      t.Config);
}

}  // namespace tw::changesets
