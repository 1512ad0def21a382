// The backup of uncommitted local files that sync takes before it
// overwrites them.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/shell_word.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "workspace/confined.h"

namespace tw::workspace {
namespace {

// 20250131T235959Z for now, in UTC.
std::string backupStamp() {
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A folder opened beneath `at` without following a link; made (0700) when
// missing.
Result<UniqueFd> backupDirAt(int at, const std::string& name, const std::string& shown) {
  if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", shown);
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return Errorf("refusing to write a backup through {}: not a folder", shown);
    return SysError("open", shown);
  }
  return fd;
}

// A new folder of its own in .tw/sync-backup: the stamp, or the stamp and
// "-2", "-3", … when an earlier backup took it within the same second.
Result<std::pair<std::string, UniqueFd>> makeBackupFolder(const std::string& root) {
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return SysError("open", root);
  auto tw = backupDirAt(rootFd.get(), ".tw", root + "/.tw");
  if (!tw) return tw.error();
  auto parent = backupDirAt(tw->get(), "sync-backup", root + "/.tw/sync-backup");
  if (!parent) {
    struct stat st;
    if (::fstatat(tw->get(), "sync-backup", &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      return parent.error();
    }
    // Something else stands where tw keeps its backups (a link, a file):
    // never written through, nor removed, since it is not tw's.
    std::string path = TerminalSafeLine(root + "/.tw/sync-backup");
    Error e("metadata_damaged",
            path + " is " + (S_ISLNK(st.st_mode) ? "a link" : "not a folder") +
                ", where tw keeps the copies of files it would overwrite; nothing was changed",
            "Move it aside (mv " + ShellWord(path) + " " + ShellWord(path + ".damaged") +
                "), then run the command again: tw makes the folder anew.");
    e.Cause = parent.error();
    return Err(std::move(e));
  }
  std::string stamp = backupStamp();
  for (int n = 1; n < 10000; n++) {
    std::string name = n == 1 ? stamp : fmt::format("{}-{}", stamp, n);
    std::string shown = root + "/.tw/sync-backup/" + name;
    if (::mkdirat(parent->get(), name.c_str(), 0700) == 0) {
      UniqueFd fd(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return SysError("open", shown);
      return std::make_pair(name, std::move(fd));
    }
    if (errno != EEXIST) return SysError("mkdir", shown);
  }
  return SysError("mkdir", root + "/.tw/sync-backup/" + stamp, EEXIST);
}

// The folder rel goes in beneath the backup folder, its folders made
// (0700) one no-follow step at a time; `leaf` receives rel's last name.
Result<UniqueFd> backupParentOf(int folderFd, const std::string& folder, const std::string& rel, std::string* leaf) {
  std::vector<std::string> segs = Split(rel, "/");
  *leaf = segs.back();
  segs.pop_back();
  UniqueFd dir(::dup(folderFd));
  if (!dir.valid()) return SysError("open", folder);
  std::string shown = folder;
  for (const auto& seg : segs) {
    shown += "/" + seg;
    auto next = backupDirAt(dir.get(), seg, shown);
    if (!next) return next.error();
    dir = std::move(*next);
  }
  return dir;
}

// Copies an open file to rel beneath the backup folder, the copy (0600)
// written whole.
Err copyIntoBackup(int folderFd, const std::string& folder, const std::string& rel, int from, const std::string& fromName) {
  std::string leaf;
  auto dir = backupParentOf(folderFd, folder, rel, &leaf);
  if (!dir) return dir.error();
  std::string dest = folder + "/" + rel;
  auto out = ConfinedReplacement::Create(dir->get(), leaf, 0600, rel, dest);
  if (!out) return out.error();
  std::string buf(256 << 10, '\0');
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", fromName);
    }
    if (n == 0) break;
    if (Err e = WriteAll(out->fd(), std::string_view(buf.data(), static_cast<size_t>(n)), dest)) return e;
  }
  return out->Commit(nullptr);
}

// A link kept as the link it is (its target text is the edit; the file it
// leads to, if any, is none of the backup's business).
Err linkIntoBackup(int folderFd, const std::string& folder, const std::string& rel, const std::string& target) {
  std::string leaf;
  auto dir = backupParentOf(folderFd, folder, rel, &leaf);
  if (!dir) return dir.error();
  if (::symlinkat(target.c_str(), dir->get(), leaf.c_str()) != 0) return SysError("symlink", folder + "/" + rel);
  return {};
}

// Keeps what stands at one listed path in the backup folder.
Err backupOne(const ConfinedRoot& h, int folderFd, const std::string& folder, const std::string& listed) {
  std::string rel = !listed.empty() && listed[0] == '/' ? listed.substr(1) : listed;
  auto clean = CleanConfinedRelPath(rel);
  if (!clean) return Wrap(clean.error(), "back up " + listed);
  struct stat st;
  if (Err e = h.Lstat(*clean, &st)) {
    // Nothing there, or a link or file where a folder on the way was: that
    // entry is an edit listed on its own.
    if (IsNotExist(e) || e.Has<AncestorNotDirError>() || FileErrno(e) == ENOTDIR || FileErrno(e) == ELOOP) return {};
    return Wrap(e, "back up " + listed);
  }
  // A folder where the file was: the file is deleted, and each file the
  // folder holds is an edit listed on its own.
  if (S_ISDIR(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) {
    auto target = h.Readlink(*clean);
    if (!target) return Wrap(target.error(), "back up " + listed);
    return linkIntoBackup(folderFd, folder, *clean, *target);
  }
  if (!S_ISREG(st.st_mode)) {
    return UserError("not_a_regular_file",
                     TerminalSafeLine(listed) + " is neither a file, a link nor a folder: tw cannot keep a copy of it",
                     "Move " + TerminalSafeLine(ShellWord(h.Abs(*clean))) +
                         " out of the workspace, then run the command again.");
  }
  auto fd = h.OpenFile(*clean, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (IsNotExist(fd.error())) return {};
    return Wrap(fd.error(), "back up " + listed);
  }
  if (Err e = KeepRegularFile(fd->get(), GoQuote(rel), &st)) return Wrap(e, "back up " + listed);
  return copyIntoBackup(folderFd, folder, *clean, fd->get(), h.Abs(*clean));
}

}  // namespace

Result<std::string> backupOpenFile(const std::string& root, const std::string& rel, int fd) {
  auto made = makeBackupFolder(root);
  if (!made) return made.error();
  auto& [name, folderFd] = *made;
  const std::string folder = root + "/.tw/sync-backup/" + name;
  if (::lseek(fd, 0, SEEK_SET) != 0) return SysError("seek", root + "/" + rel);
  if (Err e = copyIntoBackup(folderFd.get(), folder, rel, fd, root + "/" + rel)) return e;
  return ".tw/sync-backup/" + name;
}

Result<std::string> BackupUncommittedEdits(const std::string& root, const std::vector<std::string>& paths) {
  auto made = makeBackupFolder(root);
  if (!made) return made.error();
  auto& [name, folderFd] = *made;
  const std::string folder = root + "/.tw/sync-backup/" + name;
  auto h = ConfinedRoot::Open(root);
  if (!h) return h.error();
  for (const auto& listed : paths) {
    if (Err e = backupOne(*h, folderFd.get(), folder, listed)) return e;
  }
  return ".tw/sync-backup/" + name;
}

}  // namespace tw::workspace
