// Test helpers of the layer: a content source over memory and manifest
// builders.
#ifndef TW_LAZYFS_TESTING_H_
#define TW_LAZYFS_TESTING_H_

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "lazyfs/layer.h"
#include "lazyfs/manifest.h"

namespace tw::lazyfs::testing {

// A content hash for tests: "sha256:" and 64 digits derived from the bytes
// (not SHA-256, but stable and distinct enough for a test's few contents).
inline std::string FakeHash(std::string_view data) {
  uint64_t h[4] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull, 0x100000001b3ull, 0x9e3779b97f4a7c15ull};
  for (unsigned char c : data) {
    for (auto& x : h) x = (x ^ c) * 0x100000001b3ull + 1;
  }
  return fmt::format("sha256:{:016x}{:016x}{:016x}{:016x}", h[0], h[1], h[2], h[3]);
}

// Contents kept in memory; counts the files it hashes.
class MemContent : public Content {
 public:
  Result<std::string> HashBytes(std::string_view data) override {
    std::string h = FakeHash(data);
    std::lock_guard lock(mu_);
    objects_[h] = std::string(data);
    return h;
  }
  Result<std::string> HashFile(const std::string& path) override {
    ++hashedFiles;
    auto data = ReadFile(path);
    if (!data) return data.error();
    return HashBytes(*data);
  }
  Result<UniqueFd> Open(const Context&, const std::string& hash) override {
    std::string data;
    {
      std::lock_guard lock(mu_);
      auto it = objects_.find(hash);
      if (it == objects_.end()) return SysError("open", "object " + hash, ENOENT);
      data = it->second;
    }
    UniqueFd fd(::memfd_create("content", MFD_CLOEXEC));
    if (Err e = WriteAll(fd.get(), data, "memfd")) return e;
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
  }
  // Stores bytes and returns their hash.
  std::string Put(std::string_view data) { return *HashBytes(data); }
  // Puts other bytes under a hash, as damage in place does.
  void Damage(const std::string& hash, std::string bytes) {
    std::lock_guard lock(mu_);
    objects_[hash] = std::move(bytes);
  }
  void Damaged(const std::string& hash) override {
    std::lock_guard lock(mu_);
    damaged.push_back(hash);
    objects_.erase(hash);
  }

  std::vector<std::string> damaged;

  std::atomic<int> hashedFiles{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
};

inline BaseEntry File(std::string path, std::string hash, uint32_t mode = 0100644, int64_t size = 1) {
  return BaseEntry{std::move(path), Kind::File, mode, size, std::move(hash), ""};
}
inline BaseEntry Dir(std::string path) { return BaseEntry{std::move(path), Kind::Directory, 040755, 0, "", ""}; }
inline BaseEntry Link(std::string path, std::string target) {
  // Listings give a link the content hash of its target text.
  std::string hash = FakeHash(target);
  return BaseEntry{std::move(path), Kind::Symlink, 0120777, static_cast<int64_t>(target.size()), std::move(hash),
                   std::move(target)};
}

inline std::shared_ptr<const Manifest> MustManifest(std::string commit, std::vector<BaseEntry> entries) {
  auto m = NewManifest(std::move(commit), std::move(entries));
  if (!m) std::abort();
  return *m;
}

}  // namespace tw::lazyfs::testing

namespace tw::lazyfs {
inline void PrintTo(const Edit& e, std::ostream* os) {
  *os << "{" << e.Op << " " << e.Path << " " << e.ContentHash << " " << std::oct << e.Mode << std::dec << " "
      << e.LocalPath << "}";
}
inline void PrintTo(const BaseEntry& e, std::ostream* os) {
  *os << "{" << e.Path << " kind " << static_cast<int>(e.Kind) << " mode " << std::oct << e.Mode << std::dec
      << " size " << e.Size << " " << e.ContentHash << " " << e.Target << "}";
}
}  // namespace tw::lazyfs

#endif  // TW_LAZYFS_TESTING_H_
