// The journal's record form, its validation, and the two scans that read a
// layer folder without opening it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/json_scan.h"
#include "base/text.h"
#include "lazyfs/errors.h"
#include "lazyfs/json_object.h"
#include "lazyfs/layer.h"
#include "lazyfs/layer_internal.h"
#include "lazyfs/paths.h"

namespace tw::lazyfs {
namespace {

void appendEntryJSON(std::string& out, const localEntry& e) {
  out += "{\"k\":";
  AppendJSONString(out, e.Kind, true);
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
  }
  if (e.Opaque) out += ",\"o\":true";
  out += '}';
}

Err decodeEntry(JSONScanner& in, localEntry& e) {
  return decodeMembers(in, [&e](JSONScanner& s, std::string_view key) -> Err {
    if (FieldMatch(key, "k")) return s.String(e.Kind);
    if (FieldMatch(key, "m")) return decodeUint32(s, e.Mode);
    if (FieldMatch(key, "h")) return s.String(e.Hash);
    if (FieldMatch(key, "s")) return s.Int64(e.Size);
    if (FieldMatch(key, "l")) return s.String(e.Local);
    if (FieldMatch(key, "t")) return s.String(e.Target);
    if (FieldMatch(key, "o")) return s.Bool(e.Opaque);
    return s.SkipValue();
  });
}

// Whether a path can be written to the journal and read back unchanged:
// valid UTF-8 (the encoder would replace bad bytes) and no control
// characters, which no file name of a workspace should hold.
bool journalSafe(std::string_view p) {
  for (char c : p) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return ValidUTF8(p);
}

}  // namespace

namespace {

// {"snapshot":true,"base":...,"set":{...}} with the members that apply.
template <class Set, class Entry>
void appendRecord(std::string& out, bool snapshot, const std::string& base, const Set& set, const Entry& entryOf) {
  out += '{';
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

void appendRecordJSON(std::string& out, const record& r) {
  appendRecord(out, r.Snapshot, r.Base, r.Set,
               [](const std::optional<localEntry>& e) { return e ? &*e : static_cast<const localEntry*>(nullptr); });
}

void appendSnapshotJSON(std::string& out, const std::string& base,
                        const std::map<std::string, localEntry, std::less<>>& entries) {
  appendRecord(out, true, base, entries, [](const localEntry& e) { return &e; });
}

Result<record> decodeRecord(std::string_view line) {
  record r;
  // A null path in the set is a removal, so the set's members see their nulls.
  auto setMember = [&r](JSONScanner& s, std::string_view path) -> Err {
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
    if (FieldMatch(key, "set")) return decodeMembers(s, setMember, nullMembers::kPass);
    return s.SkipValue();
  });
  if (err) return err;
  return r;
}

Err validateRecordSet(const std::map<std::string, std::optional<localEntry>>& set) {
  for (const auto& [path, entry] : set) {
    auto cleaned = cleanWritablePath(path);
    if (!cleaned) return cleaned.error();
    if (*cleaned == "/" || *cleaned != path || !journalSafe(path)) {
      return WrapText(ErrInvalid(), "lazyfs: invalid journal path " + GoQuote(path) + ": invalid argument");
    }
    if (entry && entry->Kind == kEntryFile && !isLocalName(entry->Local)) {
      return WrapText(ErrInvalid(), "lazyfs: invalid local content name " + GoQuote(entry->Local) + " for " + path +
                                        ": invalid argument");
    }
  }
  return {};
}

Err validateJournalLine(const std::string& index, size_t line,
                        const std::map<std::string, std::optional<localEntry>>& set) {
  Err cause = validateRecordSet(set);
  if (!cause) return {};
  // The line decodes, so it is no torn tail: nothing is cut, and the
  // workspace waits for the line to be mended.
  Error e("lazy_workspace_damaged", index + ", line " + std::to_string(line) + ": " + cause.Text(),
          "The journal is left as it was: mend or remove that line (the other edits stay), then try again.");
  e.Cause = std::move(cause);
  return Err(std::move(e));
}

Err forEachJournalRecord(std::string_view data, size_t* good, const std::function<Err(size_t, record&)>& fn) {
  size_t pos = 0;
  Err err;
  for (size_t line = 1; !err; ++line) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) break;
    auto rec = decodeRecord(data.substr(pos, nl - pos));
    if (!rec) break;
    err = fn(line, *rec);
    if (!err) pos = nl + 1;
  }
  *good = pos;
  return err;
}

bool journalSafePath(std::string_view path) { return journalSafe(path); }

Err verifyRealDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path);
  if (!S_ISDIR(st.st_mode)) {
    return WrapText(ErrInvalid(), "lazyfs: " + path + " is not a real directory: invalid argument");
  }
  return {};
}

Result<std::string> readIndexAt(const std::string& dir, int dirfd, bool& missing) {
  missing = false;
  const std::string path = dir + "/index";
  struct stat st;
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
  UniqueFd fd(::openat(dirfd, "index", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return SysError("open", path);
  }
  return readAllFd(fd.get(), path);
}

Result<std::string> readAllFd(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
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
      return UniqueFd();
    }
    return SysError("lstat", dir);
  }
  if (!S_ISDIR(st.st_mode)) {
    return WrapText(ErrInvalid(), "lazyfs: " + dir + " is not a real directory: invalid argument");
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", dir);
  return fd;
}

}  // namespace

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
    if (rec->Snapshot) base = rec->Base;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return base;
}

Err CheckJournal(const std::string& dir) {
  bool missing = false;
  auto fd = openScanDir(dir, missing);
  if (!fd) return fd.error();
  if (missing) return {};
  auto data = readIndexAt(dir, fd->get(), missing);
  if (!data) return data.error();
  size_t good = 0;
  return forEachJournalRecord(*data, &good, [&](size_t line, record& rec) {
    return validateJournalLine(dir + "/index", line, rec.Set);
  });
}

Result<std::vector<std::string>> ReferencedHashes(const std::string& dir) {
  bool missing = false;
  auto fd = openScanDir(dir, missing);
  if (!fd) return fd.error();
  if (missing) return std::vector<std::string>{};
  auto data = readIndexAt(dir, fd->get(), missing);
  if (!data) return data.error();
  std::map<std::string, localEntry> state;
  size_t pos = 0;
  for (;;) {
    size_t nl = data->find('\n', pos);
    if (nl == std::string::npos) break;  // a torn last line is not read
    auto rec = decodeRecord(std::string_view(*data).substr(pos, nl - pos));
    if (!rec) break;
    pos = nl + 1;
    if (rec->Snapshot) state.clear();
    for (auto& [path, entry] : rec->Set) {
      if (entry) {
        state[path] = std::move(*entry);
      } else if (!rec->Snapshot) {
        state.erase(path);
      }
    }
  }
  std::set<std::string> hashes;
  for (const auto& [path, e] : state) {
    if (e.Kind == kEntryRef && !e.Hash.empty()) hashes.insert(e.Hash);
  }
  return std::vector<std::string>(hashes.begin(), hashes.end());
}

}  // namespace tw::lazyfs
