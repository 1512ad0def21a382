// Where an intent pattern points: the target slice and the absolute
// pattern, from the forms people type (an account-rooted path,
// "account:slice/…", "account/slice/…", or inside a workspace a path
// relative to its slice). The result is made canonical by the caller.
#ifndef TW_INTENTS_RESOLVE_H_
#define TW_INTENTS_RESOLVE_H_

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "wsmeta/workspace_meta.h"

namespace tw::intents {

struct intentTarget {
  cli::SliceRef Slice;
  std::string Pattern;
};

// The target of `pattern` given the --slice value; coded errors.
Result<intentTarget> resolveIntentTarget(cli::Session& s, const std::string& sliceFlag, const std::string& pattern);

// A pattern relative to the slice made absolute; with no roots known, the
// slice's included paths are asked for (a failed lookup is not reported).
Result<std::string> expandPatternAgainstSlice(cli::Session& s, const cli::SliceRef& ref,
                                              std::vector<std::string> roots, const std::string& pattern);

// Whether the segment names a folder at the workspace root, or below the
// binding's single included path.
bool localSegmentExistsInWorkspace(const cli::Runner& r, const wsmeta::WorkspaceConfig& ws, const std::string& segment);

// The parts between slashes, empty ones dropped.
std::vector<std::string> splitNonEmptySlash(const std::string& s);

}  // namespace tw::intents

#endif  // TW_INTENTS_RESOLVE_H_
