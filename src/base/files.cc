// Whole-file reads, atomic replacement and folder listing over POSIX calls.
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "base/kernel_copy.h"
#include "base/own_dir.h"
#include "base/random.h"

namespace tw {
namespace {

// The folder part of a path, as Go's filepath.Dir gives it for the cases
// that matter here: "." without a slash, "/" for a file at the root.
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? "/" : path.substr(0, end);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates the temporary file exclusively; retries on a name clash.
Result<std::string> createTemp(const std::string& dir, const std::string& base, UniqueFd& fd) {
  std::string prefix = (dir == "/" ? "/" : dir + "/") + "." + base + ".tmp-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = RandomHex(8);
    if (!suffix) return suffix.error();
    std::string name = prefix + *suffix;
    int f = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      fd = UniqueFd(f);
      return name;
    }
    if (errno != EEXIST) return SysError("open", name);
  }
  return SysError("open", prefix + "*", EEXIST);
}

Err writeJSONFile(const std::string& path, const Json& value, mode_t mode, int indent) {
  JSONWriteOptions opts;
  opts.indent = indent;
  opts.escapeHTML = true;
  opts.trailingNewline = true;
  auto text = MarshalJSON(value, opts);
  if (!text) return text.error();
  return WriteAtomicFile(path, *text, mode);
}

}  // namespace

Err SysError(std::string_view op, const std::string& path, int errnum) {
  return FileError(std::string(op), path, errnum);
}

std::string FileError::Text() const {
  std::string out = op_ + " " + path_;
  if (!newPath_.empty()) out += " " + newPath_;
  return out + ": " + ErrnoText(errnum_);
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns its text, which may not be in buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

// A FileError that names no operation or file.
class BareErrnoError : public FileError {
 public:
  explicit BareErrnoError(int errnum) : FileError("", "", errnum) {}
  std::string Text() const override { return ErrnoText(errnum()); }
};

}  // namespace

Err BareErrno(int errnum) { return BareErrnoError(errnum); }

bool IsNotExist(const Err& err) { return FileErrno(err) == ENOENT; }

int FileErrno(const Err& err) {
  auto* f = err.As<FileError>();
  return f ? f->errnum() : 0;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Err UniqueFd::Close(const std::string& path) {
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // The descriptor is gone even when close fails, so it is never retried.
  if (::close(fd) != 0) return SysError("close", path);
  return {};
}

Err WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Plain copy_file_range from both files' offsets until `from` ends or
// `limit` bytes went (negative: no limit).
Result<int64_t> copyRange(int from, int to, int64_t limit, const std::string& path, bool* unsupported) {
  int64_t done = 0;
  while (limit < 0 || done < limit) {
    size_t want = size_t{1} << 30;
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(limit - done, static_cast<int64_t>(want)));
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, want, 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    *unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF;
    if (done == 0 && *unsupported) return int64_t{-1};
    return SysError("copy", path);
  }
  return done;
}

}  // namespace

Result<std::optional<int64_t>> CopyInKernel(int from, int to, const std::string& path) {
  const off_t fromStart = ::lseek(from, 0, SEEK_CUR), toStart = ::lseek(to, 0, SEEK_CUR);
  struct stat st;
  const bool seekable = fromStart >= 0 && toStart >= 0 && ::fstat(from, &st) == 0 && S_ISREG(st.st_mode);
  bool unsupported = false;
  if (!seekable) {
    auto n = copyRange(from, to, -1, path, &unsupported);
    if (!n) return n.error();
    if (*n < 0) return std::optional<int64_t>();
    return std::optional<int64_t>(*n);
  }
  // Data extent by data extent: the holes between them are seeked over.
  const off_t end = st.st_size;
  off_t at = fromStart;
  bool copied = false;
  while (at < end) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // a hole to the end
      data = at;                  // holes unknown here: all of it is data
    }
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    if (::lseek(from, data, SEEK_SET) < 0) return SysError("seek", path);
    if (::lseek(to, toStart + (data - fromStart), SEEK_SET) < 0) return SysError("seek", path);
    auto n = copyRange(from, to, hole - data, path, &unsupported);
    if (!n) return n.error();
    if (*n < 0) {
      if (!copied) {
        (void)::lseek(from, fromStart, SEEK_SET);
        (void)::lseek(to, toStart, SEEK_SET);
        return std::optional<int64_t>();
      }
      return SysError("copy", path);
    }
    copied = true;
    at = data + *n;
    if (*n < hole - data) {
      // Cut short meanwhile: the copy ends where the file did.
      (void)::lseek(to, toStart + (at - fromStart), SEEK_SET);
      return std::optional<int64_t>(static_cast<int64_t>(at - fromStart));
    }
  }
  if (at < end) {
    // What is left is a hole: the copy gets its length without its blocks.
    if (::ftruncate(to, toStart + (end - fromStart)) != 0) return SysError("truncate", path);
    at = end;
    (void)::lseek(from, end, SEEK_SET);
  }
  (void)::lseek(to, toStart + (at - fromStart), SEEK_SET);
  return std::optional<int64_t>(static_cast<int64_t>(at - fromStart));
}

