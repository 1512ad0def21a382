// The confined root's cache of open folders.
#include "workspace/confined_dirs.h"

#include <sys/resource.h>

#include <algorithm>

namespace tw::workspace {

std::vector<confinedDirCache::Held> confinedDirCache::Chain(const std::vector<std::string>& prefixes) {
  std::vector<Held> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& p : prefixes) {
    auto it = byPath_.find(p);
    if (it == byPath_.end()) break;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    out.push_back(it->second.held);
  }
  return out;
}

SharedFd confinedDirCache::Put(const std::string& rel, UniqueFd fd) {
  Held held;
  held.fd = std::make_shared<const UniqueFd>(std::move(fd));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byPath_.find(rel);
  if (it != byPath_.end()) {
    // Opened by another thread too: the newer one stands where the walk
    // just found it.
    it->second.held = held;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return held.fd;
  }
  while (byPath_.size() >= cap_) {
    byPath_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(rel);
  byPath_.emplace(rel, entry{held, lru_.begin()});
  return held.fd;
}

void confinedDirCache::Learn(const std::string& rel, const SharedFd& fd, const struct stat& st) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byPath_.find(rel);
  if (it == byPath_.end() || it->second.held.fd != fd) return;
  it->second.held.known = true;
  it->second.held.dev = st.st_dev;
  it->second.held.ino = st.st_ino;
}

void confinedDirCache::Drop(std::string_view rel) {
  std::lock_guard<std::mutex> lock(mu_);
  auto drop = [&](auto it) {
    lru_.erase(it->second.lru);
    return byPath_.erase(it);
  };
  if (rel.empty()) {
    byPath_.clear();
    lru_.clear();
    return;
  }
  if (auto it = byPath_.find(rel); it != byPath_.end()) drop(it);
  // The folders beneath sort together: after "rel/" and before "rel0".
  std::string from = std::string(rel) + "/";
  std::string to = std::string(rel) + "0";
  for (auto it = byPath_.lower_bound(from); it != byPath_.end() && it->first < to;) it = drop(it);
}

size_t confinedDirCache::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return byPath_.size();
}

size_t confinedDirCap() {
  static const size_t cap = [] {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return size_t{256};
    // A sixteenth of the limit: the scan's own folder queue, the hashing
    // pool and the files being written need the rest.
    return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur) / 16, 8, 256);
  }();
  return cap;
}

}  // namespace tw::workspace
