// The layer's changing operations. Each change is decided under the write
// lock and written as one journal record; a local content exists in `files`
// before a record names it, and one that no entry names any more is removed
// once the record is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/link_rule.h"
#include "base/random.h"
#include "base/text.h"
#include "lazyfs/errors.h"
#include "lazyfs/layer.h"
#include "lazyfs/layer_internal.h"
#include "lazyfs/paths.h"

namespace tw::lazyfs {
namespace {

// An opaque folder hides what the base has below the same path; one that is not lets it show
// through.
localEntry dirEntry(bool opaque) {
  localEntry e;
  e.Kind = kEntryDir;
  e.Opaque = opaque;
  return e;
}

localEntry whiteout() {
  localEntry e;
  e.Kind = kEntryWhiteout;
  return e;
}

localEntry fileEntry(uint32_t mode, std::string local, uint32_t perm = 0) {
  localEntry e;
  e.Kind = kEntryFile;
  e.Mode = mode;
  e.Local = std::move(local);
  e.Perm = perm;
  return e;
}

// The Perm of a mode set on a kind: 0 when it is the kind's default.
uint32_t permOf(Kind kind, uint32_t mode) {
  // The type bits are added so that a mode of no permissions at all differs from "default": a file
  // set to 0 gives 0100000, not 0. A file set to 0600 normalizes to 0644, so its own bits are kept
  // as 0100600; one set to 0755 normalizes to itself and gives 0.
  const uint32_t bits = mode & 07777;
  if (kind == Kind::Directory) return bits == 0755 ? 0 : kModeDir | bits;
  return bits == (NormalizeMode(Kind::File, mode) & 07777) ? 0 : (kModeTypeMask & kModeFile) | bits;
}

// The longest name a folder takes, as statvfs of the mount says.
constexpr size_t kMaxName = 255;

localEntry refEntry(uint32_t mode, std::string hash, int64_t size) {
  localEntry e;
  e.Kind = kEntryRef;
  e.Mode = mode;
  e.Hash = std::move(hash);
  e.Size = size;
  return e;
}

// How many times a copy-up retries when the path changed while it copied.
constexpr int kCopyUpAttempts = 3;

}  // namespace

// Every change calls this first, before it creates a local file or takes the lock, so a layer open
// for reading is left untouched.
Err FS::writable() const {
  if (opts_.ReadOnly || !dirRoot_.valid()) {
    return WrapText(ErrReadOnly(), "lazyfs: " + dir_ + " is open for reading only: read-only file system");
  }
  return {};
}

// Cleans and checks a path before anything is created for it. The checks run in this order: a form
// cleanWritablePath refuses, the root, characters the journal cannot hold, then a last name above
// 255 bytes. Only the last segment is measured, since the parents must already exist when the
// change is made.
Result<std::string> FS::changePath(std::string_view path) const {
  auto clean = cleanWritablePath(path);
  if (!clean) return clean;
  if (*clean == "/") return WrapText(ErrInvalid(), "lazyfs: the root cannot be changed: invalid argument");
  if (!journalSafePath(*clean)) {
    return WrapText(ErrInvalid(), "lazyfs: path " + GoQuote(path) + " cannot be kept in the journal: invalid argument");
  }
  if (lastSegment(*clean).size() > kMaxName) return PathError("change", *clean, ErrNameTooLong());
  return clean;
}

// Creates an empty content under a random name in `files`. Until a record names it the file
// belongs to the caller, who must unlink it on every failure.
Result<LocalFile> FS::newLocal() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto name = RandomHex(16);
    if (!name) return name.error();
    // O_EXCL makes a name already in use fail with EEXIST, which leads to another random name, up
    // to 16 times; any other error ends the search at once.
    UniqueFd fd(::openat(filesRoot_.get(), name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) return LocalFile{std::move(*name), std::move(fd)};
    if (errno != EEXIST) return SysError("open", dir_ + "/files/" + *name);
  }
  return SysError("open", dir_ + "/files", EEXIST);
}

// Marks the entry of `path` and those below it for removal in `set`, and changes nothing yet.
// Callers put the new entry of `path` into the set afterwards; the other way round it would be
// overwritten by the removal.
void FS::dropSubtreeLocked(const std::string& path, Set& set) const {
  if (entries_.count(path)) set[path] = std::nullopt;
  // The slash at the end keeps neighbours out: for /d the prefix is /d/, so /d/x matches and /dx
  // does not. The map is sorted, so the walk can stop at the first key without the prefix.
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
    set[it->first] = std::nullopt;
  }
}

