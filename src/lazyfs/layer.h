// The local layer of a lazy workspace: everything it changed against its
// base manifest, kept in one folder as a journal (`index`, JSON lines) and
// local file contents (`files`). An open layer (`FS`) holds its entries in
// memory over the base and appends one journal record per change.
//
// The folder is reached only through descriptors on it and on `files`
// (openat, no link followed), and the process that opens a layer for
// changing holds an exclusive lock on the folder for as long as it is open,
// so that no second process repairs or changes it meanwhile.
#ifndef TW_LAZYFS_LAYER_H_
#define TW_LAZYFS_LAYER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/result.h"
#include "lazyfs/edit.h"
#include "lazyfs/manifest.h"

namespace tw::lazyfs {

// Kinds of local entries.
inline constexpr std::string_view kEntryFile = "file";          // bytes in `files` under Local
inline constexpr std::string_view kEntryRef = "ref";            // bytes in the object cache under Hash
inline constexpr std::string_view kEntryDir = "dir";            // a folder; Opaque hides the base below
inline constexpr std::string_view kEntrySymlink = "symlink";    // a link to Target
inline constexpr std::string_view kEntryWhiteout = "whiteout";  // deleted, with everything below

// The state of one path in the layer (journal members k, m, h, s, l, t, o,
// and p, mt, at for what only this machine shows).
struct localEntry {
  std::string Kind;
  // A file's mode as the service keeps it: 0100644, or 0100755 when any
  // execute bit is set.
  uint32_t Mode = 0;
  std::string Hash;
  int64_t Size = 0;
  std::string Local;
  std::string Target;
  bool Opaque = false;
  // The mode the path shows, type bits included, when it is not the one
  // its kind shows by default (0644 or 0755 for files, 0755 for folders);
  // 0 otherwise. Never sent anywhere.
  uint32_t Perm = 0;
  // Times set on the path, in nanoseconds since 1970 (0: none set). A
  // "file" entry keeps its times on its local content instead.
  int64_t MTime = 0;
  int64_t ATime = 0;
  // A "ref" made to give a base file its mode or times: its content is the
  // base's, which the server has, so the object cache need not keep it.
  bool Base = false;
  bool operator==(const localEntry&) const = default;
};

// One journal line: a snapshot replaces the whole state, any other record
// sets (or, with no entry, drops) the local entries of its paths.
struct record {
  bool Snapshot = false;
  std::string Base;
  // A snapshot's: the time base files show, in nanoseconds ("bt"; 0 when
  // none is kept).
  int64_t BaseTime = 0;
  std::map<std::string, std::optional<localEntry>> Set;
};

// The journal form of a record: members in table order, zero members left
// out, paths in byte order, no blanks, <, > and & escaped; no line feed.
void appendRecordJSON(std::string& out, const record& r);
// The snapshot record of a whole state, in the same form.
void appendSnapshotJSON(std::string& out, const std::string& base,
                        const std::map<std::string, localEntry, std::less<>>& entries, int64_t baseTime = 0);
Result<record> decodeRecord(std::string_view line);

struct Options {
  // Set: no sync while a snapshot is written; Close syncs the journal once.
  bool NoSync = false;
  // Reads without the folder lock and changes nothing on disk: no repair,
  // compaction or garbage collection, and every change is refused.
  bool ReadOnly = false;
  // Where the one warning about a cut unfinished last line goes
  // (standard error when unset).
  std::function<void(const std::string&)> Warn;
  // The folder the workspace is mounted at, named in the hint of a
  // damaged journal's refusal.
  std::string MountDir;
  // The time base files show when the journal keeps none (a new layer, or
  // one written before it was kept), in nanoseconds; 0: none.
  int64_t BaseTimeNs = 0;
  // Listings that restart because the layer changed under them; the next
  // one holds the layer still while it hashes.
  int MaxEditRestarts = 8;
  // Local contents that a change leaves unnamed are removed by
  // RemoveUnnamed (and Close), not by the change: a server answers the
  // change first. One left by a crash goes at the next Open.
  bool DeferRemovals = false;
  // The slice's included paths: no record, read or written, may make one
  // of them or a folder above one anything but a folder. None: no such rule.
  std::vector<std::string> Included;
};

// The source of file contents behind a layer, by content hash.
class Content {
 public:
  virtual ~Content() = default;
  // The content hash of the bytes (implementations also store them).
  virtual Result<std::string> HashBytes(std::string_view data) = 0;
  // The content hash of the file's bytes; a missing file wraps not-exist.
  virtual Result<std::string> HashFile(const std::string& path) = 0;
  // An open descriptor on the bytes of a content hash.
  virtual Result<UniqueFd> Open(const Context& ctx, const std::string& hash) = 0;
  // Told that the bytes Open gave for the hash do not match it: a source
  // that keeps them drops them.
  virtual void Damaged(const std::string& hash) { (void)hash; }
};

// The metadata of one visible path.
struct entryMeta {
  Kind kind{};
  uint32_t mode = 0;
  int64_t size = 0;
  // Set on the entry, or those of a local content (set by resolution); 0
  // when the path shows its base's time.
  int64_t modTimeNs = 0;
  int64_t accessTimeNs = 0;
  // The mode shown, when not the kind's default (localEntry::Perm).
  uint32_t perm = 0;
  std::string hash;
  std::string local;
  // The 512-byte blocks a local content holds on disk (fewer than its size
  // for a sparse file); -1 when the content is not local.
  int64_t blocks = -1;
  std::string target;
  bool fromBase = false;
  bool opaque = false;
};

struct DirEntry {
  std::string Name;
  lazyfs::Kind Kind{};
};

// A fresh local content opened for writing, already recorded at its path.
struct LocalFile {
  std::string Local;
  UniqueFd Fd;
};

// A folder's entry with what Stat of its path tells at the same moment.
struct DirEntryMeta {
  std::string Name;
  // Empty when the path does not resolve (a local content gone missing).
  std::optional<entryMeta> Meta;
};

struct DirMetaListing {
  std::vector<DirEntryMeta> Entries;
  // The layer's generation when it was listed (FS::Generation).
  uint64_t Generation = 0;
};

class FS;

// What a move to another base did.
struct MoveResult {
  // Paths whose visible state may differ afterwards (folders stand for
  // everything below them).
  std::vector<std::string> Touched;
  // Paths left holding merged content with conflicts, or a decision that
  // could not be applied.
  std::vector<std::string> Conflicts;
  int Changed = 0;
};

// Sees the layer's edits at the moment of a move, with the layer held
// still; an error refuses the move and nothing changes.
using MoveCheck = std::function<Err(const std::vector<Edit>& current)>;

// Opens (making when missing) the layer folder `dir` over `base`.
Result<std::unique_ptr<FS>> Open(const std::string& dir, std::shared_ptr<const Manifest> base,
                                 std::shared_ptr<Content> content, Options opts = {});

// The base commit recorded in a layer's journal; empty when the folder or
// the journal is missing or holds no snapshot. Takes no lock, writes nothing.
Result<std::string> RecordedBase(const std::string& dir);

// The first complete line of a journal that Open refuses: one that does
// not decode, or that names a bad path or local content. (A last line
// without its line feed is an append that never finished: Open cuts it.)
struct JournalDamage {
  std::string Index;  // the journal
  size_t Line = 0;    // from 1
  size_t After = 0;   // complete lines after it
  size_t Offset = 0;  // where the line starts
  std::string Cause;
  // Where the line and everything after it are kept (`index.cut-*` beside
  // the journal); empty when nothing could be written.
  std::string Copy;
  Err CauseErr;
};
// The journal's damage, if any, with a copy of the damaged part kept in the
// layer folder (one copy per damaged text, however often it is looked at).
// Takes no lock and changes nothing else.
Result<std::optional<JournalDamage>> FindJournalDamage(const std::string& dir,
                                                      const std::vector<std::string>& included);
// The coded lazy_workspace_damaged error of a damage: it names the journal,
// the line and the copy, and its hint the ways on for the workspace mounted
// at `mountDir` ("<dir>" when unknown).
Err JournalDamageError(const JournalDamage& d, const std::string& mountDir);
// The workspace path of a local edit whose content the layer lost, when
// that (LostLocalEdit's error, through any cause chain or a control
// reply) is what err says; lost edits hold nothing a checkpoint could save.
std::optional<std::string> LostLocalEditPath(const Err& err);
// FindJournalDamage as the error Open would return (mountDir as above).
Err CheckJournal(const std::string& dir, const std::vector<std::string>& included, const std::string& mountDir = "");
// Cuts the journal at its damage (the copy kept), under the folder's lock,
// so that Open takes the lines before it; nothing when it is undamaged.
// The local contents that the copy names stay in `files` as long as the
// copy does.
Result<std::optional<JournalDamage>> CutDamagedJournal(const std::string& dir,
                                                      const std::vector<std::string>& included);
// The distinct content hashes of the layer's "ref" entries, in byte order,
// with those that its damaged lines and cut copies name.
Result<std::vector<std::string>> ReferencedHashes(const std::string& dir);

class FS {
 public:
  ~FS();
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // Closes the journal and the folder handles (and so the lock); a second
  // Close does nothing.
  Err Close();

