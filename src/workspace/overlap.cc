// Overlap warning records, exclusions and printing.
#include "workspace/overlap.h"

#include <algorithm>
#include <ostream>

#include "base/strings.h"
#include "base/terminal_text.h"

namespace tw::workspace {

// Builds and prints advisory overlap warnings and lists the changesets a caller should leave out
// of them. A warning's kind, id and summary are written to JSON even when empty, while its other
// fields disappear when they hold nothing.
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

std::vector<std::string> excludeChangesetIDsFromStack(const std::string& ownID, const v1::ChangesetStack* stack) {
  std::vector<std::string> out;
  // Ids are trimmed before the duplicate check, so "c1 " and "c1" count as one, and blank ids are
  // dropped. The linear search keeps first-seen order, with the caller's own id in front.
  auto add = [&](const std::string& id) {
    std::string t = TrimSpace(id);
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  add(ownID);
  if (stack != nullptr) {
    for (const auto& e : stack->entries()) {
      add(e.changeset_id());
      // An entry can name its changeset twice, directly and through the embedded message; add
      // drops the repeat.
      if (e.has_changeset()) add(e.changeset().id());
    }
  }
  return out;
}

std::vector<overlapWarningOutput> collectPathOverlapWarnings(const cli::Runner&, const Context&, const rpc::Conn*,
                                                             const cli::UserConfig&, const v1::SliceRef*,
                                                             const std::vector<std::string>&,
                                                             const std::vector<std::string>&) {
  return {};
}

void printOverlapWarnings(std::ostream& w, const std::vector<overlapWarningOutput>& warnings) {
  for (const auto& o : warnings) {
    // A warning with a blank summary would print an empty line, so it is skipped.
    if (TrimSpace(o.Summary).empty()) continue;
    w << TerminalSafeLine(o.Summary) << "\n";
  }
}

}  // namespace tw::workspace
