// The check plan: which checks a change triggers. It reads the checks.yaml of
// every folder on the way from each changed path up to the repository root,
// matches each check against the changed paths and files it as runnable,
// triggered (started by an automation), skipped or errored; a matched check
// becomes a self-contained CheckSpec.
//
// Paths in a plan are logical: the repository root is "/", any other path its
// account-rooted path without the leading slash ("acct/proj/src/main.c"). A
// check's qualified name is its folder's logical path, "/" and its key (the
// key alone at the root).
#ifndef TW_CHECKS_PLAN_H_
#define TW_CHECKS_PLAN_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "base/time_format.h"
#include "checks/checks_file.h"
#include "folderconfig/resolver.h"

namespace tw::checks {

struct ImageBuild {
  std::string ContextDir;  // logical path of the build context
  std::string Dockerfile;  // relative to the context
  std::vector<std::string> Inputs;
  Duration Timeout{0};  // 30 minutes when the build section sets none
};

struct ServiceSpec {
  std::string Name;
  std::string Image;
  std::map<std::string, std::string> Env;
  std::string Ready;
  Duration ReadyTimeout{0};
  std::string Memory;
};

// One resolved check ready to run.
struct CheckSpec {
  std::string Name;  // qualified
  std::string Run;
  std::string Image;
  std::optional<ImageBuild> Build;
  std::vector<std::string> Setup;
  std::vector<ServiceSpec> Services;
  std::vector<std::string> Cache;
  std::string WorkingDir;  // logical
  // Logical paths the run needs, outermost first; the check's folder is
  // among them or inside one of them.
  std::vector<std::string> MaterializePaths;
  std::map<std::string, std::string> Env;
  bool Network = false;
  std::string Memory;
  std::string CPUs;
  Duration Timeout{0};
  // Some materialized path lies outside every included path.
  bool OutOfSlice = false;
  bool Required = false;
  std::string Scope;  // empty in a plan; the agent daemon's slice id
};

struct SkippedCheck {
  std::string Name;
  std::string Reason;
};

struct ErroredCheck {
  std::string Name;
  std::string Reason;
};

struct Plan {
  std::vector<CheckSpec> Runnable;   // started by patchsets
  std::vector<CheckSpec> Triggered;  // started by automations
  std::vector<SkippedCheck> Skipped;
  std::vector<ErroredCheck> Errored;
};

// "not found": what a TreeReader returns (or wraps) for an absent file, as
// does the system's not-exist error.
const Err& ErrNotFound();

// The source of configuration files: ReadFile of a logical configuration
// path ("/.tarnwick/checks.yaml" at the root, "acct/.tarnwick/checks.yaml"
// below it) in the tree `treeID`, passed through unchanged.
class TreeReader {
 public:
  virtual ~TreeReader() = default;
  virtual Result<std::string> ReadFile(const Context& ctx, const std::string& treeID, const std::string& path) = 0;
};

using ChecksResolver = tarnwickcfg::Resolver<File>;

// A resolver of checks.yaml over the reader: absent files are not present,
// files are read through ParsePartial. The reader must outlive it.
std::unique_ptr<ChecksResolver> NewResolver(TreeReader& reader);

// The plan for the changed paths (repository paths in any spelling), within
// the workspace's included paths, with the required checks (qualified
// names) looked up even when nothing triggers them. Fails only for a
// missing reader, a path that cannot be cleaned, or a read failure.
Result<Plan> ResolvePlan(const Context& ctx, TreeReader* reader, const std::string& treeID,
                         const std::vector<std::string>& changedPaths, const std::vector<std::string>& includedPaths,
                         const std::vector<std::string>& requiredChecks);
Result<Plan> ResolveWithResolver(const Context& ctx, ChecksResolver* resolver, const std::string& treeID,
                                 const std::vector<std::string>& changedPaths,
                                 const std::vector<std::string>& includedPaths,
                                 const std::vector<std::string>& requiredChecks);

}  // namespace tw::checks

#endif  // TW_CHECKS_PLAN_H_
