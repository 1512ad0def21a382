// Writing a check tree through one handle on its destination and one open
// descriptor per folder: each folder is made and opened from its parent's
// descriptor without following a link, each file created from its folder's.
// Included by check_materialize.cc and its tests only.
#ifndef TW_AGENTD_CHECK_TREE_WRITER_H_
#define TW_AGENTD_CHECK_TREE_WRITER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "store/object_cache.h"
#include "store/reader.h"
#include "workspace/confined.h"

namespace tw::agentd {

class checkTreeDirs {
 public:
  // Creates the destination with its missing parents (0755) and opens it.
  static Result<std::unique_ptr<checkTreeDirs>> Open(const std::string& dest);

  // Makes a folder (a normalised logical path, "/" for the destination) and
  // its missing parents through the confined walk; a link or a non-folder
  // on the way is refused.
  Err Ensure(const std::string& dir);
  // Writes a file (a normalised logical path) with 0755 or 0644 by the
  // mode's execute bits.
  Err Write(const std::string& path, uint32_t mode, std::string_view data);
  // The same from a reader, piece by piece; its failure is the error.
  Err WriteFrom(const std::string& path, uint32_t mode, store::Reader& content);
  // Writes a file from the cache's object when it holds exactly what its
  // hash names (hashed first; a large one then copied by the kernel); false
  // when the cache lacks it or it is damaged.
  Result<bool> WriteCached(const std::string& path, uint32_t mode, const store::ObjectCache& cache,
                           const std::string& hash);

 private:
  explicit checkTreeDirs(workspace::ConfinedRoot root) : root_(std::move(root)) {}
  // A descriptor on a folder already made: kept ones are borrowed, others
  // opened for the call.
  struct dirRef {
    int fd = -1;
    UniqueFd owned;
  };
  Result<dirRef> dirFd(const std::string& dir);
  // Creates the file (parents made first), lets `fill` write it, then sets
  // its mode and closes it; the first failure is the error.
  Err writeWith(const std::string& path, uint32_t mode,
                const std::function<Err(int fd, const std::string& abs)>& fill);

  workspace::ConfinedRoot root_;
  std::mutex mu_;
  std::map<std::string, workspace::DirHandle, std::less<>> dirs_;
};

// A confined walk's refusal as the check tree words it: a link and a
// non-folder on the way are both a "non-directory ancestor".
Err checkTreeWalkError(Err e);

}  // namespace tw::agentd

#endif  // TW_AGENTD_CHECK_TREE_WRITER_H_
