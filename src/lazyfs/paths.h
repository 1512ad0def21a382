// The path rules of the layer and its base manifest: clean absolute
// slash paths, the root "/", and no ".tw" segment where something is
// written.
#ifndef TW_LAZYFS_PATHS_H_
#define TW_LAZYFS_PATHS_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::lazyfs {

// The cleaned form of an absolute path. Accepted when the path equals its
// cleaned form, or that form and one trailing slash ("/a/" gives "/a");
// otherwise "lazyfs: path %q is not clean". A relative path fails with
// "lazyfs: path %q is not absolute". Both wrap the invalid-argument cause.
Result<std::string> cleanPath(std::string_view path);
// Whether some segment of the path is exactly ".tw".
bool hasReservedTwSegment(std::string_view path);
// cleanPath, then "lazyfs: path %q uses reserved .tw segment" for a path
// with a ".tw" segment.
Result<std::string> cleanWritablePath(std::string_view path);

// Whether the path is absolute and already in cleaned form (no trailing
// slash but for the root); no allocation.
bool isCleanAbs(std::string_view path);
// The parent of a clean absolute path ("/" for "/a" and for "/").
std::string_view parentOf(std::string_view path);
// The last segment of a clean absolute path ("" for "/").
std::string_view lastSegment(std::string_view path);
// `dir` and `name` joined ("/name" under the root).
std::string childPath(std::string_view dir, std::string_view name);
// Whether `path` is `dir` or lies below it (both clean and absolute).
bool isAtOrBelow(std::string_view path, std::string_view dir);

// Whether `name` is a local content name: 32 characters of 0-9 and a-f.
bool isLocalName(std::string_view name);

}  // namespace tw::lazyfs

#endif  // TW_LAZYFS_PATHS_H_
