// The one rule by which a link of a tree becomes a real link in a workspace,
// full or lazy, or is shown and written as a file holding its target text.
#ifndef TW_BASE_LINK_RULE_H_
#define TW_BASE_LINK_RULE_H_

#include <cstddef>
#include <string_view>

namespace tw {

// The longest link target a file system holds (PATH_MAX less its NUL).
inline constexpr size_t kMaxLinkTarget = 4095;

// Whether a link at linkPath (relative to the workspace root, a leading "/"
// allowed) whose text is target stays inside the workspace and out of its
// ".tw", whatever the tree's other links are and in whatever order they
// are written. The target may climb only at its start ("../../a/b"): after
// a name, that name may itself be a link, so a ".." there is refused.
// Links that each pass keep every chain of them inside, so the rule needs
// neither the rest of the tree nor what the disk holds yet. Refused too: a
// link to the root itself, and an absolute, empty or over-long target or
// one holding a NUL. A backslash is a name character.
bool LinkStaysInside(std::string_view linkPath, std::string_view target);

}  // namespace tw

#endif  // TW_BASE_LINK_RULE_H_
