// Advisory overlap warnings as the workspace commands and intent
// declaration use them: the slice's active intents and open drafts fetched
// under one short deadline, the overlap search run on them, and the records
// with their ready-made lines. Nothing here ever fails its caller: any
// failure only leaves fewer warnings.
#ifndef TW_PATHINTENT_ADVISORY_H_
#define TW_PATHINTENT_ADVISORY_H_

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time_format.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "pathintent/search.h"
#include "proto/core/v1/changeset.pb.h"
#include "rpc/conn.h"

namespace tw::intents {

namespace v1 = ::tarnwick::core::v1;

// All server calls of one fetch share this deadline.
inline constexpr std::chrono::seconds kAdvisoryDeadline{2};
// Draft changesets asked for.
inline constexpr int kAdvisoryDraftLimit = 200;

// The JSON record of one warning, under "overlap_warnings".
struct overlapWarningOutput {
  std::string Kind{};  // "intent" or "changeset"
  std::string ID{};    // the full id
  std::string Owner{};
  std::string Pattern{};
  std::string Message{};
  std::string ExpiresAt{};  // RFC 3339 in UTC, whole seconds
  std::vector<std::string> MatchedPaths{};
  std::string Summary{};  // the warning line (a changeset named by its handle)

  Json ToJSON() const;
};

// The own changeset id, then every entry's id and embedded changeset's id,
// trimmed, non-blank, each once.
std::vector<std::string> excludeChangesetIDsFromStack(const std::string& ownID, const v1::ChangesetStack* stack);

// What the server says is going on in a slice.
struct advisorySliceState {
  std::vector<ActiveIntent> Intents;
  std::vector<OpenChangeset> Changesets;
  std::string SubjectID;  // the caller's, possibly empty
  SysTime Now{};
};

// The slice's active intents and up to 200 draft changesets, and the
// caller's subject id, in at most three calls under one 2 s deadline; a
// failed call leaves its part empty. No connection or no complete slice
// reference: no call.
advisorySliceState fetchAdvisorySliceState(const Context& ctx, const rpc::Conn* conn, const cli::UserConfig& cfg,
                                           const v1::SliceRef* slice);

// The configuration's subject id, else GetAuthStatus's (with a token and a
// connection); "" on any failure.
std::string bestEffortSubjectID(const Context& ctx, const rpc::Conn* conn, const cli::UserConfig& cfg);

// Overlaps of the changed paths with other people's intents and open drafts
// on the slice.
std::vector<overlapWarningOutput> collectPathOverlapWarnings(const cli::Runner& r, const Context& ctx,
                                                             const rpc::Conn* conn, const cli::UserConfig& cfg,
                                                             const v1::SliceRef* slice,
                                                             const std::vector<std::string>& paths,
                                                             const std::vector<std::string>& excludedIDs);

// Overlaps of a pattern about to be declared.
std::vector<overlapWarningOutput> collectPatternOverlapWarnings(const cli::Runner& r, const Context& ctx,
                                                                const rpc::Conn* conn, const cli::UserConfig& cfg,
                                                                const v1::SliceRef* slice,
                                                                const std::string& pattern,
                                                                const std::vector<std::string>& excludedIDs);

std::vector<overlapWarningOutput> toOverlapWarningOutputs(const std::vector<OverlapWarning>& warnings,
                                                          std::optional<SysTime> now);

// "agent-7 (for user-a)", or the actor alone (the username, else the subject
// id) when there is no other controller.
std::string formatIntentActorLabel(const std::string& username, const std::string& controllerUsername,
                                   const std::string& subjectID);


// Each non-blank summary on its own line, escaped for the terminal.
void printOverlapWarnings(std::ostream& w, const std::vector<overlapWarningOutput>& warnings);

}  // namespace tw::intents

#endif  // TW_PATHINTENT_ADVISORY_H_
