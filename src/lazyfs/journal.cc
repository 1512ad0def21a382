// The journal's record form, its validation and damage (refused, with the
// damaged part kept in a cut copy), and the two scans that read a
// layer folder without opening it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/json_scan.h"
#include "base/random.h"
#include "base/text.h"
#include "base/time_format.h"
#include "lazyfs/errors.h"
#include "lazyfs/json_object.h"
#include "lazyfs/layer.h"
#include "lazyfs/layer_internal.h"
#include "lazyfs/paths.h"

namespace tw::lazyfs {
namespace {

// Turns layer changes into one-line JSON records and back, and replays an index line by line up to
// the first record that does not decode or validate. That scan gives the length of the good
// prefix; what follows it is copied to a file of its own, and CutDamagedJournal alone then
// truncates the index, holding a lock on the folder. The offline readers open the folder first and
// the index relative to it, and take either one missing as an empty journal. A last line without
// its line feed is ignored by the scan, though RecordedBase reads it.
void appendEntryJSON(std::string& out, const localEntry& e) {
  out += "{\"k\":";
  AppendJSONString(out, e.Kind, true);
  // Zero, empty and false values are left out, so a reader has to take a missing member as that
  // value. Numbers are decimal: mode 0755 is written as "m":493.
  if (e.Mode != 0) out.append(",\"m\":").append(fmt::format_int(e.Mode).c_str());
  if (!e.Hash.empty()) {
    out += ",\"h\":";
    AppendJSONString(out, e.Hash, true);
  }
  if (e.Size != 0) out.append(",\"s\":").append(fmt::format_int(e.Size).c_str());
  if (!e.Local.empty()) {
    out += ",\"l\":";
    AppendJSONString(out, e.Local, true);
  }
  if (!e.Target.empty()) {
    out += ",\"t\":";
    AppendJSONString(out, e.Target, true);
    // The text member loses bytes that are not UTF-8, so the exact ones follow in hexadecimal: a
    // target of the letter a and the byte 0xFF adds "th":"61ff".
    if (!ValidUTF8(e.Target)) {
      out += ",\"th\":";
      appendHexString(out, e.Target);
    }
  }
  if (e.Opaque) out += ",\"o\":true";
  if (e.Perm != 0) out.append(",\"p\":").append(fmt::format_int(e.Perm).c_str());
  if (e.MTime != 0) out.append(",\"mt\":").append(fmt::format_int(e.MTime).c_str());
  if (e.ATime != 0) out.append(",\"at\":").append(fmt::format_int(e.ATime).c_str());
  if (e.Base) out += ",\"b\":true";
  out += '}';
}

// Fills e from the object at the scanner. decodeMembers skips null members before the function
// sees them, so their fields stay as they stood; after an error e may be half filled.
Err decodeEntry(JSONScanner& in, localEntry& e) {
  std::string hex;
  // Kept apart from hex so that a present but empty "th" still counts: it decodes to no bytes and
  // empties the target.
  bool hasHex = false;
  Err err = decodeMembers(in, [&](JSONScanner& s, std::string_view key) -> Err {
    if (FieldMatch(key, "k")) return s.String(e.Kind);
    if (FieldMatch(key, "m")) return decodeUint32(s, e.Mode);
    if (FieldMatch(key, "h")) return s.String(e.Hash);
    if (FieldMatch(key, "s")) return s.Int64(e.Size);
    if (FieldMatch(key, "l")) return s.String(e.Local);
    if (FieldMatch(key, "t")) return s.String(e.Target);
    if (FieldMatch(key, "o")) return s.Bool(e.Opaque);
    if (FieldMatch(key, "p")) return decodeUint32(s, e.Perm);
    if (FieldMatch(key, "mt")) return s.Int64(e.MTime);
    if (FieldMatch(key, "at")) return s.Int64(e.ATime);
    if (FieldMatch(key, "b")) return s.Bool(e.Base);
    if (FieldMatch(key, "th")) {
      hasHex = true;
      return s.String(hex);
    }
    // Reading past an unknown member keeps the scanner in step and lets a record with extra
    // members decode.
    return s.SkipValue();
  });
  if (err) return err;
  // Applied after the walk because "t" and "th" may come in either order; done inside it, a later
  // "t" would overwrite the exact bytes. An odd count of digits or an uppercase digit fails the
  // entry.
  if (hasHex && !decodeHexString(hex, e.Target)) return MakeError("lazyfs: a link's target is damaged");
  return {};
}

// Whether a path can be written to the journal and read back unchanged:
// valid UTF-8 (the encoder would replace bad bytes) and no control
// characters, which no file name of a workspace should hold.
bool journalSafe(std::string_view p) {
  for (char c : p) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20,
    // refusing every name that is not ASCII.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return ValidUTF8(p);
}

}  // namespace

namespace {

// {"snapshot":true,"base":...,"set":{...}} with the members that apply.
template <class Set, class Entry>
void appendRecord(std::string& out, bool snapshot, const std::string& base, int64_t baseTime, const Set& set,
                  const Entry& entryOf) {
  out += '{';
  // The comma goes before each member but the first, so any of them may be absent: a lone base
  // gives {"base":"..."} and no members at all give {}.
  bool first = true;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (snapshot) {
    sep();
    out += "\"snapshot\":true";
  }
  if (!base.empty()) {
    sep();
    out += "\"base\":";
    AppendJSONString(out, base, true);
  }
  if (baseTime != 0) {
    sep();
    out += "\"bt\":" + std::to_string(baseTime);
  }
  if (!set.empty()) {
    sep();
    out += "\"set\":{";
    bool firstPath = true;
    // Ordered maps iterate in byte order.
    for (const auto& [path, entry] : set) {
      if (!firstPath) out += ',';
      firstPath = false;
      AppendJSONString(out, path, true);
      out += ':';
      // A null pointer from entryOf stands for a removal, which lets one body write both optional
      // entries and the plain ones of a snapshot.
      if (const localEntry* e = entryOf(entry)) {
        appendEntryJSON(out, *e);
      } else {
        out += "null";
      }
    }
    out += '}';
  }
  out += '}';
}

}  // namespace

// Appends no line feed. The scan takes a record as finished only at one, so the writer of the line
// has to add it.
void appendRecordJSON(std::string& out, const record& r) {
  appendRecord(out, r.Snapshot, r.Base, r.BaseTime, r.Set,
               [](const std::optional<localEntry>& e) { return e ? &*e : static_cast<const localEntry*>(nullptr); });
}

// Writes a whole state as one record. Its entries are not optional, so a snapshot written here
// holds no removals.
void appendSnapshotJSON(std::string& out, const std::string& base,
                        const std::map<std::string, localEntry, std::less<>>& entries, int64_t baseTime) {
  appendRecord(out, true, base, baseTime, entries, [](const localEntry& e) { return &e; });
}

// Checks the form alone: paths and content names are left to validateRecordSet, so a caller that
// skips it works with unchecked ones. The text null decodes to a record with nothing set.
Result<record> decodeRecord(std::string_view line) {
  record r;
  // A null path in the set is a removal, so the set's members see their nulls.
  auto setMember = [&r](JSONScanner& s, std::string_view path) -> Err {
    // A path repeated within one line ends with its last value: an entry followed by null leaves a
    // removal, and a second entry takes nothing over from the first.
    std::optional<localEntry>& slot = r.Set[std::string(path)];
    if (s.ConsumeNull()) {
      slot = std::nullopt;
      return {};
    }
    localEntry e;
    if (Err err = decodeEntry(s, e)) return err;
    slot = std::move(e);
    return {};
  };
  Err err = decodeObjectText(line, [&](JSONScanner& s, std::string_view key) -> Err {
    if (FieldMatch(key, "snapshot")) return s.Bool(r.Snapshot);
    if (FieldMatch(key, "base")) return s.String(r.Base);
    if (FieldMatch(key, "bt")) return s.Int64(r.BaseTime);
    // Nulls are passed on just inside the set; a null for "set" itself is skipped by the outer
    // walk and leaves the set empty.
    if (FieldMatch(key, "set")) return decodeMembers(s, setMember, nullMembers::kPass);
    return s.SkipValue();
  });
  if (err) return err;
  return r;
}

// Refuses an entry that would put something other than a folder at an included path or above it.
// With /a/b included, a file at /a or /a/b is refused, while one at /a/b/c passes.
Err checkIncludedFolder(const std::string& path, const std::optional<localEntry>& entry,
                        const std::vector<std::string>& included) {
  // Removing is the user's to do (the mount shows the folder gone, status
  // every file under it deleted); a file or link in its place is no slice.
  if (!entry || entry->Kind == kEntryDir || entry->Kind == kEntryWhiteout) return {};
  for (const auto& inc : included) {
    auto cleaned = cleanPath(inc);
    // The included path is the one tested for lying below the entry's path, not the reverse. One
    // that cannot be cleaned is passed over.
    if (cleaned && isAtOrBelow(*cleaned, path)) {
      return WrapText(ErrInvalid(), "lazyfs: " + GoQuote(path) + " would be a " + entry->Kind + " where the slice has " +
                                        (*cleaned == path ? "its included path" : "a folder above its included path " +
                                                                                     *cleaned) +
                                        ": invalid argument");
    }
  }
  return {};
}

// Runs before a record is handed on, and the first failure refuses the whole record, so no part of
// it is applied.
Err validateRecordSet(const std::map<std::string, std::optional<localEntry>>& set,
                      const std::vector<std::string>& included) {
  for (const auto& [path, entry] : set) {
    auto cleaned = cleanWritablePath(path);
    if (!cleaned) return cleaned.error();
    // The path must already be in its cleaned form, because its text is the map key: two spellings
    // of one path would become two entries. The root cannot be an entry.
    if (*cleaned == "/" || *cleaned != path || !journalSafe(path)) {
      return WrapText(ErrInvalid(), "lazyfs: invalid journal path " + GoQuote(path) + ": invalid argument");
    }
    // Only a file entry needs a local content name; removals and the other kinds pass without one.
    if (entry && entry->Kind == kEntryFile && !isLocalName(entry->Local)) {
      return WrapText(ErrInvalid(), "lazyfs: invalid local content name " + GoQuote(entry->Local) + " for " + path +
                                        ": invalid argument");
    }
    if (Err e = checkIncludedFolder(path, entry, included)) return e;
  }
  return {};
}

// Hands each good record to fn in file order and stops at the first bad one, so fn has already
// seen the records before the damage. A tail without a line feed is not damage, but it lies beyond
// good.
journalScan scanJournal(const std::string& index, std::string_view data, const std::vector<std::string>& included,
                        const std::function<void(record&)>& fn) {
  journalScan out;
  size_t pos = 0;
  for (size_t line = 1;; ++line) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) break;
    auto rec = decodeRecord(data.substr(pos, nl - pos));
    Err cause = rec ? validateRecordSet(rec->Set, included) : Wrap(rec.error(), "it does not decode");
    if (cause) {
      JournalDamage d;
      d.Index = index;
      d.Line = line;
      d.Offset = pos;
      d.After = size_t(std::count(data.begin() + long(nl) + 1, data.end(), '\n'));
      // The text has to be taken before the move on the next line gives cause away.
      d.Cause = cause.Text();
      d.CauseErr = std::move(cause);
      out.damage = std::move(d);
      break;
    }
    fn(*rec);
    pos = nl + 1;
  }
  // pos moves only past accepted lines. After two good lines of 40 bytes each, line feeds
  // included, and a bad third, good is 80, the offset where the third begins.
  out.good = pos;
  return out;
}

