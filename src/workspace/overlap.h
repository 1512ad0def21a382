// Advisory overlap warnings as the workspace commands use them: the record
// of one warning, the list of the caller's own changesets to leave out, the
// lookup (which never fails), and the text lines.
#ifndef TW_WORKSPACE_OVERLAP_H_
#define TW_WORKSPACE_OVERLAP_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "proto/core/v1/changeset.pb.h"
#include "rpc/conn.h"

namespace tw::workspace {

namespace v1 = ::tarnwick::core::v1;

struct overlapWarningOutput {
  std::string Kind{};  // "intent" or "changeset"
  std::string ID{};
  std::string Owner{};
  std::string Pattern{};
  std::string Message{};
  std::string ExpiresAt{};
  std::vector<std::string> MatchedPaths{};
  std::string Summary{};

  Json ToJSON() const;
};

// The own changeset id, then every entry's id and embedded changeset's id,
// trimmed, non-blank, each once.
std::vector<std::string> excludeChangesetIDsFromStack(const std::string& ownID, const v1::ChangesetStack* stack);

// Overlaps of the paths with other people's intents and open drafts on the
// slice. Never fails: no paths, connection or slice, or any failure, gives
// no warnings. The intent lookups are not built yet, so there are none.
std::vector<overlapWarningOutput> collectPathOverlapWarnings(const cli::Runner& r, const Context& ctx,
                                                             const rpc::Conn* conn, const cli::UserConfig& cfg,
                                                             const v1::SliceRef* slice,
                                                             const std::vector<std::string>& paths,
                                                             const std::vector<std::string>& excludedIDs);

// Each non-blank summary on its own line.
void printOverlapWarnings(std::ostream& w, const std::vector<overlapWarningOutput>& warnings);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_OVERLAP_H_
