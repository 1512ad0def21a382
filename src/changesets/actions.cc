// The review actions on one changeset: cs approve (with the notes an agent
// needs), cs abandon, cs check, cs link and cs edit. None touches the
// workspace's files; only abandon changes its state.
#include <ostream>

#include "api/plain_json.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "changesets/records.h"
#include "cli/model.h"
#include "cli/web_links.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/metadata.h"
#include "workspace/snapshot.h"
#include "workspace/stack_view.h"

namespace tw::changesets {
namespace {

constexpr const char* kConfigNote =
    "note: patchset modifies .tarnwick/ configuration; an unclaimed agent's approval alone does not satisfy "
    ".tarnwick/ path protection (a human owner/admin must approve, or claim this agent first)\n";

// Whether a path has a segment that is exactly ".tarnwick".
bool touchesConfiguration(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Compares whole segments: "a/.tarnwick/b" matches at its second one, while "a/.tarnwick-old/b"
  // does not match.
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment == ".tarnwick") return true;
    // The last segment has no slash after it. Without this exit, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// What an agent approving a changeset should know: the human approvals the
// slice still wants, and that its own approval of configuration changes does
// not count alone. Every failure ends the notes silently.
void printApproveFollowUpNote(cli::Session& s, const std::string& changesetID, std::ostream& w) {
  v1::Changeset cs;
  // The approval has already gone through when this runs, so an error here must not turn the
  // command into a failure.
  if (s.GetChangeset(changesetID, &cs)) return;
  auto& auth = s.Client<v1::AuthService>();
  v1::GetAuthStatusRequest req;
  auto who = rpc::Call(s.Conn(), s.Ctx(), "AuthService/GetAuthStatus",
                       [&](grpc::ClientContext& c, v1::GetAuthStatusResponse* o) { return auth.GetAuthStatus(&c, req, o); });
  if (!who) return;
  const std::string& subject = who->subject_id();
  // People get none of these notes; the subject's prefix tells agents apart.
  if (!subject.starts_with("agent_")) return;
  const v1::Patchset* ps = workspace::currentPatchset(&cs);
  if (ps == nullptr) return;
  if (ps->has_submit_requirements() && ps->submit_requirements().required_human_approvals() > 0) {
    w << "note: slice requires " << ps->submit_requirements().required_human_approvals()
      << " human approval(s) before submit\n";
  }
  bool configuration = false;
  for (const auto& p : ps->changed_paths()) {
    if (touchesConfiguration(p)) {
      configuration = true;
      break;
    }
  }
  if (!configuration) return;
  auto a = effectiveChangesetAttribution(&cs);
  // The change counts as the agent's own when it is the author, when it is the acting subject of
  // the attribution, or when the author is its first account. The emptiness check must come before
  // accounts(0), which needs an element to exist.
  bool own = cs.author() == subject || (a && a->acting_subject_id() == subject) ||
             (!who->accounts().empty() && cs.author() == who->accounts(0));
  // True when no person stands behind the agent: no attribution, no controller, the agent as its
  // own controller, or another agent as controller. With a human controller the note is left out.
  bool noHuman = !a || a->controller_subject_id().empty() || a->controller_subject_id() == subject ||
                 a->controller_subject_id().starts_with("agent_");
  if (own && noHuman) w << kConfigNote;
}

Err changesetNotFound(const std::string& id) {
  return UserError("changeset_not_found", "no changeset or landed commit " + id, "Check the id with tw cs list.");
}

}  // namespace

Err runChangesetApprove(cli::Session& s, const cli::ChangesetTarget& t, const cli::Runner& r,
                        const cli::Options& opts, const std::string& typed) {
  v1::ApproveChangesetRequest req;
  req.set_changeset_id(t.ChangesetID);
  auto& stub = s.Client<v1::ChangesetService>();
  auto resp = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/ApproveChangeset",
                        [&](grpc::ClientContext& c, v1::ApproveChangesetResponse* o) {
                          return stub.ApproveChangeset(&c, req, o);
                        });
  if (!resp) return resp.error();
  // JSON and quiet output both return before the follow-up note, so its extra server calls are
  // made for plain text output only.
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, api::PlainJSON(*resp));
  if (opts.Quiet) return {};
  r.out() << "approved patchset " << TerminalSafeLine(resp->patchset_id()) << " for changeset "
          << TerminalSafeLine(typed) << "\n";
  // Goes to the error stream, which keeps standard output to the one result line.
  printApproveFollowUpNote(s, t.ChangesetID, r.errOut());
  return {};
}

