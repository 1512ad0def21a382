// The registry of what planned paths hold before a command changes them,
// and the checks the confined writer makes with it.
#include "workspace/replace_guard.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/coded_error.h"
#include "base/terminal_text.h"
#include "base/test_pause.h"
#include "store/content_hash.h"
#include "store/reader.h"
#include "workspace/confined.h"
#include "workspace/stat_cache.h"
#include "wsmeta/workspace_lock.h"

namespace tw::workspace {
namespace {

using rootKey = std::pair<uint64_t, uint64_t>;  // the root folder's device and inode

enum class placedAs { nothing, removed, file, unknown };

// One planned path: what the scan saw, what the plan puts there, and what
// this process put there last.
struct plannedFile {
  std::optional<wsmeta::FileState> from, to, placedTo;
  placedAs placed = placedAs::nothing;
  struct stat placedStat {};
};

struct plannedRoot {
  std::string root;
  std::unordered_map<std::string, plannedFile> files;
  // The stat cache as the last plan's scan left it, read on first need.
  std::shared_ptr<const StatCacheIndex> statCache;
};

std::mutex& guardMu() {
  static std::mutex mu;
  return mu;
}

std::map<rootKey, plannedRoot>& plannedRoots() {
  static std::map<rootKey, plannedRoot> m;
  return m;
}

// How many roots have planned paths: writes elsewhere cost one load.
std::atomic<size_t> plannedRootCount{0};

std::optional<rootKey> keyOfPath(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return std::nullopt;
  return rootKey{st.st_dev, st.st_ino};
}

// A mode as a file on disk shows it: a link, an executable or a plain file.
uint32_t kindOfMode(uint32_t mode) {
  if (mode == 0) return 0100644;
  if (IsSymlinkMode(mode)) return kModeSymlink;
  return (mode & 0111) ? 0100755 : 0100644;
}

bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && ModTimeNs(a) == ModTimeNs(b) &&
         ChangeTimeNs(a) == ChangeTimeNs(b) && a.st_mode == b.st_mode;
}

// The same file with no write since: a rename moves the change time on, so
// it is left out.
bool sameFileUnwritten(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && ModTimeNs(a) == ModTimeNs(b);
}

std::optional<std::string> readLinkAt(int dirFd, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

bool unsupportedRename(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

}  // namespace

// ---- The registry.

void expectWorkspaceFiles(const std::string& root, const std::vector<wsmeta::OperationFile>& changes, bool fresh) {
  auto key = keyOfPath(root);
  if (!key) return;
  std::lock_guard<std::mutex> lock(guardMu());
  auto [it, added] = plannedRoots().try_emplace(*key);
  if (added) plannedRootCount++;
  plannedRoot& pr = it->second;
  if (fresh) pr.files.clear();
  pr.root = root;
  pr.statCache.reset();
  for (const auto& c : changes) {
    auto [f, isNew] = pr.files.try_emplace(c.Path);
    if (isNew) f->second.from = c.From;
    f->second.to = c.To;
  }
}

void forgetWorkspaceFiles(const std::string& root) {
  auto key = keyOfPath(root);
  if (!key) return;
  std::lock_guard<std::mutex> lock(guardMu());
  if (plannedRoots().erase(*key) > 0) plannedRootCount--;
}

std::set<std::string> untouchedWorkspaceFiles(const std::string& root) {
  std::set<std::string> out;
  auto key = keyOfPath(root);
  if (!key) return out;
  std::lock_guard<std::mutex> lock(guardMu());
  auto it = plannedRoots().find(*key);
  if (it == plannedRoots().end()) return out;
  for (const auto& [rel, f] : it->second.files) {
    if (f.placed == placedAs::nothing) out.insert(rel);
  }
  return out;
}

// ---- One path.

struct fileGuard::state {
  rootKey key;
  std::string root, rel;
  plannedFile plan;
  std::shared_ptr<const StatCacheIndex> statCache;

  // What stood at the path when the write began.
  enum class kind { absent, file, link, other };
  int dirFd = -1;
  std::string leaf;
  kind held = kind::absent;
  UniqueFd fd;  // the file, when it could be opened
  struct stat st {};
  std::string linkText;

  Err changed(const std::string& backup = "") const {
    std::string cmd = wsmeta::lockingCommand(root);
    if (cmd.empty()) cmd = "tw";
    cmd = TerminalSafeLine(cmd);
    std::string what = TerminalSafeLine(rel);
    std::string msg = "files in the workspace changed while tw was moving it: ";
    if (backup.empty()) {
      msg += what + " changed after " + cmd + " looked at it, and was left as it is";
    } else {
      msg += what + " changed while " + cmd + " replaced it; what it held then is saved in " +
             TerminalSafeLine(backup) + "/" + what;
    }
    return UserError("workspace_changed", msg, "Run " + cmd + " again once the edits are done: it takes them into account.");
  }

  Err lookAt() {
    fd = UniqueFd(::openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid()) {
      if (::fstat(fd.get(), &st) != 0) return SysError("stat", root + "/" + rel);
      held = S_ISREG(st.st_mode) ? kind::file : kind::other;
      if (held == kind::other) fd = UniqueFd();
      return {};
    }
    if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        held = kind::absent;
        return {};
      }
      return SysError("lstat", root + "/" + rel);
    }
    if (S_ISLNK(st.st_mode)) {
      auto text = readLinkAt(dirFd, leaf);
      if (!text) return SysError("readlink", root + "/" + rel);
      held = kind::link;
      linkText = std::move(*text);
    } else {
      // A file that cannot be opened is judged by its status alone.
      held = S_ISREG(st.st_mode) ? kind::file : kind::other;
    }
    return {};
  }