namespace {

constexpr std::string_view kCutPrefix = "index.cut-";

// "20240102T030405Z" for a file name.
std::string stamp() {
  std::string t = FormatRFC3339(Now());
  std::string out;
  for (char c : t) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

// The names of the folder's cut copies.
std::vector<std::string> cutCopies(int dirfd) {
  std::vector<std::string> out;
  // Opening "." gives a descriptor with its own read position, so listing does not disturb dirfd.
  // The directory stream takes it over and closedir closes it.
  UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = fd.valid() ? ::fdopendir(fd.release()) : nullptr;
  if (d == nullptr) return out;
  while (dirent* de = ::readdir(d)) {
    if (std::string_view(de->d_name).starts_with(kCutPrefix)) out.emplace_back(de->d_name);
  }
  ::closedir(d);
  return out;
}

// A cut copy's bytes; none when it is no regular file or cannot be read.
std::optional<std::string> readCutCopy(int dirfd, const std::string& name) {
  auto fd = OpenRegularFileAt(dirfd, name, O_NOFOLLOW, name);
  if (!fd) return std::nullopt;
  auto data = readAllFd(fd->get(), name);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

// Returns the path of a copy holding exactly these bytes, reusing one that is already there.
// Checking the same damage again therefore adds no file, and a later cut can name the copy an
// earlier check made.
Result<std::string> keepCutCopy(int dirfd, const std::string& dir, std::string_view bytes) {
  for (const auto& name : cutCopies(dirfd)) {
    auto have = readCutCopy(dirfd, name);
    if (have && *have == bytes) return dir + "/" + name;
  }
  std::string name;
  UniqueFd fd;
  // O_EXCL refuses a name already taken, so up to ten names are tried, each with a new suffix. An
  // error other than EEXIST ends the loop at once, since another name would not help.
  for (int attempt = 0; attempt < 10 && !fd.valid(); ++attempt) {
    auto suffix = RandomHex(2);
    if (!suffix) return suffix.error();
    name = std::string(kCutPrefix) + stamp() + "-" + *suffix;
    fd = UniqueFd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) break;
  }
  const std::string path = dir + "/" + name;
  if (!fd.valid()) return Wrap(SysError("open", path), "lazyfs: keeping the damaged end of " + dir + "/index");
  // Each step runs only if those before it succeeded, so the first error is the one reported. The
  // bytes must be synced before a caller cuts them from the index.
  Err err = WriteAll(fd.get(), bytes, path);
  if (!err && ::fsync(fd.get()) != 0) err = SysError("sync", path);
  if (!err) err = fd.Close(path);
  // A partial copy is removed: it would not equal the bytes on the next attempt and would be left
  // lying beside the full one.
  if (err) {
    ::unlinkat(dirfd, name.c_str(), 0);
    return Wrap(err, "lazyfs: keeping the damaged end of " + dir + "/index");
  }
  (void)::fsync(dirfd);
  return path;
}

// Goes by shape, not by member name, so it may gather a quoted value that is no content name. A
// copy that cannot be read adds nothing.
std::set<std::string, std::less<>> cutCopyNames(int dirfd) {
  std::set<std::string, std::less<>> names;
  for (const auto& name : cutCopies(dirfd)) {
    auto data = readCutCopy(dirfd, name);
    if (!data) continue;
    // Any quoted run of 32 lowercase hexadecimal digits: a damaged line
    // still names its contents.
    for (size_t q = data->find('"'); q != std::string::npos; q = data->find('"', q + 1)) {
      // q is tried as an opening quote and q + 33 must be the closing one; the bound is tested
      // first to keep the index inside the data. Closing quotes are tried as opening ones too, so
      // the search need not know whether it is within a string.
      if (q + 33 < data->size() && (*data)[q + 33] == '"' && isLocalName(std::string_view(*data).substr(q + 1, 32))) {
        names.insert(data->substr(q + 1, 32));
      }
    }
  }
  return names;
}

Err JournalDamageError(const JournalDamage& d, const std::string& mountDir) {
  const std::string dir = mountDir.empty() ? "<dir>" : mountDir;
  std::string message = d.Index + ", line " + std::to_string(d.Line) + ": " + d.Cause;
  // The phrase serves both message and hint. An After of 4 gives "that line and the 4 after it".
  std::string lines = d.After == 0 ? "that line" : d.After == 1 ? "that line and the one after it"
                                                                 : fmt::format("that line and the {} after it", d.After);
  if (!d.Copy.empty()) message += " (" + lines + (d.After == 0 ? " is" : " are") + " kept in " + d.Copy + ")";
  std::string hint = "Nothing was changed. To go on without " + lines + ": tw mount --cut-journal " + dir;
  if (!d.Copy.empty()) hint += " (the local contents they name stay until you delete " + d.Copy + ")";
  hint += "; tw checkpoint list then shows the states tw rewind can put back. Or mend the line and mount again.";
  Error e("lazy_workspace_damaged", std::move(message), std::move(hint));
  e.Cause = d.CauseErr;
  return Err(std::move(e));
}

// The same rule validateRecordSet applies on reading: a path that fails here would make the next
// scan report its line as damaged.
bool journalSafePath(std::string_view path) { return journalSafe(path); }

// Uses lstat, so a symbolic link is refused even when it leads to a folder.
Err verifyRealDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path);
  if (!S_ISDIR(st.st_mode)) {
    return WrapText(ErrInvalid(), "lazyfs: " + path + " is not a real directory: invalid argument");
  }
  return {};
}

