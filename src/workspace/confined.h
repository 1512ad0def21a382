// Confined file access: every read, write and removal inside a workspace
// goes through a handle on the workspace root that resolves paths beneath
// the root one component at a time, never following a symbolic link on the
// way and never naming .tw. Links from the server are made only when their
// target provably stays inside the root.
#ifndef TW_WORKSPACE_CONFINED_H_
#define TW_WORKSPACE_CONFINED_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/files.h"
#include "base/result.h"
#include "store/reader.h"

namespace tw::workspace {

class confinedDirCache;
class fileGuard;

// A folder on the way to a path that is not a real folder: a link (never
// followed) or anything else. `Path` is relative to the root.
class AncestorNotDirError : public ErrorNode {
 public:
  AncestorNotDirError(std::string text, std::string path) : Path(std::move(path)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  std::string Path;

 private:
  std::string text_;
};

// An open folder of a workspace as a ConfinedRoot walked to it, shared with
// the root's cache of folder handles: open while held. For the *at calls
// only; a listing needs a descriptor of its own (OpenDir).
class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(std::shared_ptr<const UniqueFd> fd) : fd_(std::move(fd)) {}
  int get() const { return fd_ ? fd_->get() : -1; }
  bool valid() const { return get() >= 0; }

 private:
  std::shared_ptr<const UniqueFd> fd_;
};

// A handle on a workspace root. Relative paths given to it are slash
// separated and already validated (CleanConfinedRelPath). It opens each
// folder beneath the root once, one no-follow open per component from its
// parent's handle, and keeps it (a bounded cache of folder handles) for the
// walks that follow. Before a kept folder is walked through, the name it
// was found under is looked at again through its parent's handle (no link
// followed): when it is no longer that same folder (removed, renamed over,
// swapped for a link or anything else), the folder is opened again from
// there, so a folder swapped for a link meanwhile makes the call fail
// instead of leading outside the root, and nothing is written into a folder
// that left its place. The handle may be shared by threads.
class ConfinedRoot {
 public:
  // Opens the root folder (an absolute path; the root itself may be a link).
  static Result<ConfinedRoot> Open(const std::string& absRoot);

  const std::string& Root() const { return root_; }
  int fd() const { return fd_ ? fd_->get() : -1; }
  // The absolute path of rel, for messages.
  std::string Abs(std::string_view rel) const;

  // The folder at rel ("" for the root), opened for reading without
  // following links, with a read position of its own.
  Result<UniqueFd> OpenDir(std::string_view rel) const;
  // The folder at rel ("" for the root) for *at calls, from the cache.
  Result<DirHandle> Dir(std::string_view rel) const;
  // Walks to relDir as the ancestor walkers do (their refusals), creating
  // the missing folders (0755) when asked; `created` receives those.
  Result<DirHandle> WalkDirs(std::string_view relDir, bool create, std::vector<std::string>* created) const;
  // The entry at rel, a link not followed.
  Err Lstat(std::string_view rel, struct stat* st) const;
  Err Mkdir(std::string_view rel, mode_t mode) const;
  // Opens rel with O_NOFOLLOW added: a link at rel is refused.
  Result<UniqueFd> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  // Removes a file, a link or an empty folder.
  Err Remove(std::string_view rel) const;
  Err Symlink(const std::string& target, std::string_view rel) const;
  Result<std::string> Readlink(std::string_view rel) const;
  // rel with every link on the way and at the end resolved, as a path from
  // the root; fails when a link is absolute, climbs above the root, passes
  // through .tw, or the chain is longer than 40 links.
  Result<std::string> ResolveBeneath(std::string_view rel) const;
  // How many folders the handle keeps open now.
  size_t HeldFolders() const;