  // Whether what stands there is `want` (none: nothing, or a folder or
  // special file, which the writer's own rules judge).
  bool holds(const std::optional<wsmeta::FileState>& want) {
    if (!want) return held == kind::absent || held == kind::other;
    if (held == kind::absent || held == kind::other) return false;
    if (held == kind::link) return IsSymlinkMode(want->Mode) && store::RawContentHash(linkText) == want->Hash;
    // A link whose target leaves the workspace stands as a plain file
    // holding the target text.
    uint32_t wantKind = IsSymlinkMode(want->Mode) ? 0100644 : kindOfMode(want->Mode);
    if (held != kind::file || wantKind != NormalizedFileMode(st.st_mode)) return false;
    if (want->Hash.empty()) return true;  // made as it is written: nothing to compare
    if (statCache) {
      if (auto rec = statCache->Find(rel); rec && statCache->Vouch(*rec, FileStatOf(st)) == want->Hash) return true;
    }
    if (!fd.valid() || ::lseek(fd.get(), 0, SEEK_SET) != 0) return false;
    store::FdReader reader(fd.get(), root + "/" + rel);
    store::HashedCount hashed = store::RawContentHashReader(reader);
    return !hashed.err && hashed.hash == want->Hash;
  }

  bool matchesPlan() {
    switch (plan.placed) {
      case placedAs::nothing:
        return holds(plan.from);
      case placedAs::removed:
        return holds(std::nullopt);
      case placedAs::file:
        if (held == kind::file && sameStatus(st, plan.placedStat)) return true;
        return holds(plan.placedTo);
      case placedAs::unknown:
        return holds(plan.placedTo);
    }
    return false;
  }