// A path that only the layer knows is gone once its entry is dropped. Where the base has it and
// would show it again, a whiteout must take the entry's place. The pending set is not looked at,
// so the answer is for the state before the change.
bool FS::needsWhiteoutLocked(const std::string& path) const {
  return base_->Lookup(path) != nullptr && baseVisibleLocked(path);
}

// Writes the set as one record, then removes the local contents it left without a name. The caller
// holds mu_ for writing.
Err FS::appendWithCleanup(Set set) {
  // Local contents that this change leaves unnamed.
  std::set<std::string> dropped;
  for (const auto& [p, entry] : set) {
    const localEntry* old = entryAt(p);
    if (old && old->Kind == kEntryFile) dropped.insert(old->Local);
  }
  // A content that the set names again must stay, as when Chmod writes a new entry with the same
  // Local. This needs a second pass, because the entry that takes a content over may come before
  // the one that gives it up.
  for (const auto& [p, entry] : set) {
    if (entry && entry->Kind == kEntryFile) dropped.erase(entry->Local);
  }
  // The old entries still name these contents when the append fails, so nothing may be removed
  // before it has succeeded.
  if (Err e = appendLocked(std::move(set))) return e;
  for (const auto& local : dropped) dropLocal(local);
  return {};
}

Err FS::Mkdir(std::string_view path, uint32_t mode) {
  if (Err e = writable()) return e;
  auto p = changePath(path);
  if (!p) return p.error();
  std::unique_lock lock(mu_);
  if (Err e = resolveParentLocked("mkdir", *p)) return e;
  if (lookupMetaLocked(*p)) return PathError("mkdir", *p, ErrExist());
  // A base folder that is hidden here stays hidden below the new one.
  const BaseEntry* b = base_->Lookup(*p);
  Set set;
  dropSubtreeLocked(*p, set);
  // Nothing shows at the path, so a folder the base has there must be hidden by a deletion. An
  // opaque entry keeps its old children from coming back; where the base has no folder there is
  // nothing to hide.
  localEntry e = dirEntry(b && b->IsDir());
  e.Perm = permOf(Kind::Directory, mode);
  set[*p] = std::move(e);
  return appendWithCleanup(std::move(set));
}

Err FS::Symlink(std::string_view target, std::string_view path) {
  if (Err e = writable()) return e;
  auto p = changePath(path);
  if (!p) return p.error();
  // An empty target gets ENOENT, as symlink(2) answers. Any other target is stored as given,
  // whether or not it leads anywhere.
  if (target.empty()) return PathError("symlink", *p, ErrNotExist());
  std::unique_lock lock(mu_);
  if (Err e = resolveParentLocked("symlink", *p)) return e;
  if (lookupMetaLocked(*p)) return PathError("symlink", *p, ErrExist());
  localEntry e;
  e.Kind = kEntrySymlink;
  e.Target = std::string(target);
  Set set;
  dropSubtreeLocked(*p, set);
  set[*p] = std::move(e);
  return appendWithCleanup(std::move(set));
}

Err FS::Unlink(std::string_view path) {
  if (Err e = writable()) return e;
  auto p = changePath(path);
  if (!p) return p.error();
  std::unique_lock lock(mu_);
  auto m = resolveMetaLocked("unlink", *p);
  if (!m) return m.error();
  if (m->kind == Kind::Directory) return PathError("unlink", *p, ErrIsDir());
  Set set;
  dropSubtreeLocked(*p, set);
  // Comes after the drop so that the whiteout replaces the removal marked for the same path.
  if (needsWhiteoutLocked(*p)) set[*p] = whiteout();
  return appendWithCleanup(std::move(set));
}

Err FS::Rmdir(std::string_view path) {
  if (Err e = writable()) return e;
  auto p = changePath(path);
  if (!p) return p.error();
  std::unique_lock lock(mu_);
  auto m = resolveMetaLocked("rmdir", *p);
  if (!m) return m.error();
  if (m->kind != Kind::Directory) return PathError("rmdir", *p, ErrNotDir());
  // Only what shows counts: a base folder whose children were all deleted is empty here. Their
  // whiteouts go with the subtree, and the one written for the folder covers them.
  if (!readDirLocked(*p).empty()) return PathError("rmdir", *p, ErrNotEmpty());
  Set set;
  dropSubtreeLocked(*p, set);
  if (needsWhiteoutLocked(*p)) set[*p] = whiteout();
  return appendWithCleanup(std::move(set));
}

// The kind may change between this look and the change itself. Rmdir and Unlink check it again
// under the write lock and then answer ENOTDIR or EISDIR.
Err FS::Remove(std::string_view path) {
  auto m = Stat(path);
  if (!m) return m.error();
  return m->kind == Kind::Directory ? Rmdir(path) : Unlink(path);
}