// Reads relative to dirfd; dir serves only the messages. A missing index sets missing and returns
// empty text without an error, so a caller that ignores the flag sees an empty journal.
Result<std::string> readIndexAt(const std::string& dir, int dirfd, bool& missing) {
  missing = false;
  const std::string path = dir + "/index";
  struct stat st;
  // A link is examined as itself, so it fails the regular-file test below whatever it points to.
  if (::fstatat(dirfd, "index", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return SysError("lstat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    return WrapText(ErrInvalid(), "lazyfs: " + dir + "/index is not a regular file: invalid argument");
  }
  // Without waiting, should a named pipe have replaced the file since.
  auto fd = OpenRegularFileAt(dirfd, "index", O_NOFOLLOW, path);
  if (!fd) {
    // The index may vanish or change its kind between the check above and this open, so both
    // outcomes are told apart again.
    if (IsNotExist(fd.error())) {
      missing = true;
      return std::string();
    }
    if (fd.error().As<NotRegularFile>() != nullptr) {
      return WrapText(ErrInvalid(), "lazyfs: " + dir + "/index is not a regular file: invalid argument");
    }
    return fd.error();
  }
  return readAllFd(fd->get(), path);
}

Result<std::string> readAllFd(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  // The size is only a hint for the reservation; the loop reads until end of file, so a file that
  // grows or reports no size is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // The call was interrupted before it read anything, so repeating it loses no bytes.
      if (errno == EINTR) continue;
      return SysError("read", path);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// Opens the folder for the offline scans: nothing there is no error.
Result<UniqueFd> openScanDir(const std::string& dir, bool& missing) {
  missing = false;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      missing = true;
      // The descriptor is invalid although the result is a success: callers must test missing
      // before they use it.
      return UniqueFd();
    }
    return SysError("lstat", dir);
  }
  if (!S_ISDIR(st.st_mode)) {
    return WrapText(ErrInvalid(), "lazyfs: " + dir + " is not a real directory: invalid argument");
  }
  // O_NOFOLLOW repeats the check at the open itself, should a link have taken the folder's place
  // since the lstat.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", dir);
  return fd;
}

}  // namespace

