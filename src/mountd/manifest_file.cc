// Manifest files, listing conversion and the base-files digest.
#include "mountd/manifest_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"
#include "proto/core/v1/common.pb.h"
#include "store/listing_cache.h"

namespace tw::mountd {
namespace {

constexpr size_t kBufferSize = 256 * 1024;
// Manifest lines average about this many bytes.
constexpr int64_t kBytesPerEntry = 160;

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result views either `s` or `scratch`, so it lasts only while both stay unchanged. The reader
// below uses one scratch for all lines and is done with a line before trimming the next.
std::string_view trimLine(std::string_view s, std::string& scratch) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  // Unicode blanks around a line are rare; trim them the slow way.
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    scratch = TrimSpace(s);
    return scratch;
  }
  return s;
}

}  // namespace

// With '/' turned into '_' the name stays a single path component, whatever the commit id holds.
std::string ManifestPath(const std::string& root, std::string_view id, std::string_view commitID) {
  std::string name = "manifest-";
  for (char c : commitID) {
    bool keep = c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    name += keep ? c : '_';
  }
  return JoinPath(StateDir(root, id), name);
}

namespace {

// Both WriteManifest overloads end here. `each(i)` returns a reference to entry i, so one loop
// serves entries held by value and by pointer without copying them.
template <typename Each>
Err writeManifestLines(const std::string& path, size_t n, Each each) {
  auto w = AtomicFileWriter::Create(path, 0600);
  if (!w) return w.error();
  std::string buf;
  // The extra 4 KiB lets the line that passes the flush mark fit without a reallocation, unless
  // that line alone is longer.
  buf.reserve(kBufferSize + 4096);
  for (size_t i = 0; i < n; ++i) {
    lazyfs::AppendBaseEntryJSON(buf, each(i));
    buf += '\n';
    if (buf.size() >= kBufferSize) {
      if (Err err = w->Write(buf)) return err;
      buf.clear();
    }
  }
  // Writes what the last flush left, possibly nothing. An error return up to here skips Commit, so
  // a partly written manifest does not replace the one at `path`.
  if (Err err = w->Write(buf)) return err;
  return w->Commit();
}

}  // namespace

Err WriteManifest(const std::string& path, const std::vector<lazyfs::BaseEntry>& entries) {
  return writeManifestLines(path, entries.size(), [&](size_t i) -> const lazyfs::BaseEntry& { return entries[i]; });
}

Err WriteManifest(const std::string& path, const std::vector<const lazyfs::BaseEntry*>& entries) {
  return writeManifestLines(path, entries.size(), [&](size_t i) -> const lazyfs::BaseEntry& { return *entries[i]; });
}

namespace {

// The manifest in the open file `fd` (stat `st`, taken when it was opened).
Result<std::shared_ptr<const lazyfs::Manifest>> readManifestFd(const UniqueFd& fd, const struct stat& st,
                                                               const std::string& path, const std::string& commitID) {
  std::vector<lazyfs::BaseEntry> entries;
  // An estimate to save regrowth: a file of 1600 bytes reserves 11 places. A wrong guess costs
  // memory or time, not entries.
  if (st.st_size > 0) entries.reserve(static_cast<size_t>(st.st_size / kBytesPerEntry + 1));

  std::string buf(kBufferSize, '\0');
  // `carry` holds the beginning of a line whose end has not been read yet.
  std::string carry, scratch;
  int64_t lineNo = 0;
  auto decode = [&](std::string_view line) -> Err {
    // Counted before the blank check, so an error names the line's real position in the file.
    ++lineNo;
    line = trimLine(line, scratch);
    if (line.empty()) return {};
    auto e = lazyfs::DecodeBaseEntry(line);
    if (!e) return Wrap(e.error(), fmt::format("reading manifest {} line {}", path, lineNo));
    entries.push_back(std::move(*e));
    return {};
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal came before any byte was read; the same read is simply repeated.
      if (errno == EINTR) continue;
      return SysError("read", path);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    for (;;) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // The chunk ends inside a line. Its rest must be copied, because the next read overwrites
        // `buf`; a line longer than the buffer grows here over several reads.
        carry.append(chunk);
        break;
      }
      // A line that lies whole in the chunk is decoded in place; otherwise its end is first joined
      // to the carried beginning.
      if (carry.empty()) {
        if (Err e = decode(chunk.substr(0, nl))) return e;
      } else {
        carry.append(chunk.substr(0, nl));
        if (Err e = decode(carry)) return e;
        carry.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!carry.empty()) {
    if (Err e = decode(carry)) return e;
  }
  // Errors between entries, such as a path listed twice, come from this call and carry neither the
  // file name nor a line number.
  return lazyfs::NewManifest(commitID, std::move(entries));
}

// One file's identity: a manifest file is only ever replaced (a new inode),
// never rewritten in place, so the same inode at the same size and
// modification time holds the same bytes. The change time is left out: a
// hard link changes it.
struct fileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtimeNs;
  // Part of the key because a manifest carries its commit id: one file read for two commits gives
  // two manifests.
  std::string commitID;
  auto operator<=>(const fileKey&) const = default;
};