// Makes an empty file, or empties an existing one, by pointing the path at a new local content.
// With `exclusive` anything at the path is refused; without it only a plain file may be replaced.
// The returned descriptor is open for reading and writing.
Result<LocalFile> FS::CreateFile(std::string_view path, uint32_t mode, bool exclusive) {
  if (Err e = writable()) return e;
  auto p = changePath(path);
  if (!p) return p.error();
  // Created before the lock is taken, so that readers do not wait for it. From here on each error
  // path has to call discard.
  auto lf = newLocal();
  if (!lf) return lf.error();
  auto discard = [&] { ::unlinkat(filesRoot_.get(), lf->Local.c_str(), 0); };
  std::unique_lock lock(mu_);
  Err err = resolveParentLocked("create", *p);
  uint32_t newMode = NormalizeMode(Kind::File, mode);
  uint32_t perm = permOf(Kind::File, mode);
  if (!err) {
    auto m = lookupMetaLocked(*p);
    if (m && m->kind == Kind::Directory) {
      err = PathError("create", *p, ErrIsDir());
    } else if (m && (exclusive || m->kind != Kind::File)) {
      err = PathError("create", *p, ErrExist());
    } else if (m) {
      // Truncating a file keeps its mode.
      newMode = m->mode;
      perm = m->perm;
    }
  }
  if (!err) {
    Set set;
    // The replaced content, if it was local, is found and removed by appendWithCleanup.
    dropSubtreeLocked(*p, set);
    set[*p] = fileEntry(newMode, lf->Local, perm);
    err = appendWithCleanup(std::move(set));
  }
  if (err) {
    discard();
    return err;
  }
  return std::move(*lf);
}

// Turns a file known by its hash into a local content. The slow copy runs without mu_, so the path
// is looked at again before the result is recorded. `keep` is the size wanted: -1 for all of it, 0
// for none. An empty optional means that the path changed meanwhile and the caller should look
// again.
Result<std::optional<LocalFile>> FS::copyUp(const Context& ctx, const std::string& path, const entryMeta& meta,
                                            int64_t keep) {
  auto src = content_->Open(ctx, meta.hash);
  if (!src) return src.error();
  auto lf = newLocal();
  if (!lf) return lf.error();
  auto discard = [&] { ::unlinkat(filesRoot_.get(), lf->Local.c_str(), 0); };
  const std::string dst = dir_ + "/files/" + lf->Local;
  // The whole object is copied and its hash checked before the copy is
  // kept, cut to `keep` after: an object damaged in place (its size and
  // time unchanged) must not become the user's own edit. Nothing of it is
  // kept, and so nothing checked, when the file is cut to empty.
  int64_t left = keep == 0 ? 0 : INT64_MAX;
  char buf[1 << 16];
  while (left > 0) {
    // A read may return less than asked for, so the loop runs until end of file; one interrupted
    // by a signal is repeated.
    ssize_t n = ::read(src->get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0) {
      if (errno == EINTR) continue;
      Err e = SysError("read", meta.hash);
      discard();
      return e;
    }
    if (n == 0) break;
    if (Err e = WriteAll(lf->Fd.get(), std::string_view(buf, static_cast<size_t>(n)), dst)) {
      discard();
      return e;
    }
    left -= n;
  }
  if (keep != 0) {
    auto got = content_->HashFile(dst);
    if (!got) {
      discard();
      return got.error();
    }
    if (*got != meta.hash) {
      discard();
      content_->Damaged(meta.hash);
      // Taken as missing, so that an opener that can fetch does.
      return WrapText(ErrNotExist(), "lazyfs: cached content of " + path + " is damaged: got " + *got + ", want " +
                                         meta.hash + " (removed)");
    }
  }
  // A size beyond the object's end extends the copy with zero bytes: keep 10 on an object of 6
  // adds four.
  if (keep >= 0 && ::ftruncate(lf->Fd.get(), keep) != 0) {
    Err e = SysError("truncate", dst);
    discard();
    return e;
  }
  std::unique_lock lock(mu_);
  // Record the copy only when the path still shows what was copied.
  auto now = lookupMetaLocked(path);
  // Given up when the path is gone, is no longer a file, already has a local content (another
  // copy-up was first), or shows another hash or mode. A parent that no longer resolves also
  // counts; the caller's next look then reports the real error.
  if (!now || now->kind != Kind::File || !now->local.empty() || now->hash != meta.hash || now->mode != meta.mode ||
      resolveParentLocked("open", path)) {
    discard();
    return std::optional<LocalFile>();
  }
  Set set;
  dropSubtreeLocked(path, set);
  // perm is not compared above but taken from the fresh look, so a chmod from 0644 to 0600 made
  // during the copy is kept.
  set[path] = fileEntry(meta.mode, lf->Local, now->perm);
  if (Err e = appendWithCleanup(std::move(set))) {
    discard();
    return e;
  }
  return std::optional<LocalFile>(std::move(*lf));
}

