// Reading, asking and writing the stat cache.
#include "workspace/stat_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/files.h"
#include "base/json_scan.h"
#include "base/tasks.h"
#include "workspace/derived_form.h"
#include "wsmeta/workspace_meta.h"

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
      rec.Lines = kLinesUnknown;
      while (sc.nextMemberView(&key)) {
        int64_t n = 0;
        if (key == "content_hash") {
          if (!once(1) || !sc.readStringView(&rec.hash)) return false;
          continue;
        }
        if (key != "size" && key != "mtime_ns" && key != "mode" && key != "ctime_ns" && key != "ino" &&
            key != "lines") {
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
        } else if (key == "lines") {
          if (!once(64)) return false;
          rec.Lines = n;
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
              readInt(v, "ctime_ns", &e.ChangeTimeNs) && readInt(v, "ino", &e.Inode) && readInt(v, "lines", &e.Lines);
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

constexpr std::string_view kFormKind = "twstat02";
// A record: offset of its strings, the lengths of path and hash, size,
// modification and change times, inode, mode, padding, lines.
constexpr size_t kRecordBytes = 8 + 4 + 4 + 8 + 8 + 8 + 8 + 4 + 4 + 8;

std::string formPath(const std::string& root) { return wsmeta::twFileOf(root, "stat_cache.bin"); }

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
    appendRaw(records, e.Lines);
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
  JSONObject o;
  o.Add("size", Size)
      .Add("mtime_ns", ModTimeNs)
      .Add("mode", Mode)
      .Add("content_hash", ContentHash)
      .Add("ctime_ns", ChangeTimeNs)
      .Add("ino", Inode);
  if (Lines != kLinesUnknown) o.Add("lines", Lines);
  return std::move(o).Build();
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

namespace {

constexpr std::string_view kDeltaKind = "twstatd2";
// A delta is kept for a cache of at least this many entries, while at most
// one in kDeltaShare of them differ: a whole rewrite then costs far more
// than hashing those files again when the delta is lost.
constexpr size_t kDeltaMinEntries = 4096;
constexpr size_t kDeltaShare = 64;

std::string deltaPath(const std::string& root) { return wsmeta::twFileOf(root, "stat_cache.delta"); }

// A delta record that takes its path out of the cache (no scan entry has
// mode 0).
StatCacheRecord removedRecord(std::string_view path) {
  StatCacheRecord r;
  r.path = path;
  return r;
}

}  // namespace

StatCacheIndex StatCacheIndex::Read(const std::string& root) {
  StatCacheIndex out;
  std::string path = wsmeta::twFileOf(root, "stat_cache.json");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return out;
  bool mapped = false;
  if (auto form = readDerivedForm(formPath(root), kFormKind, stampOf(st))) {
    out.main_.body.Map(std::move(*form));
    mapped = out.main_.open();
    if (!mapped) out = StatCacheIndex();
  }
  if (!mapped) {
    // The JSON file, read through one open file so that its stamp and its
    // bytes belong together.
    auto bytes = ReadRegularFileBytes(path, &st);
    if (!bytes) return out;
    StatCache decoded;
    if (!decodeStatCache(bytes->view(), &decoded)) return out;
    out.main_.body.Hold(statFormBody(decoded.Files));
    if (!out.main_.open()) return StatCacheIndex();
    writeDerivedForm(formPath(root), kFormKind, stampOf(st), out.main_.body.held());
  }
  out.writtenAtNs_ = ModTimeNs(st);
  out.source_ = stampOf(st);
  struct stat deltaStat;
  auto delta = readDerivedForm(deltaPath(root), kDeltaKind, *out.source_, &deltaStat);
  if (!delta) return out;
  out.delta_.body.Map(std::move(*delta));
  if (!out.delta_.open()) {
    out.delta_ = form();
    return out;
  }
  out.deltaWrittenAtNs_ = ModTimeNs(deltaStat);
  return out;
}

class StatCacheIndex::merged {
 public:
  explicit merged(const StatCacheIndex& x) : x_(x) { settle(); }
  bool done() const { return i_ >= x_.main_.count && j_ >= x_.delta_.count; }
  const StatCacheRecord& get() const { return cur_; }
  void next() {
    if (fromDelta_) {
      ++j_;
      if (i_ < x_.main_.count && x_.main_.at(i_, 0).path == cur_.path) ++i_;
    } else {
      ++i_;
    }
    settle();
  }

 private:
  // Points at the next record, passing over the delta's removals.
  void settle() {
    for (;;) {
      const bool haveMain = i_ < x_.main_.count, haveDelta = j_ < x_.delta_.count;
      if (!haveMain && !haveDelta) return;
      StatCacheRecord m = haveMain ? x_.main_.at(i_, x_.writtenAtNs_) : StatCacheRecord{};
      if (haveDelta) {
        StatCacheRecord d = x_.delta_.at(j_, x_.deltaWrittenAtNs_);
        if (!haveMain || !(m.path < d.path)) {
          if (d.Mode == 0) {
            if (haveMain && m.path == d.path) ++i_;
            ++j_;
            continue;
          }
          cur_ = d;
          fromDelta_ = true;
          return;
        }
      }
      cur_ = m;
      fromDelta_ = false;
      return;
    }
  }

  const StatCacheIndex& x_;
  size_t i_ = 0, j_ = 0;
  StatCacheRecord cur_;
  bool fromDelta_ = false;
};

const std::vector<StatCacheRecord>& StatCacheIndex::all() const {
  if (!all_) {
    all_.emplace();
    all_->reserve(main_.count + delta_.count);
    for (merged c(*this); !c.done(); c.next()) all_->push_back(c.get());
  }
  return *all_;
}

size_t StatCacheIndex::size() const { return delta_.count == 0 ? main_.count : all().size(); }

bool StatCacheIndex::form::open() {
  const std::string_view all = body.view();
  if (all.size() < 8) return false;
  const uint64_t n = loadAt<uint64_t>(all, 0);
  if (n > (all.size() - 8) / kRecordBytes) return false;
  count = static_cast<size_t>(n);
  const std::string_view strings = all.substr(8 + count * kRecordBytes);
  std::string_view prev;
  for (size_t i = 0; i < count; ++i) {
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

StatCacheRecord StatCacheIndex::form::at(size_t i, int64_t writtenAtNs) const {
  const std::string_view all = body.view();
  const std::string_view strings = all.substr(8 + count * kRecordBytes);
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
  r.Lines = loadAt<int64_t>(all, at + 56);
  r.WrittenAtNs = writtenAtNs;
  return r;
}

size_t StatCacheIndex::form::lowerBound(std::string_view path) const {
  if (count == 0) return 0;
  const std::string_view all = body.view();
  const std::string_view strings = all.substr(8 + count * kRecordBytes);
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const size_t at = 8 + mid * kRecordBytes;
    std::string_view p = strings.substr(static_cast<size_t>(loadAt<uint64_t>(all, at)), loadAt<uint32_t>(all, at + 8));
    if (p < path) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

StatCacheRecord StatCacheIndex::at(size_t i) const {
  return delta_.count == 0 ? main_.at(i, writtenAtNs_) : all()[i];
}

std::optional<StatCacheRecord> StatCacheIndex::Find(std::string_view path) const {
  if (delta_.count > 0) {
    const size_t j = delta_.lowerBound(path);
    if (j < delta_.count) {
      StatCacheRecord r = delta_.at(j, deltaWrittenAtNs_);
      if (r.path == path) return r.Mode == 0 ? std::nullopt : std::optional<StatCacheRecord>(r);
    }
  }
  const size_t lo = main_.lowerBound(path);
  if (lo < main_.count) {
    StatCacheRecord r = main_.at(lo, writtenAtNs_);
    if (r.path == path) return r;
  }
  return std::nullopt;
}

std::string_view StatCacheIndex::Vouch(const StatCacheRecord& e, const FileStat& st) const {
  if (e.Size != st.Size || e.ModTimeNs != st.ModTimeNs || e.Mode != st.Mode || e.hash.empty() ||
      e.ChangeTimeNs == 0 || e.ChangeTimeNs != st.ChangeTimeNs || e.Inode == 0 || e.Inode != st.Inode) {
    return {};
  }
  if (st.ModTimeNs >= e.WrittenAtNs || st.ChangeTimeNs >= e.WrittenAtNs) return {};
  return e.hash;
}

namespace {

// Records formatted by one thread: a piece of the JSON text and the
// records' part of the binary form.
constexpr size_t kStatPiece = 8192;

void appendDecimal(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}
void appendDecimal(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The JSON text of records [from, to), each after a comma but the first of
// all, byte for byte as the compact encoder (HTML escaped) writes them.
std::string statCacheJSONPiece(const std::vector<StatCacheRecord>& recs, size_t from, size_t to) {
  std::string out;
  out.reserve((to - from) * 220);
  for (size_t i = from; i < to; ++i) {
    const StatCacheRecord& e = recs[i];
    if (i > 0) out += ',';
    AppendJSONString(out, e.path, true);
    out += ":{\"size\":";
    appendDecimal(out, e.Size);
    out += ",\"mtime_ns\":";
    appendDecimal(out, e.ModTimeNs);
    out += ",\"mode\":";
    appendDecimal(out, uint64_t{e.Mode});
    out += ",\"content_hash\":";
    AppendJSONString(out, e.hash, true);
    out += ",\"ctime_ns\":";
    appendDecimal(out, e.ChangeTimeNs);
    out += ",\"ino\":";
    appendDecimal(out, e.Inode);
    if (e.Lines != kLinesUnknown) {
      out += ",\"lines\":";
      appendDecimal(out, e.Lines);
    }
    out += '}';
  }
  return out;
}

// Fills records [from, to) of a binary form body laid out for `recs`, their
// strings starting at `stringAt` within the strings.
void fillStatFormPiece(const std::vector<StatCacheRecord>& recs, size_t from, size_t to, uint64_t stringAt,
                       char* records, char* strings) {
  for (size_t i = from; i < to; ++i) {
    const StatCacheRecord& e = recs[i];
    char* r = records + i * kRecordBytes;
    auto put = [&r](auto v) {
      std::memcpy(r, &v, sizeof v);
      r += sizeof v;
    };
    put(stringAt);
    put(static_cast<uint32_t>(e.path.size()));
    put(static_cast<uint32_t>(e.hash.size()));
    put(e.Size);
    put(e.ModTimeNs);
    put(e.ChangeTimeNs);
    put(e.Inode);
    put(e.Mode);
    put(uint32_t{0});
    put(e.Lines);
    // An empty hash (a file not hashed yet) may have no storage at all.
    if (!e.path.empty()) std::memcpy(strings + stringAt, e.path.data(), e.path.size());
    if (!e.hash.empty()) std::memcpy(strings + stringAt + e.path.size(), e.hash.data(), e.hash.size());
    stringAt += e.path.size() + e.hash.size();
  }
}

}  // namespace

void WriteStatCacheRecords(const std::string& root, const std::vector<StatCacheRecord>& recs) {
  std::string dir = wsmeta::twDirOf(root);
  if (MakeDirAll(dir, 0755)) return;
  // A cache: rebuilt when lost, so not synced.
  auto w = AtomicFileWriter::Create(dir + "/stat_cache.json", 0600, AtomicWriteOptions{.sync = false});
  if (!w) return;
  // Pieces of records are formatted side by side, the JSON text and the
  // binary form at once, and written in order: a large workspace's cache is
  // rewritten after every move that changes a file.
  const size_t pieces = (recs.size() + kStatPiece - 1) / kStatPiece;
  std::vector<uint64_t> stringAt(pieces + 1, 0);
  for (size_t p = 0; p < pieces; ++p) {
    uint64_t n = 0;
    for (size_t i = p * kStatPiece; i < std::min(recs.size(), (p + 1) * kStatPiece); ++i) {
      n += recs[i].path.size() + recs[i].hash.size();
    }
    stringAt[p + 1] = stringAt[p] + n;
  }
  std::string body(8 + recs.size() * kRecordBytes + stringAt[pieces], '\0');
  const uint64_t count = recs.size();
  std::memcpy(body.data(), &count, sizeof count);
  char* records = body.data() + 8;
  char* strings = records + recs.size() * kRecordBytes;
  std::vector<std::string> json(pieces);
  auto work = [&](size_t p) {
    const size_t from = p * kStatPiece, to = std::min(recs.size(), from + kStatPiece);
    json[p] = statCacheJSONPiece(recs, from, to);
    fillStatFormPiece(recs, from, to, stringAt[p], records, strings);
  };
  if (pieces > 1) {
    TaskGroup g(Context::Background(), static_cast<int>(std::min<size_t>(pieces, 8)));
    for (size_t p = 0; p < pieces; ++p) {
      g.Go([&work, p](const Context&) {
        work(p);
        return Err();
      });
    }
    (void)g.Wait();
  } else if (pieces == 1) {
    work(0);
  }
  Err err = w->Write("{\"files\":{");
  for (size_t p = 0; p < pieces && !err; ++p) {
    err = w->Write(json[p]);
    json[p] = {};
  }
  if (!err) err = w->Write("}}");
  // The binary form is stamped with the file written here.
  struct stat written;
  const bool stamped = !err && ::fstat(w->Fd(), &written) == 0;
  if (err || w->Commit()) return;
  if (stamped) writeDerivedForm(formPath(root), kFormKind, stampOf(written), body);
  // A delta amends the file replaced here: it is stale now.
  ::unlink(deltaPath(root).c_str());
}

void StatCacheIndex::Record(const std::string& root, const std::vector<StatCacheRecord>& view) const {
  bool changed = false;
  merged c(*this);
  for (size_t i = 0; i < view.size() && !changed; ++i, c.next()) changed = c.done() || !view[i].SameAs(c.get());
  if (!changed && c.done()) return;
  if (source_ && main_.count >= kDeltaMinEntries) {
    // What differs from the JSON file itself, both in path order.
    const size_t limit = main_.count / kDeltaShare;
    std::vector<StatCacheRecord> delta;
    size_t j = 0;
    for (const StatCacheRecord& v : view) {
      for (; j < main_.count && delta.size() <= limit; ++j) {
        StatCacheRecord m = main_.at(j, 0);
        if (!(m.path < v.path)) break;
        delta.push_back(removedRecord(m.path));
      }
      if (j < main_.count && main_.at(j, 0).path == v.path) {
        if (!v.SameAs(main_.at(j, 0))) delta.push_back(v);
        ++j;
      } else {
        delta.push_back(v);
      }
      if (delta.size() > limit) break;
    }
    for (; j < main_.count && delta.size() <= limit; ++j) delta.push_back(removedRecord(main_.at(j, 0).path));
    if (delta.size() <= limit) {
      size_t strings = 0;
      for (const auto& r : delta) strings += r.path.size() + r.hash.size();
      std::string body(8 + delta.size() * kRecordBytes + strings, '\0');
      const uint64_t count = delta.size();
      std::memcpy(body.data(), &count, sizeof count);
      fillStatFormPiece(delta, 0, delta.size(), 0, body.data() + 8, body.data() + 8 + delta.size() * kRecordBytes);
      writeDerivedForm(deltaPath(root), kDeltaKind, *source_, body);
      return;
    }
  }
  WriteStatCacheRecords(root, view);
}

void WriteStatCache(const std::string& root, const std::map<std::string, StatCacheEntry>& files) {
  std::vector<StatCacheRecord> recs;
  recs.reserve(files.size());
  for (const auto& [path, e] : files) {
    recs.push_back(
        StatCacheRecord{path, e.ContentHash, e.Size, e.ModTimeNs, e.ChangeTimeNs, e.Inode, e.Mode, 0, e.Lines});
  }
  WriteStatCacheRecords(root, recs);
}

std::optional<StatCacheEntry> StatCacheEntryFor(const struct stat& st, const std::string& contentHash) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  FileStat fs = FileStatOf(st);
  return StatCacheEntry{fs.Size, fs.ModTimeNs, fs.Mode, contentHash, fs.ChangeTimeNs, fs.Inode};
}

}  // namespace tw::workspace
