// Where per-folder configuration files live: a name such as merge.yaml sits
// in the .tarnwick/ folder of the folder it configures, and the candidates
// for one repository file are the .tarnwick/ folders above it, nearest first,
// up to and including the account folder. Pure path arithmetic on
// account-rooted, slash-separated repository paths.
#ifndef TW_FOLDERCONFIG_CONFIG_PATHS_H_
#define TW_FOLDERCONFIG_CONFIG_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tw::tarnwickcfg {

// The name as a path under the configured folder, always beginning
// ".tarnwick/" ("checks.yaml", ".tarnwick/checks.yaml" and
// "/.tarnwick/checks.yaml" all give ".tarnwick/checks.yaml"); "" when the
// name is empty or holds "..".
std::string normalizeConfigRel(std::string_view name);

// The folder that the configuration file at `configPath` configures
// (/acme/a/.tarnwick/merge.yaml gives /acme/a). For an unusable name, the
// parent of the file's parent; for a path that does not end in the name, the
// path itself.
std::string ConfigDir(std::string_view configPath, std::string_view name);

// The candidate configuration paths for a repository file, nearest folder
// first, ending at the account folder. An empty account is the path's first
// segment. Unusable input (empty or ".." name, empty path, the root, an
// account holding "/", a path outside the account or the account folder
// itself) gives none.
std::vector<std::string> ConfigPaths(std::string_view account, std::string_view filePath, std::string_view name);

}  // namespace tw::tarnwickcfg

#endif  // TW_FOLDERCONFIG_CONFIG_PATHS_H_