namespace {

// Blocks of this size that hold only zero bytes are seeked over.
constexpr size_t kSparseBlock = 4096;

bool allZero(const char* p, size_t n) {
  // The first byte, then the rest against itself shifted by one.
  return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

}  // namespace

Err SparseWriter::Write(std::string_view data) {
  // Pieces end on the file's block boundaries, so a skipped piece is a
  // whole block of the file.
  size_t pending = 0, pendingFrom = 0;
  auto flush = [&]() -> Err {
    if (pending == 0) return {};
    Err e = WriteAll(fd_, data.substr(pendingFrom, pending), path_);
    pending = 0;
    return e;
  };
  size_t i = 0;
  while (i < data.size()) {
    const size_t toBoundary = kSparseBlock - static_cast<size_t>(size_) % kSparseBlock;
    const size_t n = std::min(toBoundary, data.size() - i);
    if (n == kSparseBlock && allZero(data.data() + i, n)) {
      if (Err e = flush()) return e;
      if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return SysError("seek", path_);
      holeAtEnd_ = true;
    } else {
      if (pending == 0) pendingFrom = i;
      pending += n;
      holeAtEnd_ = false;
    }
    i += n;
    size_ += static_cast<int64_t>(n);
  }
  return flush();
}

Err SparseWriter::Finish() {
  if (holeAtEnd_ && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return SysError("truncate", path_);
  holeAtEnd_ = false;
  return {};
}

namespace {

// The rest of an open file, read to its end straight into the string (no
// bounce through a buffer of our own); `sizeHint` sizes it, one byte over
// so that the end shows without growing it. More than `maxBytes` fails with
// `tooLarge` (the file may grow while it is read).
Result<std::string> readFdToEnd(int fd, size_t sizeHint, size_t maxBytes, const std::string& path,
                                const std::function<Err()>& tooLarge) {
  std::string out(std::max<size_t>(std::min(sizeHint, maxBytes) + 1, 512), '\0');
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > maxBytes) return tooLarge();
  }
  out.resize(used);
  return out;
}

Result<std::string> readToEnd(int fd, const struct stat* st, const std::string& path) {
  size_t hint = st != nullptr && S_ISREG(st->st_mode) && st->st_size > 0 ? static_cast<size_t>(st->st_size) : 0;
  return readFdToEnd(fd, hint, std::numeric_limits<size_t>::max(), path, [] { return Err(); });
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileUpTo(path, std::numeric_limits<size_t>::max(), [] { return Err(); });
}

Result<std::string> ReadFileUpTo(const std::string& path, size_t maxBytes, const std::function<Err()>& tooLarge) {
  int f;
  do {
    f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return SysError("open", path);
  UniqueFd fd(f);
  struct stat st;
  size_t hint = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  return readFdToEnd(fd.get(), hint, maxBytes, path, tooLarge);
}

FileBytes::FileBytes(FileBytes&& o) noexcept
    : text_(std::move(o.text_)), map_(std::exchange(o.map_, nullptr)), size_(std::exchange(o.size_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  if (this != &o) {
    if (map_ != nullptr) ::munmap(map_, size_);
    text_ = std::move(o.text_);
    map_ = std::exchange(o.map_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

namespace {

// The bytes of an open file, read, never mapped: anyone may cut the file
// short while it is read, which a read survives and a mapping does not.
// Read from the same open file, so that a file replaced meanwhile is not
// read in its new form.
Result<std::string> bytesOfOpenFile(const UniqueFd& fd, const std::string& path, struct stat* statOut) {
  struct stat st;
  bool known = ::fstat(fd.get(), &st) == 0;
  if (statOut != nullptr) {
    if (known) *statOut = st;
    else *statOut = {};
  }
  return readToEnd(fd.get(), known ? &st : nullptr, path);
}

}  // namespace

Result<FileBytes> ReadFileBytes(const std::string& path, struct stat* statOut) {
  int f;
  do {
    f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return SysError("open", path);
  auto text = bytesOfOpenFile(UniqueFd(f), path, statOut);
  if (!text) return text.error();
  FileBytes out;
  out.text_ = std::move(*text);
  return out;
}

Result<FileBytes> ReadRegularFileBytes(const std::string& path, struct stat* statOut) {
  auto fd = OpenRegularFileAt(AT_FDCWD, path, O_NOFOLLOW, path);
  if (!fd) return fd.error();
  auto text = bytesOfOpenFile(*fd, path, statOut);
  if (!text) return text.error();
  FileBytes out;
  out.text_ = std::move(*text);
  return out;
}

Result<FileBytes> MapFileBytes(int fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", shown);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", shown);
  FileBytes out;
  if (st.st_size == 0) return out;
  const size_t size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return SysError("map", shown);
  (void)::madvise(p, size, MADV_SEQUENTIAL);
  out.map_ = static_cast<char*>(p);
  out.size_ = size;
  return out;
}

Result<UniqueFd> OpenNoWaitAt(int dirFd, const std::string& name, int flags, const std::string& shown,
                              struct stat* st) {
  int f;
  do {
    f = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return SysError("open", shown);
  UniqueFd fd(f);
  struct stat own;
  struct stat* s = st != nullptr ? st : &own;
  if (::fstat(fd.get(), s) != 0) return SysError("stat", shown);
  if (S_ISREG(s->st_mode)) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return SysError("fcntl", shown);
  }
  return fd;
}

Result<UniqueFd> OpenRegularFileAt(int dirFd, const std::string& name, int flags, const std::string& shown,
                                   struct stat* st) {
  struct stat own;
  struct stat* s = st != nullptr ? st : &own;
  auto fd = OpenNoWaitAt(dirFd, name, flags, shown, s);
  if (fd && !S_ISREG(s->st_mode)) return Err(NotRegularFile(shown));
  return fd;
}

Err KeepRegularFile(int fd, const std::string& shown, struct stat* st) {
  struct stat own;
  struct stat* s = st != nullptr ? st : &own;
  if (::fstat(fd, s) != 0) return SysError("stat", shown);
  if (!S_ISREG(s->st_mode)) return Err(NotRegularFile(shown));
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return SysError("fcntl", shown);
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
  struct stat st;
  auto fd = OpenRegularFileAt(AT_FDCWD, path, O_NOFOLLOW, path, &st);
  if (!fd) return fd.error();
  auto tooLarge = [&] { return Errorf("{} is larger than {} bytes", path, maxBytes); };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  return readFdToEnd(fd->get(), static_cast<size_t>(st.st_size), maxBytes, path, tooLarge);
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir);
  auto names = ReadDirNamesAt(fd, dir);
  ::close(fd);
  return names;
}

Result<std::vector<std::string>> ReadDirNamesAt(int dirFd, const std::string& shown) {
  int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return SysError("open", shown);
  DIR* d = ::fdopendir(dupFd);
  if (!d) {
    ::close(dupFd);
    return SysError("open", shown);
  }
  // The duplicate shares the caller's read position: start from the top
  // however often the folder was listed before.
  ::rewinddir(d);
  std::vector<std::string> names;
  int failed = 0;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      // A failed read must not pass for the end of a shorter listing.
      failed = errno;
      break;
    }
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  if (failed != 0) return SysError("readdirent", shown, failed);
  return names;
}

Result<std::vector<DirEntry>> ReadDirEntriesAt(int dirFd, const std::string& shown) {
  if (::lseek(dirFd, 0, SEEK_SET) < 0) return SysError("readdirent", shown);
  std::vector<DirEntry> out;
  alignas(8) char buf[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dirFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("readdirent", shown);
    }
    if (n == 0) return out;
    for (long at = 0; at < n;) {
      // The layout of struct linux_dirent64: inode, offset, record length,
      // type, then the name.
      const char* rec = buf + at;
      unsigned short len;
      std::memcpy(&len, rec + 16, sizeof len);
      const unsigned char type = static_cast<unsigned char>(rec[18]);
      std::string_view name(rec + 19);
      if (name != "." && name != "..") out.push_back(DirEntry{std::string(name), type});
      at += len;
    }
  }
}

Err MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  // Make the parent first; trailing slashes do not name a parent.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (Err e = MakeDirAll(path.substr(0, parentEnd), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int saved = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, saved);
  }
  return {};
}

Err EnsureDirMode(const std::string& path, mode_t mode) {
  // A folder that already has the mode is left alone: a chmod writes the
  // inode even when nothing changes, and callers ask on every turn.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == mode) return {};
  if (Err e = MakeDirAll(path, mode)) return e;
  if (::chmod(path.c_str(), mode) != 0) return SysError("chmod", path);
  return {};
}

Result<UniqueFd> OpenOwnDirAt(int dirFd, const std::string& name, mode_t mode, const std::string& shown) {
  if (::mkdirat(dirFd, name.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", shown);
  int f;
  do {
    f = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    int openErr = errno;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return MakeError(shown + " is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return MakeError(shown + " is not a folder");
    }
    return SysError("open", shown, openErr);
  }
  UniqueFd fd(f);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", shown);
  if (st.st_uid != ::geteuid()) return MakeError(shown + " belongs to another user");
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return SysError("chmod", shown);
  return fd;
}

Result<UniqueFd> OpenOwnDir(const std::string& path, mode_t mode) {
  std::string parent = dirOf(path);
  if (Err e = MakeDirAll(parent, 0700)) return e;
  int f;
  do {
    f = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return SysError("open", parent);
  UniqueFd pfd(f);
  return OpenOwnDirAt(pfd.get(), baseOf(path), mode, path);
}

std::string FdDirPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string ShowRealDir(std::string text, int fd, const std::string& real) {
  const std::string from = FdDirPath(fd);
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    // Only the whole number: fd 1 must not match inside fd 18.
    size_t end = at + from.size();
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      at = end;
      continue;
    }
    text.replace(at, from.size(), real);
    at += real.size();
  }
  return text;
}

Result<AtomicFileWriter> AtomicFileWriter::Create(const std::string& path, mode_t mode, AtomicWriteOptions opts) {
  const std::string dir = dirOf(path);
  if (Err e = MakeDirAll(dir, (mode & 077) ? 0755 : 0700)) return e;
  AtomicFileWriter w;
  auto tmp = createTemp(dir, baseOf(path), w.fd_);
  if (!tmp) return tmp.error();
  w.path_ = path;
  w.temp_ = std::move(*tmp);
  w.mode_ = mode;
  w.opts_ = opts;
  return w;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : path_(std::move(o.path_)),
      temp_(std::exchange(o.temp_, {})),
      mode_(o.mode_),
      opts_(o.opts_),
      fd_(std::move(o.fd_)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::move(o.path_);
    temp_ = std::exchange(o.temp_, {});
    mode_ = o.mode_;
    opts_ = o.opts_;
    fd_ = std::move(o.fd_);
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  fd_ = UniqueFd();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

namespace {

// A test hook: while the file TW_TEST_FULL_DISK names exists, a file
// written in its folder or below fails as on a full disk, where no file
// system of a chosen size can be mounted. Without the variable it costs a
// comparison.
bool inFullTestFolder(const std::string& dir) {
  static const std::string marker = [] {
    const char* v = std::getenv("TW_TEST_FULL_DISK");
    return v == nullptr ? std::string() : std::string(v);
  }();
  if (marker.empty()) return false;
  struct stat m, full, at;
  if (::stat(marker.c_str(), &m) != 0 || ::stat(dirOf(marker).c_str(), &full) != 0) return false;
  std::string d = dir;
  if (::stat(d.c_str(), &at) != 0) return false;
  for (int depth = 0; depth < 256; ++depth) {
    if (at.st_dev == full.st_dev && at.st_ino == full.st_ino) return true;
    struct stat up;
    d += "/..";
    if (::stat(d.c_str(), &up) != 0 || (up.st_dev == at.st_dev && up.st_ino == at.st_ino)) return false;  // the root
    at = up;
  }
  return false;
}

}  // namespace

Err AtomicFileWriter::Write(std::string_view data) {
  if (!fd_.valid()) return SysError("write", temp_.empty() ? path_ : temp_, EBADF);
  if (!data.empty() && inFullTestFolder(dirOf(path_))) return SysError("write", temp_, ENOSPC);
  return WriteAll(fd_.get(), data, temp_);
}

Err AtomicFileWriter::Commit() {
  if (!fd_.valid()) return SysError("write", temp_.empty() ? path_ : temp_, EBADF);
  const std::string& name = temp_;
  Err err;
  if (::fchmod(fd_.get(), mode_) != 0) err = SysError("chmod", name);
  if (!err && opts_.sync && ::fsync(fd_.get()) != 0) err = SysError("sync", name);
  if (!err) err = fd_.Close(name);
  // Set the mode by name as well: some file systems ignore fchmod.
  if (!err && ::chmod(name.c_str(), mode_) != 0) err = SysError("chmod", name);
  if (!err && ::rename(name.c_str(), path_.c_str()) != 0) err = FileError("rename", name, errno, path_);
  if (err) {
    discard();
    return err;
  }
  temp_.clear();
  return {};
}

Err WriteAtomicFile(const std::string& path, std::string_view bytes, mode_t mode, AtomicWriteOptions opts) {
  auto w = AtomicFileWriter::Create(path, mode, opts);
  if (!w) return w.error();
  if (Err e = w->Write(bytes)) return e;
  return w->Commit();
}

Result<Json> ReadJSONFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  return ParseJSON(*text);
}

Err WriteJSONFile(const std::string& path, const Json& value, mode_t mode) {
  return writeJSONFile(path, value, mode, 2);
}

Err WriteCompactJSONFile(const std::string& path, const Json& value, mode_t mode) {
  return writeJSONFile(path, value, mode, -1);
}

}  // namespace tw
