// Candidate configuration paths of a repository file.
#include "folderconfig/config_paths.h"

#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"

namespace tw::tarnwickcfg {
namespace {

// The trailing slash belongs to the prefix test in normalizeConfigRel: a name such as ".tarnwickx"
// does not count as lying in the folder.
constexpr std::string_view kConfigFolder = ".tarnwick/";

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Drops at most one leading c. The result views the caller's characters, so the string behind s
// must outlive it.
std::string_view trimOne(std::string_view s, char c) {
  if (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

}  // namespace

std::string normalizeConfigRel(std::string_view name) {
  std::string s = slashes(TrimSpace(name));
  std::string_view v = trimOne(s, '/');
  if (v.substr(0, kConfigFolder.size()) == kConfigFolder) v.remove_prefix(kConfigFolder.size());
  // A second trim after the folder prefix: "//x.yaml" loses one slash above and the other here.
  v = trimOne(v, '/');
  // Two dots are refused anywhere in the name, so "a..b.yaml" is unusable too; ".tarnwick/" alone
  // leaves v empty.
  if (v.empty() || v.find("..") != std::string_view::npos) return "";
  return std::string(kConfigFolder) + std::string(v);
}

std::string ConfigDir(std::string_view configPath, std::string_view name) {
  std::string rel = normalizeConfigRel(name);
  if (rel.empty()) return DirName(DirName(configPath));
  // The leading slash ties the match to a whole segment: "/acme/x.tarnwick/merge.yaml" does not
  // end in "/.tarnwick/merge.yaml".
  std::string suffix = "/" + rel;
  if (HasSuffix(configPath, suffix)) return std::string(configPath.substr(0, configPath.size() - suffix.size()));
  return std::string(configPath);
}

std::vector<std::string> ConfigPaths(std::string_view account, std::string_view filePath, std::string_view name) {
  std::string rel = normalizeConfigRel(name);
  if (rel.empty()) return {};
  std::string file = TrimSpace(slashes(std::string(filePath)));
  if (file.empty()) return {};
  // Cleaning comes before the account check, so "/acme/../other/f" is judged as "/other/f" and
  // fails for account acme.
  std::string clean = CleanPath("/" + std::string(trimOne(file, '/')));
  if (clean == "/") return {};

  std::string acct = slashes(TrimSpace(account));
  std::string_view a = acct;
  while (!a.empty() && a.front() == '/') a.remove_prefix(1);
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  if (a.find('/') != std::string_view::npos) return {};
  std::string accountName(a);
  if (accountName.empty()) {
    std::vector<std::string> segs = Split(std::string_view(clean).substr(1), "/");
    if (segs.size() < 2 || segs[0].empty()) return {};
    accountName = segs[0];
  }
  std::string top = "/" + accountName;
  if (!HasPrefix(clean, top + "/")) return {};

  std::vector<std::string> out;
  // The prefix check above puts top among the parents of clean. "/acme/a/f" yields /acme/a, then
  // /acme, and stops.
  for (std::string dir = DirName(clean); dir != "/" && dir != "."; dir = DirName(dir)) {
    out.push_back(JoinPath(dir, rel));
    if (dir == top) break;
  }
  return out;
}

}  // namespace tw::tarnwickcfg
