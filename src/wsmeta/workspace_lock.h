// The lock of a workspace: an advisory lock on .tw/lock that every command
// writing the workspace's files or metadata holds while it runs, so two such
// commands never interleave. A second writer waits a short while, then fails
// with workspace_busy naming the holder; readers never take it. The kernel
// drops the lock of a process that dies, so a dead holder's lock is simply
// taken over. The lock file exists only while a command holds it (or after
// one was killed).
#ifndef TW_WSMETA_WORKSPACE_LOCK_H_
#define TW_WSMETA_WORKSPACE_LOCK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/files.h"
#include "base/result.h"

namespace tw::wsmeta {

// Who holds a lock, as the holder wrote it into the lock file.
struct LockHolder {
  int64_t Pid = 0;
  std::string Command;
  std::string Started;  // RFC 3339, UTC
};

// The lock of one workspace held by this process. The thread that holds it
// may take it again (a command run inside another); the outermost release
// frees it.
class WorkspaceLock {
 public:
  WorkspaceLock() = default;
  WorkspaceLock(WorkspaceLock&& o) noexcept;
  WorkspaceLock& operator=(WorkspaceLock&& o) noexcept;
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;
  ~WorkspaceLock();

  // Takes the lock of the workspace at `root`, waiting up to `wait` while
  // another process (or thread) holds it; workspace_busy, naming the holder,
  // when it stays taken.
  static Result<WorkspaceLock> Acquire(const Context& ctx, const std::string& root, const std::string& command,
                                       Clock::duration wait);
  // The lock when nobody holds it now; nothing (and the holder in *holder)
  // when somebody does.
  static Result<std::optional<WorkspaceLock>> TryAcquire(const std::string& root, const std::string& command,
                                                         LockHolder* holder);

  bool held() const { return !key_.empty(); }
  // Whether this is the outermost hold (the one that frees the lock).
  bool outermost() const { return outermost_; }
  void Release();

 private:
  WorkspaceLock(std::string key, bool outermost) : key_(std::move(key)), outermost_(outermost) {}
  static WorkspaceLock recordHold(const std::string& root, const std::string& key, UniqueFd fd,
                                  const std::string& command);

  std::string key_;
  bool outermost_ = false;
};

// The command holding the lock of `root` in this process ("" when none).
std::string lockingCommand(const std::string& root);

// workspace_busy for a holder; retriable, since the holder finishes.
Err workspaceBusy(const LockHolder& holder);

}  // namespace tw::wsmeta

#endif  // TW_WSMETA_WORKSPACE_LOCK_H_
