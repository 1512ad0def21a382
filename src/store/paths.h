// Path joining without lexical cleaning. The cache, mount and listing paths
// are built from the user's folders (HOME, XDG_*, TW_CLIENT_CACHE_DIR) as
// given: cleaning would change the text shown and, for ".." after a
// symbolic link, the folder reached; base/filepath.h is the cleaning kind.
#ifndef TW_STORE_PATHS_H_
#define TW_STORE_PATHS_H_

#include <string>

namespace tw::store {

// All before the last slash ("/" for a file at the root, "" for a bare
// name); nothing is cleaned.
std::string ParentDir(const std::string& path);
// a + "/" + b (no second slash when a ends in one; b alone when a is empty).
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace tw::store

#endif  // TW_STORE_PATHS_H_
