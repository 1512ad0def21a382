// Ignore rules: .gitignore files read in git's dialect, answering whether a
// workspace path is left out of a scan. Tracked files, and the folders that
// lead to them, are never left out.
#ifndef TW_WORKSPACE_IGNORE_H_
#define TW_WORKSPACE_IGNORE_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "workspace/metadata.h"

namespace tw::workspace {

// One rule of a .gitignore.
struct IgnoreRule {
  std::string Pattern;  // the glob, relative to the .gitignore's folder
  bool Negate = false;  // "!": a match re-includes
  bool DirOnly = false; // trailing "/": folders only
  Glob Matcher;
};

// The rules of one .gitignore in file order; malformed patterns are
// dropped, and a line longer than 64 KiB ends the file.
std::vector<IgnoreRule> ParseGitignore(std::string_view data);

// Hands each tracked file's global path and relative path (empty: map the
// global one through the binding) to the function.
using TrackedFiles = std::function<void(const std::function<void(std::string_view global, std::string_view rel)>&)>;
// The files of the maps, which must outlive the result.
TrackedFiles trackedInMaps(const std::vector<const FileMap*>& maps);

// The ignore rules of one scan. Not for use by several threads at once.
class Ignore {
 public:
  // Bytes of the .gitignore of a folder ("" is the root), none when it has
  // none; replaces reading the workspace's files when set.
  using ReadFunc = std::function<std::optional<std::string>(const std::string& dir)>;
  ReadFunc Read;

  // Whether the workspace-relative path (slash separated) is left out.
  bool Skip(std::string_view path, bool isDir);
  // What a folder's .gitignore holds (none: the folder has none), told by a
  // walk that read it through the folder's own descriptor before asking
  // about anything inside; folders never told of are read from the root.
  void SetFolderRules(const std::string& dir, const std::optional<std::string>& data);

 private:
  friend Ignore NewIgnoreTracked(const std::string& root, TrackedFiles tracked, const Config& ws);
  bool directoryIgnored(const std::string& dir);
  bool ancestorIgnored(std::string_view path);
  bool matches(std::string_view path, bool isDir);
  const std::vector<IgnoreRule>& rulesFor(const std::string& dir);
  // Whether no rule can leave out a file of the folder: no folder on its
  // way is ignored and none holds rules.
  bool quietFolder(std::string_view dir);
  // The tracked paths are gathered on the first rule that matches: most
  // scans meet none and need no copy of every path.
  void gatherTracked();

  std::string root_;
  TrackedFiles trackedFiles_;
  Config ws_;
  bool gathered_ = false;
  std::string lastFolder_;
  bool lastFolderQuiet_ = false;
  bool lastFolderKnown_ = false;
  std::map<std::string, std::vector<IgnoreRule>, std::less<>> rules_;
  std::map<std::string, bool, std::less<>> dirIgnored_;
  std::set<std::string, std::less<>> tracked_;
  std::set<std::string, std::less<>> trackedDirs_;
};

// Rules over the workspace at root; the files of the maps count as tracked
// (by RelPath, else their global path mapped through the binding).
Ignore NewIgnore(const std::string& root, const std::vector<const FileMap*>& tracked, const Config& ws);
Ignore NewIgnoreTracked(const std::string& root, TrackedFiles tracked, const Config& ws);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_IGNORE_H_
