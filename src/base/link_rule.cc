// The link rule shared by every view of a workspace.
#include "base/link_rule.h"

#include <vector>

namespace tw {

namespace {

// Calls each with the path's names, skipping empty and "." ones; false as
// soon as each does.
template <typename F>
bool eachName(std::string_view p, F&& each) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (!each(seg)) return false;
  }
  return true;
}

}  // namespace

bool LinkStaysInside(std::string_view linkPath, std::string_view target) {
  if (target.empty() || target.size() > kMaxLinkTarget || target[0] == '/' ||
      target.find('\0') != std::string_view::npos) {
    return false;
  }
  // Where the walk stands, as the names below the root.
  std::vector<std::string_view> at;
  bool clean = eachName(linkPath, [&](std::string_view seg) {
    if (seg == ".." || seg == ".tw") return false;
    at.push_back(seg);
    return true;
  });
  if (!clean || at.empty()) return false;
  at.pop_back();  // the link's own folder
  bool named = false;
  bool inside = eachName(target, [&](std::string_view seg) {
    if (seg == "..") {
      if (named || at.empty()) return false;
      at.pop_back();
      return true;
    }
    if (seg == ".tw") return false;
    at.push_back(seg);
    named = true;
    return true;
  });
  return inside && !at.empty();
}

}  // namespace tw