  const std::string& Dir() const { return dir_; }
  // The base the layer stands on (it changes when the layer moves).
  std::shared_ptr<const Manifest> Base() const;
  // Records in the journal since it was last rewritten.
  size_t Records() const;
  // The time files shown from the base show, in nanoseconds: kept in the
  // journal, so that it stays when the layer moves to another base (files
  // the move changes show the move's time of their own); 0 when none.
  int64_t BaseTime() const { return baseTimeNs_; }

  // Reading. Paths are absolute and clean (one trailing slash allowed).
  Result<UniqueFd> Open(const Context& ctx, std::string_view path);
  Result<std::string> ReadFile(const Context& ctx, std::string_view path);
  // The path's metadata after checking every ancestor; local contents get
  // their size and modification time.
  Result<entryMeta> Stat(std::string_view path);
  // What is visible at the path itself, whatever lies above it.
  std::optional<entryMeta> Lookup(std::string_view path);
  // The visible entries of a folder, by name in byte order.
  Result<std::vector<DirEntry>> ReadDir(std::string_view path);
  // The same entries with their metadata, resolved under one lock.
  Result<DirMetaListing> ReadDirMeta(std::string_view path);
  // Changes with every change of an entry and every move: metadata read at
  // the same generation still holds, but for the size and time of local
  // contents, which writers change in place.
  uint64_t Generation() const;
  Result<std::string> Readlink(std::string_view path);

