// Path joining without lexical cleaning.
#include "store/paths.h"

namespace tw::store {

std::string ParentDir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  // Handled apart, because the cut below would turn "/x" into "" instead of "/".
  if (pos == 0) return "/";
  // A trailing slash is the last one: "/a/b/" gives "/a/b".
  return path.substr(0, pos);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace tw::store
