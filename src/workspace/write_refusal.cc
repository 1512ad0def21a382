// The refusals of the file system under a workspace, said as a folder to fix.
#include "workspace/write_refusal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/shell_word.h"
#include "base/terminal_text.h"
#include "workspace/confined.h"

namespace tw::workspace {
namespace {

// `abs` relative to `root` when it lies inside it; empty otherwise.
std::string insideRoot(const std::string& root, const std::string& abs) {
  std::filesystem::path rel = std::filesystem::path(abs).lexically_relative(root);
  std::string s = rel.generic_string();
  if (s.empty() || s == "." || s.rfind("..", 0) == 0) return "";
  return s;
}

// A link where tw needs a folder. When it shows a folder elsewhere, that
// folder is copied in its place, so that the files the user reached
// through it stay where they were and tw writes a real folder. A link to
// the folder it lies in (or above), or to nothing, cannot be copied so: the
// link alone is removed, which leaves what it shows as it is.
Err linkInTheWay(const std::string& root, const std::string& rel, const std::string& command) {
  std::filesystem::path abs = std::filesystem::path(root) / rel;
  std::string shown = TerminalSafeLine(rel);
  std::string link = TerminalSafeLine(ShellWord(abs.string()));
  const std::string what = "the workspace's folder " + shown + " is a link, and tw writes no file through a link";
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(abs, ec);
  if (!ec && target.is_relative()) target = (abs.parent_path() / target).lexically_normal();
  std::filesystem::path real = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(target, ec);
  std::filesystem::path linkDir = std::filesystem::weakly_canonical(abs.parent_path(), ec);
  bool copyable = !ec && !real.empty() && std::filesystem::is_directory(real, ec) && !ec;
  if (copyable) {
    // The link's own folder, or one above it, would be copied into itself.
    std::string inside = linkDir.lexically_relative(real).generic_string();
    if (!inside.empty() && inside.rfind("..", 0) != 0) copyable = false;
  }
  if (!copyable) {
    return UserError("workspace_folder_is_link", what,
                     "Remove the link (rm " + link + ": what it shows stays where it is), then run " +
                         TerminalSafeLine(command) + " again.");
  }
  return UserError("workspace_folder_is_link", what,
                   "Replace the link with a folder holding what it shows (rm " + link + " && cp -R " +
                       TerminalSafeLine(ShellWord(target.string())) + " " + link + "), then run " +
                       TerminalSafeLine(command) + " again.");
}

Err notAFolder(const std::string& root, const std::string& rel, const std::string& command) {
  std::string shown = TerminalSafeLine(rel);
  std::string abs = TerminalSafeLine(ShellWord((std::filesystem::path(root) / rel).string()));
  return UserError("workspace_folder_is_file",
                   "the workspace holds a file at " + shown + ", where tw needs a folder",
                   "Move " + abs + " out of the workspace, then run " + TerminalSafeLine(command) + " again.");
}

Err readOnlyFolder(const std::string& root, const std::string& rel, int errnum, const std::string& command) {
  std::string abs = (std::filesystem::path(root) / rel).string();
  std::string shown = TerminalSafeLine(rel.empty() ? "." : rel);
  if (errnum == EROFS) {
    return UserError("workspace_folder_read_only",
                     "the workspace's folder " + shown + " is on a read-only file system",
                     "Mount it writable, then run " + TerminalSafeLine(command) + " again.");
  }
  // Only its owner (or root) can change its mode: anyone else is told whom
  // to ask instead of a chmod that would fail.
  struct stat st;
  if (::stat(abs.c_str(), &st) == 0 && st.st_uid != ::geteuid() && ::geteuid() != 0) {
    std::string owner = "user " + std::to_string(st.st_uid);
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_name != nullptr) {
      owner = pw.pw_name;
    }
    return UserError("workspace_folder_read_only",
                     "the workspace's folder " + shown + " is read-only to you, and it belongs to " +
                         TerminalSafeLine(owner),
                     "Ask " + TerminalSafeLine(owner) + " to make " + TerminalSafeLine(ShellWord(abs)) +
                         " writable for you, then run " + TerminalSafeLine(command) + " again.");
  }
  return UserError("workspace_folder_read_only", "the workspace's folder " + shown + " is read-only",
                   "Make it writable (chmod u+w " + TerminalSafeLine(ShellWord(abs)) + "), then run " + TerminalSafeLine(command) +
                       " again.");
}

}  // namespace

