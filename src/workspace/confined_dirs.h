// The folder handles a ConfinedRoot keeps open, so that each folder of the
// workspace is opened once and later walks start from it: a bounded,
// thread-safe map from a folder's path beneath the root to its descriptor
// and the identity (device, inode) it had when opened.
#ifndef TW_WORKSPACE_CONFINED_DIRS_H_
#define TW_WORKSPACE_CONFINED_DIRS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace tw::workspace {

// A descriptor shared by the cache and whoever walks from it: it stays open
// while anyone holds it, also after the cache lets it go.
using SharedFd = std::shared_ptr<const UniqueFd>;

class confinedDirCache {
 public:
  // Holds at most `cap` folders; the least recently used go first.
  explicit confinedDirCache(size_t cap) : cap_(cap < 1 ? 1 : cap) {}

  struct Held {
    SharedFd fd;
    // The folder's identity, learnt when it is first walked through again:
    // a handle used once never asks.
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // The held folders among `prefixes` (the paths of one path's folders,
  // outermost first), in order, up to the first that is not held.
  std::vector<Held> Chain(const std::vector<std::string>& prefixes);
  // Holds `fd`, an open folder, as the folder at rel and returns the
  // handle to walk on from.
  SharedFd Put(const std::string& rel, UniqueFd fd);
  // Records the identity of the held folder at rel, while it is `fd`.
  void Learn(const std::string& rel, const SharedFd& fd, const struct stat& st);
  // Lets go of the folder at rel and of every folder beneath it.
  void Drop(std::string_view rel);
  size_t Size();
  size_t Cap() const { return cap_; }

 private:
  struct entry {
    Held held;
    std::list<std::string>::iterator lru;
  };
  std::mutex mu_;
  const size_t cap_;
  std::map<std::string, entry, std::less<>> byPath_;
  std::list<std::string> lru_;  // most recently used first
};

// How many folders one root keeps open: a share of the process's
// descriptor limit, between 8 and 256.
size_t confinedDirCap();

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_CONFINED_DIRS_H_