  // Whether `leaf` still names what Begin found, unwritten since.
  bool unchanged() const {
    struct stat now {};
    switch (held) {
      case kind::absent:
        return ::fstatat(dirFd, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
      case kind::other:
        return true;
      case kind::link: {
        if (::fstatat(dirFd, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(now.st_mode)) return false;
        auto text = readLinkAt(dirFd, leaf);
        return text && *text == linkText;
      }
      case kind::file: {
        if (fd.valid()) {
          struct stat through {};
          if (::fstat(fd.get(), &through) != 0 || !sameStatus(through, st)) return false;
        }
        if (::fstatat(dirFd, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
        return sameStatus(now, st);
      }
    }
    return false;
  }

  // Whether the entry now named `name` is what Begin found, unwritten.
  bool isHeld(const std::string& name) const {
    struct stat now {};
    if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (held == kind::link) {
      auto text = S_ISLNK(now.st_mode) ? readLinkAt(dirFd, name) : std::nullopt;
      return text && *text == linkText;
    }
    return S_ISREG(now.st_mode) && sameFileUnwritten(now, st);
  }

  // Keeps a user's file that only this process can still reach: its copy
  // goes to the sync backup, whose folder is returned.
  Result<std::string> keep(int from) const { return backupOpenFile(root, rel, from); }

  // The entry named `name` is the user's and must leave the workspace's
  // hidden names: copied to the backup, then removed.
  Err keepHidden(const std::string& name) const {
    UniqueFd victim(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!victim.valid()) return changed();
    auto dir = keep(victim.get());
    if (!dir) return dir.error();
    ::unlinkat(dirFd, name.c_str(), 0);
    return changed(*dir);
  }

  void record(placedAs as, const struct stat* placed) {
    std::lock_guard<std::mutex> lock(guardMu());
    auto it = plannedRoots().find(key);
    if (it == plannedRoots().end()) return;
    auto f = it->second.files.find(rel);
    if (f == it->second.files.end()) return;
    f->second.placed = as;
    if (placed != nullptr) f->second.placedStat = *placed;
    f->second.placedTo = as == placedAs::removed ? std::nullopt : plan.to;
  }
};

fileGuard::fileGuard(std::unique_ptr<state> s) : s_(std::move(s)) {}
fileGuard::~fileGuard() = default;

std::unique_ptr<fileGuard> fileGuard::For(const ConfinedRoot& h, std::string_view rel) {
  if (plannedRootCount.load() == 0) return nullptr;
  struct stat rootSt;
  if (::fstat(h.fd(), &rootSt) != 0) return nullptr;
  rootKey key{rootSt.st_dev, rootSt.st_ino};
  auto s = std::make_unique<state>();
  {
    std::lock_guard<std::mutex> lock(guardMu());
    auto it = plannedRoots().find(key);
    if (it == plannedRoots().end()) return nullptr;
    plannedRoot& pr = it->second;
    auto f = pr.files.find(std::string(rel));
    if (f == pr.files.end()) return nullptr;
    if (!pr.statCache) pr.statCache = std::make_shared<const StatCacheIndex>(StatCacheIndex::Read(pr.root));
    s->plan = f->second;
    s->statCache = pr.statCache;
    s->root = pr.root;
  }
  s->key = key;
  s->rel = std::string(rel);
  return std::unique_ptr<fileGuard>(new fileGuard(std::move(s)));
}

Err fileGuard::Begin(int dirFd, const std::string& leaf, bool removing) {
  s_->dirFd = dirFd;
  s_->leaf = leaf;
  if (Err e = s_->lookAt()) return e;
  if (removing && s_->held == state::kind::absent) return {};
  if (!s_->matchesPlan()) return s_->changed();
  return {};
}

Err fileGuard::Place(const std::string& temp) {
  state& s = *s_;
  if (!s.unchanged()) return s.changed();
  TestPausePoint("place");
  const char* from = temp.c_str();
  const char* to = s.leaf.c_str();
  if (s.held == state::kind::other) {
    if (::renameat(s.dirFd, from, s.dirFd, to) != 0) return FileError("rename", temp, errno, s.root + "/" + s.rel);
    return {};
  }
  if (s.held == state::kind::absent) {
    // Only where nothing stands yet: a file made there meanwhile stays.
    if (::renameat2(s.dirFd, from, s.dirFd, to, RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return s.changed();
    if (!unsupportedRename(errno)) return FileError("rename", temp, errno, s.root + "/" + s.rel);
    if (::renameat(s.dirFd, from, s.dirFd, to) != 0) return FileError("rename", temp, errno, s.root + "/" + s.rel);
    return {};
  }
  // Swapped, so that what the name held goes on existing (under the hidden
  // name) until it is looked at once more.
  if (::renameat2(s.dirFd, from, s.dirFd, to, RENAME_EXCHANGE) == 0) {
    if (s.isHeld(temp)) {
      ::unlinkat(s.dirFd, from, 0);
      return {};
    }
    // Changed in the instant before the swap: the user's entry goes back.
    if (::renameat2(s.dirFd, from, s.dirFd, to, RENAME_EXCHANGE) == 0) return s.changed();
    return s.keepHidden(temp);
  }
  if (!unsupportedRename(errno)) return FileError("rename", temp, errno, s.root + "/" + s.rel);
  // No swap on this file system: the old file is looked at through the
  // handle kept on it, and what a writer put there in that instant is kept
  // in the sync backup.
  if (::renameat(s.dirFd, from, s.dirFd, to) != 0) return FileError("rename", temp, errno, s.root + "/" + s.rel);
  // Only a clear write counts: some file systems tell little of a file
  // that lost its name.
  struct stat after {};
  if (s.held == state::kind::file && s.fd.valid() && ::fstat(s.fd.get(), &after) == 0 &&
      after.st_dev == s.st.st_dev && after.st_ino == s.st.st_ino && !sameFileUnwritten(after, s.st)) {
    auto dir = s.keep(s.fd.get());
    if (!dir) return dir.error();
    return s.changed(*dir);
  }
  return {};
}

Result<guardedRemoval> fileGuard::Remove() {
  state& s = *s_;
  if (!s.unchanged()) return s.changed();
  TestPausePoint("place");
  if (s.held == state::kind::absent) return guardedRemoval::nothing;
  if (s.held == state::kind::other) return guardedRemoval::leftToCaller;
  // Moved aside under the hidden name first, looked at there, then removed.
  std::string hidden = confinedTempLeaf(s.leaf);
  if (::renameat(s.dirFd, s.leaf.c_str(), s.dirFd, hidden.c_str()) != 0) {
    if (errno == ENOENT) return guardedRemoval::nothing;
    return SysError("remove", s.root + "/" + s.rel);
  }
  if (s.isHeld(hidden)) {
    if (::unlinkat(s.dirFd, hidden.c_str(), 0) != 0) return SysError("remove", s.root + "/" + s.rel);
    return guardedRemoval::removed;
  }
  if (::renameat2(s.dirFd, hidden.c_str(), s.dirFd, s.leaf.c_str(), RENAME_NOREPLACE) == 0 ||
      (unsupportedRename(errno) && ::renameat(s.dirFd, hidden.c_str(), s.dirFd, s.leaf.c_str()) == 0)) {
    return s.changed();
  }
  return s.keepHidden(hidden);
}

void fileGuard::Placed(const struct stat* st) { s_->record(st != nullptr ? placedAs::file : placedAs::unknown, st); }

void fileGuard::Removed() { s_->record(placedAs::removed, nullptr); }

}  // namespace tw::workspace
