// Slash-separated path helpers with Go's lexical rules (Clean, Join).
#ifndef TW_BASE_FILEPATH_H_
#define TW_BASE_FILEPATH_H_

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The shortest lexically equivalent path: runs of slashes collapse, "."
// segments go, ".." removes the segment before it (and is dropped at the
// root of an absolute path); "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins with "/" and cleans; empty elements are ignored.
std::string JoinPath(std::string_view a, std::string_view b);
bool IsAbsPath(std::string_view path);
// The last element ("." for "", "/" for "/").
std::string BaseName(std::string_view path);
// All but the last element, cleaned.
std::string DirName(std::string_view path);

// How strictly PathInside judges a path, for callers whose paths reach
// more than this file system.
struct InsideRule {
  // No ".." segment at all, even one that comes back down (a/../b).
  bool noDotDot = false;
  // Backslashes judged as separators too, for a path that may reach a
  // system splitting there: ..\x then climbs. The path returned keeps
  // them: on Linux and in the repository a backslash is a name character.
  bool backslashSeparates = false;
};
// The one rule "a path stays inside its folder": the relative slash path
// cleaned lexically when it is not absolute and no ".." leads above the
// folder it is taken from ("" and "." give "."), else nullopt.
std::optional<std::string> PathInside(std::string_view rel, InsideRule rule = {});

}  // namespace tw

#endif  // TW_BASE_FILEPATH_H_
