// The refusals of the file system under a workspace, said as a folder to fix.
#include "workspace/write_refusal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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

Err linkInTheWay(const std::string& root, const std::string& rel, const std::string& command) {
  std::string abs = (std::filesystem::path(root) / rel).string();
  std::string shown = TerminalSafeLine(rel);
  // The folder takes over what the link showed, so nothing reads as deleted.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(abs, ec);
  bool folder = !ec && std::filesystem::is_directory(target, ec);
  std::string replace = "rm " + ShellWord(abs) + " && " +
                        (folder ? "cp -R " + ShellWord(target.string()) + " " + ShellWord(abs) : "mkdir " + ShellWord(abs));
  return UserError("workspace_folder_is_link",
                   "the workspace's folder " + shown + " is a link, and tw writes no file through a link",
                   "Replace the link with a folder holding what it shows (" + TerminalSafeLine(replace) + "), then run " +
                       TerminalSafeLine(command) + " again.");
}

Err notAFolder(const std::string& rel, const std::string& command) {
  std::string shown = TerminalSafeLine(rel);
  return UserError("workspace_folder_is_file",
                   "the workspace holds a file at " + shown + ", where tw needs a folder",
                   "Move " + shown + " out of the workspace, then run " + TerminalSafeLine(command) + " again.");
}

Err readOnlyFolder(const std::string& root, const std::string& rel, int errnum, const std::string& command) {
  std::string abs = (std::filesystem::path(root) / rel).string();
  std::string shown = TerminalSafeLine(rel.empty() ? "." : rel);
  if (errnum == EROFS) {
    return UserError("workspace_folder_read_only",
                     "the workspace's folder " + shown + " is on a read-only file system",
                     "Mount it writable, then run " + TerminalSafeLine(command) + " again.");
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
    if (!S_ISDIR(st.st_mode)) return notAFolder(a->Path, command);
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

}  // namespace tw::workspace
