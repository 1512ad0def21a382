// .gitignore parsing and the Skip question.
#include "workspace/ignore.h"

#include "workspace/confined.h"
#include "workspace/paths.h"

namespace tw::workspace {
namespace {

// A line may hold 65535 bytes, counted after its newline and one carriage return are gone; one of
// 65536 ends the parse.
constexpr size_t kMaxLine = 64 * 1024 - 1;

// The rule of one line, or none for a blank, a comment or a bad pattern.
std::optional<IgnoreRule> parseLine(std::string line) {
  // The caller has already taken one carriage return off, so "two\r\r" still ends up as "two".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  bool escapedSpace = line.size() >= 2 && line[line.size() - 1] == ' ' && line[line.size() - 2] == '\\';
  if (!escapedSpace) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  }
  // Tested while the backslash of "\#notes" is still there, so that line is a rule and not a
  // comment.
  if (line.empty() || line[0] == '#') return std::nullopt;
  bool negate = false;
  if (line[0] == '!') {
    negate = true;
    line.erase(0, 1);
  } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '#' || line[1] == '!')) {
    // Only the backslash goes. As this is the else branch, "\!bang" becomes the literal "!bang"
    // and negates nothing.
    line.erase(0, 1);
  }
  bool dirOnly = false;
  // Must come before the anchoring test, or the closing slash of "build/" would tie the rule to
  // its own folder.
  while (!line.empty() && line.back() == '/') {
    dirOnly = true;
    line.pop_back();
  }
  // A line such as "/" or "!" has nothing left by now; the check also guards line[0] below.
  if (line.empty()) return std::nullopt;
  // Looked up before the leading slash is erased, since in "/top" that slash is the one thing that
  // anchors it.
  bool anchored = line.find('/') != std::string::npos;
  if (line[0] == '/') line.erase(0, 1);
  // Braces are plain characters in .gitignore; one that is already escaped
  // stays as it is.
  std::string pattern;
  // An escaped pair is copied whole, so "x\{y" is unchanged while "a{b,c}" becomes "a\{b,c\}".
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      pattern += line.substr(i, 2);
      i++;
      continue;
    }
    if (line[i] == '{' || line[i] == '}') pattern += '\\';
    pattern += line[i];
  }
  if (!anchored) pattern = "**/" + pattern;
  auto glob = Glob::Compile(pattern);
  if (!glob) return std::nullopt;
  return IgnoreRule{pattern, negate, dirOnly, std::move(*glob)};
}

// "a/b/c" gives "a/b" and "a" gives an empty view, which ends the upward loops. The view points
// into the argument and must not outlive it.
std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

std::vector<IgnoreRule> ParseGitignore(std::string_view data) {
  std::vector<IgnoreRule> rules;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CRLF
    if (line.size() > kMaxLine) break;
    if (auto rule = parseLine(std::string(line))) rules.push_back(std::move(*rule));
    // Needed to stop after a last line without newline: npos + 1 wraps to 0 and would remove
    // nothing.
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return rules;
}

// The list of pointers is copied but the maps are read at call time; null entries are passed over.
TrackedFiles trackedInMaps(const std::vector<const FileMap*>& maps) {
  return [maps](const std::function<void(std::string_view, std::string_view)>& fn) {
    for (const FileMap* files : maps) {
      if (!files) continue;
      for (const auto& [global, f] : *files) fn(global, f.RelPath);
    }
  };
}

Ignore NewIgnore(const std::string& root, const std::vector<const FileMap*>& tracked, const Config& ws) {
  return NewIgnoreTracked(root, trackedInMaps(tracked), ws);
}

// Nothing is read here: rules and tracked paths load on demand, so a caller can still set Read
// before the first Skip.
Ignore NewIgnoreTracked(const std::string& root, TrackedFiles tracked, const Config& ws) {
  Ignore ig;
  ig.root_ = root;
  ig.trackedFiles_ = std::move(tracked);
  ig.ws_ = ws;
  return ig;
}

void Ignore::gatherTracked() {
  if (gathered_) return;
  gathered_ = true;
  if (!trackedFiles_) return;
  trackedFiles_([&](std::string_view global, std::string_view relPath) {
    std::string rel(relPath);
    if (rel.empty()) {
      auto mapped = RelPath(ws_, global);
      if (!mapped) return;
      rel = *mapped;
    }
    for (std::string_view dir = parentOf(rel); !dir.empty() && dir != "." && dir != "/"; dir = parentOf(dir)) {
      // A folder already present had its parents added with it, so the climb can stop: after
      // "a/b/c", "a/b/d" ends at "a/b".
      if (!trackedDirs_.emplace(dir).second) break;
    }
    // Moved last because the folder views above point into rel.
    tracked_.insert(std::move(rel));
  });
}

