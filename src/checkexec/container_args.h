// The command line of a check container, argument by argument, with the
// container names, the per-check cache folders, the staged copy of the
// workspace and the forced removal of a container.
#ifndef TW_CHECKEXEC_CONTAINER_ARGS_H_
#define TW_CHECKEXEC_CONTAINER_ARGS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"
#include "checks/plan.h"

namespace tw::checkexec {

inline constexpr std::string_view kContainerWorkspace = "/workspace";
inline constexpr std::string_view kStageSource = "/.tarnwick-workspace-src";

// What the runner gathers for the check container's command line.
struct containerRunOptions {
  std::vector<std::string> extraArgs;
  std::string envFile;
  std::string network;
  std::vector<std::string> hosts;
  std::map<std::string, std::string> cacheDirs;  // container path -> host folder
  std::string stageTmpfs;
};

std::string containerWorkingDir(std::string_view logicalDir);

Result<std::vector<std::string>> normalizedContainerCachePaths(const std::vector<std::string>& paths);
Result<std::map<std::string, std::string>> checkCacheDirs(const checks::CheckSpec& check);
std::string checkCacheDirName(std::string_view scope, std::string_view containerPath);

bool shouldStageWorkspace(const std::vector<std::string>& cachePaths);
std::string stageSize();
std::string workspaceStageTmpfs(const std::vector<std::string>& cachePaths);
std::string stageScript(std::string_view source, std::string_view dest);

Result<std::string> randomSuffix();
Result<std::string> randomContainerName();

Result<std::vector<std::string>> containerRunArgs(const std::string& root, const std::string& image,
                                                  const std::string& name, const checks::CheckSpec& check,
                                                  const containerRunOptions& opts);

// "rm -f -v -- name" with its own time limit; the outcome is ignored.
void removeContainer(const std::string& runtimePath, const std::string& name);

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_CONTAINER_ARGS_H_