 private:
  enum class walkMode { open, check, create };
  ConfinedRoot(std::string root, UniqueFd fd);
  // The parent folder's handle and the last component of rel.
  Result<DirHandle> openParent(std::string_view rel, std::string* leaf) const;
  Result<DirHandle> walk(std::string_view relDir, walkMode mode, std::vector<std::string>* created) const;
  Result<UniqueFd> openComponent(int at, const std::string& seg, const std::string& prefix, walkMode mode,
                                 std::vector<std::string>* created) const;

  std::string root_;
  std::shared_ptr<const UniqueFd> fd_;
  std::shared_ptr<confinedDirCache> dirs_;
};

// The repository file-type bits of a mode, and the link type.
inline constexpr uint32_t kModeTypeMask = 0xF000;
inline constexpr uint32_t kModeSymlink = 0xA000;
inline bool IsSymlinkMode(uint32_t mode) { return (mode & kModeTypeMask) == kModeSymlink; }
// The permission a workspace file gets for a repository mode.
inline mode_t FilePerm(uint32_t mode) { return (mode & 0111) ? 0755 : 0644; }

// A workspace-relative path checked: no empty, ".", ".." or ".tw" segment
// (a ReservedPathError for .tw), one leading "/" allowed.
Result<std::string> CleanConfinedRelPath(std::string_view p);

// Creates rel's folders beneath the root and returns the folder's absolute
// path (the root for an empty rel).
Result<std::string> EnsureConfinedDir(const std::string& root, std::string_view rel);

// Creates the missing folders of relDir through the handle (0755), refusing
// links and non-folders on the way. `created`, when given, receives each
// folder made here, outermost first.
Err MkdirAllNoSymlinksInRoot(const ConfinedRoot& h, std::string_view relDir,
                             std::vector<std::string>* created = nullptr);
// The same, also handing back the folder's handle.
Result<DirHandle> mkdirAllNoSymlinksFd(const ConfinedRoot& h, std::string_view relDir,
                                      std::vector<std::string>* created = nullptr);
// Checks that every component of relDir exists as a real folder.
Err EnsureNoAncestorSymlinksInRoot(const ConfinedRoot& h, std::string_view relDir);

// Whether a link at linkPath (absolute, inside root) with that target stays
// inside the root and out of .tw, following existing links on the way.
bool IsSafeRelativeSymlink(const std::string& root, const std::string& linkPath, std::string_view target);

// The outcome of a write: the file's absolute path and the bytes written,
// also when `err` is set.
struct ConfinedWrite {
  std::string Path;
  int64_t Bytes = 0;
  Err err;
  // The written regular file's status (none for a link, or when another
  // writer changed the file right after it was placed).
  bool HasStat = false;
  struct stat Stat {};
};

// Writes a workspace file from the stream with 0755 or 0644 (by the mode's
// execute bits); a link mode makes a link when its target is safe, else a
// 0644 file holding the target text. The new file or link replaces what
// stood at the path in one rename (a link is never written through); a
// folder there is an error. A path the running command planned
// (replace_guard.h) is checked against its plan first and again as it is
// replaced: a file changed since the command looked at it is left as it is
// (workspace_changed).
ConfinedWrite WriteConfinedFile(const std::string& root, std::string_view rel, uint32_t mode, store::Reader& content);
// WriteConfinedFile through an open handle; `createdDirs`, when given,
// receives the folders made on the way.
ConfinedWrite writeConfinedAt(const ConfinedRoot& h, std::string_view rel, uint32_t mode, store::Reader& content,
                              std::vector<std::string>* createdDirs);
// Removes a file; a missing file, parent or root is no error. A planned
// path is checked as the writer checks it.
Err RemoveConfinedFile(const std::string& root, std::string_view rel);
// RemoveConfinedFile through an open handle, for callers that remove many.
Err removeConfinedAt(const ConfinedRoot& h, std::string_view rel);
// The whole content; a safe link is followed, an unsafe one refused.
Result<std::string> ReadConfinedFile(const std::string& root, std::string_view rel);
// A regular file opened for reading as ReadConfinedFile reads it.
Result<UniqueFd> OpenConfinedFile(const std::string& root, std::string_view rel);

// Copies the listed files (workspace-relative; missing ones skipped) into a
// new folder .tw/sync-backup/<UTC stamp> (0700, files 0600) and returns that
// folder relative to the root. A second backup within the same second gets
// its own folder ("<stamp>-2", …).
Result<std::string> BackupUncommittedEdits(const std::string& root, const std::vector<std::string>& paths);
// Copies an open file (from its start) to rel in a new backup folder of its
// own; that folder relative to the root.
Result<std::string> backupOpenFile(const std::string& root, const std::string& rel, int fd);

// Opens a file for writing at rel beneath an open folder: an existing link
// or special file there is removed first, a folder refuses ("cannot
// overwrite directory %q with file", quoting `shown`). Created or truncated
// with `perm`.
Result<UniqueFd> createConfinedFileAt(int dirFd, const std::string& leaf, mode_t perm, const std::string& shown,
                                      const std::string& absPath);

// A new hidden name a file is written under before it replaces `leaf` in
// its folder: ".<leaf>.tw-new-<pid>-<8 hex>", or one made from the leaf's
// hash when that would be too long a name. It carries the writing process
// and a part no other call gives, so that no file of the user's is ever
// taken for one of tw's.
std::string confinedTempLeaf(std::string_view leaf);
// Whether a name is one confinedTempLeaf makes.
bool IsConfinedTempLeaf(std::string_view name);
// The process id in such a name (0 for any other name).
int64_t ConfinedTempWriter(std::string_view name);
// Removes, from the folder at relDir, the hidden files of writers that are
// gone: process `stopped` (one known to have been stopped), or one that no
// longer runs. Nothing else is touched; a failure leaves them.
void SweepConfinedTemps(const ConfinedRoot& h, std::string_view relDir, int64_t stopped);

// A file that replaces `leaf` in an open folder whole: written under its
// hidden name (confinedTempLeaf) and renamed over the old entry (a file, a
// link or a special file; a folder refuses) by Commit, so that nobody sees
// a part of it. Dropped without a Commit, the temporary file goes. With a
// guard (begun on the same folder and leaf), the old entry is checked once
// more as it is replaced.
class ConfinedReplacement {
 public:
  static Result<ConfinedReplacement> Create(int dirFd, const std::string& leaf, mode_t perm, const std::string& shown,
                                            const std::string& absPath, std::unique_ptr<fileGuard> guard = nullptr);
  ConfinedReplacement(ConfinedReplacement&& o) noexcept;
  ConfinedReplacement& operator=(ConfinedReplacement&&) = delete;
  ~ConfinedReplacement();