Err explainWorkspaceWriteRefusal(const Err& err, const std::string& root, const std::string& command) {
  if (!err || AsError(err)) return err;
  if (const auto* a = err.As<AncestorNotDirError>()) {
    struct stat st;
    std::string abs = (std::filesystem::path(root) / a->Path).string();
    if (::lstat(abs.c_str(), &st) != 0) return err;
    if (S_ISLNK(st.st_mode)) return linkInTheWay(root, a->Path, command);
    if (!S_ISDIR(st.st_mode)) return notAFolder(root, a->Path, command);
    return err;
  }
  const auto* f = err.As<FileError>();
  if (f == nullptr) return err;
  int errnum = f->errnum();
  if (errnum != EACCES && errnum != EPERM && errnum != EROFS) return err;
  // The folder the refused file lies in: tw's own names (temporary files)
  // are never shown.
  std::string dir = std::filesystem::path(f->path()).parent_path().string();
  if (dir != root && insideRoot(root, dir).empty()) return err;
  std::string rel = dir == root ? "" : insideRoot(root, dir);
  if (rel == ".tw" || rel.rfind(".tw/", 0) == 0) return err;
  // A file refused for itself (unreadable) is not the folder's doing.
  if (errnum != EROFS && ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return err;
  return readOnlyFolder(root, rel, errnum, command);
}

Err findWorkspaceFolderInTheWay(const std::string& root, const std::vector<std::string>& paths,
                                const std::string& command,
                                const std::function<bool(const std::string& rel)>& removedLink) {
  std::set<std::string> seen;
  for (const auto& p : paths) {
    // The folders from the top down; the deepest that exists is where the
    // file (or its first missing folder) is made, so it must be writable.
    std::filesystem::path rel = std::filesystem::path(p).parent_path();
    std::filesystem::path at;
    std::string deepest;
    bool stop = false;
    for (const auto& part : rel) {
      if (part.empty() || part == "/") continue;
      at /= part;
      std::string r = at.generic_string();
      std::string abs = (std::filesystem::path(root) / at).string();
      struct stat st;
      if (::lstat(abs.c_str(), &st) != 0) break;
      if (S_ISLNK(st.st_mode)) {
        if (!removedLink || !removedLink(r)) return linkInTheWay(root, r, command);
        stop = true;
        break;
      }
      // A file where a folder goes is the sync plan's own conflict.
      if (!S_ISDIR(st.st_mode)) {
        stop = true;
        break;
      }
      deepest = r;
    }
    if (stop || !seen.insert(deepest).second) continue;
    std::string abs = deepest.empty() ? root : (std::filesystem::path(root) / deepest).string();
    if (::faccessat(AT_FDCWD, abs.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS)) {
      return readOnlyFolder(root, deepest, errno, command);
    }
  }
  return {};
}

Err UntrackedInTheWay(const std::vector<std::string>& paths, const std::string& command, bool nothingChanged,
                      const std::string& root) {
  std::string shown = TerminalSafeLine(paths.front());
  if (paths.size() > 1) shown += " and " + std::to_string(paths.size() - 1) + " more";
  std::string cmd = TerminalSafeLine(command);
  return UserError("untracked_in_the_way",
                   "the workspace holds files tw does not track (ignored, or made meanwhile) where " + cmd +
                       " would put tracked ones: " + shown + (nothingChanged ? "; nothing was changed" : ""),
                   // Named from the root, so that the hint works from any folder.
                   "Move " + TerminalSafeLine(ShellWord((std::filesystem::path(root) / paths.front()).string())) +
                       (paths.size() > 1 ? " and the others" : "") + " out of the workspace, then run " + cmd +
                       " again.");
}

}  // namespace tw::workspace