Err runChangesetAbandon(cli::Session& s, const cli::ChangesetTarget& t, const cli::Runner& r,
                        const cli::Options& opts, const std::string& reason) {
  v1::Changeset cs;
  // Read before abandoning, since the server's own id is needed below to decide which local state
  // belongs to this changeset. If the read fails, nothing has been changed yet.
  if (Err e = s.GetChangeset(t.ChangesetID, &cs)) return e;
  v1::AbandonChangesetRequest req;
  req.set_changeset_id(t.ChangesetID);
  req.set_reason(reason);
  auto& stub = s.Client<v1::ChangesetService>();
  auto done = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/AbandonChangeset",
                        [&](grpc::ClientContext& c, v1::Empty* o) { return stub.AbandonChangeset(&c, req, o); });
  // Local state is touched only after the server has agreed. An error returned further down
  // therefore concerns the workspace, and the changeset is abandoned all the same.
  if (!done) return done.error();
  // A prefix that also fits the workspace's changeset names another one when
  // the server resolved it elsewhere: only the server's id decides.
  const std::string& current = t.State.CurrentChangesetID;
  bool abandonedCurrent = t.UsingWorkspaceCurrent && t.HasWorkspace && !current.empty() &&
                          (t.ChangesetID == current || cs.id() == current);
  if (abandonedCurrent) {
    // Only the base commit and the active stack are carried over. The current changeset id is left
    // unset, so the workspace no longer points at the abandoned one.
    wsmeta::WorkspaceState st;
    st.BaseCommitID = t.State.BaseCommitID;
    st.ActiveStackID = t.State.ActiveStackID;
    if (Err e = cli::writeWorkspaceState(r, st)) return e;
  }
  // Separate from the step above, because a conflict record can name this changeset even when it
  // is not the workspace's current one. A record for another changeset is kept. Both the server's
  // id and the requested one are compared, as the record may hold either.
  if (t.HasWorkspace) {
    auto conflicts = workspace::readWorkspaceConflictState(r);
    if (!conflicts) return conflicts.error();
    const auto& [record, any] = *conflicts;
    if (any && (record.ChangesetID == cs.id() || record.ChangesetID == t.ChangesetID)) {
      if (Err e = workspace::clearWorkspaceConflictState(r)) return e;
    }
  }
  if (opts.JSONOutput()) {
    changesetOutput out;
    out.ChangesetID = cs.id();
    out.Status = "abandoned";
    return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
  }
  if (opts.Quiet) return {};
  std::string handle = displayChangesetID(&cs);
  // Falls back to the requested id when the changeset has no handle to show.
  r.out() << "abandoned changeset " << TerminalSafeLine(handle.empty() ? t.ChangesetID : handle) << "\n";
  return {};
}

Err checkStatusValid(const std::string& status) {
  std::string normal;
  if (!model::NormalizeCheckStatus(status, &normal)) {
    return UserError("invalid_args", "check status must be pass or fail", "Pass --status pass or --status fail.");
  }
  return {};
}

Err runChangesetCheck(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& changeset,
                      const std::string& checkName, const std::string& status) {
  // Checked before the session is opened, so a mistyped status fails without a call to the server.
  if (Err e = checkStatusValid(status)) return e;
  return cli::withChangesetSession(r, ctx, changeset, [&](cli::Session& s, const cli::ChangesetTarget& t) -> Err {
    v1::ReportCheckResultRequest req;
    req.set_changeset_id(t.ChangesetID);
    req.set_check_name(checkName);
    req.set_status(status);
    auto& stub = s.Client<v1::ChangesetService>();
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/ReportCheckResult",
                          [&](grpc::ClientContext& c, v1::ReportCheckResultResponse* o) {
                            return stub.ReportCheckResult(&c, req, o);
                          });
    if (!resp) return resp.error();
    if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, api::PlainJSON(*resp));
    if (opts.Quiet) return {};
    r.out() << "reported check " << TerminalSafeLine(resp->check_name()) << "=" << TerminalSafeLine(resp->status())
            << " for changeset " << TerminalSafeLine(changeset) << "\n";
    return {};
  });
}