  // The changes against the base, sorted by path in byte order.
  Result<std::vector<Edit>> Edits();
  // The paths at or below `path` ("/": all) that show a local content,
  // with the content's name, in byte order.
  std::vector<std::pair<std::string, std::string>> LocalContentsUnder(std::string_view path) const;
  // The visible folders at or above a local entry that hold nothing: what
  // the layer's files and deletions alone do not show (a folder made and
  // left empty, a base folder whose files are all deleted), in byte order.
  std::vector<std::string> EmptyFolders() const;

  // How many folders the folder holds.
  size_t SubdirCount(std::string_view path);

  // Changing. Each change is one journal record, appended under the lock;
  // errors carry the system's causes (not-exist, exists, not a directory, is
  // a directory, not empty, invalid argument, read-only, name too long).
  Err Mkdir(std::string_view path, uint32_t mode = 0755);
  Err Symlink(std::string_view target, std::string_view path);
  Err Unlink(std::string_view path);
  Err Rmdir(std::string_view path);
  // Unlink or Rmdir, by what the path is.
  Err Remove(std::string_view path);
  // Moves a file, link or folder (with everything below it); replaces a
  // file, or an empty folder, at the destination.
  Err Rename(std::string_view from, std::string_view to);
  // A new empty local content at the path: refused when something is
  // there and `exclusive`, else it replaces a file keeping its mode.
  Result<LocalFile> CreateFile(std::string_view path, uint32_t mode, bool exclusive);
  // The path's file opened for reading and writing; a file of the base or
  // of the object cache is first copied into a fresh local content.
  Result<UniqueFd> OpenWrite(const Context& ctx, std::string_view path);
  Err Truncate(const Context& ctx, std::string_view path, int64_t size);
  // Sets the mode a file or folder shows; a file's mode for the service
  // becomes 0100755 when any execute bit is set, else 0100644. Links keep
  // theirs. Nothing is copied.
  Err Chmod(std::string_view path, uint32_t mode);
  // Sets the times the path shows (none: left as they are). A local
  // content keeps them itself; anything else records them on its entry,
  // without copying a thing.
  Err SetTimes(std::string_view path, std::optional<int64_t> atimeNs, std::optional<int64_t> mtimeNs);
  // Puts `data` at the path as a fresh local content.
  Err WriteFile(std::string_view path, std::string_view data, uint32_t mode);
  // Records the path as the object `hash` of the object cache.
  Err SetRef(std::string_view path, const std::string& hash, int64_t size, uint32_t mode);
  // Drops the local entries at and below the path so that the base shows
  // again there; returns how many it dropped or replaced. Files that show
  // the base again show the time of the restore, as newly written ones.
  // The folders of `keepDirs` (a process works in them) stay, as folders.
  Result<int> Restore(std::string_view path, const std::vector<std::string>& keepDirs = {});
  // Drops every local entry, as Restore of the root; returns how many
  // there were.
  Result<int> RestoreAll(const std::vector<std::string>& keepDirs = {});
  // Restores each of `paths` in one step, after `check` accepted the edits
  // as they stand with the layer held still (a restore whose checkpoint
  // no longer holds what it drops does not happen). The files and links
  // at `keep` (no edit of the user's: ignored files) stay, with folders to
  // hold them; one below where the base has a file refuses the restore.
  Result<int> RestorePaths(const std::vector<std::string>& paths, const std::vector<std::string>& keepDirs,
                           const MoveCheck& check, const std::set<std::string>& keep = {});
  // Rewrites the journal as one snapshot record.
  Err Compact();

