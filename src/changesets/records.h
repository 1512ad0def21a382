// Changeset records as people and scripts see them: the JSON record of one
// changeset, the short handle, the attribution that speaks for a changeset and
// the text printers of cs show, explain, status, list and versions. Pure
// functions over the API messages; they call no service and touch no file.
// Server text in the printers goes out terminal-safe; JSON is left as is.
#ifndef TW_CHANGESETS_RECORDS_H_
#define TW_CHANGESETS_RECORDS_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "proto/core/v1/changeset.pb.h"
#include "workspace/overlap.h"

namespace tw::changesets {

namespace v1 = ::tarnwick::core::v1;

// One row of a changeset's check list.
struct changesetCheckOutput {
  std::string Name;
  std::string Status;
  std::string RunID;
  std::string Daemon;

  Json ToJSON() const;
};

// The JSON record of one changeset; every member but ChangesetID is left out
// when empty. `Submit` holds an already built tree-submission record.
struct changesetOutput {
  std::string ChangesetID;
  std::string PatchsetID;
  int64_t PatchsetNumber = 0;
  std::string Status;
  std::string Author;
  std::string OriginalAuthor;
  std::vector<std::string> Collaborators;
  std::optional<v1::ActorAttribution> Attribution;
  std::optional<v1::ActorAttribution> SubmittedAttribution;
  std::string SubmitBlockedReason;
  std::optional<v1::SubmitRequirements> SubmitRequirements;
  std::string DependencyID;
  std::string Title;
  std::string Description;
  std::string WebURL;
  Json Submit;
  std::vector<changesetCheckOutput> Checks;
  std::vector<workspace::overlapWarningOutput> OverlapWarnings;
  // The dependent a restack after the change stopped at with conflicts.
  std::string ConflictChangesetID;

  Json ToJSON() const;
};

// The members a changeset message fills: id, current patchset id and number,
// status, author, original author, collaborators, the effective attribution,
// the submitted attribution, the blocked reason's display form, the current
// patchset's requirements, the tree id, title and description. The web link is
// the caller's (it needs the settings).
changesetOutput changesetOutputFromProto(const v1::Changeset& cs);

Json actorAttributionJSON(const v1::ActorAttribution& a);
Json submitRequirementsJSON(const v1::SubmitRequirements& r);

// The id without "cs_", cut to 10 bytes; empty for an absent changeset.
std::string displayChangesetID(const v1::Changeset* cs);
// The handle, or the full id when the handle is empty.
std::string changesetDisplayName(const v1::Changeset& cs);

// The server's blocked reasons in words people read.
std::string displaySubmitBlockedReason(const std::string& reason);

const v1::SubmitRequirements* currentPatchsetSubmitRequirements(const v1::Changeset* cs);

// The attribution that speaks for a changeset: its own, completed with the
// current patchset's daemon and conversation when both name the same actor.
std::optional<v1::ActorAttribution> effectiveChangesetAttribution(const v1::Changeset* cs);

// A patchset's changed paths, else the paths of its file edits.
std::vector<std::string> patchsetChangedPaths(const v1::Patchset& ps);

// "path" or "path/**" per entry with a path, sorted, duplicates kept.
std::vector<std::string> pathSetEntryPaths(const google::protobuf::RepeatedPtrField<v1::PathSetEntry>& entries);

// Every non-empty line prefixed; empty lines stay empty.
std::string indentLines(std::string_view text, std::string_view prefix);

// Whether the affected paths repeat the only patchset's paths, in order.
bool sameAsOnlyPatchsetPaths(const v1::Changeset& cs);

void printChangesetDetails(std::ostream& w, const v1::Changeset& cs, bool explain);
void printChangesetOneLine(std::ostream& w, const v1::Changeset& cs);
void printPatchsetsColor(std::ostream& w, const v1::Changeset& cs, bool color);
void printPatchsets(std::ostream& w, const v1::Changeset& cs);
void printChangesetExplain(std::ostream& w, const v1::Changeset& cs);
void printSubmitRequirements(std::ostream& w, const v1::SubmitRequirements* req);
void printRequirementField(std::ostream& w, std::string_view label, const std::vector<std::string>& values);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_RECORDS_H_