// Gives a descriptor that writes straight into the local content, copying the file up first when
// it has none. Later writes through it add no journal record, since the entry keeps naming the
// same content.
Result<UniqueFd> FS::OpenWrite(const Context& ctx, std::string_view path) {
  if (Err e = writable()) return e;
  auto p = changePath(path);
  if (!p) return p.error();
  for (int attempt = 0; attempt < kCopyUpAttempts; ++attempt) {
    // The lambda ends the shared lock with the lookup. copyUp takes mu_ for writing, so holding it
    // any longer would block this thread on itself.
    auto m = [&] {
      std::shared_lock lock(mu_);
      return resolveMetaLocked("open", *p);
    }();
    if (!m) return m.error();
    if (m->kind == Kind::Directory) return PathError("open", *p, ErrIsDir());
    if (m->kind != Kind::File) return PathError("open", *p, ErrInvalid());
    if (!m->local.empty()) {
      UniqueFd fd(::openat(filesRoot_.get(), m->local.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid()) return fd;
      if (errno != ENOENT) return SysError("open", dir_ + "/files/" + m->local);
      continue;  // rebound meanwhile
    }
    auto copied = copyUp(ctx, *p, *m, -1);
    if (!copied) return copied.error();
    if (*copied) return std::move((*copied)->Fd);
  }
  // The path changed under every attempt; EAGAIN tells the caller that trying again may work.
  return PathError("open", *p, BareErrno(EAGAIN));
}

Err FS::Truncate(const Context& ctx, std::string_view path, int64_t size) {
  if (Err e = writable()) return e;
  auto p = changePath(path);
  if (!p) return p.error();
  if (size < 0) return PathError("truncate", *p, ErrInvalid());
  // The same look, copy and look again as in OpenWrite, with the same limit on attempts.
  for (int attempt = 0; attempt < kCopyUpAttempts; ++attempt) {
    auto m = [&] {
      std::shared_lock lock(mu_);
      return resolveMetaLocked("truncate", *p);
    }();
    if (!m) return m.error();
    if (m->kind == Kind::Directory) return PathError("truncate", *p, ErrIsDir());
    if (m->kind != Kind::File) return PathError("truncate", *p, ErrInvalid());
    UniqueFd fd;
    if (!m->local.empty()) {
      fd = UniqueFd(::openat(filesRoot_.get(), m->local.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) {
        // The content was removed between the lookup and the open, so the path has to be looked up
        // again.
        if (errno == ENOENT) continue;
        return SysError("open", dir_ + "/files/" + m->local);
      }
    } else {
      // The size is passed on so that a cut to 0 neither copies nor checks the old content. A file
      // just copied up already has its size, and the ftruncate below changes nothing for it.
      auto copied = copyUp(ctx, *p, *m, size);
      if (!copied) return copied.error();
      if (!*copied) continue;
      fd = std::move((*copied)->Fd);
    }
    if (::ftruncate(fd.get(), size) != 0) return SysError("truncate", std::string(*p));
    return {};
  }
  return PathError("truncate", *p, BareErrno(EAGAIN));
}

// Builds the entry that keeps `path` looking as it does now, for a caller that changes one
// property of it. An entry the layer already has is copied whole, with its Local, Perm and times;
// otherwise one is made from what the base shows.
localEntry FS::entryShowingLocked(const std::string& path, const entryMeta& m) const {
  if (const localEntry* e = entryAt(path)) return *e;
  localEntry e;
  switch (m.kind) {
    // Not opaque, or changing a property of a base folder would hide its children.
    case Kind::Directory: return dirEntry(false);
    case Kind::Symlink:
      if (m.fromBase && !LinkStaysInside(path, m.target)) return standInEntry(m.hash, m.target);
      e.Kind = kEntrySymlink;
      e.Target = m.target;
      return e;
    // The file is named by its hash, so a chmod or new times on a base file copy no content.
    default: return refEntry(m.mode, m.hash, m.size);
  }
}

Err FS::Chmod(std::string_view path, uint32_t mode) {
  if (Err e = writable()) return e;
  auto p = changePath(path);
  if (!p) return p.error();
  std::unique_lock lock(mu_);
  auto m = resolveMetaLocked("chmod", *p);
  if (!m) return m.error();
  // Links keep their mode; the call succeeds without a record.
  if (m->kind == Kind::Symlink) return {};
  uint32_t newMode = m->kind == Kind::File ? NormalizeMode(Kind::File, mode) : m->mode;
  uint32_t perm = permOf(m->kind, mode);
  // Mode is the normalized form and Perm the exact bits, so both are compared. On a file at
  // 0100644, chmod 0600 leaves Mode alone but sets Perm to 0100600 and is recorded; chmod 0644
  // changes neither.
  if (newMode == m->mode && perm == m->perm) return {};
  localEntry e = entryShowingLocked(*p, *m);
  if (m->kind == Kind::File) e.Mode = newMode;
  e.Perm = perm;
  // No dropSubtreeLocked here: the path may be a folder, and its children have to stay.
  Set set;
  set[*p] = std::move(e);
  return appendWithCleanup(std::move(set));
}

Err FS::SetTimes(std::string_view path, std::optional<int64_t> atimeNs, std::optional<int64_t> mtimeNs) {
  if (Err e = writable()) return e;
  auto p = changePath(path);
  if (!p) return p.error();
  if (!atimeNs && !mtimeNs) return {};
  std::unique_lock lock(mu_);
  auto m = resolveMetaLocked("utimes", *p);
  if (!m) return m.error();
  // A local content carries its times on its own file, so no record is written. Everything else
  // gets them on its entry.
  if (!m->local.empty()) {
    auto ts = [](std::optional<int64_t> ns) {
      // UTIME_OMIT leaves the time that was not given as it is.
      if (!ns) return timespec{0, UTIME_OMIT};
      return timespec{time_t(*ns / 1000000000), long(*ns % 1000000000)};
    };
    const timespec times[2] = {ts(atimeNs), ts(mtimeNs)};
    if (::utimensat(filesRoot_.get(), m->local.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return SysError("utimes", dir_ + "/files/" + m->local);
    }
    ++generation_;
    return {};
  }
  localEntry e = entryShowingLocked(*p, *m);
  if (atimeNs) e.ATime = *atimeNs;
  if (mtimeNs) e.MTime = *mtimeNs;
  Set set;
  set[*p] = std::move(e);
  return appendWithCleanup(std::move(set));
}

Err FS::WriteFile(std::string_view path, std::string_view data, uint32_t mode) {
  if (Err e = writable()) return e;
  auto p = changePath(path);
  if (!p) return p.error();
  auto lf = newLocal();
  if (!lf) return lf.error();
  const std::string full = dir_ + "/files/" + lf->Local;
  auto discard = [&] { ::unlinkat(filesRoot_.get(), lf->Local.c_str(), 0); };
  Err err = WriteAll(lf->Fd.get(), data, full);
  // Closed before the record is written, so that an error reported only at close still stops the
  // change.
  if (!err) err = lf->Fd.Close(full);
  if (!err) {
    std::unique_lock lock(mu_);
    err = resolveParentLocked("write", *p);
    // Unlike CreateFile, the mode comes from the argument even when the file exists, and Perm
    // stays 0. A link at the path is replaced, not followed.
    auto m = err ? std::nullopt : lookupMetaLocked(*p);
    if (m && m->kind == Kind::Directory) err = PathError("write", *p, ErrIsDir());
    if (!err) {
      Set set;
      dropSubtreeLocked(*p, set);
      set[*p] = fileEntry(NormalizeMode(Kind::File, mode), lf->Local);
      err = appendWithCleanup(std::move(set));
    }
  }
  if (err) discard();
  return err;
}

// Points the path at a content by its hash and size. Nothing is fetched or opened here, so the
// caller answers for the two belonging together.
Err FS::SetRef(std::string_view path, const std::string& hash, int64_t size, uint32_t mode) {
  if (Err e = writable()) return e;
  auto p = changePath(path);
  if (!p) return p.error();
  if (hash.empty() || size < 0) return PathError("setref", *p, ErrInvalid());
  std::unique_lock lock(mu_);
  if (Err e = resolveParentLocked("setref", *p)) return e;
  auto m = lookupMetaLocked(*p);
  if (m && m->kind == Kind::Directory) return PathError("setref", *p, ErrIsDir());
  Set set;
  dropSubtreeLocked(*p, set);
  set[*p] = refEntry(NormalizeMode(Kind::File, mode), hash, size);
  return appendWithCleanup(std::move(set));
}

}  // namespace tw::lazyfs
