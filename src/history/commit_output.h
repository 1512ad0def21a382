// Commit records for people and scripts: short ids, the JSON record of a
// commit, and the one-line, medium and details renderings that log and
// show share.
#ifndef TW_HISTORY_COMMIT_OUTPUT_H_
#define TW_HISTORY_COMMIT_OUTPUT_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tarnwick::core::v1 {
class Commit;
}  // namespace tarnwick::core::v1

namespace tw::history {

using Commit = tarnwick::core::v1::Commit;

inline constexpr std::string_view kMainRef = "refs/global/main";

// The web link of a changeset, or "" when none can be formed.
std::string changesetLink(std::string_view changesetID);

// id, short_id, parent_ids, root_tree_id, author, created_at, message,
// changed_paths, git_import, changeset, changeset_url.
Json commitToOutput(const Commit& c);

void printCommitLogOneline(std::ostream& w, const std::vector<Commit>& commits, bool full, bool nameOnly,
                           bool colour);
void printCommitLogMedium(std::ostream& w, const std::vector<Commit>& commits, bool full, bool nameOnly,
                          bool colour);
void printCommitDetails(std::ostream& w, const Commit& c, bool full, bool colour);

}  // namespace tw::history

#endif  // TW_HISTORY_COMMIT_OUTPUT_H_
