// The advisory lookup behind overlap warnings.
#include "pathintent/advisory.h"

#include <algorithm>
#include <ostream>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "base/ids.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"

namespace tw::intents {

// Kind, id and summary are written even when blank, while the other fields go through
// AddOmitEmpty, so a reader of the record has to treat a missing key as an empty value.
Json overlapWarningOutput::ToJSON() const {
  return JSONObject()
      .Add("kind", Kind)
      .Add("id", ID)
      .AddOmitEmpty("owner", Owner)
      .AddOmitEmpty("pattern", Pattern)
      .AddOmitEmpty("message", Message)
      .AddOmitEmpty("expires_at", ExpiresAt)
      .AddOmitEmpty("matched_paths", MatchedPaths)
      .Add("summary", Summary)
      .Build();
}

// Keeps first-seen order, with the own id in front; a null stack leaves just that id. An own id "
// cs_1 " and one entry with id "cs_1" and embedded changeset "cs_2" give {"cs_1", "cs_2"}, because
// trimming comes before the duplicate check.
std::vector<std::string> excludeChangesetIDsFromStack(const std::string& ownID, const v1::ChangesetStack* stack) {
  std::vector<std::string> out;
  auto add = [&](const std::string& id) {
    std::string t = TrimSpace(id);
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  add(ownID);
  if (stack != nullptr) {
    for (const auto& e : stack->entries()) {
      add(e.changeset_id());
      if (e.has_changeset()) add(e.changeset().id());
    }
  }
  return out;
}

// The controller is compared after the actor has fallen back to the subject id. So a blank
// username with subject "s1" and controller "s1" gives plain "s1", not "s1 (for s1)".
std::string formatIntentActorLabel(const std::string& username, const std::string& controllerUsername,
                                   const std::string& subjectID) {
  std::string actor = TrimSpace(username);
  if (actor.empty()) actor = TrimSpace(subjectID);
  std::string controller = TrimSpace(controllerUsername);
  if (controller.empty() || controller == actor) return actor;
  return actor + " (for " + controller + ")";
}

// The configured id wins because it costs no server call. An empty result means the caller is
// unknown, and fetchAdvisorySliceState carries on with it.
std::string bestEffortSubjectID(const Context& ctx, const rpc::Conn* conn, const cli::UserConfig& cfg) {
  std::string own = TrimSpace(cfg.SubjectID);
  if (!own.empty()) return own;
  // The null test must stay ahead of IsOpen, which dereferences the connection.
  if (TrimSpace(cfg.Token).empty() || conn == nullptr || !conn->IsOpen()) return "";
  auto stub = v1::AuthService::NewStub(conn->Channel());
  v1::GetAuthStatusRequest req;
  auto resp = rpc::Call(*conn, ctx, "AuthService/GetAuthStatus",
                        [&](grpc::ClientContext& c, v1::GetAuthStatusResponse* out) -> grpc::Status {
                          return stub->GetAuthStatus(&c, req, out);
                        });
  if (!resp) return "";
  return TrimSpace(resp->subject_id());
}

// Runs its calls one after another, so time spent in one is lost to the next: if the subject
// lookup takes 1.5 s, both listings share the remaining 0.5 s. Each listing is checked separately,
// so a failed intent listing does not stop the draft listing from being tried.
advisorySliceState fetchAdvisorySliceState(const Context& ctx, const rpc::Conn* conn, const cli::UserConfig& cfg,
                                           const v1::SliceRef* slice) {
  advisorySliceState st;
  // Read before the early return and the calls, so every result carries a time, and the callers
  // use this one instant for both the search and the wording of the lines.
  st.Now = Now();
  if (conn == nullptr || !conn->IsOpen() || slice == nullptr || TrimSpace(slice->account()).empty() ||
      TrimSpace(slice->slice()).empty()) {
    return st;
  }
  // The token goes on the context here, so the subject lookup and both listings carry it.
  auto [callCtx, cancel] = ctx.WithToken(cfg.Token).WithTimeout(kAdvisoryDeadline);
  st.SubjectID = bestEffortSubjectID(callCtx, conn, cfg);

  auto stub = v1::ChangesetService::NewStub(conn->Channel());
  v1::ListPathIntentsRequest ireq;
  *ireq.mutable_slice() = *slice;
  auto intents = rpc::Call(*conn, callCtx, "ChangesetService/ListPathIntents",
                           [&](grpc::ClientContext& c, v1::ListPathIntentsResponse* out) -> grpc::Status {
                             return stub->ListPathIntents(&c, ireq, out);
                           });
  if (intents) {
    for (const auto& in : intents->intents()) {
      ActiveIntent a;
      a.ID = in.id();
      a.SliceID = in.slice_id();
      a.Pattern = in.pattern();
      a.Message = in.message();
      a.CreatorSubjectID = in.subject_id();
      // The label is for display and may combine two names, so the raw subject id is kept beside
      // it in CreatorSubjectID.
      a.CreatorName = formatIntentActorLabel(in.username(), in.controller_username(), in.subject_id());
      a.ChangesetID = in.changeset_id();
      // An expiry that does not parse leaves the field at its default; the intent itself is still
      // kept.
      if (auto t = ParseRFC3339(in.expires_at())) a.ExpiresAt = *t;
      st.Intents.push_back(std::move(a));
    }
  }

  // One page is requested and no further one, so a draft beyond the limit produces no warning.
  v1::ListChangesetsRequest creq;
  *creq.mutable_authoring_slice() = *slice;
  creq.add_statuses("draft");
  creq.set_summary(true);
  creq.set_limit(kAdvisoryDraftLimit);
  auto drafts = rpc::Call(*conn, callCtx, "ChangesetService/ListChangesets",
                          [&](grpc::ClientContext& c, v1::ListChangesetsResponse* out) -> grpc::Status {
                            return stub->ListChangesets(&c, creq, out);
                          });
  if (drafts) {
    for (const auto& cs : drafts->changesets()) {
      OpenChangeset o;
      o.ID = cs.id();
      o.Title = cs.title();
      // A draft without an author is credited to its own short handle, so the owner is not left
      // blank.
      o.Author = !cs.author().empty() ? cs.author() : ChangesetLabel(cs.id());
      o.AffectedPaths.assign(cs.affected_paths().begin(), cs.affected_paths().end());
      st.Changesets.push_back(std::move(o));
    }
  }
  // Both responses have been copied into st by now, so nothing below needs the call context.
  cancel();
  return st;
}

// Produces one record per warning, in the order given.
std::vector<overlapWarningOutput> toOverlapWarningOutputs(const std::vector<OverlapWarning>& warnings,
                                                          std::optional<SysTime> now) {
  std::vector<overlapWarningOutput> out;
  for (const auto& w : warnings) {
    // The handle replaces the id in this copy alone, which is used just for the summary. The
    // record's ID is taken from w, so "cs_k7m2q9x4w8z1" stays whole there while the line says
    // "k7m2q9x4w8".
    OverlapWarning shown = w;
    if (w.Kind == "changeset") shown.ID = ChangesetLabel(w.ID);
    overlapWarningOutput o;
    o.Kind = w.Kind;
    o.ID = w.ID;
    o.Owner = w.Owner;
    o.Pattern = w.Pattern;
    o.Message = w.Message;
    // Without an expiry the string stays empty, and ToJSON then drops the key.
    if (w.ExpiresAt) o.ExpiresAt = FormatRFC3339(*w.ExpiresAt);
    o.MatchedPaths = w.MatchedPaths;
    o.Summary = FormatWarningLine(now, shown);
    out.push_back(std::move(o));
  }
  return out;
}

// With no paths it returns before any server call. A closed connection or incomplete slice
// reference is caught inside the fetch, which then returns empty lists.
std::vector<overlapWarningOutput> collectPathOverlapWarnings(const cli::Runner&, const Context& ctx,
                                                             const rpc::Conn* conn, const cli::UserConfig& cfg,
                                                             const v1::SliceRef* slice,
                                                             const std::vector<std::string>& paths,
                                                             const std::vector<std::string>& excludedIDs) {
  if (paths.empty() || conn == nullptr || slice == nullptr) return {};
  advisorySliceState st = fetchAdvisorySliceState(ctx, conn, cfg, slice);
  // Covers failed listings as well as a quiet slice: with nothing to compare against, the search
  // is skipped.
  if (st.Intents.empty() && st.Changesets.empty()) return {};
  OwnWork own{.SubjectID = st.SubjectID, .ChangesetID = "", .ExcludedIDs = excludedIDs};
  return toOverlapWarningOutputs(FindPathOverlaps(paths, st.Intents, st.Changesets, own, st.Now), st.Now);
}

// Works like the path variant, but its search can fail.
std::vector<overlapWarningOutput> collectPatternOverlapWarnings(const cli::Runner&, const Context& ctx,
                                                                const rpc::Conn* conn, const cli::UserConfig& cfg,
                                                                const v1::SliceRef* slice,
                                                                const std::string& pattern,
                                                                const std::vector<std::string>& excludedIDs) {
  if (TrimSpace(pattern).empty() || conn == nullptr || slice == nullptr) return {};
  advisorySliceState st = fetchAdvisorySliceState(ctx, conn, cfg, slice);
  if (st.Intents.empty() && st.Changesets.empty()) return {};
  OwnWork own{.SubjectID = st.SubjectID, .ChangesetID = "", .ExcludedIDs = excludedIDs};
  auto found = FindPatternOverlaps(pattern, st.Intents, st.Changesets, own, st.Now);
  // A failed search is reported as no warnings, so the caller cannot tell it from a pattern
  // without overlaps.
  if (!found) return {};
  return toOverlapWarningOutputs(*found, st.Now);
}

void printOverlapWarnings(std::ostream& w, const std::vector<overlapWarningOutput>& warnings) {
  for (const auto& o : warnings) {
    // Skipped before writing, so a blank summary leaves no empty line in the output.
    if (TrimSpace(o.Summary).empty()) continue;
    // Summaries contain owner names and paths that came from the server, hence the escaping at the
    // point of output.
    w << TerminalSafeLine(o.Summary) << "\n";
  }
}

}  // namespace tw::intents