struct sharedManifests {
  std::mutex mu;
  // Guarded by `mu`. The pointers are weak, so the table does not keep a manifest in memory after
  // its last user drops it.
  std::map<fileKey, std::weak_ptr<const lazyfs::Manifest>> loaded;
};

sharedManifests& shared() {
  // Never deleted, so it still exists for code that runs while the process exits.
  static sharedManifests* s = new sharedManifests;
  return *s;
}

}  // namespace

Result<std::shared_ptr<const lazyfs::Manifest>> ReadManifest(const std::string& path, const std::string& commitID) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path);
  return readManifestFd(fd, st, path, commitID);
}

Result<std::shared_ptr<const lazyfs::Manifest>> ReadManifestShared(const std::string& path,
                                                                   const std::string& commitID) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path);
  struct stat st{};
  // Asked of the open descriptor, not the path, so the key describes the very file that is read
  // below, even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path);
  fileKey key{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
              commitID};
  sharedManifests& s = shared();
  {
    std::lock_guard lock(s.mu);
    auto it = s.loaded.find(key);
    if (it != s.loaded.end()) {
      // lock() gives null once the last user is gone, and the file is then parsed again.
      if (auto alive = it->second.lock()) return alive;
    }
  }
  // Parsed outside the lock: two first loads of one file at once both parse,
  // and the later one is kept.
  auto m = readManifestFd(fd, st, path, commitID);
  // A failed read leaves nothing in the table, so the next call tries the file anew.
  if (!m) return m;
  std::lock_guard lock(s.mu);
  std::erase_if(s.loaded, [](const auto& kv) { return kv.second.expired(); });
  s.loaded[key] = *m;
  return m;
}

Result<std::shared_ptr<const lazyfs::Manifest>> LoadManifest(const std::string& root, const Record& record) {
  auto m = ReadManifestShared(ManifestPath(root, record.ID, record.BaseCommit), record.BaseCommit);
  // Any other failure, such as a damaged line, stays the result; falling back then would hide it
  // behind older content.
  if (!m && IsNotExist(m.error())) {
    auto older = ReadManifestShared(JoinPath(StateDir(root, record.ID), "manifest"), record.BaseCommit);
    // Neither there: the commit's file is the one missing.
    if (older || !IsNotExist(older.error())) m = std::move(older);
  }
  if (!m) return m;
  // Covers the fallback file too, whose name does not tell which commit it belongs to.
  if (Err e = CheckManifest(record, **m)) {
    return Wrap(e, "reading manifest " + ManifestPath(root, record.ID, record.BaseCommit));
  }
  return m;
}

std::string ManifestCheck(const lazyfs::Manifest& manifest) {
  FileDigest d;
  std::string content;
  for (const auto& e : manifest.Entries()) {
    // Kind, hash, size and target travel as the content part, while path and mode go to Add on
    // their own. Kind 1, hash "h" and size 3 give "1:h:3:" before the target, which comes last, so
    // colons inside it cannot be taken for separators.
    content = fmt::format("{}:{}:{}:", int(e.Kind), e.ContentHash, e.Size);
    content += e.Target;
    d.Add(e.Path, content, e.Mode);
  }
  return d.Text();
}

