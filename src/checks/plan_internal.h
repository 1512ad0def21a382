// The logical-path helpers and the filing steps of the plan, for tests.
#ifndef TW_CHECKS_PLAN_INTERNAL_H_
#define TW_CHECKS_PLAN_INTERNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "checks/plan.h"

namespace tw::checks {

// A repository path in logical form ("/" for the root); fails for an empty
// path or a ".." segment.
Result<std::string> cleanLogicalPath(std::string_view p);
// Each entry cleaned ("%q: %w" on a fault), later repeats dropped.
Result<std::vector<std::string>> cleanLogicalPaths(const std::vector<std::string>& paths);
// The slash-rooted form.
std::string logicalAbs(std::string_view p);
bool containsLogicalPath(std::string_view parent, std::string_view child);
int logicalDepth(std::string_view p);
// The folder holding p; "" is the root.
std::string logicalDir(std::string_view p);
// d, its parent, ... its first segment, then the root ("").
std::vector<std::string> ancestorDirs(std::string_view d);
// A path written in a check of `dir`: "/..." from the repository root, any
// other relative to the folder.
Result<std::string> resolveLogicalPath(std::string_view dir, std::string_view p);
// The outermost paths, shallowest first; empty when an entry is unusable.
std::vector<std::string> collapsePrefixes(const std::vector<std::string>& paths);
// Every folder whose checks.yaml a change consults, the root first.
std::vector<std::string> discoverDirs(const std::vector<std::string>& sortedChanged);
// "/.tarnwick/checks.yaml" for the root, else "<dir>/.tarnwick/checks.yaml".
std::string checksConfigPath(std::string_view dir);
// Whether a check of `dir` is triggered by the changed paths (sorted).
Result<bool> checkMatchesChangedPaths(std::string_view dir, const Check& check,
                                      const std::vector<std::string>& sortedChanged);
Result<CheckSpec> buildCheckSpec(std::string_view dir, const std::string& qualifiedName,
                                 const std::map<std::string, Service>& services, const Check& check,
                                 const std::vector<std::string>& included);

}  // namespace tw::checks

#endif  // TW_CHECKS_PLAN_INTERNAL_H_