  int fd() const { return fd_.get(); }
  // Gives the file its permission, closes it and renames it into place;
  // `st`, when given, receives the placed file's status, taken through a
  // handle on the new file (left empty when a writer changed it right after
  // it was placed).
  Err Commit(std::optional<struct stat>* st);
  void Discard();

 private:
  ConfinedReplacement() = default;
  std::string tempPath() const;

  int dirFd_ = -1;
  std::string leaf_, temp_;
  mode_t perm_ = 0644;
  std::string shown_, abs_;
  UniqueFd fd_;
  bool pending_ = false;
  std::unique_ptr<fileGuard> guard_;
};

// Counts one file of a workspace written or removed (a test can stop the
// process at the Nth: TW_TEST_PAUSE_AT=write:N).
void noteConfinedChange();

// ---- Command-layer forms: the same with translateWorkspaceError applied.
Result<std::string> cleanConfinedRelPath(std::string_view p);
Result<std::string> ensureConfinedDir(const std::string& root, std::string_view rel);
ConfinedWrite writeConfinedWorkspaceFile(const std::string& root, std::string_view rel, uint32_t mode,
                                         store::Reader& content);
Err removeConfinedWorkspaceFile(const std::string& root, std::string_view rel);
Result<std::string> readConfinedWorkspaceFile(const std::string& root, std::string_view rel);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_CONFINED_H_
