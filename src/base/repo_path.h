// Account-rooted repository paths: the canonical form and containment.
// Lexical only; nothing here touches the disk.
#ifndef TW_BASE_REPO_PATH_H_
#define TW_BASE_REPO_PATH_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw {

// A repository path rooted and cleaned lexically (".." never climbs above
// "/"), with at least an account segment, and its segments.
struct CanonicalPath {
  std::string path;
  std::vector<std::string> segments;
};
Result<CanonicalPath> canonicalize(std::string_view p);
// The canonical global path: canonicalize, with at least an account and
// one more segment.
Result<std::string> Canonical(std::string_view p);
// Whether child is parent or lies below it (trailing slashes ignored; a
// parent of "/" or "" contains everything).
bool Contains(std::string_view parent, std::string_view child);

}  // namespace tw

#endif  // TW_BASE_REPO_PATH_H_
