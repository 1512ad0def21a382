// The base snapshot's index and its binary form.
#include "workspace/base_index.h"

#include <algorithm>

#include "base/heap.h"
#include "workspace/derived_form.h"
#include "wsmeta/workspace_meta.h"

namespace tw::workspace {
namespace {

// Packs the base snapshot, a commit ID and its files, into one flat byte string that can be
// searched in place. baseFormBuilder collects records and strings, and Finish() joins them. open()
// checks such a body and sets the offsets that at(), LowerBound() and Find() then use unchecked.
// Read() takes the stored form when its stamp fits the JSON file; otherwise it decodes the JSON,
// builds the form through Of() and writes it out.
constexpr std::string_view kKind = "twbase01";
// A record: offset of its strings, the lengths of key, path (kSameAsKey when
// it is the key), relative path and hash, mode, padding, size.
constexpr size_t kRecordBytes = 8 + 4 + 4 + 4 + 4 + 4 + 4 + 8;
constexpr uint32_t kSameAsKey = 0xFFFFFFFF;

std::string formPath(const std::string& root) { return wsmeta::twFileOf(root, "base_snapshot.bin"); }

// Pads to a multiple of 8: 13 bytes get 3 more, 16 get none thanks to the outer % 8.
void pad8(std::string& s) { s.append((8 - s.size() % 8) % 8, '\0'); }

}  // namespace

// Files must be added in strictly ascending key order, since open() refuses anything else. The
// strings go in the order at() reads them back: key, path, relative path, hash.
void baseFormBuilder::Add(const std::string& key, const BaseSnapshotFile& f) {
  appendRaw(records_, static_cast<uint64_t>(strings_.size()));
  appendRaw(records_, static_cast<uint32_t>(key.size()));
  const bool same = f.Path == key;
  appendRaw(records_, same ? kSameAsKey : static_cast<uint32_t>(f.Path.size()));
  appendRaw(records_, static_cast<uint32_t>(f.RelPath.size()));
  appendRaw(records_, static_cast<uint32_t>(f.ContentHash.size()));
  appendRaw(records_, f.Mode);
  // Fills bytes 28 to 31, so the size sits at byte 32, where at() loads it, and a record takes 40
  // bytes.
  appendRaw(records_, uint32_t{0});
  appendRaw(records_, f.Size);
  strings_ += key;
  if (!same) strings_ += f.Path;
  strings_ += f.RelPath;
  strings_ += f.ContentHash;
  ++count_;
}

// A builder makes one body: records and strings are emptied here, but count_ is not reset.
std::string baseFormBuilder::Finish(std::string_view commitID) {
  std::string body;
  body.reserve(16 + commitID.size() + 8 + records_.size() + strings_.size());
  appendRaw(body, count_);
  appendRaw(body, static_cast<uint64_t>(commitID.size()));
  body += commitID;
  pad8(body);
  body += records_;
  body += strings_;
  records_ = {};
  strings_ = {};
  return body;
}

bool BaseSnapshotIndex::open() {
  const std::string_view all = body();
  if (all.size() < 16) return false;
  const uint64_t count = loadAt<uint64_t>(all, 0), commitLen = loadAt<uint64_t>(all, 8);
  // Compared with what is left, so that a huge length cannot wrap a sum; the division below does
  // the same for count.
  if (commitLen > all.size() - 16) return false;
  // Mirrors pad8() in Finish(): a 5-byte ID ends at byte 21, and the records start at 24.
  const size_t recordsAt = 16 + static_cast<size_t>((commitLen + 7) / 8 * 8);
  if (recordsAt > all.size() || count > (all.size() - recordsAt) / kRecordBytes) return false;
  count_ = static_cast<size_t>(count);
  commitLen_ = static_cast<size_t>(commitLen);
  recordsAt_ = recordsAt;
  stringsAt_ = recordsAt + count_ * kRecordBytes;
  const std::string_view records = all.substr(recordsAt_, count_ * kRecordBytes), strings = all.substr(stringsAt_);
  // Every record's strings within the strings, and the keys in order: what
  // the lookups below rely on.
  std::string_view prev;
  for (size_t i = 0; i < count_; ++i) {
    const size_t at = i * kRecordBytes;
    const uint64_t off = loadAt<uint64_t>(records, at);
    const uint32_t keyLen = loadAt<uint32_t>(records, at + 8), pathLen = loadAt<uint32_t>(records, at + 12);
    const uint64_t total = uint64_t{keyLen} + (pathLen == kSameAsKey ? 0 : pathLen) +
                           loadAt<uint32_t>(records, at + 16) + loadAt<uint32_t>(records, at + 20);
    // off is tested first so that the subtraction cannot wrap; total has 64 bits, so four 32-bit
    // lengths cannot overflow it.
    if (off > strings.size() || total > strings.size() - off) return false;
    std::string_view key = strings.substr(static_cast<size_t>(off), keyLen);
    // Strictly less, so duplicate keys are refused too.
    if (i > 0 && !(prev < key)) return false;
    prev = key;
  }
  return true;
}

baseRecord BaseSnapshotIndex::at(size_t i) const {
  const std::string_view all = body();
  const std::string_view records = all.substr(recordsAt_), strings = all.substr(stringsAt_);
  const size_t at = i * kRecordBytes;
  size_t off = static_cast<size_t>(loadAt<uint64_t>(records, at));
  const uint32_t keyLen = loadAt<uint32_t>(records, at + 8), pathLen = loadAt<uint32_t>(records, at + 12);
  const uint32_t relLen = loadAt<uint32_t>(records, at + 16), hashLen = loadAt<uint32_t>(records, at + 20);
  baseRecord r;
  r.key = strings.substr(off, keyLen);
  off += keyLen;
  // The path took no bytes of its own, so off must stay put for the relative path.
  if (pathLen == kSameAsKey) {
    r.path = r.key;
  } else {
    r.path = strings.substr(off, pathLen);
    off += pathLen;
  }
  r.relPath = strings.substr(off, relLen);
  r.contentHash = strings.substr(off + relLen, hashLen);
  r.mode = loadAt<uint32_t>(records, at + 24);
  r.size = loadAt<int64_t>(records, at + 32);
  return r;
}

// Returns the first record whose key is not less than `key`, or count_ when there is none, so test
// the result before calling at(). With keys a, c, e, a search for d gives 2.
size_t BaseSnapshotIndex::LowerBound(std::string_view key) const {
  const std::string_view all = body();
  const std::string_view records = all.substr(recordsAt_), strings = all.substr(stringsAt_);
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const size_t at = mid * kRecordBytes;
    std::string_view k =
        strings.substr(static_cast<size_t>(loadAt<uint64_t>(records, at)), loadAt<uint32_t>(records, at + 8));
    if (k < key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

std::optional<baseRecord> BaseSnapshotIndex::Find(std::string_view key) const {
  if (count_ == 0) return std::nullopt;
  const size_t lo = LowerBound(key);
  if (lo < count_) {
    baseRecord r = at(lo);
    if (r.key == key) return r;
  }
  return std::nullopt;
}

BaseSnapshot BaseSnapshotIndex::ToSnapshot() const {
  BaseSnapshot s;
  s.CommitID = std::string(CommitID());
  for (size_t i = 0; i < count_; ++i) {
    baseRecord r = at(i);
    // Keys come in ascending order, so each entry belongs at the end and the hint fits.
    s.Files.emplace_hint(s.Files.end(), std::string(r.key), r.File());
  }
  return s;
}

BaseSnapshotIndex BaseSnapshotIndex::Of(const std::string& commitID, const FileMap& files) {
  baseFormBuilder b;
  for (const auto& [key, f] : files) b.Add(key, f);
  BaseSnapshotIndex out;
  // The new body passes through open() like a stored one, which sets the offsets; its order check
  // relies on FileMap running in ascending key order.
  out.body_.Hold(b.Finish(commitID));
  (void)out.open();
  return out;
}

// `rebuilding` lets a missing file or an empty commit ID pass; a file that cannot be read or
// decoded is damage either way.
Result<BaseSnapshotIndex> BaseSnapshotIndex::Read(const std::string& root, bool rebuilding) {
  const std::string jsonPath = wsmeta::twFileOf(root, "base_snapshot.json");
  // Every workspace has a base commit, written with its snapshot: a
  // snapshot without one (gone, or emptied to {}) is damage, which read as
  // an empty base would show every file as added.
  auto damaged = [&](const std::string& why) {
    return wsmeta::damagedMetadata(root, "base_snapshot.json", MakeError(why));
  };
  BaseSnapshotIndex out;
  struct stat st;
  // Only the file itself vouches for its form: a link there (to a snapshot
  // of anything) is damage, as the read below finds.
  if (::lstat(jsonPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto form = readDerivedForm(formPath(root), kKind, stampOf(st))) {
      out.body_.Map(std::move(*form));
      if (out.open()) {
        if (out.CommitID().empty() && !rebuilding) return damaged(jsonPath + " names no base commit");
        return out;
      }
      // open() may have set the count and offsets before it failed, so start afresh and go on to
      // the JSON.
      out = BaseSnapshotIndex();
    }
  }
  auto bytes = ReadRegularFileBytes(jsonPath, &st);
  if (!bytes) {
    // A pipe or a link where the snapshot belongs is damage, named with the
    // way past it, as a damaged document is.
    if (!IsNotExist(bytes.error())) return wsmeta::damagedMetadata(root, "base_snapshot.json", bytes.error());
    if (rebuilding) return Of("", {});
    return damaged(jsonPath + " is missing");
  }
  auto snap = decodeBaseSnapshotJSON(bytes->view(), jsonPath);
  if (!snap) return wsmeta::damagedMetadata(root, "base_snapshot.json", snap.error());
  if (snap->CommitID.empty() && !rebuilding) return damaged(jsonPath + " names no base commit");
  out = Of(snap->CommitID, snap->Files);
  writeBaseSnapshotForm(root, st, out.body_.held());
  return out;
}

// Path, kind and stamp must be made just as in Read(), or the form written here would not be
// accepted there.
void writeBaseSnapshotForm(const std::string& root, const struct stat& jsonStat, std::string_view body) {
  writeDerivedForm(formPath(root), kKind, stampOf(jsonStat), body);
}

}  // namespace tw::workspace
