// Changeset records and their text printers.
#include "changesets/records.h"

#include <algorithm>
#include <ostream>

#include "base/ids.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/change_list.h"
#include "cli/colour.h"
#include "cli/model.h"
#include "workspace/snapshot.h"

namespace tw::changesets {

namespace {

std::string trimmed(std::string_view s) { return TrimSpace(s); }

std::vector<std::string> strings(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Cleans each value by itself, before joined() puts the separators between them.
std::vector<std::string> safeLines(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(TerminalSafeLine(v));
  return out;
}

// The author text of a changeset: its effective attribution with the author
// as fallback.
std::string changesetActor(const v1::Changeset& cs) {
  // Held in a local because the next line passes a pointer into it.
  auto a = effectiveChangesetAttribution(&cs);
  return model::FormatActorAttribution(a ? &*a : nullptr, cs.author());
}

}  // namespace

// `run_id` is written even when it is empty; only `daemon` is left out then.
Json changesetCheckOutput::ToJSON() const {
  return JSONObject()
      .Add("name", Name)
      .Add("status", Status)
      .Add("run_id", RunID)
      .AddOmitEmpty("daemon", Daemon)
      .Build();
}

// Empty fields are left out, so a reader has to take a missing key as not set.
Json actorAttributionJSON(const v1::ActorAttribution& a) {
  return JSONObject()
      .AddOmitEmpty("acting_subject_id", a.acting_subject_id())
      .AddOmitEmpty("acting_username", a.acting_username())
      .AddOmitEmpty("controller_subject_id", a.controller_subject_id())
      .AddOmitEmpty("controller_username", a.controller_username())
      .AddOmitEmpty("key_id", a.key_id())
      .AddOmitEmpty("daemon_id", a.daemon_id())
      .AddOmitEmpty("daemon_name", a.daemon_name())
      .AddOmitEmpty("conversation_id", a.conversation_id())
      .Build();
}

// `approvers` is a single string in the record, unlike the check and lock lists, so it is passed
// on without conversion.
Json submitRequirementsJSON(const v1::SubmitRequirements& r) {
  return JSONObject()
      .AddOmitEmpty("required_approvals", r.required_approvals())
      .AddOmitEmpty("required_checks", strings(r.required_checks()))
      .AddOmitEmpty("path_lock_ids", strings(r.path_lock_ids()))
      .AddOmitEmpty("source_slice_definition_hash", r.source_slice_definition_hash())
      .AddOmitEmpty("source_path_lock_set_hash", r.source_path_lock_set_hash())
      .AddOmitEmpty("required_human_approvals", r.required_human_approvals())
      .AddOmitEmpty("approvers", r.approvers())
      .Build();
}

Json changesetOutput::ToJSON() const {
  Json checks = Json::array();
  for (const auto& c : Checks) checks.push_back(c.ToJSON());
  Json warnings = Json::array();
  for (const auto& w : OverlapWarnings) warnings.push_back(w.ToJSON());
  // Only `changeset_id` goes through Add and is there in any case. The other keys go through
  // AddOmitEmpty, with an absent message handed over as null.
  return JSONObject()
      .Add("changeset_id", ChangesetID)
      .AddOmitEmpty("patchset_id", PatchsetID)
      .AddOmitEmpty("patchset_number", PatchsetNumber)
      .AddOmitEmpty("status", Status)
      .AddOmitEmpty("author", Author)
      .AddOmitEmpty("original_author", OriginalAuthor)
      .AddOmitEmpty("collaborators", Collaborators)
      .AddOmitEmpty("attribution", Attribution ? actorAttributionJSON(*Attribution) : Json(nullptr))
      .AddOmitEmpty("submitted_attribution",
                    SubmittedAttribution ? actorAttributionJSON(*SubmittedAttribution) : Json(nullptr))
      .AddOmitEmpty("submit_blocked_reason", SubmitBlockedReason)
      .AddOmitEmpty("submit_requirements",
                    SubmitRequirements ? submitRequirementsJSON(*SubmitRequirements) : Json(nullptr))
      .AddOmitEmpty("dependency_id", DependencyID)
      .AddOmitEmpty("title", Title)
      .AddOmitEmpty("description", Description)
      .AddOmitEmpty("web_url", WebURL)
      .AddOmitEmpty("submit", Submit)
      .AddOmitEmpty("checks", checks)
      .AddOmitEmpty("overlap_warnings", warnings)
      .AddOmitEmpty("conflict_changeset_id", ConflictChangesetID)
      .Build();
}

// Fills what the record itself holds. The web URL, submit flag, checks, overlap warnings and
// conflicting changeset are not set here; a caller that has them adds them to the result.
changesetOutput changesetOutputFromProto(const v1::Changeset& cs) {
  changesetOutput o;
  // The full id, where the text printers show the short one.
  o.ChangesetID = cs.id();
  o.PatchsetID = cs.current_patchset_id();
  o.PatchsetNumber = cs.current_patchset_number();
  o.Status = cs.status();
  o.Author = cs.author();
  o.OriginalAuthor = cs.original_author();
  o.Collaborators = strings(cs.collaborators());
  // The same choice of attribution as the text printers' author line, so both outputs name the
  // same actor.
  o.Attribution = effectiveChangesetAttribution(&cs);
  if (cs.has_submitted_attribution()) o.SubmittedAttribution = cs.submitted_attribution();
  if (!cs.submit_blocked_reason().empty()) o.SubmitBlockedReason = displaySubmitBlockedReason(cs.submit_blocked_reason());
  // Copied out, since the pointer leads into `cs`. It is set whenever there is a current patchset,
  // even one whose requirements are all empty.
  if (const auto* r = currentPatchsetSubmitRequirements(&cs)) o.SubmitRequirements = *r;
  // The record's stack_id is what the output calls `dependency_id`.
  o.DependencyID = cs.stack_id();
  o.Title = cs.title();
  o.Description = cs.description();
  return o;
}

// Gives an empty string for null and when ShortChangesetID has no short form; changesetDisplayName
// then falls back to the full id.
std::string displayChangesetID(const v1::Changeset* cs) {
  if (!cs) return "";
  return ShortChangesetID(cs->id());
}

std::string changesetDisplayName(const v1::Changeset& cs) {
  std::string h = displayChangesetID(&cs);
  return h.empty() ? cs.id() : h;
}

// Two pairs of server codes each share one wording. Matching ignores surrounding blanks, so "
// NeedsRestack " gives "needs base update", but an unknown reason comes back exactly as received,
// blanks included.
std::string displaySubmitBlockedReason(const std::string& reason) {
  std::string r = trimmed(reason);
  if (r == "NeedsRestack" || r == "NeedsBaseUpdate") return "needs base update";
  if (r == "BlockedOnStackParent" || r == "BlockedOnBaseChangeset") return "base changeset has not landed";
  return reason;
}

// The pointer leads into `cs` and is valid only while that record lives unchanged. Null means no
// current patchset; a patchset without requirements yields protobuf's default message, whose
// fields are all empty.
const v1::SubmitRequirements* currentPatchsetSubmitRequirements(const v1::Changeset* cs) {
  const v1::Patchset* ps = workspace::currentPatchset(cs);
  if (!ps) return nullptr;
  return &ps->submit_requirements();
}

// Settles who a changeset is credited to from two records, its own and its current patchset's. The
// changeset's wins unless it names no acting subject; when both name the same one, the patchset's
// fills gaps. For example, user_x without a daemon on the changeset and user_x with daemon d1 on
// the patchset give user_x with d1.
std::optional<v1::ActorAttribution> effectiveChangesetAttribution(const v1::Changeset* cs) {
  if (!cs) return std::nullopt;
  const v1::ActorAttribution* c = cs->has_attribution() ? &cs->attribution() : nullptr;
  const v1::Patchset* ps = workspace::currentPatchset(cs);
  const v1::ActorAttribution* p = ps && ps->has_attribution() ? &ps->attribution() : nullptr;
  auto some = [](const v1::ActorAttribution* a) {
    return a ? std::optional<v1::ActorAttribution>(*a) : std::nullopt;
  };
  // A changeset attribution with a blank subject is still returned when the patchset has none, so
  // a result does not prove that a subject is set. With neither record the result is empty.
  if (!c || trimmed(c->acting_subject_id()).empty()) return p ? some(p) : some(c);
  if (!p) return some(c);
  // Different subjects are not merged, or one actor would be shown with another's daemon or
  // conversation.
  if (trimmed(p->acting_subject_id()) != trimmed(c->acting_subject_id())) return some(c);
  v1::ActorAttribution out;
  out.set_acting_subject_id(c->acting_subject_id());
  out.set_acting_username(c->acting_username());
  out.set_controller_subject_id(c->controller_subject_id());
  out.set_controller_username(c->controller_username());
  out.set_key_id(c->key_id());
  // Only the daemon and conversation fields, each on its own, fall back to the patchset. A
  // username, controller or key id the changeset lacks stays empty.
  out.set_daemon_id(!c->daemon_id().empty() ? c->daemon_id() : p->daemon_id());
  out.set_daemon_name(!c->daemon_name().empty() ? c->daemon_name() : p->daemon_name());
  out.set_conversation_id(!c->conversation_id().empty() ? c->conversation_id() : p->conversation_id());
  return out;
}

// The recorded list wins whenever it has entries; the paths are worked out from the edits only
// when it is empty.
std::vector<std::string> patchsetChangedPaths(const v1::Patchset& ps) {
  if (!ps.changed_paths().empty()) return strings(ps.changed_paths());
  workspace::FileEdits edits(ps.file_edits().begin(), ps.file_edits().end());
  return workspace::changedPathsFromEdits(edits);
}

std::vector<std::string> pathSetEntryPaths(const google::protobuf::RepeatedPtrField<v1::PathSetEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.path().empty()) continue;
    out.push_back(e.recursive() ? e.path() + "/**" : e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Empty lines get no prefix, so they gain no trailing blanks, and every newline is kept. With a
// prefix of two spaces, "a\n\nb" becomes "  a\n\n  b".
std::string indentLines(std::string_view text, std::string_view prefix) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty()) {
      out += prefix;
      out += piece;
    }
    // Checked after the piece is written, so a last line without a newline is still printed and no
    // newline is added to it.
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// True when the affected paths would only repeat the list printed under the single patchset. Order
// counts: the same paths in another order are taken as different, and both lists are printed.
bool sameAsOnlyPatchsetPaths(const v1::Changeset& cs) {
  if (cs.patchsets_size() != 1) return false;
  std::vector<std::string> paths = patchsetChangedPaths(cs.patchsets(0));
  return paths == strings(cs.affected_paths());
}

// Optional fields get a line only when they hold something, so a missing label means an empty
// field. The patchsets follow the changeset's own fields, and the validation part comes last, on
// request.
void printChangesetDetails(std::ostream& w, const v1::Changeset& cs, bool explain) {
  w << "changeset: " << TerminalSafeLine(changesetDisplayName(cs)) << "\n";
  w << "status: " << TerminalSafeLine(cs.status()) << "\n";
  if (!cs.submit_blocked_reason().empty())
    w << "submit_blocked_reason: " << TerminalSafeLine(displaySubmitBlockedReason(cs.submit_blocked_reason()))
      << "\n";
  if (!cs.title().empty()) w << "title: " << TerminalSafeLine(cs.title()) << "\n";
  // The description may run over several lines, so it is cleaned with TerminalSafe rather than the
  // one-line form, and indented only afterwards.
  if (!cs.description().empty()) w << "description:\n" << indentLines(TerminalSafe(cs.description()), "  ") << "\n";
  std::string actor = changesetActor(cs);
  if (!actor.empty()) w << "author: " << TerminalSafeLine(actor) << "\n";
  if (!cs.original_author().empty()) w << "original_author: " << TerminalSafeLine(cs.original_author()) << "\n";
  if (!cs.collaborators().empty())
    w << "collaborators: " << joined(safeLines(strings(cs.collaborators())), ", ") << "\n";
  // The empty fallback means no other name stands in for the submitter, whereas the author line
  // falls back to the author field.
  std::string submitter =
      model::FormatActorAttribution(cs.has_submitted_attribution() ? &cs.submitted_attribution() : nullptr, "");
  if (!submitter.empty()) w << "submitted_by: " << TerminalSafeLine(submitter) << "\n";
  std::vector<std::string> approvers;
  for (const auto& a : cs.approvals()) {
    // Used for an approval without attribution: the username, or the subject id if that is empty.
    std::string fallback = !a.username().empty() ? a.username() : a.subject_id();
    std::string text = model::FormatActorAttribution(a.has_attribution() ? &a.attribution() : nullptr, fallback);
    if (!text.empty()) approvers.push_back(TerminalSafeLine(text));
  }
  if (!approvers.empty()) w << "approved_by: " << joined(approvers, ", ") << "\n";
  // The label is written even without a slice, and the line then has no value.
  w << "authoring_slice: ";
  if (cs.has_authoring_slice())
    w << TerminalSafeLine(cs.authoring_slice().account()) << ":" << TerminalSafeLine(cs.authoring_slice().slice());
  w << "\n";
  if (!cs.target_ref().empty()) w << "target_ref: " << TerminalSafeLine(cs.target_ref()) << "\n";
  if (!cs.base_commit_id().empty()) w << "base_commit: " << TerminalSafeLine(cs.base_commit_id()) << "\n";
  // Patchset number 0 is taken as none and gets no line.
  if (cs.current_patchset_number() > 0) w << "current_patchset: " << cs.current_patchset_number() << "\n";
  if (!cs.commit_id().empty()) w << "commit: " << TerminalSafeLine(cs.commit_id()) << "\n";
  if (!cs.affected_paths().empty() && !sameAsOnlyPatchsetPaths(cs)) {
    w << "affected_paths:\n";
    cli::printIndentedPaths(w, strings(cs.affected_paths()), "  ");
  }
  printPatchsets(w, cs);
  if (explain) printChangesetExplain(w, cs);
}

// A title of blanks only counts as empty and shows as "(untitled)". The trimmed title is the last
// item because it may contain spaces.
void printChangesetOneLine(std::ostream& w, const v1::Changeset& cs) {
  std::string title = trimmed(cs.title());
  if (title.empty()) title = "(untitled)";
  w << "  " << TerminalSafeLine(changesetDisplayName(cs)) << " " << TerminalSafeLine(cs.status())
    << " patchset=" << cs.current_patchset_number() << " " << TerminalSafeLine(title) << "\n";
}

// Lists the patchsets in the record's order, marking the current one. `color` reaches both the
// heading line and the paths below it.
void printPatchsetsColor(std::ostream& w, const v1::Changeset& cs, bool color) {
  w << "patchsets:\n";
  if (cs.patchsets().empty()) {
    w << "  none\n";
    return;
  }
  // The changeset's actor is worked out once, to be compared with each patchset's.
  std::string csActor = changesetActor(cs);
  for (const auto& ps : cs.patchsets()) {
    std::string number = cli::Colorize(std::to_string(ps.number()), "\x1b[33m", color);
    std::string marker = cli::Colorize(ps.id() == cs.current_patchset_id() ? " current" : "", cli::kColorGreen, color);
    std::vector<std::string> paths = patchsetChangedPaths(ps);
    std::string actor =
        model::FormatActorAttribution(ps.has_attribution() ? &ps.attribution() : nullptr, ps.author());
    // A daemon or conversation id marks a patchset as an agent's work.
    bool agent = ps.has_attribution() && (!ps.attribution().daemon_id().empty() ||
                                          !ps.attribution().conversation_id().empty());
    std::string suffix;
    // The actor is named only when that tells something new: it differs from the changeset's, or
    // an agent was involved. A patchset by the same person without an agent gets no suffix.
    if (!actor.empty() && (actor != csActor || agent)) suffix = " by " + TerminalSafeLine(actor);
    // The count comes from the same list that is printed below, so the two agree even when the
    // paths were worked out from the edits.
    w << "  " << number << marker << " changed=" << paths.size() << suffix << "\n";
    if (!paths.empty()) cli::printIndentedPathsColor(w, paths, "    ", color);
  }
}

void printPatchsets(std::ostream& w, const v1::Changeset& cs) { printPatchsetsColor(w, cs, false); }

// Describes the current patchset only, and stops after one line when there is none.
void printChangesetExplain(std::ostream& w, const v1::Changeset& cs) {
  w << "validation:\n";
  const v1::Patchset* ps = workspace::currentPatchset(&cs);
  if (!ps) {
    w << "  no current patchset\n";
    return;
  }
  // Unset requirements arrive as a default message, not as null, and print as "none".
  printSubmitRequirements(w, &ps->submit_requirements());
  auto set = [&w](const char* label, const google::protobuf::RepeatedPtrField<v1::PathSetEntry>& entries) {
    w << label << "\n";
    std::vector<std::string> paths = pathSetEntryPaths(entries);
    // Tested on the resulting paths, not the entries, so a set whose entries all lack a path also
    // prints "none". The path bases below are left out altogether when empty.
    if (paths.empty()) w << "  none\n";
    for (const auto& p : paths) w << "  " << TerminalSafeLine(p) << "\n";
  };
  set("read_set:", ps->read_set());
  set("write_set:", ps->write_set());
  if (!ps->path_bases().empty()) {
    w << "path_bases:\n";
    for (const auto& b : ps->path_bases()) {
      std::string fp = ShortCommitID(b.entry_fingerprint());
      // The kind gives way to "missing" when the path did not exist at the base; the fingerprint
      // column is written in both cases.
      w << "  " << TerminalSafeLine(b.path()) << " " << TerminalSafeLine(b.exists() ? b.entry_kind() : "missing")
        << " " << TerminalSafeLine(fp) << "\n";
    }
  }
}

// Prints the fields that are set under one heading. A null `req` and one with nothing set both end
// in "none".
void printSubmitRequirements(std::ostream& w, const v1::SubmitRequirements* req) {
  w << "submit_requirements:\n";
  bool any = false;
  if (req) {
    if (req->required_approvals() > 0) w << "  required_approvals: " << req->required_approvals() << "\n";
    if (req->required_human_approvals() > 0)
      w << "  required_human_approvals: " << req->required_human_approvals() << "\n";
    if (!req->approvers().empty()) w << "  approvers: " << TerminalSafeLine(req->approvers()) << "\n";
    // The two lists go through printRequirementField, which skips an empty one, so no check is
    // needed here.
    printRequirementField(w, "required_checks", strings(req->required_checks()));
    printRequirementField(w, "path_lock_ids", strings(req->path_lock_ids()));
    if (!req->source_slice_definition_hash().empty())
      w << "  source_slice_definition_hash: " << TerminalSafeLine(req->source_slice_definition_hash()) << "\n";
    if (!req->source_path_lock_set_hash().empty())
      w << "  source_path_lock_set_hash: " << TerminalSafeLine(req->source_path_lock_set_hash()) << "\n";
    // A negative count prints nothing but still counts as set.
    any = req->required_approvals() != 0 || req->required_human_approvals() != 0 || !req->approvers().empty() ||
          !req->required_checks().empty() || !req->path_lock_ids().empty() ||
          !req->source_slice_definition_hash().empty() || !req->source_path_lock_set_hash().empty();
  }
  if (!any) w << "  none\n";
}

// The label is written as given, so callers pass fixed text; only the values are cleaned.
void printRequirementField(std::ostream& w, std::string_view label, const std::vector<std::string>& values) {
  if (values.empty()) return;
  w << "  " << label << ": " << joined(safeLines(values), ", ") << "\n";
}

}  // namespace tw::changesets