  // Moves the layer to `next`, keeping its edits: each decision applies to
  // its path; local entries that only repeat the old base go, so that the
  // new base shows there.
  Result<MoveResult> Rebase(std::shared_ptr<const Manifest> next, const std::map<std::string, MergeResult>& decisions,
                            const MoveCheck& check);
  // Makes the layer hold `diff` over `next` (an entry, or none for a
  // deletion; a folder entry makes the folder, empty or not); of the
  // current local entries only those at `keep` stay, also where the diff
  // deletes the path.
  Result<MoveResult> Switch(std::shared_ptr<const Manifest> next,
                            const std::map<std::string, std::optional<BaseEntry>>& diff,
                            const std::set<std::string>& keep, const MoveCheck& check);

  // Removes the local contents that changes left unnamed while
  // Options::DeferRemovals is set.
  void RemoveUnnamed();

  // Called by Edits between the snapshot and the hashing (tests).
  void SetEditsHookForTest(std::function<void()> hook) { editsHook_ = std::move(hook); }

 private:
  friend Result<std::unique_ptr<FS>> Open(const std::string&, std::shared_ptr<const Manifest>,
                                          std::shared_ptr<Content>, Options);
  struct hashMemo {
    int64_t size = 0;
    int64_t modTime = 0;
    std::string hash;
  };
  struct pendingHashEdit;
  struct dirtyStatResult;
  struct hashJob;
  struct hashJobResult;
  struct replayResult;
  using Set = std::map<std::string, std::optional<localEntry>>;

  FS() = default;

