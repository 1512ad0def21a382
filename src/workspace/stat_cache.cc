// Reading, asking and writing the stat cache.
#include "workspace/stat_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_scan.h"
#include "base/random.h"
#include "cli/workspace_meta.h"
#include "workspace/derived_form.h"

namespace tw::workspace {
namespace {

int64_t toNs(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

template <class T>
bool readInt(const SortedJson& obj, const char* key, T* dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  *dst = it->get<T>();
  return true;
}

// Walks the usual form (an object whose "files" member maps each path to an
// entry of known members, once each, integers and a string, no nulls),
// handing every entry to `fn` with its path and hash as views of the text.
// A string with escapes, anything else, or `fn` refusing an entry gives
// false: the caller then takes the general decoder.
template <class F>
bool walkStatCache(std::string_view text, F&& fn) {
  JSONScanner sc(text);
  std::string_view key;
  bool seenFiles = false;
  if (!sc.beginObject()) return false;
  while (sc.nextMemberView(&key)) {
    if (key != "files") {
      if (!sc.skipValue()) return false;
      continue;
    }
    if (seenFiles || !sc.beginObject()) return false;
    seenFiles = true;
    StatCacheRecord rec;
    while (sc.nextMemberView(&rec.path)) {
      if (!sc.beginObject()) return false;
      unsigned seen = 0;
      auto once = [&](unsigned bit) { return (seen & bit) ? sc.fail() : (seen |= bit, true); };
      rec.hash = {};
      rec.Size = rec.ModTimeNs = rec.ChangeTimeNs = 0;
      rec.Inode = 0;
      rec.Mode = 0;
      while (sc.nextMemberView(&key)) {
        int64_t n = 0;
        if (key == "content_hash") {
          if (!once(1) || !sc.readStringView(&rec.hash)) return false;
          continue;
        }
        if (key != "size" && key != "mtime_ns" && key != "mode" && key != "ctime_ns" && key != "ino") {
          if (!sc.skipValue()) return false;
          continue;
        }
        if (!sc.readInt64(&n)) return false;
        if (key == "size") {
          if (!once(2)) return false;
          rec.Size = n;
        } else if (key == "mtime_ns") {
          if (!once(4)) return false;
          rec.ModTimeNs = n;
        } else if (key == "mode") {
          if (!once(8)) return false;
          rec.Mode = static_cast<uint32_t>(n);
        } else if (key == "ctime_ns") {
          if (!once(16)) return false;
          rec.ChangeTimeNs = n;
        } else {
          if (!once(32)) return false;
          rec.Inode = static_cast<uint64_t>(n);
        }
      }
      if (!sc.ok() || !fn(rec)) return false;
    }
  }
  return sc.finish() && seenFiles;
}

// The usual form into the map; a repeated path is the general reader's.
bool scanStatCache(std::string_view text, std::map<std::string, StatCacheEntry>* files) {
  return walkStatCache(text, [&](const StatCacheRecord& rec) {
    auto before = files->size();
    files->emplace_hint(files->end(), std::string(rec.path), rec.Entry());
    return files->size() != before;
  });
}

// The files of stat_cache.json: the usual form read without a document
// tree, anything else by the general decoder. False when the text does not
// decode, `files` is absent or null, or an entry is not of its form.
bool decodeStatCache(std::string_view text, StatCache* out) {
  if (scanStatCache(text, &out->Files)) return true;
  out->Files.clear();
  auto doc = ParseSortedJSON(text);
  if (!doc || !doc->is_object()) return false;
  auto files = doc->find("files");
  if (files == doc->end() || !files->is_object()) return false;
  for (auto it = files->begin(); it != files->end(); ++it) {
    const SortedJson& v = it.value();
    if (!v.is_object()) return false;
    StatCacheEntry e;
    bool ok = readInt(v, "size", &e.Size) && readInt(v, "mtime_ns", &e.ModTimeNs) && readInt(v, "mode", &e.Mode) &&
              readInt(v, "ctime_ns", &e.ChangeTimeNs) && readInt(v, "ino", &e.Inode);
    auto hash = v.find("content_hash");
    if (hash != v.end() && !hash->is_null()) {
      if (!hash->is_string()) ok = false;
      else e.ContentHash = hash->get<std::string>();
    }
    if (!ok) return false;
    out->Files.emplace_hint(out->Files.end(), it.key(), std::move(e));
  }
  return true;
}

constexpr std::string_view kFormKind = "twstat01";
// A record: offset of its strings, the lengths of path and hash, size,
// modification and change times, inode, mode, padding.
constexpr size_t kRecordBytes = 8 + 4 + 4 + 8 + 8 + 8 + 8 + 4 + 4;

std::string formPath(const std::string& root) { return cli::twFileOf(root, "stat_cache.bin"); }

// The body of the binary form of entries in path order.
template <class Entries>
std::string statFormBody(const Entries& entries) {
  std::string records, strings;
  uint64_t count = 0;
  for (const auto& [path, e] : entries) {
    appendRaw(records, static_cast<uint64_t>(strings.size()));
    appendRaw(records, static_cast<uint32_t>(path.size()));
    appendRaw(records, static_cast<uint32_t>(e.ContentHash.size()));
    appendRaw(records, e.Size);
    appendRaw(records, e.ModTimeNs);
    appendRaw(records, e.ChangeTimeNs);
    appendRaw(records, e.Inode);
    appendRaw(records, e.Mode);
    appendRaw(records, uint32_t{0});
    strings += path;
    strings += e.ContentHash;
    ++count;
  }
  std::string body;
  body.reserve(8 + records.size() + strings.size());
  appendRaw(body, count);
  body += records;
  body += strings;
  return body;
}

}  // namespace

uint32_t NormalizedFileMode(mode_t st_mode) { return (st_mode & 0111) ? 0100755 : 0100644; }
int64_t ModTimeNs(const struct stat& st) { return toNs(st.st_mtim); }
int64_t ChangeTimeNs(const struct stat& st) { return toNs(st.st_ctim); }

FileStat FileStatOf(const struct stat& st) {
  return FileStat{static_cast<int64_t>(st.st_size), ModTimeNs(st), NormalizedFileMode(st.st_mode), ChangeTimeNs(st),
                  static_cast<uint64_t>(st.st_ino)};
}

Json StatCacheEntry::ToJSON() const {
  return JSONObject()
      .Add("size", Size)
      .Add("mtime_ns", ModTimeNs)
      .Add("mode", Mode)
      .Add("content_hash", ContentHash)
      .Add("ctime_ns", ChangeTimeNs)
      .Add("ino", Inode)
      .Build();
}

std::string* StatCache::Hash(const std::string& relPath, const FileStat& st) {
  auto it = Files.find(relPath);
  if (it == Files.end()) return nullptr;
  StatCacheEntry& e = it->second;
  // An entry without change time or inode (an older cache) vouches for
  // nothing.
  if (e.Size != st.Size || e.ModTimeNs != st.ModTimeNs || e.Mode != st.Mode || e.ContentHash.empty() ||
      e.ChangeTimeNs == 0 || e.ChangeTimeNs != st.ChangeTimeNs || e.Inode == 0 || e.Inode != st.Inode) {
    return nullptr;
  }
  if (st.ModTimeNs >= writtenAtNs || st.ChangeTimeNs >= writtenAtNs) return nullptr;
  return &e.ContentHash;
}

StatCache ReadStatCache(const std::string& root) {
  StatCacheIndex index = StatCacheIndex::Read(root);
  StatCache out;
  for (size_t i = 0; i < index.size(); ++i) {
    StatCacheRecord r = index.at(i);
    out.Files.emplace_hint(out.Files.end(), std::string(r.path), r.Entry());
  }
  out.writtenAtNs = index.writtenAtNs();
  return out;
}

StatCacheIndex StatCacheIndex::Read(const std::string& root) {
  StatCacheIndex out;
  std::string path = cli::twFileOf(root, "stat_cache.json");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return out;
  if (auto form = readDerivedForm(formPath(root), kFormKind, stampOf(st))) {
    out.body_.Map(std::move(*form));
    if (out.open()) {
      out.writtenAtNs_ = ModTimeNs(st);
      return out;
    }
    out = StatCacheIndex();
  }
  // The JSON file, read through one open file so that its stamp and its
  // bytes belong together.
  auto bytes = ReadFileBytes(path, &st);
  if (!bytes) return out;
  StatCache decoded;
  if (!decodeStatCache(bytes->view(), &decoded)) return out;
  out.body_.Hold(statFormBody(decoded.Files));
  if (!out.open()) return StatCacheIndex();
  out.writtenAtNs_ = ModTimeNs(st);
  writeDerivedForm(formPath(root), kFormKind, stampOf(st), out.body_.held());
  return out;
}

bool StatCacheIndex::open() {
  const std::string_view all = body();
  if (all.size() < 8) return false;
  const uint64_t count = loadAt<uint64_t>(all, 0);
  if (count > (all.size() - 8) / kRecordBytes) return false;
  count_ = static_cast<size_t>(count);
  const std::string_view strings = all.substr(8 + count_ * kRecordBytes);
  std::string_view prev;
  for (size_t i = 0; i < count_; ++i) {
    const size_t at = 8 + i * kRecordBytes;
    const uint64_t off = loadAt<uint64_t>(all, at);
    const uint64_t total = uint64_t{loadAt<uint32_t>(all, at + 8)} + loadAt<uint32_t>(all, at + 12);
    if (off > strings.size() || total > strings.size() - off) return false;
    std::string_view path = strings.substr(static_cast<size_t>(off), loadAt<uint32_t>(all, at + 8));
    if (i > 0 && !(prev < path)) return false;
    prev = path;
  }
  return true;
}

StatCacheRecord StatCacheIndex::at(size_t i) const {
  const std::string_view all = body();
  const std::string_view strings = all.substr(8 + count_ * kRecordBytes);
  const size_t at = 8 + i * kRecordBytes;
  const size_t off = static_cast<size_t>(loadAt<uint64_t>(all, at));
  const uint32_t pathLen = loadAt<uint32_t>(all, at + 8), hashLen = loadAt<uint32_t>(all, at + 12);
  StatCacheRecord r;
  r.path = strings.substr(off, pathLen);
  r.hash = strings.substr(off + pathLen, hashLen);
  r.Size = loadAt<int64_t>(all, at + 16);
  r.ModTimeNs = loadAt<int64_t>(all, at + 24);
  r.ChangeTimeNs = loadAt<int64_t>(all, at + 32);
  r.Inode = loadAt<uint64_t>(all, at + 40);
  r.Mode = loadAt<uint32_t>(all, at + 48);
  return r;
}

std::optional<StatCacheRecord> StatCacheIndex::Find(std::string_view path) const {
  if (count_ == 0) return std::nullopt;
  const std::string_view all = body();
  const std::string_view strings = all.substr(8 + count_ * kRecordBytes);
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const size_t at = 8 + mid * kRecordBytes;
    std::string_view p = strings.substr(static_cast<size_t>(loadAt<uint64_t>(all, at)), loadAt<uint32_t>(all, at + 8));
    if (p < path) lo = mid + 1;
    else hi = mid;
  }
  if (lo < count_) {
    StatCacheRecord r = at(lo);
    if (r.path == path) return r;
  }
  return std::nullopt;
}

std::string_view StatCacheIndex::Vouch(const StatCacheRecord& e, const FileStat& st) const {
  if (e.Size != st.Size || e.ModTimeNs != st.ModTimeNs || e.Mode != st.Mode || e.hash.empty() ||
      e.ChangeTimeNs == 0 || e.ChangeTimeNs != st.ChangeTimeNs || e.Inode == 0 || e.Inode != st.Inode) {
    return {};
  }
  if (st.ModTimeNs >= writtenAtNs_ || st.ChangeTimeNs >= writtenAtNs_) return {};
  return e.hash;
}

void WriteStatCache(const std::string& root, const std::map<std::string, StatCacheEntry>& files) {
  std::string dir = cli::twDirOf(root);
  if (MakeDirAll(dir, 0755)) return;
  auto suffix = RandomHex(8);
  if (!suffix) return;
  std::string tmp = dir + "/stat_cache-" + *suffix + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  // Written entry by entry, byte for byte as the compact encoder (HTML
  // escaped, no trailing newline) writes the document of ToJSON(): the
  // document of a large workspace would cost many times the file.
  constexpr size_t kFlushAt = 1 << 20;
  std::string buf;
  buf.reserve(kFlushAt + 4096);
  buf += "{\"files\":{";
  bool first = true;
  Err err;
  for (const auto& [path, e] : files) {
    if (!first) buf += ',';
    first = false;
    AppendJSONString(buf, path, true);
    buf += ":{\"size\":";
    buf += std::to_string(e.Size);
    buf += ",\"mtime_ns\":";
    buf += std::to_string(e.ModTimeNs);
    buf += ",\"mode\":";
    buf += std::to_string(e.Mode);
    buf += ",\"content_hash\":";
    AppendJSONString(buf, e.ContentHash, true);
    buf += ",\"ctime_ns\":";
    buf += std::to_string(e.ChangeTimeNs);
    buf += ",\"ino\":";
    buf += std::to_string(e.Inode);
    buf += '}';
    if (buf.size() >= kFlushAt) {
      if ((err = WriteAll(fd.get(), buf, tmp))) break;
      buf.clear();
    }
  }
  buf += "}}";
  if (!err) err = WriteAll(fd.get(), buf, tmp);
  // The binary form is stamped with the file written here.
  struct stat written;
  const bool stamped = !err && ::fstat(fd.get(), &written) == 0;
  Err closeErr = fd.Close(tmp);
  if (err || closeErr || ::rename(tmp.c_str(), (dir + "/stat_cache.json").c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  if (stamped) writeDerivedForm(formPath(root), kFormKind, stampOf(written), statFormBody(files));
}

std::optional<StatCacheEntry> StatCacheEntryFor(const struct stat& st, const std::string& contentHash) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  FileStat fs = FileStatOf(st);
  return StatCacheEntry{fs.Size, fs.ModTimeNs, fs.Mode, contentHash, fs.ChangeTimeNs, fs.Inode};
}

}  // namespace tw::workspace
