// The workspace lock: the lock file, the holder's record in it, and the
// holds of this process.
#include "wsmeta/workspace_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_format.h"
#include "wsmeta/workspace_meta.h"

namespace tw::wsmeta {
namespace {

constexpr size_t kHolderMax = 4096;

// One lock this process holds.
struct hold {
  std::thread::id owner;
  UniqueFd fd;
  std::string command;
  std::string path;  // the lock file, removed when the hold ends
};

// Whether the descriptor is still the file at `path` (the one the next
// writer opens), not one an earlier holder removed as it let go.
bool isCurrentLockFile(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::mutex& holdsMu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, hold>& holds() {
  static std::map<std::string, hold> m;
  return m;
}

std::string lockPath(const std::string& root) { return twFileOf(root, "lock"); }

LockHolder readHolder(const std::string& root) {
  LockHolder h;
  auto text = ReadRegularFile(lockPath(root), kHolderMax);
  if (!text) return h;
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return h;
  if (auto it = doc->find("pid"); it != doc->end() && it->is_number_integer()) h.Pid = it->get<int64_t>();
  if (auto it = doc->find("command"); it != doc->end() && it->is_string()) h.Command = it->get<std::string>();
  if (auto it = doc->find("started"); it != doc->end() && it->is_string()) h.Started = it->get<std::string>();
  return h;
}

void writeHolder(int fd, const std::string& command) {
  Json doc = JSONObject()
                 .Add("pid", static_cast<int64_t>(::getpid()))
                 .Add("command", command)
                 .Add("started", FormatRFC3339(std::chrono::system_clock::now()))
                 .Build();
  std::string text = EncodeJSON(doc) + "\n";
  // Read only while the lock is taken, to name its holder: a short record
  // written at once is enough.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// Whether the file system lets this lock be taken at all; where it does
// not (some network file systems), commands run unlocked as before.
bool lockUnsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

}  // namespace

WorkspaceLock::WorkspaceLock(WorkspaceLock&& o) noexcept
    : key_(std::exchange(o.key_, {})), outermost_(std::exchange(o.outermost_, false)) {}

WorkspaceLock& WorkspaceLock::operator=(WorkspaceLock&& o) noexcept {
  if (this != &o) {
    Release();
    key_ = std::exchange(o.key_, {});
    outermost_ = std::exchange(o.outermost_, false);
  }
  return *this;
}

WorkspaceLock::~WorkspaceLock() { Release(); }

void WorkspaceLock::Release() {
  if (key_.empty()) return;
  if (outermost_) {
    std::lock_guard<std::mutex> lock(holdsMu());
    // The file goes while the lock is still held, so that a workspace at
    // rest holds no lock file; a writer that opened it meanwhile sees it
    // gone once it gets the lock and opens the path again. Closing the
    // descriptor frees the lock.
    if (auto it = holds().find(key_); it != holds().end()) {
      if (it->second.fd.valid() && isCurrentLockFile(it->second.fd.get(), it->second.path)) {
        ::unlink(it->second.path.c_str());
      }
      holds().erase(it);
    }
  }
  key_.clear();
  outermost_ = false;
}

namespace {

// Whether this thread holds the lock already (a command run inside another).
bool heldByThisThread(const std::string& key) {
  std::lock_guard<std::mutex> lock(holdsMu());
  auto it = holds().find(key);
  return it != holds().end() && it->second.owner == std::this_thread::get_id();
}

struct lockAttempt {
  UniqueFd fd;
  bool locked = false;
  bool again = false;  // the file went away under us: open the path again
};

Result<lockAttempt> openAndTry(const std::string& root) {
  lockAttempt a;
  std::string path = lockPath(root);
  a.fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!a.fd.valid()) {
    // A metadata folder this user cannot write to takes no lock; the
    // command's own writes fail there anyway.
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      a.locked = true;
      return a;
    }
    // A folder or a link in the lock file's place.
    if (errno == EISDIR || errno == ELOOP) return damagedMetadata(root, "lock", SysError("open", path));
    return SysError("open", path);
  }
  if (::flock(a.fd.get(), LOCK_EX | LOCK_NB) == 0) {
    // Locked a file its holder removed as it let go: try the path again.
    if (!isCurrentLockFile(a.fd.get(), path)) {
      a.fd = UniqueFd();
      a.again = true;
      return a;
    }
    a.locked = true;
  } else if (lockUnsupported(errno)) {
    a.locked = true;
  } else if (errno != EWOULDBLOCK && errno != EINTR) {
    return SysError("lock", path);
  }
  return a;
}

}  // namespace

WorkspaceLock WorkspaceLock::recordHold(const std::string& root, const std::string& key, UniqueFd fd,
                                        const std::string& command) {
  writeHolder(fd.get(), command);
  std::lock_guard<std::mutex> lock(holdsMu());
  holds()[key] = hold{std::this_thread::get_id(), std::move(fd), command, lockPath(root)};
  return WorkspaceLock(key, true);
}

Result<WorkspaceLock> WorkspaceLock::Acquire(const Context& ctx, const std::string& root, const std::string& command,
                                             Clock::duration wait) {
  std::string key = workspaceKey(root);
  if (heldByThisThread(key)) return WorkspaceLock(key, false);
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto a = openAndTry(root);
    if (!a) return a.error();
    if (a->locked) return recordHold(root, key, std::move(a->fd), command);
    if (a->again) continue;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return workspaceBusy(readHolder(root));
    if (Err e = ctx.Sleep(std::min<Clock::duration>(left, std::chrono::milliseconds(50)))) return e;
  }
}

Result<std::optional<WorkspaceLock>> WorkspaceLock::TryAcquire(const std::string& root, const std::string& command,
                                                               LockHolder* holder) {
  using maybe = std::optional<WorkspaceLock>;
  std::string key = workspaceKey(root);
  if (heldByThisThread(key)) return maybe(WorkspaceLock(key, false));
  auto a = openAndTry(root);
  for (int tries = 0; a && a->again && tries < 8; tries++) a = openAndTry(root);
  if (!a) return a.error();
  if (a->locked) return maybe(recordHold(root, key, std::move(a->fd), command));
  if (holder != nullptr) *holder = readHolder(root);
  return maybe();
}

std::string lockingCommand(const std::string& root) {
  std::lock_guard<std::mutex> lock(holdsMu());
  auto it = holds().find(workspaceKey(root));
  return it == holds().end() ? std::string() : it->second.command;
}

Err workspaceBusy(const LockHolder& holder) {
  std::string who = holder.Command.empty() ? "another tw command" : TerminalSafeLine(holder.Command);
  std::string detail = holder.Pid > 0 ? "process " + std::to_string(holder.Pid) : "process unknown";
  if (!holder.Started.empty()) detail += ", started " + TerminalSafeLine(holder.Started);
  Error e("workspace_busy", "this workspace is busy: " + who + " (" + detail + ") is changing it",
          "Run this command again when that one has finished; tw status shows the workspace meanwhile.");
  e.Retriable = true;
  return Err(std::move(e));
}

}  // namespace tw::wsmeta