  // Journal (layer.cc).
  Result<replayResult> replay();
  // Unlinks a local content that no entry names, unless a cut copy of the
  // journal names it (later, with Options::DeferRemovals).
  void dropLocal(const std::string& local);
  Result<bool> writeSnapshotEntries(const std::string& baseCommit);
  Err collectGarbage();
  // Sets (or, with no entry, drops) the path's local entry in memory.
  void setLocked(const std::string& path, std::optional<localEntry> entry);
  // Counts (sign 1) or uncounts (-1) an entry in the folder counts below.
  void countDirLocked(std::string_view path, const localEntry& e, int sign);
  // The folder counts of all entries again (after the entries or the base
  // were replaced at once).
  void recountDirsLocked();
  Err appendLocked(Set set);
  // appendLocked, then removes the local contents no entry names any more.
  Err appendWithCleanup(Set set);
  Err openJournalForAppend();
  std::string indexPath() const;

  // Lookups (lookup.cc).
  bool baseVisibleLocked(std::string_view path) const;
  std::optional<entryMeta> lookupMetaLocked(std::string_view path) const;
  // Size, modification and access time of a local content.
  struct localStat {
    int64_t size = 0, mtime = 0, atime = 0, blocks = 0;
  };
  Result<localStat> statLocal(const std::string& local) const;
  Err resolveParentLocked(std::string_view op, std::string_view path) const;
  Result<entryMeta> resolveMetaLocked(std::string_view op, std::string_view path) const;
  Result<entryMeta> resolveLocked(std::string_view op, std::string_view path) const;
  Result<UniqueFd> openLocalRead(std::string_view path, const std::string& local) const;
  // Whether nothing of the layer lies at or below a folder shown from the base.
  bool baseOnlyLocked(std::string_view dir) const;
  std::vector<DirEntry> readDirLocked(std::string_view dir) const;
  const localEntry* entryAt(std::string_view path) const;

  // Edits (edits.cc).
  struct editsPass;
  // A path that can carry an edit, with its local entry when it has one
  // (views into the state and the base, valid while `mu_` is held).
  struct editCandidate {
    std::string_view path;
    const localEntry* local;
  };
  std::vector<editCandidate> candidateEditPathsLocked() const;
  Result<editsPass> snapshotEdits(bool locked);
  // The coded error of a local content that its entry names and the
  // folder lacks.
  Err missingLocal(const std::string& path, const std::string& local, const Err& cause) const;
  std::vector<dirtyStatResult> statDirtyFiles(const std::vector<pendingHashEdit>& items, bool locked);
  Result<bool> hashDirtyJobs(const std::vector<hashJob>& jobs, std::vector<dirtyStatResult>& stats, bool locked);
  bool localStillBound(const std::string& path, const std::string& local, bool locked);
  Result<std::optional<std::vector<Edit>>> editsOnce(bool locked);
  struct lastListing;
  // Keeps a listing for reuse when every hash in it is remembered.
  void keepListing(const editsPass& pass, const std::vector<dirtyStatResult>& stats, bool locked);
  // The last listing again when the entries and every local content are
  // as they were; nothing when they are not.
  Result<std::optional<std::vector<Edit>>> reuseListing();

