// Slash-separated path helpers with Go's lexical rules (Clean, Join).
#ifndef TW_BASE_FILEPATH_H_
#define TW_BASE_FILEPATH_H_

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

}  // namespace tw

#endif  // TW_BASE_FILEPATH_H_
