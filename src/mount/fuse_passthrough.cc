// Kernel FUSE passthrough: the INIT exchange, backing ids and the io mode
// of each inode's opens.
#include "mount/fuse_passthrough.h"

#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tw::mount {
namespace {

// The kernel's FUSE ABI beyond what libfuse 3.14 and the system's headers
// know (protocol 7.40): the INIT flag, the stacking depth in the INIT
// reply, the open flag with its backing id, and the device's ioctls.
constexpr uint32_t kOpInit = 26;
constexpr uint32_t kInitExt = 1u << 30;                 // flags2 is read
constexpr uint32_t kInitPassthroughHigh = 1u << (37 - 32);  // in flags2
// Offsets in the request (after its 40-byte header) and in the reply.
constexpr size_t kInHeaderSize = 40;
constexpr size_t kInitInFlags = 12, kInitInFlags2 = 16;
constexpr size_t kInitOutFlags = 12, kInitOutFlags2 = 32, kInitOutStackDepth = 36;
constexpr size_t kOutHeaderSize = 16;
constexpr uint32_t kOpenPassthrough = 1u << 7;
// The mount is one level deeper than the file system of its backing
// files, as an overlay over a plain one is; backing files on a stacked
// file system are refused (ELOOP) and those opens go through the server.
constexpr uint32_t kStackDepth = 1;

struct BackingMap {
  int32_t fd;
  uint32_t flags;
  uint64_t padding;
};
constexpr unsigned long kDevIocMagic = 229;
constexpr unsigned long kBackingOpen = _IOW(kDevIocMagic, 1, BackingMap);
constexpr unsigned long kBackingClose = _IOW(kDevIocMagic, 2, uint32_t);

uint32_t load32(const void* p, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const char*>(p) + off, sizeof v);
  return v;
}

void store32(void* p, size_t off, uint32_t v) { std::memcpy(static_cast<char*>(p) + off, &v, sizeof v); }

// Whether the process runs in the first user namespace (identity map).
bool firstUserNamespace() {
  std::ifstream in("/proc/self/uid_map");
  uint64_t inside = 1, outside = 1, count = 0;
  if (!(in >> inside >> outside >> count)) return false;
  return inside == 0 && outside == 0 && count == 4294967295ull;
}

}  // namespace

bool MayRegisterBackingFiles() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  if ((data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) == 0) return false;
  return firstUserNamespace();
}

int32_t OpenBackingFile(int devFd, int fd) {
  BackingMap map{fd, 0, 0};
  int id = ::ioctl(devFd, kBackingOpen, &map);
  return id < 0 ? -errno : id;
}

void CloseBackingFile(int devFd, int32_t id) {
  uint32_t n = uint32_t(id);
  (void)::ioctl(devFd, kBackingClose, &n);
}

void PassthroughInit::request(const void* buf, size_t n) {
  if (done_.load(std::memory_order_acquire) || initUnique_ != 0) return;
  if (n < kInHeaderSize || load32(buf, 4) != kOpInit) {
    // The first request is always INIT; anything else means there is none
    // to look for.
    done_ = true;
    return;
  }
  std::memcpy(&initUnique_, static_cast<const char*>(buf) + 8, sizeof initUnique_);
  const char* in = static_cast<const char*>(buf) + kInHeaderSize;
  size_t len = n - kInHeaderSize;
  offered_ = len >= kInitInFlags2 + 4 && (load32(in, kInitInFlags) & kInitExt) != 0 &&
             (load32(in, kInitInFlags2) & kInitPassthroughHigh) != 0;
}

bool PassthroughInit::reply(const iovec* iov, int count) {
  if (done_.load(std::memory_order_acquire) || initUnique_ == 0) return false;
  if (count < 1 || iov[0].iov_len < kOutHeaderSize) return false;
  uint64_t unique;
  std::memcpy(&unique, static_cast<const char*>(iov[0].iov_base) + 8, sizeof unique);
  if (unique != initUnique_) return false;
  done_ = true;
  int32_t error = int32_t(load32(iov[0].iov_base, 4));
  if (!wanted_ || !offered_ || error != 0 || count < 2 || iov[1].iov_len < kInitOutStackDepth + 4) return false;
  void* out = iov[1].iov_base;
  store32(out, kInitOutFlags, load32(out, kInitOutFlags) | kInitExt);
  store32(out, kInitOutFlags2, load32(out, kInitOutFlags2) | kInitPassthroughHigh);
  store32(out, kInitOutStackDepth, kStackDepth);
  asked_.store(true, std::memory_order_release);
  return true;
}

PassthroughOpenOut passthroughOpenOut(uint64_t fh, int32_t backingID) {
  return {fh, kOpenPassthrough, backingID};
}

OpenAnswer PassthroughOpens::opened(uint64_t ino, uint64_t fh, const std::string* content) {
  if (!enabled()) return {};
  std::lock_guard lock(mu_);
  Inode& node = inodes_[ino];
  if (content != nullptr && !refused_ && node.cached == 0 && (node.passthrough == 0 || node.content == *content)) {
    if (node.passthrough == 0) {
      int32_t id = open_(int(fh));
      if (id > 0) {
        node.backing = id;
        node.content = *content;
      } else if (id == -EPERM || id == -ENOTTY) {
        refused_ = true;
      }
    }
    if (node.backing > 0) {
      node.passthrough++;
      opens_[fh] = {ino, OpenMode::Passthrough};
      return {OpenMode::Passthrough, node.backing};
    }
  }
  if (node.passthrough > 0) return {OpenMode::Stale, 0};
  node.cached++;
  opens_[fh] = {ino, OpenMode::Cached};
  return {};
}

void PassthroughOpens::released(uint64_t fh) {
  if (!enabled()) return;
  std::lock_guard lock(mu_);
  auto it = opens_.find(fh);
  if (it == opens_.end()) return;
  auto node = inodes_.find(it->second.ino);
  if (node != inodes_.end()) {
    Inode& n = node->second;
    if (it->second.mode == OpenMode::Passthrough && --n.passthrough == 0) {
      close_(n.backing);
      n.backing = 0;
      n.content.clear();
    } else if (it->second.mode == OpenMode::Cached) {
      n.cached--;
    }
    if (n.passthrough == 0 && n.cached == 0) inodes_.erase(node);
  }
  opens_.erase(it);
}

bool PassthroughOpens::heldByPassthrough(uint64_t ino) const {
  if (!enabled()) return false;
  std::lock_guard lock(mu_);
  auto it = inodes_.find(ino);
  return it != inodes_.end() && it->second.passthrough > 0;
}

size_t PassthroughOpens::backings() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [ino, node] : inodes_) n += node.backing > 0 ? 1 : 0;
  return n;
}

}  // namespace tw::mount
