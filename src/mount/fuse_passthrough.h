// Kernel FUSE passthrough: reads of an open file served by the kernel
// straight from a backing file the server registered, with no request per
// read. libfuse 3.14 cannot ask for it, so the INIT exchange is patched on
// its way through the session's I/O, and opens are answered by hand.
#ifndef TW_MOUNT_FUSE_PASSTHROUGH_H_
#define TW_MOUNT_FUSE_PASSTHROUGH_H_

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tw::mount {

// Whether this process may register backing files: CAP_SYS_ADMIN in the
// first user namespace, as the kernel asks.
bool MayRegisterBackingFiles();

// Registers an open regular file on the connection's device descriptor:
// its backing id, or -errno.
int32_t OpenBackingFile(int devFd, int fd);
void CloseBackingFile(int devFd, int32_t id);

// Watches the INIT request and its reply and asks for passthrough when the
// kernel offers it. Both calls come from the serving loop; only the first
// request and the reply to it are looked at.
class PassthroughInit {
 public:
  explicit PassthroughInit(bool wanted) : wanted_(wanted) {}
  // A request as read from the device.
  void request(const void* buf, size_t n);
  // A reply about to be written: the INIT reply gets the passthrough flag
  // and a stacking depth. True for that reply when it asked for it.
  bool reply(const iovec* iov, int count);
  // Whether the kernel was asked for passthrough (it takes it when it
  // offered it and the depth is in range).
  bool asked() const { return asked_.load(std::memory_order_acquire); }

 private:
  bool wanted_;
  std::atomic<bool> done_{false};
  uint64_t initUnique_ = 0;
  bool offered_ = false;
  std::atomic<bool> asked_{false};
};

// The kernel's reply to an open (fuse_open_out), with the backing id
// where older headers have padding.
struct PassthroughOpenOut {
  uint64_t fh;
  uint32_t openFlags;
  int32_t backingID;
};
PassthroughOpenOut passthroughOpenOut(uint64_t fh, int32_t backingID);

// How an open is answered. Stale: the inode's passthrough opens read
// another content, and the kernel allows no other kind of open beside
// them, so the open is to be retried on a new inode of the path.
enum class OpenMode { Cached, Stale, Passthrough };
struct OpenAnswer {
  OpenMode mode = OpenMode::Cached;
  int32_t backingID = 0;
};

// The opens of each inode and the backing file its passthrough opens
// share. The kernel keeps one backing file per inode while it has
// passthrough opens and fails (EIO) any other open of it, direct ones
// too: so passthrough is only given while the inode has no cached open,
// any other open while passthrough ones remain is Stale, and the backing
// id is closed with the last of them.
class PassthroughOpens {
 public:
  using OpenFn = std::function<int32_t(int fd)>;  // backing id, or -errno
  using CloseFn = std::function<void(int32_t id)>;
  PassthroughOpens(OpenFn open, CloseFn close) : open_(std::move(open)), close_(std::move(close)) {}

  // Called once the kernel took passthrough; until then every answer is
  // Cached and nothing is recorded.
  void enable() { enabled_.store(true, std::memory_order_release); }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  // An open of `ino` on descriptor `fh`. `content` names the content a
  // passthrough open would read from `fh` (null: not a candidate).
  OpenAnswer opened(uint64_t ino, uint64_t fh, const std::string* content);
  // The open on `fh` ended (or its answer never reached the kernel).
  void released(uint64_t fh);
  // Whether `ino` has passthrough opens. Their reads go to the cache object
  // and never reach the server, so a change of the file in place (an open
  // for writing, a truncation) is refused meanwhile: they would go on
  // reading the base without a word.
  bool heldByPassthrough(uint64_t ino) const;
  // Backing ids registered and not yet closed.
  size_t backings() const;

 private:
  struct Inode {
    int32_t backing = 0;  // 0: none
    std::string content;
    int passthrough = 0, cached = 0;
  };
  struct Open {
    uint64_t ino;
    OpenMode mode;
  };
  OpenFn open_;
  CloseFn close_;
  std::atomic<bool> enabled_{false};
  // The kernel refused a registration outright (no capability, no
  // passthrough on the connection): no more are tried.
  bool refused_ = false;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Inode> inodes_;
  std::unordered_map<uint64_t, Open> opens_;
};

}  // namespace tw::mount

#endif  // TW_MOUNT_FUSE_PASSTHROUGH_H_