  // Changes (change.cc, rename.cc).
  Err writable() const;
  Result<std::string> changePath(std::string_view path) const;
  Result<LocalFile> newLocal();
  // Drops (in `set`) every local entry at the path and below it.
  void dropSubtreeLocked(const std::string& path, Set& set) const;
  Result<int> restoreLocked(const std::string& path, const std::vector<std::string>& keepDirs,
                            const std::set<std::string>& keep = {});
  Result<int> restoreAllLocked(const std::vector<std::string>& keepDirs, const std::set<std::string>& keep = {});
  // Puts the entries at `keep` below `under` back into `set`, with folders
  // where nothing else would hold them.
  void keepEntriesLocked(const std::set<std::string>& keep, const std::string& under, Set& set) const;
  bool needsWhiteoutLocked(const std::string& path) const;
  void moveSubtreeLocked(const std::string& from, const entryMeta& meta, const std::string& to, Set& set) const;
  void materializeBaseLocked(const std::string& path, Set& set) const;
  // The entries (in `set`) that give the time `now` to each path that
  // shows a file from the base or the object cache, and, for a path whose
  // old entry hid the base below it (`true`), to every such file below.
  void freshTimesLocked(const std::vector<std::pair<std::string, bool>>& paths, int64_t now, Set& set) const;
  // The folder entries (in `set`) that make each folder of `dirs` that
  // lies at or below `under`, and its ancestors, visible folders again.
  void keepFoldersLocked(const std::vector<std::string>& dirs, std::string_view under, Set& set) const;
  // Whether the entry shows the base's own file at the path (it keeps only
  // a mode or times): no edit to undo.
  bool repeatsBase(const std::string& path, const localEntry& e) const;
  // Whether it does so with no mode of its own: it keeps only times.
  bool timesOnly(const std::string& path, const localEntry& e) const;
  // The local entry that shows the path's metadata as it is now (a base
  // file as a "ref", a base folder as a "dir").
  localEntry entryShowingLocked(const std::string& path, const entryMeta& m) const;
  // Moves (move.cc).
  struct savedState;
  // `paths`: the paths the move may change besides the local entries.
  Result<MoveResult> moveLocked(std::shared_ptr<const Manifest> next, const MoveCheck& check,
                                const std::vector<std::string>& paths,
                                const std::function<Err(MoveResult&, std::vector<std::string>& fresh, const Manifest& old)>& apply);
  // After a move: a path that shows the same content as before keeps the
  // mode and times it showed; one whose content changed shows the time of
  // the move, as a newly written file.
  void carryMetadataLocked(const std::map<std::string, std::optional<entryMeta>>& before, int64_t now);
  // Removes the folders that the deletions at `deleted` left empty, up to
  // the first that still holds something.
  void dropEmptiedFoldersLocked(const std::vector<std::string>& deleted);
  // Makes every ancestor of the path a visible folder.
  void ensureFoldersLocked(const std::string& path);
  Result<std::optional<LocalFile>> copyUp(const Context& ctx, const std::string& path, const entryMeta& meta,
                                          int64_t keep);

  std::string dir_;
  UniqueFd dirRoot_;
  UniqueFd filesRoot_;
  std::shared_ptr<Content> content_;
  Options opts_;
  mutable std::shared_mutex mu_;
  std::mutex hashMu_;
  std::shared_ptr<const Manifest> base_;
  // Ordered, so that everything below a path is one range.
  std::map<std::string, localEntry, std::less<>> entries_;
  // Looked up by string_view without making a string.
  struct pathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::set<std::string, std::less<>>, pathHash, std::equal_to<>> children_;
  // By folder, over the local entries directly in it: how many are folders,
  // and that less how many hide a folder of the base, so that a folder's
  // count of folders costs no listing (SubdirCount).
  std::unordered_map<std::string, int64_t, pathHash, std::equal_to<>> localSubdirs_, subdirDelta_;
  UniqueFd journal_;
  int64_t journalSize_ = 0;
  size_t records_ = 0;
  std::unordered_map<std::string, hashMemo> hashes_;
  // Local contents named by the cut copies of the journal: kept until the
  // copies are deleted.
  std::set<std::string, std::less<>> cutNames_;
  // Unnamed local contents waiting for RemoveUnnamed; never named again.
  std::mutex unnamedMu_;
  std::vector<std::string> unnamed_;
  std::atomic<bool> hasUnnamed_{false};
  // Bumped by every change of `entries_`.
  uint64_t generation_ = 0;
  std::atomic<int64_t> baseTimeNs_{0};
  std::shared_ptr<const lastListing> listing_;
  std::function<void()> editsHook_;
};

}  // namespace tw::lazyfs

#endif  // TW_LAZYFS_LAYER_H_
