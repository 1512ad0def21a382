// Slash-separated path helpers with Go's lexical rules.
#include "base/filepath.h"

#include <vector>

namespace tw {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') i++;
    size_t j = i;
    while (j < path.size() && path[j] != '/') j++;
    std::string_view seg = path.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes a named segment but not another "..", so ../../a keeps both; at the root of
      // an absolute path it is dropped, and /../a gives /a.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Without this an empty first part would leave a leading slash and turn b into an absolute path.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string DirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // The slash is kept for cleaning, so /a gives "/" and not "."; a/b/ gives a/b.
  return CleanPath(path.substr(0, pos + 1));
}

std::optional<std::string> PathInside(std::string_view rel, InsideRule rule) {
  if (IsAbsPath(rel)) return std::nullopt;
  if (rule.backslashSeparates || rule.noDotDot) {
    std::string judged(rel);
    if (rule.backslashSeparates) {
      for (char& c : judged) {
        if (c == '\\') c = '/';
      }
    }
    // Tracks how many folders below the start the path has reached. For a\..\..\x with backslashes
    // separating, depth goes 1, 0, -1 and the path is refused, while CleanPath would see a single
    // name there.
    int depth = 0;
    size_t i = 0;
    while (i <= judged.size()) {
      size_t j = judged.find('/', i);
      if (j == std::string::npos) j = judged.size();
      std::string_view seg = std::string_view(judged).substr(i, j - i);
      if (seg == "..") {
        if (rule.noDotDot || --depth < 0) return std::nullopt;
      } else if (!seg.empty() && seg != ".") {
        depth++;
      }
      i = j + 1;
    }
  }
  // Cleans rel and not the judged copy, so backslashes come back unchanged.
  std::string clean = CleanPath(rel);
  // After cleaning, a climb can only stand at the front; a name such as ..c passes.
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
}

}  // namespace tw