Err runChangesetLink(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg) {
  return cli::withChangesetSession(r, ctx, TrimSpace(arg), [&](cli::Session& s, const cli::ChangesetTarget& t) -> Err {
    v1::Changeset cs;
    if (Err e = s.GetChangeset(t.ChangesetID, &cs)) {
      // Only a missing changeset gets the friendlier message with its hint; other errors keep
      // their own text and code.
      if (StatusCodeOf(e) == StatusCode::NotFound) return changesetNotFound(t.ChangesetID);
      return e;
    }
    std::string handle = changesetDisplayName(cs);
    auto link = cli::webResourceURL("/cs/" + handle);
    std::string url = link ? *link : std::string();
    std::string lookup;
    // Both parts are needed. An id can have the form of a commit prefix and still select the
    // changeset by its own id, so it counts as a commit only when it does not match the id the
    // server returned.
    bool fromCommit = model::CommitIDLookupPrefix(t.ChangesetID, &lookup) &&
                      !workspace::sameChangesetSelector(t.ChangesetID, cs.id());
    if (opts.JSONOutput()) {
      Json doc = {{"changeset", handle}, {"changeset_id", cs.id()}, {"changeset_url", url},
                  {"from_commit", fromCommit}, {"status", cs.status()},      {"title", cs.title()}};
      return cli::WriteJSONOutput(r.out(), opts, doc);
    }
    if (opts.Quiet) return {};
    if (fromCommit) {
      // The explanation goes to the error stream, so a script reading standard output gets the
      // link alone.
      r.errOut() << TerminalSafeLine(t.ChangesetID) << " is the commit changeset " << TerminalSafeLine(handle)
                 << " landed as; this is the changeset's link.\n";
    }
    r.out() << TerminalSafeLine(url) << "\n";
    return {};
  });
}

Err runChangesetEdit(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg,
                     const std::optional<std::string>& title, const std::optional<std::string>& description) {
  // Tests whether the options were given and not whether they hold text, so an empty title or
  // description still counts as a change.
  if (!title && !description) {
    return UserError("invalid_args", "nothing to change", "Pass --title, --description or --description-file.");
  }
  return cli::withChangesetSession(r, ctx, arg, [&](cli::Session& s, const cli::ChangesetTarget& t) -> Err {
    v1::UpdateChangesetInfoRequest req;
    req.set_changeset_id(t.ChangesetID);
    // Only the fields that were given are set in the request, so an edit of the title alone sends
    // no description.
    if (title) req.set_title(*title);
    if (description) req.set_description(*description);
    auto& stub = s.Client<v1::ChangesetService>();
    auto cs = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/UpdateChangesetInfo",
                        [&](grpc::ClientContext& c, v1::Changeset* o) { return stub.UpdateChangesetInfo(&c, req, o); });
    if (!cs) return cs.error();
    // The name and texts shown come from the server's reply and not from the arguments, so they
    // reflect what it returned after the update.
    std::string name = changesetDisplayName(*cs);
    if (opts.JSONOutput()) {
      Json doc = {{"changeset", name}, {"description", cs->description()}, {"title", cs->title()}};
      return cli::WriteJSONOutput(r.out(), opts, doc);
    }
    if (opts.Quiet) return {};
    auto& w = r.out();
    w << "updated " << TerminalSafeLine(name) << "\n";
    w << "title: " << TerminalSafeLine(cs->title()) << "\n";
    // A description may span several lines, so it is cleaned with TerminalSafe rather than the
    // one-line variant used for the title, then indented by two spaces to set it off from the
    // labels.
    if (!cs->description().empty()) w << "description:\n" << indentLines(TerminalSafe(cs->description()), "  ") << "\n";
    return {};
  });
}

}  // namespace tw::changesets