bool Ignore::Skip(std::string_view path, bool isDir) {
  if (isDir) {
    if (!directoryIgnored(std::string(path))) return false;
    gatherTracked();
    return !trackedDirs_.count(path);
  }
  // The files of one folder come together: the folder is judged once.
  std::string_view folder = parentOf(path);
  // The flag tells "nothing judged yet" from the root folder, whose name is empty too.
  if (!lastFolderKnown_ || folder != lastFolder_) {
    lastFolder_ = folder;
    lastFolderQuiet_ = quietFolder(folder);
    lastFolderKnown_ = true;
  }
  if (lastFolderQuiet_) return false;
  // Ancestors count first, so "!out/keep" cannot bring back a file once "out/" ignores its folder.
  if (!ancestorIgnored(path) && !matches(path, false)) return false;
  gatherTracked();
  return !tracked_.count(path);
}

// A shortcut that looks for the presence of rules, not for matches: a single root rule makes no
// folder quiet.
bool Ignore::quietFolder(std::string_view dir) {
  if (!rulesFor("").empty()) return false;
  if (dir.empty() || dir == "." || dir == "/") return true;
  if (directoryIgnored(std::string(dir))) return false;
  // Visits each prefix and then the folder itself: "a/b" checks "a", then "a/b" when no slash is
  // left.
  for (size_t slash = dir.find('/');; slash = dir.find('/', slash + 1)) {
    if (!rulesFor(std::string(dir.substr(0, slash))).empty()) return false;
    if (slash == std::string_view::npos) return true;
  }
}

// Recurses with ancestorIgnored over ever shorter paths and remembers each verdict, so a folder is
// matched against the rules once.
bool Ignore::directoryIgnored(const std::string& dir) {
  if (auto it = dirIgnored_.find(dir); it != dirIgnored_.end()) return it->second;
  bool ignored = ancestorIgnored(dir) || matches(dir, true);
  dirIgnored_[dir] = ignored;
  return ignored;
}

bool Ignore::ancestorIgnored(std::string_view path) {
  for (std::string_view dir = parentOf(path); !dir.empty() && dir != "." && dir != "/"; dir = parentOf(dir)) {
    if (directoryIgnored(std::string(dir))) return true;
  }
  return false;
}

// Levels run from the root down and the last match wins. With "*.log", "!keep.log" at the root and
// "*.log" in sub, "sub/keep.log" goes ignored, kept, ignored. A folder's own .gitignore has no say
// about the folder itself.
bool Ignore::matches(std::string_view path, bool isDir) {
  bool ignored = false;
  auto tryLevel = [&](const std::string& level) {
    std::string_view rel = level.empty() ? path : path.substr(level.size() + 1);
    for (const auto& rule : rulesFor(level)) {
      if (rule.DirOnly && !isDir) continue;
      if (rule.Matcher.Match(rel)) ignored = !rule.Negate;
    }
  };
  tryLevel("");
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    tryLevel(std::string(path.substr(0, slash)));
  }
  return ignored;
}

// An absent file is stored as an empty list, which keeps rulesFor from reading it. Folder verdicts
// already remembered are not recomputed.
void Ignore::SetFolderRules(const std::string& dir, const std::optional<std::string>& data) {
  rules_[dir] = data ? ParseGitignore(*data) : std::vector<IgnoreRule>{};
}

// Empty results are kept too, so a folder is read once. The reference stays valid while other
// folders are added, as map nodes do not move.
const std::vector<IgnoreRule>& Ignore::rulesFor(const std::string& dir) {
  if (auto it = rules_.find(dir); it != rules_.end()) return it->second;
  std::optional<std::string> data;
  if (Read) {
    data = Read(dir);
  } else {
    auto bytes = ReadConfinedFile(root_, dir.empty() ? ".gitignore" : dir + "/.gitignore");
    if (bytes) data = std::move(*bytes);
  }
  return rules_[dir] = data ? ParseGitignore(*data) : std::vector<IgnoreRule>{};
}

}  // namespace tw::workspace