Err CheckManifest(const Record& record, const lazyfs::Manifest& manifest) {
  // A kept check decides alone; the file count is then not looked at.
  if (!record.ManifestCheck.empty()) {
    if (ManifestCheck(manifest) == record.ManifestCheck) return {};
    return MakeError("its entries are not those it was written with");
  }
  int64_t files = ManifestFileCount(manifest);
  // A count of zero in the record compares nothing, so the manifest passes.
  if (record.Files > 0 && files != record.Files) {
    return Errorf("it lists {} files where its record counts {}", files, record.Files);
  }
  return {};
}

std::vector<lazyfs::BaseEntry> ManifestEntries(const std::vector<tarnwick::core::v1::TreeEntry>& entries) {
  namespace v1 = tarnwick::core::v1;
  std::vector<lazyfs::BaseEntry> out;
  out.reserve(entries.size());
  for (const auto& t : entries) {
    lazyfs::BaseEntry e;
    e.Path = t.path();
    e.Mode = t.mode();
    e.Size = t.size();
    e.ContentHash = t.content_hash();
    e.Target = t.symlink_target();
    // Folders go by the kind alone, links by kind or mode: an entry without a kind but with mode
    // 0120777 becomes a Symlink. What remains is a File.
    if (t.kind() == v1::ENTRY_KIND_DIRECTORY) {
      e.Kind = lazyfs::Kind::Directory;
    } else if (t.kind() == v1::ENTRY_KIND_SYMLINK || (t.mode() & lazyfs::kModeTypeMask) == lazyfs::kModeSymlink) {
      e.Kind = lazyfs::Kind::Symlink;
    } else {
      e.Kind = lazyfs::Kind::File;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Builds two runs sorted by path, the surviving base entries and the newest changed ones, and
// merges them. Removal applies to base entries alone, so removing "/k" while adding "/k/in" keeps
// "/k/in".
std::vector<lazyfs::BaseEntry> ApplyManifestDelta(const lazyfs::Manifest& base, const std::vector<std::string>& removed,
                                                  std::vector<lazyfs::BaseEntry> changed) {
  auto byPath = [](const lazyfs::BaseEntry& a, const lazyfs::BaseEntry& b) { return a.Path < b.Path; };
  // Must be stable: entries of one path keep their given order, so the later one overwrites the
  // earlier in the loop below. "/k" with h2 and then h3 leaves h3.
  std::stable_sort(changed.begin(), changed.end(), byPath);
  // Of the entries of one path the last wins.
  std::vector<lazyfs::BaseEntry> latest;
  latest.reserve(changed.size());
  for (auto& e : changed) {
    if (!latest.empty() && latest.back().Path == e.Path) {
      latest.back() = std::move(e);
    } else {
      latest.push_back(std::move(e));
    }
  }
  const std::set<std::string, std::less<>> gone(removed.begin(), removed.end());
  const std::vector<const lazyfs::BaseEntry*> listed = base.Listed();
  std::vector<lazyfs::BaseEntry> out;
  out.reserve(listed.size() + latest.size());
  for (const lazyfs::BaseEntry* e : listed) {
    if (!gone.empty() && store::removedByDelta(e->Path, gone)) continue;
    // `latest` is sorted and has no path twice, as the search needs. Skipping the base entry here
    // keeps its path from appearing twice after the merge.
    if (std::binary_search(latest.begin(), latest.end(), *e, byPath)) continue;
    out.push_back(*e);
  }
  // Taken before the changed entries are appended, since it marks where the first run ends for
  // inplace_merge.
  const auto kept = static_cast<std::ptrdiff_t>(out.size());
  // The merge needs this run sorted by path, and the order of Listed() is not relied on; the check
  // saves the sort when it already fits.
  if (!std::is_sorted(out.begin(), out.end(), byPath)) std::sort(out.begin(), out.end(), byPath);
  std::move(latest.begin(), latest.end(), std::back_inserter(out));
  std::inplace_merge(out.begin(), out.begin() + kept, out.end(), byPath);
  return out;
}

int64_t ManifestFileCount(const lazyfs::Manifest& manifest) {
  int64_t n = 0;
  for (const auto& e : manifest.Entries()) {
    if (!e.IsDir()) ++n;
  }
  return n;
}

std::pair<uint64_t, uint64_t> MultisetFileHash(std::string_view path, std::string_view contentHash, uint32_t mode) {
  constexpr uint64_t kOffset = 0xcbf29ce484222325ull, kPrime = 0x100000001b3ull;
  // The mode in octal, without the formatting library: this runs once per
  // file of a base.
  char octal[12];
  // Digits are filled in from the end. Twelve places are enough, as a 32-bit value has at most 11
  // octal digits.
  size_t at = sizeof octal;
  // Tests at the end so that mode 0 gives "0" and not an empty text; 0100644 gives "100644".
  do {
    octal[--at] = char('0' + (mode & 7));
    mode >>= 3;
  } while (mode != 0);
  const std::string_view m(octal + at, sizeof octal - at);
  uint64_t a = kOffset, b = kOffset;
  // Both hashes start from the same value but swap the order of xor and multiply, and below also
  // the order of the fields, so the second is not a copy of the first.
  auto fnv1a = [&](std::string_view s) {
    for (unsigned char c : s) a = (a ^ c) * kPrime;
  };
  auto fnv1 = [&](std::string_view s) {
    for (unsigned char c : s) b = (b * kPrime) ^ c;
  };
  // Ends a field: without it, path "/a" with hash "bc" would feed the same bytes as "/ab" with
  // "c". The length is passed because the view would otherwise stop before the zero byte.
  const std::string_view zero("\0", 1);
  fnv1a(path);
  fnv1a(zero);
  fnv1a(contentHash);
  fnv1a(zero);
  fnv1a(m);
  // Records keep digests built from these hashes, and CheckManifest compares them as text.
  // Changing the prefix, the field order or the mode's form would make manifests with a kept check
  // fail to load.
  fnv1("tw-manifest-v1:");
  fnv1(m);
  fnv1(zero);
  fnv1(path);
  fnv1(zero);
  fnv1(contentHash);
  return {a, b};
}

void FileDigest::Add(std::string_view path, std::string_view contentHash, uint32_t mode) {
  auto [a, b] = MultisetFileHash(path, contentHash, mode);
  ++count_;
  // Unsigned addition wraps and, like xor, gives the same result in any order, so callers need not
  // sort.
  sum1_ += a;
  sum2_ += b;
  // Two equal files cancel out here but still raise the count, so repeats are not lost from the
  // digest.
  xor1_ ^= a;
}

std::string FileDigest::Text() const { return fmt::format("{}:{:016x}:{:016x}:{:016x}", count_, sum1_, sum2_, xor1_); }

}  // namespace tw::mountd

namespace tw::mountd {

std::string ManifestDigest(const std::shared_ptr<const lazyfs::Manifest>& manifest) {
  struct memo {
    std::weak_ptr<const lazyfs::Manifest> of;
    std::string text;
  };
  static std::mutex* mu = new std::mutex;
  static auto* known = new std::map<const lazyfs::Manifest*, memo>;
  // The address alone is not enough, as a new manifest may sit where a freed one was. When neither
  // owner orders before the other, both share one control block, and the weak pointer keeps that
  // block from being reused.
  auto same = [&](const memo& m) {
    return !m.of.expired() && !m.of.owner_before(manifest) && !manifest.owner_before(m.of);
  };
  {
    std::lock_guard lock(*mu);
    auto it = known->find(manifest.get());
    if (it != known->end() && same(it->second)) return it->second.text;
  }
  // Worked out without the lock, so a large manifest does not hold up other callers. Two threads
  // may both do the work and then store the same text.
  FileDigest digest;
  manifest->Files([&](const lazyfs::BaseEntry& e) { digest.Add(e.Path, e.ContentHash, e.Mode); });
  std::string text = digest.Text();
  std::lock_guard lock(*mu);
  // Drops the memos of freed manifests, which would otherwise pile up in a map that lives as long
  // as the process.
  std::erase_if(*known, [](const auto& kv) { return kv.second.of.expired(); });
  (*known)[manifest.get()] = memo{manifest, text};
  return text;
}

}  // namespace tw::mountd
