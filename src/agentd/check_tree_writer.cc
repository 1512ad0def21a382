// The check tree's own writer: folders made and kept open in depth order,
// files created from their folder's descriptor and written from memory or
// straight from the mapped cache object.
#include "agentd/check_tree_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "agentd/check_tree.h"
#include "base/kernel_copy.h"
#include "base/strings.h"
#include "base/text.h"
#include "store/content_hash.h"

namespace tw::agentd {
namespace {

// Folders beyond this many are opened for each write instead of kept, so a
// tree of many folders stays well inside the descriptor limit.
constexpr size_t kKeptDirFds = 512;

std::string relOf(const std::string& logical) { return logical == "/" ? std::string() : logical; }

std::string leafOf(const std::string& logical) {
  auto slash = logical.rfind('/');
  return slash == std::string::npos ? logical : logical.substr(slash + 1);
}

// Each writing task reads cached objects through one buffer of its own; an
// object that fits is written from it, a larger one copied by the kernel.
constexpr size_t kCopyBuffer = 256 << 10;

// Copies the `size` bytes of `from` (read from its start) to `to` in the
// kernel where the system can; else through `buf`.
Err copyObject(int from, int to, int64_t size, std::string& buf, const std::string& abs) {
  auto copied = CopyInKernel(from, to, abs);
  if (!copied) return copied.error();
  if (*copied) {
    if (**copied != size) return Errorf("copy {}: the cached object changed size while it was copied", abs);
    return {};
  }
  for (int64_t done = 0; done < size;) {
    ssize_t n = ::pread(from, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(size - done)), done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", abs);
    if (n == 0) return Errorf("copy {}: the cached object ended early", abs);
    if (Err e = WriteAll(to, std::string_view(buf.data(), static_cast<size_t>(n)), abs)) return e;
    done += n;
  }
  return {};
}

}  // namespace

Err checkTreeWalkError(Err e) {
  if (auto* a = e.As<workspace::AncestorNotDirError>()) {
    return Errorf("refusing to traverse non-directory ancestor {}", GoQuote(a->Path));
  }
  return e;
}

Result<std::unique_ptr<checkTreeDirs>> checkTreeDirs::Open(const std::string& dest) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(dest, ec).lexically_normal().string();
  if (ec) return Errorf("{}: {}", dest, ec.message());
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  std::filesystem::create_directories(abs, ec);
  if (ec) return Errorf("create {}: {}", abs, ec.message());
  auto root = workspace::ConfinedRoot::Open(abs);
  if (!root) return root.error();
  return std::unique_ptr<checkTreeDirs>(new checkTreeDirs(std::move(*root)));
}

Result<checkTreeDirs::dirRef> checkTreeDirs::dirFd(const std::string& dir) {
  if (dir == "/") return dirRef{root_.fd(), {}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = dirs_.find(dir); it != dirs_.end()) return dirRef{it->second.get(), {}};
  }
  auto fd = root_.OpenDir(dir);
  if (!fd) return fd.error();
  int raw = fd->get();
  return dirRef{raw, std::move(*fd)};
}

Err checkTreeDirs::Ensure(const std::string& dir) {
  if (dir == "/") return {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dirs_.count(dir)) return {};
  }
  auto h = root_.WalkDirs(relOf(dir), true, nullptr);
  if (!h) return checkTreeWalkError(h.error());
  std::lock_guard<std::mutex> lock(mu_);
  if (dirs_.size() < kKeptDirFds) dirs_.emplace(dir, std::move(*h));
  return {};
}

Err checkTreeDirs::writeWith(const std::string& path, uint32_t mode,
                             const std::function<Err(int fd, const std::string& abs)>& fill) {
  std::string parent = checkMaterializeParentDir(path);
  if (Err e = Ensure(parent)) return e;
  auto dir = dirFd(parent);
  if (!dir) return dir.error();
  mode_t perm = workspace::FilePerm(mode);
  std::string abs = root_.Abs(path);
  UniqueFd fd(::openat(dir->fd, leafOf(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!fd.valid()) return SysError("open", abs);
  Err copyErr = fill(fd.get(), abs);
  (void)::fchmod(fd.get(), perm);
  Err closeErr = fd.Close(abs);
  return copyErr ? copyErr : closeErr;
}

Err checkTreeDirs::Write(const std::string& path, uint32_t mode, std::string_view data) {
  return writeWith(path, mode, [&](int fd, const std::string& abs) { return WriteAll(fd, data, abs); });
}

Err checkTreeDirs::WriteFrom(const std::string& path, uint32_t mode, store::Reader& content) {
  return writeWith(path, mode, [&](int fd, const std::string& abs) {
    thread_local std::string buf;
    if (buf.size() < kCopyBuffer) buf.resize(kCopyBuffer);
    for (;;) {
      store::ReadResult r = content.Read(buf.data(), buf.size());
      if (r.n > 0) {
        if (Err e = WriteAll(fd, std::string_view(buf.data(), r.n), abs)) return e;
      }
      if (r.err || r.eof) return r.err;
    }
  });
}

Result<bool> checkTreeDirs::WriteCached(const std::string& path, uint32_t mode, const store::ObjectCache& cache,
                                        const std::string& hash) {
  auto fd = cache.Open(hash);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  thread_local std::string buf;
  if (buf.size() < kCopyBuffer) buf.resize(kCopyBuffer);
  // Hashed before anything is written: a damaged object never reaches the
  // tree (the caller then reads the content again).
  store::Sha256 h;
  int64_t size = st.st_size, off = 0;
  while (off < size) {
    ssize_t n = ::pread(fd->get(), buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(size - off)), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    h.Write(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  if (h.ContentHash() != hash) return false;
  if (size <= static_cast<int64_t>(buf.size())) {
    if (Err e = Write(path, mode, std::string_view(buf.data(), static_cast<size_t>(size)))) return e;
    return true;
  }
  if (Err e = writeWith(path, mode, [&](int out, const std::string& abs) {
        return copyObject(fd->get(), out, size, buf, abs);
      })) {
    return e;
  }
  return true;
}

}  // namespace tw::agentd