// Gives the base of the last snapshot ahead of the first piece that does not decode, or empty text
// when there is none. Paths are not validated, so it can read past a line where scanJournal stops.
Result<std::string> RecordedBase(const std::string& dir) {
  bool missing = false;
  auto fd = openScanDir(dir, missing);
  if (!fd) return fd.error();
  if (missing) return std::string();
  auto data = readIndexAt(dir, fd->get(), missing);
  if (!data) return data.error();
  std::string base;
  // Every piece between line feeds, the last one too (a final line without
  // its line feed counts here); the empty piece after a final line feed
  // does not decode and ends the reading.
  size_t pos = 0;
  for (;;) {
    size_t nl = data->find('\n', pos);
    std::string_view piece =
        std::string_view(*data).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    auto rec = decodeRecord(piece);
    if (!rec) break;
    // A base in any other record is ignored, and a later snapshot without one resets the result to
    // empty.
    if (rec->Snapshot) base = rec->Base;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return base;
}

// Takes no lock and leaves the index alone, but does write a cut copy when it finds damage. An
// empty optional covers a missing folder, a missing index and a journal without damage.
Result<std::optional<JournalDamage>> FindJournalDamage(const std::string& dir,
                                                      const std::vector<std::string>& included) {
  bool missing = false;
  auto fd = openScanDir(dir, missing);
  if (!fd) return fd.error();
  if (missing) return std::optional<JournalDamage>();
  auto data = readIndexAt(dir, fd->get(), missing);
  if (!data) return data.error();
  journalScan scan = scanJournal(dir + "/index", *data, included, [](record&) {});
  if (!scan.damage) return std::optional<JournalDamage>();
  auto copy = keepCutCopy(fd->get(), dir, std::string_view(*data).substr(scan.good));
  // Nothing is cut here, so failing to keep a copy is no error: Copy stays empty and
  // JournalDamageError leaves it out of the text.
  if (copy) scan.damage->Copy = *copy;
  return scan.damage;
}

Err CheckJournal(const std::string& dir, const std::vector<std::string>& included, const std::string& mountDir) {
  auto d = FindJournalDamage(dir, included);
  if (!d) return d.error();
  // d is a Result around an optional: *d tells whether damage was found, and **d is the damage.
  return *d ? JournalDamageError(**d, mountDir) : Err();
}

Result<std::optional<JournalDamage>> CutDamagedJournal(const std::string& dir,
                                                      const std::vector<std::string>& included) {
  bool missing = false;
  auto fd = openScanDir(dir, missing);
  if (!fd) return fd.error();
  if (missing) return std::optional<JournalDamage>();
  // Taken before the index is read, or another holder of the lock could append between scan and
  // truncation and lose those records. LOCK_NB fails at once instead of waiting, and the lock ends
  // when fd closes on return.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return WrapText(ErrLayerBusy(), "lazyfs: " + dir + " is in use by another process");
    return SysError("flock", dir);
  }
  const std::string index = dir + "/index";
  auto data = readIndexAt(dir, fd->get(), missing);
  if (!data) return data.error();
  journalScan scan = scanJournal(index, *data, included, [](record&) {});
  if (!scan.damage) return std::optional<JournalDamage>();
  // The copy first: nothing is cut that is not kept.
  auto copy = keepCutCopy(fd->get(), dir, std::string_view(*data).substr(scan.good));
  // Unlike in FindJournalDamage, a failed copy ends the call here, with the index still whole.
  if (!copy) return copy.error();
  scan.damage->Copy = *copy;
  UniqueFd journal(::openat(fd->get(), "index", O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!journal.valid()) return SysError("open", index);
  if (::ftruncate(journal.get(), off_t(scan.good)) != 0) return SysError("truncate", index);
  if (::fsync(journal.get()) != 0) return SysError("sync", index);
  if (Err e = journal.Close(index)) return e;
  return scan.damage;
}

namespace {

// The hashes that "h" members name in text that may not decode: a damaged
// line, a cut copy.
void hashesNamedIn(std::string_view text, std::set<std::string>& out) {
  // Matches the exact form appendEntryJSON writes, so an "h" with a space after its colon is not
  // found.
  constexpr std::string_view kMember = "\"h\":\"";
  for (size_t at = text.find(kMember); at != std::string_view::npos; at = text.find(kMember, at + 1)) {
    size_t from = at + kMember.size(), to = text.find('"', from);
    // With no quote left in the text, no later member can be complete either.
    if (to == std::string_view::npos) break;
    if (to > from) out.insert(std::string(text.substr(from, to - from)));
  }
}

}  // namespace

// Replays the index past damaged lines and returns the hashes sorted and without duplicates. One
// that a later record replaced or removed is left out, unless a damaged line or a cut copy names
// it.
Result<std::vector<std::string>> ReferencedHashes(const std::string& dir) {
  bool missing = false;
  auto fd = openScanDir(dir, missing);
  if (!fd) return fd.error();
  if (missing) return std::vector<std::string>{};
  auto data = readIndexAt(dir, fd->get(), missing);
  if (!data) return data.error();
  std::map<std::string, localEntry> state;
  std::set<std::string> hashes;
  size_t pos = 0;
  for (;;) {
    size_t nl = data->find('\n', pos);
    if (nl == std::string::npos) break;  // a torn last line is not read
    std::string_view line = std::string_view(*data).substr(pos, nl - pos);
    pos = nl + 1;
    auto rec = decodeRecord(line);
    if (!rec) {
      // A damaged line is kept for the user to mend or cut: what it names
      // stays, and the lines after it count.
      hashesNamedIn(line, hashes);
      continue;
    }
    // A snapshot replaces everything before it. With the state just cleared, a null in the same
    // record has nothing to erase.
    if (rec->Snapshot) state.clear();
    for (auto& [path, entry] : rec->Set) {
      if (entry) {
        state[path] = std::move(*entry);
      } else if (!rec->Snapshot) {
        state.erase(path);
      }
    }
  }
  for (const auto& [path, e] : state) {
    // Chosen after the replay, so only entries still standing count. The text search over damaged
    // lines cannot see kind or Base and takes every "h" it finds.
    if (e.Kind == kEntryRef && !e.Hash.empty() && !e.Base) hashes.insert(e.Hash);
  }
  // What the cut copies name stays as long as they do.
  for (const auto& name : cutCopies(fd->get())) {
    if (auto text = readCutCopy(fd->get(), name)) hashesNamedIn(*text, hashes);
  }
  return std::vector<std::string>(hashes.begin(), hashes.end());
}

}  // namespace tw::lazyfs
