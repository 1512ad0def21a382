// Lookups and reads through an open layer: what is visible at a path, the
// ancestor check, local contents and opening a file's bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/text.h"
#include "lazyfs/errors.h"
#include "lazyfs/layer.h"
#include "lazyfs/layer_internal.h"
#include "lazyfs/paths.h"

namespace tw::lazyfs {
namespace {

// The root is made up here rather than looked up, so its mode is always kModeDir, and an entry
// stored for "/" would not be consulted by lookupMetaLocked or resolveMetaLocked.
entryMeta rootMeta() {
  entryMeta m;
  m.kind = Kind::Directory;
  m.mode = kModeDir;
  return m;
}

entryMeta baseMeta(const BaseEntry& b) {
  entryMeta m;
  m.kind = b.Kind;
  m.mode = b.Mode;
  m.size = b.Size;
  m.hash = b.ContentHash;
  m.target = b.Target;
  m.fromBase = true;
  return m;
}

// lookupMetaLocked and readDirLocked treat an entry whose kind fails this test as if it were
// absent, so the base's entry at that path shows through.
bool knownKind(std::string_view k) {
  return k == kEntryFile || k == kEntryRef || k == kEntryDir || k == kEntrySymlink || k == kEntryWhiteout;
}

}  // namespace

// The pointer leads into entries_, so it is good only while mu_ is held and the entry stays in the
// map.
const localEntry* FS::entryAt(std::string_view path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, std::string>> FS::LocalContentsUnder(std::string_view path) const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  // Every path lies below "/", so the root scans the whole map. Any other path starts at its own
  // position in the sort order, which comes before everything below it.
  for (auto it = path == "/" ? entries_.begin() : entries_.lower_bound(path); it != entries_.end(); ++it) {
    if (!isAtOrBelow(it->first, path)) {
      // Below `path` sorts before its siblings, but "/a/b-c" sorts between
      // "/a/b" and "/a/b/c".
      if (!it->first.starts_with(path)) break;
      continue;
    }
    if (it->second.Kind == kEntryFile) out.emplace_back(it->first, it->second.Local);
  }
  return out;
}

std::vector<std::string> FS::EmptyFolders() const {
  std::shared_lock lock(mu_);
  // The views point into the keys of entries_, which the shared lock keeps in place until the
  // results are copied out.
  std::set<std::string_view> candidates;
  // Candidates are the layer's own paths and their ancestors. A folder that is empty in the base,
  // with no entry at or below it, is therefore not reported.
  for (const auto& [p, e] : entries_) {
    for (std::string_view a = p; a != "/"; a = parentOf(a)) {
      // If the path was already in the set, an earlier walk went on from it to the root, so its
      // ancestors are there too.
      if (!candidates.insert(a).second) break;
    }
  }
  std::vector<std::string> out;
  for (std::string_view c : candidates) {
    // Candidates include files, whiteouts and paths below hidden folders. Resolving drops those
    // before the listing is tried.
    auto m = resolveMetaLocked("folders", c);
    if (m && m->kind == Kind::Directory && readDirLocked(c).empty()) out.emplace_back(c);
  }
  return out;
}

// Looks at the ancestors only, not at an entry for the path itself, which callers must check. An
// opaque "/a" makes this false for "/a/sub/y" but leaves "/a" itself true.
bool FS::baseVisibleLocked(std::string_view path) const {
  for (std::string_view p = parentOf(path); p != "/"; p = parentOf(p)) {
    const localEntry* e = entryAt(p);
    if (!e) continue;
    if (e->Kind != kEntryDir || e->Opaque) return false;
  }
  return true;
}

// A local entry wins over the base, and its ancestors are not checked: an entry at "/gone/x" is
// found even when "/gone" does not exist. Callers that need the path to be reachable must run
// resolveParentLocked first, as resolveMetaLocked does.
std::optional<entryMeta> FS::lookupMetaLocked(std::string_view path) const {
  if (path == "/") return rootMeta();
  const localEntry* e = entryAt(path);
  if (e && knownKind(e->Kind)) {
    entryMeta m;
    if (e->Kind == kEntryDir) {
      m.kind = Kind::Directory;
      m.mode = kModeDir;
      m.opaque = e->Opaque;
    } else if (e->Kind == kEntryRef) {
      m.kind = Kind::File;
      m.mode = e->Mode;
      m.size = e->Size;
      m.hash = e->Hash;
    } else if (e->Kind == kEntryFile) {
      m.kind = Kind::File;
      m.mode = e->Mode;
      // Size and times are not set for local contents. They come from the file on disk, through
      // statLocal, in resolveLocked and ReadDirMeta.
      m.local = e->Local;
    } else if (e->Kind == kEntrySymlink) {
      m.kind = Kind::Symlink;
      m.mode = kModeSymlink;
      m.size = static_cast<int64_t>(e->Target.size());
      m.target = e->Target;
    } else {
      return std::nullopt;  // a whiteout hides the base
    }
    m.perm = e->Perm;
    if (e->Kind != kEntryFile) {
      m.modTimeNs = e->MTime;
      m.accessTimeNs = e->ATime;
    }
    return m;
  }
  // Reached with no entry at the path or with one of unknown kind.
  if (!baseVisibleLocked(path)) return std::nullopt;
  const BaseEntry* b = base_->Lookup(path);
  if (!b) return std::nullopt;
  return baseMeta(*b);
}

Result<FS::localStat> FS::statLocal(const std::string& local) const {
  // The name is checked before it is used below filesRoot_, so a malformed one never reaches the
  // file system.
  if (!isLocalName(local)) {
    return WrapText(ErrInvalid(), "lazyfs: invalid local content name " + GoQuote(local) + ": invalid argument");
  }
  // Without an open files folder, the content is reported as missing.
  if (!filesRoot_.valid()) return SysError("lstat", dir_ + "/files/" + local, ENOENT);
  struct stat st;
  // Symlinks are not followed, so one in place of a content file fails the regular file check
  // below.
  if (::fstatat(filesRoot_.get(), local.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved first, because building the message can allocate and change errno.
    const int errnum = errno;
    return SysError("lstat", dir_ + "/files/" + local, errnum);
  }
  if (!S_ISREG(st.st_mode)) {
    return WrapText(ErrInvalid(), "lazyfs: local content " + GoQuote(local) + " is not a regular file: invalid argument");
  }
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return localStat{st.st_size, ns(st.st_mtim), ns(st.st_atim), st.st_blocks};
}

Err FS::resolveParentLocked(std::string_view op, std::string_view path) const {
  if (path == "/") return PathError(std::string(op), "/", ErrInvalid());
  // Ancestors below the root, from the top down.
  for (size_t slash = path.find('/', 1); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    auto m = lookupMetaLocked(path.substr(0, slash));
    if (!m) return PathError(std::string(op), std::string(path), ErrNotExist());
    if (m->kind != Kind::Directory) return PathError(std::string(op), std::string(path), ErrNotDir());
  }
  return {};
}

Result<entryMeta> FS::resolveMetaLocked(std::string_view op, std::string_view path) const {
  if (path == "/") return rootMeta();
  // Nothing of the layer at the path or above it: the base's entry as it
  // stands (every entry of a manifest has folders above it). A first pass
  // over a mount stats every file this way.
  bool layered = false;
  if (!entries_.empty()) {
    for (std::string_view p = path; p != "/" && !layered; p = parentOf(p)) layered = entryAt(p) != nullptr;
  }
  if (!layered) {
    // A path the base lacks goes on to the full walk, which tells a missing path from one below a
    // file.
    if (const BaseEntry* b = base_->Lookup(path)) return baseMeta(*b);
  }
  if (Err e = resolveParentLocked(op, path)) return e;
  auto m = lookupMetaLocked(path);
  if (!m) return PathError(std::string(op), std::string(path), ErrNotExist());
  return *m;
}

Result<entryMeta> FS::resolveLocked(std::string_view op, std::string_view path) const {
  auto m = resolveMetaLocked(op, path);
  if (!m || m->local.empty()) return m;
  auto st = statLocal(m->local);
  // Lost content fails the whole lookup, so no caller gets a local file with unset size and times.
  if (!st) return PathError(std::string(op), std::string(path), st.error());
  m->size = st->size;
  m->modTimeNs = st->mtime;
  m->accessTimeNs = st->atime;
  m->blocks = st->blocks;
  return m;
}

Result<UniqueFd> FS::Open(const Context& ctx, std::string_view path) {
  auto clean = cleanPath(path);
  if (!clean) return clean.error();
  // The lock covers only the resolving. The content is opened after it is released, from the
  // copied metadata.
  auto m = [&] {
    std::shared_lock lock(mu_);
    return resolveLocked("open", *clean);
  }();
  if (!m) return m.error();
  if (m->kind == Kind::Directory) return PathError("open", *clean, ErrIsDir());
  if (m->kind != Kind::File) return PathError("open", *clean, ErrInvalid());
  if (!m->local.empty()) return openLocalRead(*clean, m->local);
  // Base files and refs both name their content by hash, so they share this path.
  return content_->Open(ctx, m->hash);
}

Result<UniqueFd> FS::openLocalRead(std::string_view path, const std::string& local) const {
  auto st = statLocal(local);
  if (!st) return PathError("open", std::string(path), st.error());
  const std::string full = dir_ + "/files/" + local;
  // Opening relative to filesRoot_ with O_NOFOLLOW refuses a symlink put there after statLocal
  // looked.
  UniqueFd fd(::openat(filesRoot_.get(), local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", full);
  // The name may have been replaced between the two calls, so the type is checked again on the
  // descriptor that is returned.
  struct stat fst;
  if (::fstat(fd.get(), &fst) != 0) return SysError("stat", full);
  if (!S_ISREG(fst.st_mode)) return PathError("open", std::string(path), ErrInvalid());
  return fd;
}

Result<std::string> FS::ReadFile(const Context& ctx, std::string_view path) {
  auto fd = Open(ctx, path);
  if (!fd) return fd.error();
  auto data = readAllFd(fd->get(), std::string(path));
  if (!data) return data.error();
  // A failed close fails the read, even though the bytes are already in memory.
  if (Err e = fd->Close(std::string(path))) return e;
  return data;
}

Result<entryMeta> FS::Stat(std::string_view path) {
  // A path that is already clean is used as it stands, without going through cleanPath.
  if (isCleanAbs(path)) {
    std::shared_lock lock(mu_);
    return resolveLocked("stat", path);
  }
  auto clean = cleanPath(path);
  if (!clean) return clean.error();
  std::shared_lock lock(mu_);
  return resolveLocked("stat", *clean);
}

// Unlike Stat, this neither checks ancestors nor reads the size and times of local contents, and a
// bad path gives nullopt like a missing one.
std::optional<entryMeta> FS::Lookup(std::string_view path) {
  auto clean = cleanPath(path);
  if (!clean) return std::nullopt;
  std::shared_lock lock(mu_);
  return lookupMetaLocked(*clean);
}

bool FS::baseOnlyLocked(std::string_view dir) const {
  if (dir == "/") return entries_.empty();
  if (entryAt(dir) || !baseVisibleLocked(dir)) return false;
  // The slash keeps siblings out: for "/a" the search begins at "/a/", so an entry "/ab" does not
  // count.
  std::string below = std::string(dir) + "/";
  auto it = entries_.lower_bound(below);
  return it == entries_.end() || !std::string_view(it->first).starts_with(below);
}

std::vector<DirEntry> FS::readDirLocked(std::string_view dir) const {
  // The ordered map gives the listing its byte order by name and holds each name once.
  std::map<std::string, Kind> out;
  const localEntry* self = dir == "/" ? nullptr : entryAt(dir);
  // The base's children show unless the folder's own entry replaces it, as a whiteout, an opaque
  // folder or a non-folder does, or an ancestor hides the base.
  bool baseShows = (!self || (self->Kind == kEntryDir && !self->Opaque) || !knownKind(self->Kind)) &&
                   (dir == "/" || baseVisibleLocked(dir));
  if (baseShows) {
    for (std::string_view name : base_->Children(dir)) {
      std::string p = childPath(dir, name);
      const localEntry* e = entryAt(p);
      if (e && knownKind(e->Kind)) continue;  // decided below
      out.emplace(std::string(name), base_->Lookup(p)->Kind);
    }
  }
  auto it = children_.find(dir);
  if (it != children_.end()) {
    for (const auto& name : it->second) {
      // Whiteouts yield nothing here, so their names stay out of the listing.
      auto m = lookupMetaLocked(childPath(dir, name));
      if (m) {
        // Assigned, not emplaced, because a base name with an entry of unknown kind may already be
        // in the map.
        out[name] = m->kind;
      }
    }
  }
  std::vector<DirEntry> list;
  list.reserve(out.size());
  for (auto& [name, kind] : out) list.push_back(DirEntry{name, kind});
  return list;
}

Result<std::vector<DirEntry>> FS::ReadDir(std::string_view path) {
  auto clean = cleanPath(path);
  if (!clean) return clean.error();
  std::shared_lock lock(mu_);
  // No content needs a stat here, as only folders pass the check below.
  auto m = resolveMetaLocked("readdir", *clean);
  if (!m) return m.error();
  if (m->kind != Kind::Directory) return PathError("readdir", *clean, ErrNotDir());
  return readDirLocked(*clean);
}

Result<DirMetaListing> FS::ReadDirMeta(std::string_view path) {
  auto clean = cleanPath(path);
  if (!clean) return clean.error();
  std::shared_lock lock(mu_);
  auto m = resolveMetaLocked("readdir", *clean);
  if (!m) return m.error();
  if (m->kind != Kind::Directory) return PathError("readdir", *clean, ErrNotDir());
  DirMetaListing out;
  // Read under the same lock as the entries, so the number belongs to exactly this listing.
  out.Generation = generation_;
  if (baseOnlyLocked(*clean)) {
    // Nothing of the layer at or below the folder: the base's entries as
    // they are, in one pass over its range of the manifest (sorted by
    // name, as a listing is).
    std::vector<const BaseEntry*> entries = base_->ChildEntries(*clean);
    out.Entries.reserve(entries.size());
    for (const BaseEntry* b : entries) {
      out.Entries.push_back(DirEntryMeta{std::string(lastSegment(b->Path)), baseMeta(*b)});
    }
    return out;
  }
  std::vector<DirEntry> names = readDirLocked(*clean);
  out.Entries.reserve(names.size());
  for (auto& e : names) {
    // The folder resolved, so each entry's ancestors do too.
    std::optional<entryMeta> meta = lookupMetaLocked(childPath(*clean, e.Name));
    if (meta && !meta->local.empty()) {
      auto st = statLocal(meta->local);
      if (st) {
        meta->size = st->size;
        meta->modTimeNs = st->mtime;
        meta->accessTimeNs = st->atime;
        meta->blocks = st->blocks;
      } else {
        // The name stays in the listing without metadata, so one lost content does not fail the
        // whole folder.
        meta.reset();
      }
    }
    out.Entries.push_back(DirEntryMeta{std::move(e.Name), std::move(meta)});
  }
  return out;
}

size_t FS::SubdirCount(std::string_view path) {
  auto clean = cleanPath(path);
  if (!clean) return 0;
  std::shared_lock lock(mu_);
  auto count = [](const auto& counts, std::string_view dir) -> int64_t {
    auto it = counts.find(dir);
    return it == counts.end() ? 0 : it->second;
  };
  const localEntry* self = *clean == "/" ? nullptr : entryAt(*clean);
  bool baseShows = (!self || (self->Kind == kEntryDir && !self->Opaque) || !knownKind(self->Kind)) &&
                   (*clean == "/" || baseVisibleLocked(*clean));
  // Where the base shows, the delta corrects its count: 3 folders and a delta of -1 give 2. Where
  // it is hidden, only the local count applies.
  int64_t n = baseShows ? int64_t(base_->SubdirCount(*clean)) + count(subdirDelta_, *clean)
                        : count(localSubdirs_, *clean);
  // A negative sum would wrap to a huge size_t.
  return n < 0 ? 0 : size_t(n);
}

uint64_t FS::Generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

Result<std::string> FS::Readlink(std::string_view path) {
  auto clean = cleanPath(path);
  if (!clean) return clean.error();
  std::shared_lock lock(mu_);
  auto m = resolveMetaLocked("readlink", *clean);
  if (!m) return m.error();
  if (m->kind != Kind::Symlink) return PathError("readlink", *clean, ErrInvalid());
  // The target is returned as stored, without being resolved or cleaned.
  return m->target;
}

}  // namespace tw::lazyfs
