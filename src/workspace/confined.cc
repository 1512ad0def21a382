// The confined root handle, the ancestor walkers, path validation and the
// safe-link test.
#include "workspace/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/kernel_copy.h"
#include "base/link_rule.h"
#include "base/random.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "base/text.h"
#include "workspace/confined_dirs.h"
#include "workspace/paths.h"
#include "workspace/replace_guard.h"

namespace tw::workspace {
namespace {

// Not O_PATH: with O_NOFOLLOW it opens a link itself, O_DIRECTORY or not.
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;

std::string slashes(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string joinRel(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return std::string(a) + "/" + std::string(b);
}

// The path made absolute against the working directory and cleaned.
Result<std::string> absPath(const std::string& p) {
  if (IsAbsPath(p)) return CleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return SysError("getcwd", p);
  return JoinPath(buf, p);
}

// rel split into its folder and last component.
void splitRel(std::string_view rel, std::string* dir, std::string* leaf) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) {
    dir->clear();
    *leaf = std::string(rel);
  } else {
    *dir = std::string(rel.substr(0, slash));
    *leaf = std::string(rel.substr(slash + 1));
  }
}

// The path of `path` below `root` ("." for the root itself), or nothing
// when it lies outside. Both absolute and clean.
std::optional<std::string> below(const std::string& root, const std::string& path) {
  if (path == root) return std::string(".");
  if (root == "/") return path.substr(1);
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

bool hasTwSegment(std::string_view rel) {
  for (const auto& seg : Split(rel, "/")) {
    if (seg == ".tw") return true;
  }
  return false;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

}  // namespace

// ---- ConfinedRoot.

ConfinedRoot::ConfinedRoot(std::string root, UniqueFd fd)
    : root_(std::move(root)),
      fd_(std::make_shared<const UniqueFd>(std::move(fd))),
      dirs_(std::make_shared<confinedDirCache>(confinedDirCap())) {}

Result<ConfinedRoot> ConfinedRoot::Open(const std::string& absRoot) {
  UniqueFd fd(::open(absRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", absRoot);
  return ConfinedRoot(absRoot, std::move(fd));
}

std::string ConfinedRoot::Abs(std::string_view rel) const {
  if (rel.empty()) return root_;
  return root_ == "/" ? "/" + std::string(rel) : root_ + "/" + std::string(rel);
}

size_t ConfinedRoot::HeldFolders() const { return dirs_ ? dirs_->Size() : 0; }

// One component opened beneath `at`, without following a link: in the open
// mode its error as it is; in the others a refusal that says why, after
// creating a missing folder in the create mode.
Result<UniqueFd> ConfinedRoot::openComponent(int at, const std::string& seg, const std::string& prefix,
                                             walkMode mode, std::vector<std::string>* created) const {
  // The common case, a real folder, costs one open; anything else is
  // looked at to say why it is refused.
  UniqueFd next(::openat(at, seg.c_str(), kWalkFlags));
  if (next.valid()) return next;
  if (mode == walkMode::open) return SysError("open", Abs(prefix));
  int openErr = errno;
  struct stat st;
  if (::fstatat(at, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || mode != walkMode::create) return SysError("lstat", Abs(prefix));
    if (::mkdirat(at, seg.c_str(), 0755) == 0) {
      if (created) created->push_back(prefix);
    } else {
      if (errno != EEXIST) return SysError("mkdir", Abs(prefix));
      // Made by someone else meanwhile: judge what is there now.
      if (::fstatat(at, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("lstat", Abs(prefix));
      if (!S_ISDIR(st.st_mode)) {
        return AncestorNotDirError(fmt::format("refusing to traverse non-directory ancestor {}", GoQuote(prefix)), prefix);
      }
    }
  } else if (S_ISLNK(st.st_mode)) {
    return AncestorNotDirError(fmt::format("refusing to traverse symlink directory {}", GoQuote(prefix)), prefix);
  } else if (!S_ISDIR(st.st_mode)) {
    return AncestorNotDirError(fmt::format("ancestor path {} is not a directory", GoQuote(prefix)), prefix);
  } else if (openErr != ENOENT) {
    return SysError("open", Abs(prefix), openErr);
  }
  // Made here, or by another thread or process since the first open.
  next = UniqueFd(::openat(at, seg.c_str(), kWalkFlags));
  if (!next.valid()) return SysError("open", Abs(prefix));
  return next;
}

Result<DirHandle> ConfinedRoot::walk(std::string_view relDir, walkMode mode,
                                     std::vector<std::string>* created) const {
  if (!fd_) return SysError("open", root_, EBADF);
  std::vector<std::string> segs;
  for (auto& seg : Split(relDir, "/")) {
    if (seg.empty() || seg == ".") continue;
    // Never a step up, whatever the caller checked; .tw only where the
    // ancestor walkers refuse it.
    if (seg == ".." || (seg == ".tw" && mode != walkMode::open)) {
      return Errorf("refusing confined directory component {}", GoQuote(seg));
    }
    segs.push_back(std::move(seg));
  }
  if (segs.empty()) return DirHandle(fd_);
  std::vector<std::string> prefixes;
  prefixes.reserve(segs.size());
  for (const auto& seg : segs) prefixes.push_back(joinRel(prefixes.empty() ? "" : prefixes.back(), seg));

  // The held folders count only while each name, looked at through its
  // parent's handle, still leads to the folder that was opened under it.
  SharedFd cur = fd_;
  size_t i = 0;
  for (auto& held : dirs_->Chain(prefixes)) {
    struct stat st;
    if (!held.known) {
      // What the descriptor names never changes: asked once.
      if (::fstat(held.fd->get(), &st) != 0) {
        dirs_->Drop(prefixes[i]);
        break;
      }
      held.dev = st.st_dev;
      held.ino = st.st_ino;
      dirs_->Learn(prefixes[i], held.fd, st);
    }
    if (::fstatat(cur->get(), segs[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != held.dev || st.st_ino != held.ino) {
      dirs_->Drop(prefixes[i]);
      break;
    }
    cur = held.fd;
    i++;
  }
  for (; i < segs.size(); i++) {
    auto next = openComponent(cur->get(), segs[i], prefixes[i], mode, created);
    if (!next) return next.error();
    cur = dirs_->Put(prefixes[i], std::move(*next));
  }
  return DirHandle(std::move(cur));
}

Result<DirHandle> ConfinedRoot::Dir(std::string_view rel) const { return walk(rel, walkMode::open, nullptr); }

Result<DirHandle> ConfinedRoot::WalkDirs(std::string_view relDir, bool create,
                                         std::vector<std::string>* created) const {
  return walk(relDir, create ? walkMode::create : walkMode::check, created);
}

Result<UniqueFd> ConfinedRoot::OpenDir(std::string_view rel) const {
  std::string dir, leaf;
  splitRel(rel, &dir, &leaf);
  if (leaf.empty() || leaf == ".") {
    if (!dir.empty()) return OpenDir(dir);
    UniqueFd root(::openat(fd(), ".", kWalkFlags));
    if (!root.valid()) return SysError("open", root_);
    return root;
  }
  if (leaf == "..") return Errorf("refusing confined directory component {}", GoQuote(leaf));
  auto parent = walk(dir, walkMode::open, nullptr);
  if (!parent) return parent.error();
  UniqueFd fd(::openat(parent->get(), leaf.c_str(), kWalkFlags));
  if (!fd.valid()) return SysError("open", Abs(rel));
  return fd;
}

Result<DirHandle> ConfinedRoot::openParent(std::string_view rel, std::string* leaf) const {
  std::string dir;
  splitRel(rel, &dir, leaf);
  if (leaf->empty() || *leaf == "." || *leaf == "..") return Errorf("invalid confined path {}", GoQuote(rel));
  return walk(dir, walkMode::open, nullptr);
}

Err ConfinedRoot::Lstat(std::string_view rel, struct stat* st) const {
  if (rel.empty()) {
    if (::fstat(fd(), st) != 0) return SysError("lstat", root_);
    return {};
  }
  std::string leaf;
  auto dir = openParent(rel, &leaf);
  if (!dir) return dir.error();
  if (::fstatat(dir->get(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("lstat", Abs(rel));
  return {};
}

Err ConfinedRoot::Mkdir(std::string_view rel, mode_t mode) const {
  std::string leaf;
  auto dir = openParent(rel, &leaf);
  if (!dir) return dir.error();
  if (::mkdirat(dir->get(), leaf.c_str(), mode) != 0) return SysError("mkdir", Abs(rel));
  return {};
}

Result<UniqueFd> ConfinedRoot::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  std::string leaf;
  auto dir = openParent(rel, &leaf);
  if (!dir) return dir.error();
  UniqueFd fd(::openat(dir->get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return SysError("open", Abs(rel));
  return fd;
}

Err ConfinedRoot::Remove(std::string_view rel) const {
  std::string leaf;
  auto dir = openParent(rel, &leaf);
  if (!dir) return dir.error();
  if (::unlinkat(dir->get(), leaf.c_str(), 0) == 0) return {};
  int unlinkErr = errno;
  if (unlinkErr == EISDIR || unlinkErr == EPERM) {
    if (::unlinkat(dir->get(), leaf.c_str(), AT_REMOVEDIR) == 0) {
      dirs_->Drop(rel);
      return {};
    }
    if (errno != ENOTDIR) return SysError("remove", Abs(rel));
  }
  return SysError("remove", Abs(rel), unlinkErr);
}

Err ConfinedRoot::Symlink(const std::string& target, std::string_view rel) const {
  std::string leaf;
  auto dir = openParent(rel, &leaf);
  if (!dir) return dir.error();
  if (::symlinkat(target.c_str(), dir->get(), leaf.c_str()) != 0) return SysError("symlink", Abs(rel));
  return {};
}

Result<std::string> ConfinedRoot::Readlink(std::string_view rel) const {
  std::string leaf;
  auto dir = openParent(rel, &leaf);
  if (!dir) return dir.error();
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir->get(), leaf.c_str(), buf.data(), buf.size());
    if (n < 0) return SysError("readlink", Abs(rel));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ConfinedRoot::ResolveBeneath(std::string_view rel) const {
  std::vector<std::string> done;
  std::deque<std::string> todo;
  for (auto& c : Split(rel, "/")) todo.push_back(std::move(c));
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (done.empty()) return Errorf("{} climbs above the workspace root", GoQuote(rel));
      done.pop_back();
      continue;
    }
    if (c == ".tw") return Errorf("{} passes through .tw", GoQuote(rel));
    done.push_back(c);
    std::string cur = Join(done, "/");
    struct stat st;
    if (Err e = Lstat(cur, &st)) {
      if (IsNotExist(e)) continue;
      return e;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return SysError("resolve", Abs(rel), ELOOP);
    auto target = Readlink(cur);
    if (!target) return target.error();
    if (target->empty() || (*target)[0] == '/') return Errorf("{} leads to an absolute path", GoQuote(rel));
    done.pop_back();
    auto parts = Split(*target, "/");
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return Join(done, "/");
}

// ---- Path checks and the ancestor walkers.

Result<std::string> CleanConfinedRelPath(std::string_view p) {
  // A backslash is a name character here: a\b.txt is one file.
  std::string s = TypedPath(p);
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  if (s.empty() || s == ".") return MakeError("empty workspace relative path");
  // Clean already and inside: no empty, "." or ".." segment.
  auto in = PathInside(s, {.noDotDot = true});
  if (!in || *in != s) return Errorf("invalid workspace relative path {}", GoQuote(p));
  for (const auto& seg : Split(s, "/")) {
    if (seg == ".tw") return Err(ReservedPathError(std::string(p)));
  }
  return s;
}

Result<DirHandle> mkdirAllNoSymlinksFd(const ConfinedRoot& h, std::string_view relDir,
                                       std::vector<std::string>* created) {
  return h.WalkDirs(relDir, true, created);
}

Err MkdirAllNoSymlinksInRoot(const ConfinedRoot& h, std::string_view relDir, std::vector<std::string>* created) {
  auto fd = h.WalkDirs(relDir, true, created);
  return fd ? Err() : fd.error();
}

Err EnsureNoAncestorSymlinksInRoot(const ConfinedRoot& h, std::string_view relDir) {
  auto fd = h.WalkDirs(relDir, false, nullptr);
  return fd ? Err() : fd.error();
}

Result<std::string> EnsureConfinedDir(const std::string& root, std::string_view rel) {
  auto abs = absPath(root);
  if (!abs) return abs.error();
  if (Err e = MakeDirAll(*abs, 0755)) return e;
  std::string r = TypedPath(rel);
  while (!r.empty() && r.front() == '/') r.erase(0, 1);
  while (!r.empty() && r.back() == '/') r.pop_back();
  if (r.empty() || r == ".") return *abs;
  auto clean = CleanConfinedRelPath(r);
  if (!clean) return clean.error();
  auto h = ConfinedRoot::Open(*abs);
  if (!h) return h.error();
  if (Err e = MkdirAllNoSymlinksInRoot(*h, *clean)) return e;
  return h->Abs(*clean);
}

bool IsSafeRelativeSymlink(const std::string& rootIn, const std::string& linkPathIn, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) return false;
  if (target[0] == '/' || target[0] == '\\') return false;
  auto root = absPath(rootIn);
  auto linkPath = absPath(linkPathIn);
  if (!root || !linkPath) return false;
  auto linkRel = below(*root, *linkPath);
  if (!linkRel || *linkRel == "." || hasTwSegment(*linkRel)) return false;
  // Judge in the root's resolved form, where resolved links land.
  std::string realRoot = realPath(*root);
  if (realRoot.empty()) realRoot = *root;
  std::string linkDir = DirName(JoinPath(realRoot, *linkRel));
  std::string tgt = slashes(target);

  auto dest = below(realRoot, CleanPath(JoinPath(linkDir, tgt)));
  if (!dest || *dest == "." || hasTwSegment(*dest)) return false;

  auto acceptable = [&](const std::string& path) {
    auto r = below(realRoot, path);
    return r && (*r == "." || !hasTwSegment(*r));
  };
  std::string cur = linkDir;
  for (const auto& seg : Split(tgt, "/")) {
    if (seg.empty() || seg == ".") continue;
    cur = seg == ".." ? DirName(cur) : JoinPath(cur, seg);
    if (!acceptable(cur)) return false;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    std::string resolved = realPath(cur);
    if (resolved.empty() || !acceptable(resolved)) return false;
    cur = resolved;
  }
  return true;
}

// ---- Files.

namespace {

// A folder in the way of a file is removed only when it holds nothing but
// empty folders (one a sync's deletions emptied, as when the server turned
// a folder into a file): removing it loses nothing, and rmdir refuses one
// that holds anything else.
bool removedEmptyDirAt(int dirFd, const std::string& leaf) {
  if (::unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR) == 0) return true;
  if (errno != ENOTEMPTY && errno != EEXIST) return false;
  UniqueFd sub(::openat(dirFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid()) return false;
  auto entries = ReadDirEntriesAt(sub.get(), leaf);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.type != DT_DIR && e.type != DT_UNKNOWN) return false;
    if (!removedEmptyDirAt(sub.get(), e.name)) return false;
  }
  return ::unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

Result<UniqueFd> createConfinedFileAt(int dirFd, const std::string& leaf, mode_t perm, const std::string& shown,
                                      const std::string& absPath) {
  // Most files are new: made exclusively, nothing was there to judge.
  UniqueFd fresh(::openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (fresh.valid()) return fresh;
  if (errno != EEXIST) return SysError("open", absPath);
  struct stat st;
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (!removedEmptyDirAt(dirFd, leaf)) return Errorf("cannot overwrite directory {} with file", GoQuote(shown));
      return createConfinedFileAt(dirFd, leaf, perm, shown, absPath);
    }
    // A link is replaced, never written through; so is a pipe or device,
    // which opening would block on or write into.
    if (!S_ISREG(st.st_mode) && ::unlinkat(dirFd, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      return SysError("remove", absPath);
    }
  } else if (errno != ENOENT) {
    return SysError("lstat", absPath);
  }
  UniqueFd fd(::openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm));
  if (!fd.valid()) return SysError("open", absPath);
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", absPath);
  if (!S_ISREG(st.st_mode)) return Errorf("cannot overwrite {}: not a regular file", GoQuote(shown));
  return fd;
}

void noteConfinedChange() { TestPausePoint("write"); }

namespace {

constexpr std::string_view kTempMark = ".tw-new-";

// A number drawn once per process, so that two processes that were given
// one id in turn (or by two pid namespaces) still name their files apart.
uint32_t processTempSalt() {
  static const uint32_t salt = [] {
    auto hex = RandomHex(4);
    if (hex) return static_cast<uint32_t>(std::stoul(*hex, nullptr, 16));
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  return salt;
}

bool allOf(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// The parts of one of tw's temporary names: what it stands in for (the
// leaf, or ".tw-new-<hash>" for a long one) and the writer's process id.
struct tempName {
  std::string_view stem;
  int64_t pid = 0;
};

std::optional<tempName> parseTempLeaf(std::string_view name) {
  // "<stem>-<pid>-<8 hex>", the stem ".<leaf>.tw-new" or ".tw-new-<16 hex>".
  auto last = name.rfind('-');
  if (last == std::string_view::npos || name.size() - last - 1 != 8 || !allOf(name.substr(last + 1), "0123456789abcdef")) {
    return std::nullopt;
  }
  auto mid = name.rfind('-', last - 1);
  if (mid == std::string_view::npos || mid == 0) return std::nullopt;
  std::string_view pid = name.substr(mid + 1, last - mid - 1);
  if (!allOf(pid, "0123456789") || pid.size() > 10 || pid[0] == '0') return std::nullopt;
  std::string_view stem = name.substr(0, mid);
  bool hashed = stem.size() == kTempMark.size() + 16 && stem.substr(0, kTempMark.size()) == kTempMark &&
                allOf(stem.substr(kTempMark.size()), "0123456789abcdef");
  constexpr std::string_view kSuffix = ".tw-new";
  bool named = stem.size() > 1 + kSuffix.size() && stem[0] == '.' && stem.substr(stem.size() - kSuffix.size()) == kSuffix;
  if (!hashed && !named) return std::nullopt;
  return tempName{stem, std::stoll(std::string(pid))};
}

}  // namespace

std::string confinedTempLeaf(std::string_view leaf) {
  static std::atomic<uint32_t> next{0};
  std::string tail = fmt::format("-{}-{:08x}", ::getpid(), processTempSalt() + next.fetch_add(1));
  constexpr std::string_view kSuffix = ".tw-new";
  if (leaf.size() + 1 + kSuffix.size() + tail.size() <= NAME_MAX) {
    return "." + std::string(leaf) + std::string(kSuffix) + tail;
  }
  // Too long to extend: a name made from the leaf's hash instead.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : leaf) h = (h ^ c) * 1099511628211ull;
  return fmt::format("{}{:016x}{}", kTempMark, h, tail);
}

bool IsConfinedTempLeaf(std::string_view name) { return parseTempLeaf(name).has_value(); }

int64_t ConfinedTempWriter(std::string_view name) {
  auto t = parseTempLeaf(name);
  return t ? t->pid : 0;
}

void SweepConfinedTemps(const ConfinedRoot& h, std::string_view relDir, int64_t stopped) {
  auto dir = h.OpenDir(relDir);
  if (!dir) return;
  auto entries = ReadDirEntriesAt(dir->get(), h.Abs(relDir));
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;
    auto t = parseTempLeaf(e.name);
    if (!t) continue;
    bool gone = t->pid == stopped || (::kill(static_cast<pid_t>(t->pid), 0) != 0 && errno == ESRCH);
    if (gone && t->pid != ::getpid()) ::unlinkat(dir->get(), e.name.c_str(), 0);
  }
}

// ---- Replacing a file whole.

Result<ConfinedReplacement> ConfinedReplacement::Create(int dirFd, const std::string& leaf, mode_t perm,
                                                        const std::string& shown, const std::string& absPath,
                                                        std::unique_ptr<fileGuard> guard) {
  struct stat st;
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode) && !removedEmptyDirAt(dirFd, leaf)) {
      return Errorf("cannot overwrite directory {} with file", GoQuote(shown));
    }
  } else if (errno != ENOENT) {
    return SysError("lstat", absPath);
  }
  ConfinedReplacement out;
  out.dirFd_ = dirFd;
  out.leaf_ = leaf;
  out.temp_ = confinedTempLeaf(leaf);
  out.perm_ = perm;
  out.shown_ = shown;
  out.abs_ = absPath;
  out.guard_ = std::move(guard);
  // The name is this process's own; whatever holds it already (nothing
  // should) is left alone and another name taken.
  for (int tries = 0; tries < 4; tries++) {
    out.fd_ = UniqueFd(::openat(dirFd, out.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (out.fd_.valid() || errno != EEXIST) break;
    out.temp_ = confinedTempLeaf(leaf);
  }
  if (!out.fd_.valid()) return SysError("open", out.tempPath());
  out.pending_ = true;
  return out;
}

ConfinedReplacement::ConfinedReplacement(ConfinedReplacement&& o) noexcept
    : dirFd_(o.dirFd_),
      leaf_(std::move(o.leaf_)),
      temp_(std::move(o.temp_)),
      perm_(o.perm_),
      shown_(std::move(o.shown_)),
      abs_(std::move(o.abs_)),
      fd_(std::move(o.fd_)),
      pending_(std::exchange(o.pending_, false)),
      guard_(std::move(o.guard_)) {}

ConfinedReplacement::~ConfinedReplacement() { Discard(); }

std::string ConfinedReplacement::tempPath() const {
  auto slash = abs_.rfind('/');
  return slash == std::string::npos ? temp_ : abs_.substr(0, slash + 1) + temp_;
}

void ConfinedReplacement::Discard() {
  fd_ = UniqueFd();
  if (pending_) ::unlinkat(dirFd_, temp_.c_str(), 0);
  pending_ = false;
}

Err ConfinedReplacement::Commit(std::optional<struct stat>* st) {
  if (!pending_) return SysError("write", abs_, EBADF);
  Err err;
  // The mode is set on the open file, so the umask takes nothing from it.
  if (::fchmod(fd_.get(), perm_) != 0) err = SysError("chmod", abs_);
  // The new file is looked at through a handle of its own, before and after
  // it takes its name: the name may lead to another writer's file by then.
  struct stat written {};
  UniqueFd probe;
  if (!err && ::fstat(fd_.get(), &written) == 0) probe = UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  Err closeErr = fd_.Close(tempPath());
  if (!err) err = closeErr;
  if (!err && guard_) {
    err = guard_->Place(temp_);
  } else if (!err && ::renameat(dirFd_, temp_.c_str(), dirFd_, leaf_.c_str()) != 0) {
    err = errno == EISDIR || errno == ENOTEMPTY ? Errorf("cannot overwrite directory {} with file", GoQuote(shown_))
                                                 : Err(FileError("rename", tempPath(), errno, abs_));
  }
  if (err) {
    // Only this file goes: a refused swap may have left another there.
    struct stat at {};
    if (pending_ && probe.valid() && ::fstatat(dirFd_, temp_.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
        (at.st_dev != written.st_dev || at.st_ino != written.st_ino)) {
      pending_ = false;
    }
    Discard();
    return err;
  }
  pending_ = false;
  std::optional<struct stat> placed;
  struct stat now {};
  if (probe.valid() && ::fstat(probe.get(), &now) == 0 && now.st_ino == written.st_ino &&
      now.st_size == written.st_size && ModTimeNs(now) == ModTimeNs(written)) {
    placed = now;
  }
  if (guard_) guard_->Placed(placed ? &*placed : nullptr);
  if (st != nullptr) *st = placed;
  return {};
}

namespace {

constexpr size_t kCopyBuffer = 256 << 10;

// Copies the stream into an open new file; the bytes written and the first
// failure. Blocks of zero bytes become holes, so a sparse content is
// written sparse.
ConfinedWrite copyInto(int fd, const std::string& path, store::Reader& content) {
  ConfinedWrite w;
  w.Path = path;
  // Bytes in memory and kernel copies go straight in, sparse as well; the
  // buffer is only for what must be read.
  if (auto direct = content.WriteTo(fd, path)) {
    if (*direct) {
      w.Bytes = **direct;
    } else {
      w.err = direct->error();
    }
    return w;
  }
  SparseWriter out(fd, path);
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    store::ReadResult rr = content.Read(buf.get(), kCopyBuffer);
    if (rr.n > 0) {
      if (Err e = out.Write(std::string_view(buf.get(), rr.n))) {
        w.err = e;
        return w;
      }
    }
    w.Bytes = out.Size();
    if (rr.err) {
      w.err = rr.err;
      return w;
    }
    if (rr.eof) {
      w.err = out.Finish();
      return w;
    }
  }
}

ConfinedWrite failed(Err e) {
  ConfinedWrite w;
  w.err = std::move(e);
  return w;
}

// Puts a link in place of whatever file is at leaf, in one rename (checked
// by the guard, when given). False when the link could not be made; an
// error when the guard refused.
Result<bool> replaceWithLinkAt(int dirFd, const std::string& leaf, const std::string& target, fileGuard* guard) {
  std::string temp = confinedTempLeaf(leaf);
  if (::symlinkat(target.c_str(), dirFd, temp.c_str()) != 0) {
    if (errno != EEXIST) return false;
    ::unlinkat(dirFd, temp.c_str(), 0);
    if (::symlinkat(target.c_str(), dirFd, temp.c_str()) != 0) return false;
  }
  if (guard != nullptr) {
    if (Err e = guard->Place(temp)) {
      // Only this link goes: a refused swap may have left another there.
      struct stat at {};
      std::string text(target.size() + 1, '\0');
      if (::fstatat(dirFd, temp.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(at.st_mode) &&
          ::readlinkat(dirFd, temp.c_str(), text.data(), text.size()) == static_cast<ssize_t>(target.size()) &&
          text.compare(0, target.size(), target) == 0) {
        ::unlinkat(dirFd, temp.c_str(), 0);
      }
      return e;
    }
    guard->Placed(nullptr);
  } else if (::renameat(dirFd, temp.c_str(), dirFd, leaf.c_str()) != 0) {
    ::unlinkat(dirFd, temp.c_str(), 0);
    return false;
  }
  noteConfinedChange();
  return true;
}

}  // namespace

ConfinedWrite writeConfinedAt(const ConfinedRoot& h, std::string_view rel, uint32_t mode, store::Reader& content,
                              std::vector<std::string>* createdDirs) {
  auto clean = CleanConfinedRelPath(rel);
  if (!clean) return failed(clean.error());
  std::string dir, leaf;
  splitRel(*clean, &dir, &leaf);
  auto dirFd = mkdirAllNoSymlinksFd(h, dir, createdDirs);
  if (!dirFd) return failed(dirFd.error());
  std::string path = h.Abs(*clean);
  std::unique_ptr<fileGuard> guard = fileGuard::For(h, *clean);
  if (guard) {
    if (Err e = guard->Begin(dirFd->get(), leaf)) return failed(e);
  }

  mode_t perm = FilePerm(mode);
  std::string linkText;
  bool asLink = IsSymlinkMode(mode);
  if (asLink) {
    auto text = store::ReadAll(content);
    if (!text) return failed(text.error());
    linkText = std::move(*text);
  }
  // Judged by the link alone, never by what the disk holds yet: the tree's
  // other links may land in any order, and a lazy view judges the same.
  if (asLink && LinkStaysInside(*clean, linkText)) {
    struct stat st;
    if (::fstatat(dirFd->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        !removedEmptyDirAt(dirFd->get(), leaf)) {
      return failed(Errorf("cannot overwrite directory {} with file", GoQuote(rel)));
    }
    if (Err e = EnsureNoAncestorSymlinksInRoot(h, dir)) return failed(e);
    auto linked = replaceWithLinkAt(dirFd->get(), leaf, linkText, guard.get());
    if (!linked) return failed(linked.error());
    if (*linked) {
      ConfinedWrite w;
      w.Path = path;
      w.Bytes = static_cast<int64_t>(linkText.size());
      return w;
    }
  }
  // An unsafe link, or one that could not be made, is kept as its text.
  store::StringReader linkReader(linkText);
  store::Reader& src = asLink ? static_cast<store::Reader&>(linkReader) : content;
  if (asLink) perm = 0644;
  // Written under a hidden name and renamed into place: a reader, or a
  // command after a crash, sees the old file or the new one, never a part.
  auto out = ConfinedReplacement::Create(dirFd->get(), leaf, perm, std::string(rel), path, std::move(guard));
  if (!out) return failed(out.error());
  ConfinedWrite w = copyInto(out->fd(), path, src);
  if (!w.err) {
    TestPausePoint("temp");
    std::optional<struct stat> placed;
    w.err = out->Commit(&placed);
    w.HasStat = placed.has_value();
    if (placed) w.Stat = *placed;
    if (!w.err) noteConfinedChange();
  }
  return w;
}

ConfinedWrite WriteConfinedFile(const std::string& root, std::string_view rel, uint32_t mode, store::Reader& content) {
  auto abs = absPath(root);
  if (!abs) return failed(abs.error());
  auto clean = CleanConfinedRelPath(rel);
  if (!clean) return failed(clean.error());
  if (Err e = MakeDirAll(*abs, 0755)) return failed(e);
  auto h = ConfinedRoot::Open(*abs);
  if (!h) return failed(h.error());
  return writeConfinedAt(*h, rel, mode, content, nullptr);
}

Err removeConfinedAt(const ConfinedRoot& h, std::string_view rel) {
  auto clean = CleanConfinedRelPath(rel);
  if (!clean) return clean.error();
  std::string dir, leaf;
  splitRel(*clean, &dir, &leaf);
  if (!dir.empty()) {
    if (Err e = EnsureNoAncestorSymlinksInRoot(h, dir)) return IsNotExist(e) ? Err() : e;
  }
  if (std::unique_ptr<fileGuard> guard = fileGuard::For(h, *clean)) {
    auto parent = h.Dir(dir);
    if (!parent) return IsNotExist(parent.error()) ? Err() : parent.error();
    if (Err e = guard->Begin(parent->get(), leaf, true)) return e;
    auto removed = guard->Remove();
    if (!removed) return removed.error();
    if (*removed != guardedRemoval::leftToCaller) {
      guard->Removed();
      if (*removed == guardedRemoval::removed) noteConfinedChange();
      return {};
    }
  }
  Err e = h.Remove(*clean);
  if (!e) noteConfinedChange();
  return IsNotExist(e) ? Err() : e;
}

Err RemoveConfinedFile(const std::string& root, std::string_view rel) {
  auto abs = absPath(root);
  if (!abs) return abs.error();
  auto clean = CleanConfinedRelPath(rel);
  if (!clean) return clean.error();
  auto h = ConfinedRoot::Open(*abs);
  if (!h) return IsNotExist(h.error()) ? Err() : h.error();
  return removeConfinedAt(*h, *clean);
}

Result<UniqueFd> OpenConfinedFile(const std::string& root, std::string_view rel) {
  auto abs = absPath(root);
  if (!abs) return abs.error();
  auto clean = CleanConfinedRelPath(rel);
  if (!clean) return clean.error();
  auto h = ConfinedRoot::Open(*abs);
  if (!h) return h.error();
  std::string dir, leaf;
  splitRel(*clean, &dir, &leaf);
  if (!dir.empty()) {
    if (Err e = EnsureNoAncestorSymlinksInRoot(*h, dir)) return e;
  }
  struct stat st;
  if (Err e = h->Lstat(*clean, &st)) return e;
  std::string target = *clean;
  if (S_ISLNK(st.st_mode)) {
    Err refuse = Errorf("refusing to read unsafe symlink {}", GoQuote(rel));
    auto text = h->Readlink(*clean);
    if (!text || !IsSafeRelativeSymlink(*abs, h->Abs(*clean), *text)) return refuse;
    auto resolved = h->ResolveBeneath(*clean);
    if (!resolved) return refuse;
    target = *resolved;
  }
  auto fd = h->OpenFile(target, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  if (Err e = KeepRegularFile(fd->get(), GoQuote(rel), &st)) {
    if (e.As<NotRegularFile>() != nullptr) return e;
    return SysError("stat", h->Abs(target), FileErrno(e));
  }
  return fd;
}

Result<std::string> ReadConfinedFile(const std::string& root, std::string_view rel) {
  auto fd = OpenConfinedFile(root, rel);
  if (!fd) return fd.error();
  store::FdReader r(fd->get(), std::string(rel));
  return store::ReadAll(r);
}

// ---- Command-layer forms.

Result<std::string> cleanConfinedRelPath(std::string_view p) {
  auto r = CleanConfinedRelPath(p);
  if (!r) return translateWorkspaceError(r.error());
  return r;
}

Result<std::string> ensureConfinedDir(const std::string& root, std::string_view rel) {
  auto r = EnsureConfinedDir(root, rel);
  if (!r) return translateWorkspaceError(r.error());
  return r;
}

ConfinedWrite writeConfinedWorkspaceFile(const std::string& root, std::string_view rel, uint32_t mode,
                                         store::Reader& content) {
  ConfinedWrite w = WriteConfinedFile(root, rel, mode, content);
  w.err = translateWorkspaceError(w.err);
  return w;
}

Err removeConfinedWorkspaceFile(const std::string& root, std::string_view rel) {
  return translateWorkspaceError(RemoveConfinedFile(root, rel));
}

Result<std::string> readConfinedWorkspaceFile(const std::string& root, std::string_view rel) {
  auto r = ReadConfinedFile(root, rel);
  if (!r) return translateWorkspaceError(r.error());
  return r;
}

}  // namespace tw::workspace
