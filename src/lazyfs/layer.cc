// Opening a layer (replay, repair, compaction, garbage collection), its
// journal appends and Close.
#include "lazyfs/layer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"
#include "lazyfs/errors.h"
#include "lazyfs/layer_internal.h"
#include "lazyfs/paths.h"

namespace tw::lazyfs {

// The journal is rewritten as one snapshot once it holds more records.
constexpr size_t kMaxRecords = 1000;

struct FS::replayResult {
  std::string base;
  int64_t baseTime = 0;
  size_t count = 0;
};

namespace {

void defaultWarn(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::unique_ptr<FS>> Open(const std::string& dir, std::shared_ptr<const Manifest> base,
                                 std::shared_ptr<Content> content, Options opts) {
  if (!base || !content) return MakeError("lazyfs: open " + dir + ": a base manifest and a content source are needed");
  std::unique_ptr<FS> fs(new FS());
  fs->dir_ = dir;
  fs->base_ = std::move(base);
  fs->content_ = std::move(content);
  fs->opts_ = std::move(opts);
  const bool readOnly = fs->opts_.ReadOnly;

  if (!readOnly) {
    if (Err e = MakeDirAll(dir, 0700)) return e;
  }
  if (Err e = verifyRealDir(dir)) {
    // A reader of a layer that was never made sees an empty one.
    if (readOnly && IsNotExist(e)) return fs;
    return e;
  }
  // The folder lock belongs to this descriptor, so it lasts until dirRoot_ is closed. Later
  // openat, renameat and unlinkat calls start from it and so stay in this folder even if its path
  // is replaced.
  fs->dirRoot_ = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fs->dirRoot_.valid()) return SysError("open", dir);
  // Taken before replay, which may cut the journal, and without waiting: a second writer gets the
  // busy error at once.
  if (!readOnly && ::flock(fs->dirRoot_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return WrapText(ErrLayerBusy(), "lazyfs: " + dir + " is in use by another process");
    }
    return SysError("flock", dir);
  }

  const std::string filesPath = dir + "/files";
  if (!readOnly && ::mkdirat(fs->dirRoot_.get(), "files", 0700) != 0 && errno != EEXIST) {
    return SysError("mkdir", filesPath);
  }
  struct stat st;
  if (::fstatat(fs->dirRoot_.get(), "files", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Err e = SysError("lstat", filesPath);
    if (!(readOnly && errno == ENOENT)) {
      return Wrap(e, "lazyfs: " + dir + "/files is not a real directory");
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return WrapText(ErrInvalid(), "lazyfs: " + dir + "/files is not a real directory: invalid argument");
  } else {
    fs->filesRoot_ = UniqueFd(::openat(fs->dirRoot_.get(), "files", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fs->filesRoot_.valid()) return SysError("open", filesPath);
  }

  auto rep = fs->replay();
  if (!rep) return rep.error();
  const std::string& commit = fs->base_->CommitID();
  if (rep->count > 0 && rep->base != commit) {
    return WrapText(ErrOtherBase(), fmt::format("{}: recorded {}, given {}", ErrOtherBase().Text(), GoQuote(rep->base),
                                                GoQuote(commit)));
  }
  fs->records_ = rep->count;
  fs->baseTimeNs_ = rep->baseTime != 0 ? rep->baseTime : fs->opts_.BaseTimeNs;
  if (readOnly) return fs;
  // A new journal starts with a snapshot, so the base commit is recorded from the first line. 1000
  // replayed records are left as they are; 1001 are folded into one.
  if (rep->count == 0 || rep->count > kMaxRecords) {
    auto w = fs->writeSnapshotEntries(commit);
    if (!w) return w.error();
  }
  if (!fs->journal_.valid()) {
    if (Err e = fs->openJournalForAppend()) return e;
  }
  // Needed before the collection, which would otherwise remove contents that only the cut copies
  // still name.
  fs->cutNames_ = cutCopyNames(fs->dirRoot_.get());
  if (Err e = fs->collectGarbage()) return e;
  return fs;
}

std::string FS::indexPath() const { return dir_ + "/index"; }

// Runs before Open hands the object out, so it calls the Locked helpers without holding mu_.
// Records are applied in order, starting afresh at a snapshot. A writer also cuts an unfinished
// last line; a reader just ignores it.
Result<FS::replayResult> FS::replay() {
  replayResult out;
  const std::string path = indexPath();
  struct stat st;
  if (::fstatat(dirRoot_.get(), "index", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return out;
    return SysError("lstat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    return WrapText(ErrInvalid(), "lazyfs: " + dir_ + "/index is not a regular file: invalid argument");
  }
  UniqueFd fd(::openat(dirRoot_.get(), "index", (opts_.ReadOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path);
  auto data = readAllFd(fd.get(), path);
  if (!data) return data.error();

  journalScan scan = scanJournal(path, *data, opts_.Included, [&](record& rec) {
    if (rec.Snapshot) {
      out.base = rec.Base;
      out.baseTime = rec.BaseTime;
      entries_.clear();
      children_.clear();
      recountDirsLocked();
      ++generation_;
    }
    for (auto& [p, entry] : rec.Set) {
      // A path without an entry means a drop; in a snapshot there is nothing to drop, since the
      // state was just cleared.
      if (entry || !rec.Snapshot) setLocked(p, std::move(entry));
    }
    ++out.count;
  });
  const size_t pos = scan.good;
  if (scan.damage) {
    // Refused, and nothing is cut: the workspace waits for the user to
    // choose. The damaged part is copied all the same.
    if (!opts_.ReadOnly) {
      if (auto copy = keepCutCopy(dirRoot_.get(), dir_, std::string_view(*data).substr(pos))) scan.damage->Copy = *copy;
    }
    return JournalDamageError(*scan.damage, opts_.MountDir);
  }
  if (pos < data->size() && !opts_.ReadOnly) {
    // An append that never finished (a last line without its line feed)
    // was never acknowledged: it goes, but a copy of it stays.
    auto copy = keepCutCopy(dirRoot_.get(), dir_, std::string_view(*data).substr(pos));
    // Without a copy nothing is cut. With 120 bytes of which 100 are good, the last 20 are copied
    // and the file is then cut to 100, so the next append starts on a line of its own.
    if (!copy) return copy.error();
    std::string msg = fmt::format(
        "warning: the journal {} of a lazy workspace ended in an unfinished line at byte {}; its {} bytes are kept in {}",
        path, pos, data->size() - pos, *copy);
    (opts_.Warn ? opts_.Warn : defaultWarn)(msg);
    if (::ftruncate(fd.get(), static_cast<off_t>(pos)) != 0) return SysError("truncate", path);
  }
  if (Err e = fd.Close(path)) return e;
  return out;
}

// Sets journal_ and journalSize_ together, since appendLocked cuts back to that size after a
// failed write. There is no O_CREAT: the index must already be there.
Err FS::openJournalForAppend() {
  UniqueFd fd(::openat(dirRoot_.get(), "index", O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", indexPath());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", indexPath());
  journal_ = std::move(fd);
  journalSize_ = st.st_size;
  return {};
}

// Writes the whole state to a temporary file and renames it over the index, so the name never
// shows a half-written snapshot. An error after the rename leaves the new snapshot in place.
Result<bool> FS::writeSnapshotEntries(const std::string& baseCommit) {
  std::string line;
  line.reserve(64 + entries_.size() * 160);
  appendSnapshotJSON(line, baseCommit, entries_, baseTimeNs_);
  line += '\n';

  const std::string tmpPath = dir_ + "/index.tmp";
  const int dfd = dirRoot_.get();
  ::unlinkat(dfd, "index.tmp", 0);
  UniqueFd tmp(::openat(dfd, "index.tmp", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!tmp.valid()) return SysError("open", tmpPath);
  Err err = WriteAll(tmp.get(), line, tmpPath);
  // Synced before the rename, so that a crash cannot leave the index name on contents that never
  // reached the disk.
  if (!err && !opts_.NoSync && ::fsync(tmp.get()) != 0) err = SysError("sync", tmpPath);
  if (!err) err = tmp.Close(tmpPath);
  if (!err) err = verifyRealDir(dir_);
  if (!err && ::renameat(dfd, "index.tmp", dfd, "index") != 0) err = FileError("rename", tmpPath, errno, indexPath());
  if (err) {
    // The old journal stays in force, still open for appending.
    ::unlinkat(dfd, "index.tmp", 0);
    return err;
  }
  // The old descriptor still points at the replaced file, where appended records would be lost. If
  // reopening fails, journal_ stays invalid and appendLocked refuses changes.
  journal_ = UniqueFd();
  records_ = 1;
  Err first = openJournalForAppend();
  if (!opts_.NoSync && ::fsync(dfd) != 0 && !first) first = SysError("sync", dir_);
  if (first) return first;
  return true;
}

// Removes the contents that neither a "file" entry nor a cut copy names. One just made and not yet
// recorded would look the same, so this must not run beside writers. Failed unlinks are ignored,
// as the next Open tries again.
Err FS::collectGarbage() {
  std::set<std::string, std::less<>> keep = cutNames_;
  for (const auto& [p, e] : entries_) {
    if (e.Kind == kEntryFile) keep.insert(e.Local);
  }
  auto names = ReadDirNamesAt(filesRoot_.get(), dir_ + "/files");
  if (!names) return names.error();
  std::vector<std::string> drop;
  for (auto& name : *names) {
    if (!keep.count(name)) drop.push_back(std::move(name));
  }
  for (const auto& name : drop) ::unlinkat(filesRoot_.get(), name.c_str(), 0);
  return {};
}

void FS::dropLocal(const std::string& local) {
  // The remembered hash goes in either case, but a content named by a cut copy stays on disk.
  hashes_.erase(local);
  if (cutNames_.count(local) != 0) return;
  if (!opts_.DeferRemovals) {
    ::unlinkat(filesRoot_.get(), local.c_str(), 0);
    return;
  }
  std::lock_guard lock(unnamedMu_);
  unnamed_.push_back(local);
  hasUnnamed_ = true;
}

void FS::RemoveUnnamed() {
  if (!hasUnnamed_.load(std::memory_order_relaxed)) return;
  std::vector<std::string> names;
  {
    std::lock_guard lock(unnamedMu_);
    names.swap(unnamed_);
    hasUnnamed_ = false;
  }
  for (const auto& name : names) ::unlinkat(filesRoot_.get(), name.c_str(), 0);
}

// Uncounting must see the same entry and the same base as the counting did, or the totals drift;
// after a change of base, recountDirsLocked starts them over.
void FS::countDirLocked(std::string_view path, const localEntry& e, int sign) {
  const bool dir = e.Kind == kEntryDir;
  // Other kinds hide the base's entry; an unknown one lets it show.
  if (!dir && e.Kind != kEntryFile && e.Kind != kEntryRef && e.Kind != kEntrySymlink && e.Kind != kEntryWhiteout) return;
  const BaseEntry* b = base_->Lookup(path);
  // A new folder gives 1, a folder over a base folder 0, and a file or whiteout over a base folder
  // -1.
  const int64_t delta = (dir ? 1 : 0) - (b != nullptr && b->IsDir() ? 1 : 0);
  std::string_view parent = parentOf(path);
  auto add = [&](auto& counts, int64_t by) {
    if (by == 0) return;
    auto it = counts.find(parent);
    if (it == counts.end()) it = counts.try_emplace(std::string(parent), 0).first;
    it->second += sign * by;
    if (it->second == 0) counts.erase(it);
  };
  add(localSubdirs_, dir ? 1 : 0);
  add(subdirDelta_, delta);
}

void FS::recountDirsLocked() {
  localSubdirs_.clear();
  subdirDelta_.clear();
  for (const auto& [p, e] : entries_) countDirLocked(p, e, 1);
}

// Changes entries_, children_ and the folder counts together, so that they keep describing the
// same set of paths. The caller holds mu_ or has the object to itself.
void FS::setLocked(const std::string& path, std::optional<localEntry> entry) {
  ++generation_;
  std::string_view parent = parentOf(path);
  std::string_view name = lastSegment(path);
  if (entry) {
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      // The old entry is uncounted before it is overwritten, as its kind may differ: a folder
      // turned into a file lowers localSubdirs_ by one.
      countDirLocked(path, it->second, -1);
      countDirLocked(path, *entry, 1);
      it->second = std::move(*entry);
      return;  // already listed under its parent
    }
    countDirLocked(path, *entry, 1);
    entries_.emplace(path, std::move(*entry));
    auto c = children_.find(parent);
    if (c == children_.end()) c = children_.try_emplace(std::string(parent)).first;
    c->second.emplace(name);
    return;
  }
  auto it = entries_.find(path);
  if (it == entries_.end()) return;
  countDirLocked(path, it->second, -1);
  entries_.erase(it);
  auto c = children_.find(parent);
  if (c != children_.end()) {
    if (auto n = c->second.find(name); n != c->second.end()) c->second.erase(n);
    if (c->second.empty()) children_.erase(c);
  }
}

// Journal first, memory second: the checks and the write come before any entry changes, so a
// refused or failed change leaves the entries as they were. The whole set goes in as one line, so
// on replay it applies as a whole or not at all.
Err FS::appendLocked(Set set) {
  if (set.empty()) return {};
  if (!journal_.valid()) return MakeError("lazyfs: the journal " + indexPath() + " is not open");
  // What the journal would refuse to read back is never written.
  for (const auto& [p, entry] : set) {
    if (Err e = checkIncludedFolder(p, entry, opts_.Included)) return e;
  }
  record rec;
  rec.Set = std::move(set);
  std::string line;
  appendRecordJSON(line, rec);
  line += '\n';
  // If even the cut fails, journal_ is dropped and later appends are refused, since a record
  // written after the partial line would be unreadable.
  if (Err e = WriteAll(journal_.get(), line, indexPath())) {
    // A partial line would turn the next record into damage: cut it off.
    if (::ftruncate(journal_.get(), static_cast<off_t>(journalSize_)) != 0) journal_ = UniqueFd();
    return e;
  }
  journalSize_ += static_cast<int64_t>(line.size());
  for (auto& [p, entry] : rec.Set) setLocked(p, std::move(entry));
  // A compaction sets this back to 1. With 200 entries the next rewrite comes at the 1001st
  // record, with 5000 entries at the 5001st.
  ++records_;
  // Past as many records as there are entries, so that the snapshot a
  // compaction writes costs each record a bounded share however large
  // the layer is.
  if (records_ > std::max(kMaxRecords, entries_.size())) {
    // A failed compaction leaves the longer journal in force.
    (void)writeSnapshotEntries(base_->CommitID());
  }
  return {};
}

Err FS::Compact() {
  if (Err e = writable()) return e;
  std::unique_lock lock(mu_);
  auto w = writeSnapshotEntries(base_->CommitID());
  return w ? Err() : w.error();
}

size_t FS::Records() const {
  std::shared_lock lock(mu_);
  return records_;
}

Err FS::Close() {
  // Comes before filesRoot_ is closed, because the pending contents are unlinked through it.
  if (filesRoot_.valid()) RemoveUnnamed();
  std::unique_lock lock(mu_);
  Err first;
  if (journal_.valid()) {
    if (opts_.NoSync) (void)::fsync(journal_.get());
    first = journal_.Close(indexPath());
  }
  if (Err e = filesRoot_.Close(dir_ + "/files"); e && !first) first = e;
  // Closed last, since this gives up the folder lock: by then the journal and the files folder are
  // closed.
  if (Err e = dirRoot_.Close(dir_); e && !first) first = e;
  return first;
}

FS::~FS() { (void)Close(); }

}  // namespace tw::lazyfs
