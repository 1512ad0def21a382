// The stat cache (.tw/stat_cache.json): content hashes of workspace files
// by what their metadata said when they were hashed, so unchanged files are
// not read again. Best effort throughout: a missing or damaged file reads as
// empty, a failed write is ignored.
#ifndef TW_WORKSPACE_STAT_CACHE_H_
#define TW_WORKSPACE_STAT_CACHE_H_

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "workspace/derived_form.h"

namespace tw::workspace {

// What an entry knows of its file's lines, as an added file's status counts
// them: a count (0 and up), binary (a zero byte among its first 8,000
// bytes), or nothing.
inline constexpr int64_t kLinesUnknown = -1;
inline constexpr int64_t kLinesBinary = -2;

// One cached file. Beside size, modification time and mode an entry keeps
// the change time and the inode: an edit that keeps the size and then puts
// the old modification time back (cp -p, rsync -a, touch -r) still moves
// the change time or makes a new inode.
struct StatCacheEntry {
  int64_t Size = 0;
  int64_t ModTimeNs = 0;
  uint32_t Mode = 0;  // 0100644 or 0100755
  std::string ContentHash;
  int64_t ChangeTimeNs = 0;
  uint64_t Inode = 0;
  int64_t Lines = kLinesUnknown;  // JSON member "lines", left out when unknown

  Json ToJSON() const;
  bool operator==(const StatCacheEntry&) const = default;
};

// What the cache is asked about one file.
struct FileStat {
  int64_t Size = 0;
  int64_t ModTimeNs = 0;
  uint32_t Mode = 0;  // normalised
  int64_t ChangeTimeNs = 0;
  uint64_t Inode = 0;
};

// 0100755 when any execute bit is set, else 0100644.
uint32_t NormalizedFileMode(mode_t st_mode);
int64_t ModTimeNs(const struct stat& st);
int64_t ChangeTimeNs(const struct stat& st);
// The stat of a regular file as the cache compares it.
FileStat FileStatOf(const struct stat& st);

struct StatCache {
  std::map<std::string, StatCacheEntry> Files;  // by workspace-relative slash path
  // The file's modification time when it was read; 0 when none was read.
  int64_t writtenAtNs = 0;

  // The cached hash when the entry matches the file in every member and the
  // file (its content and its metadata) last changed before the cache was
  // written; nullptr otherwise. Given in place, valid while Files is
  // unchanged: a large scan moves it out instead of copying it.
  std::string* Hash(const std::string& relPath, const FileStat& st);
};

StatCache ReadStatCache(const std::string& root);

// One entry of a StatCacheIndex; the strings point into the index.
struct StatCacheRecord {
  std::string_view path;
  std::string_view hash;
  int64_t Size = 0;
  int64_t ModTimeNs = 0;
  int64_t ChangeTimeNs = 0;
  uint64_t Inode = 0;
  uint32_t Mode = 0;
  // Read from a file: that file's modification time when it was read, the
  // bound of what the record vouches for.
  int64_t WrittenAtNs = 0;
  int64_t Lines = kLinesUnknown;

  StatCacheEntry Entry() const { return {Size, ModTimeNs, Mode, std::string(hash), ChangeTimeNs, Inode, Lines}; }
  bool Same(const StatCacheEntry& e) const {
    return Size == e.Size && ModTimeNs == e.ModTimeNs && Mode == e.Mode && hash == e.ContentHash &&
           ChangeTimeNs == e.ChangeTimeNs && Inode == e.Inode && Lines == e.Lines;
  }
  bool SameAs(const StatCacheRecord& o) const {
    return path == o.path && Size == o.Size && ModTimeNs == o.ModTimeNs && Mode == o.Mode && hash == o.hash &&
           ChangeTimeNs == o.ChangeTimeNs && Inode == o.Inode && Lines == o.Lines;
  }
};

// The stat cache read for one scan without a map, and the one reader of
// stat_cache.json: its records in path byte order, read in place from the
// derived binary form beside it (.tw/stat_cache.bin), which is made again
// from the JSON file when it is missing, stale or damaged. The same file and
// rules as StatCache. A large cache of which a scan found few entries
// changed keeps those changes in .tw/stat_cache.delta instead of being
// written again whole: stamped with the JSON file it amends, and ignored
// (those few files hashed again) when that file has changed since or the
// delta is damaged.
class StatCacheIndex {
 public:
  static StatCacheIndex Read(const std::string& root);

  size_t size() const;
  // The records in byte order of their paths.
  StatCacheRecord at(size_t i) const;
  // The record of a path, by binary search.
  std::optional<StatCacheRecord> Find(std::string_view path) const;
  // The record's hash when it vouches for a file with this stat (the rule
  // of StatCache::Hash); empty otherwise.
  std::string_view Vouch(const StatCacheRecord& rec, const FileStat& st) const;
  int64_t writtenAtNs() const { return writtenAtNs_; }

  // Records a scan's view (its entries in path order) when it differs from
  // the cache's: as a delta when the JSON file is large and few of its
  // entries differ, else by writing the whole file again.
  void Record(const std::string& root, const std::vector<StatCacheRecord>& view) const;

  // The records of one binary body: a count, fixed-size records, strings.
  struct form {
    derivedBody body;
    size_t count = 0;
    bool open();
    StatCacheRecord at(size_t i, int64_t writtenAtNs) const;
    size_t lowerBound(std::string_view path) const;
  };

 private:
  // The records of both files in path order, the delta's over the main's.
  class merged;
  // Both as one list, made when asked for by position.
  const std::vector<StatCacheRecord>& all() const;

  form main_, delta_;
  int64_t writtenAtNs_ = 0, deltaWrittenAtNs_ = 0;
  std::optional<sourceStamp> source_;  // of the JSON file read
  mutable std::optional<std::vector<StatCacheRecord>> all_;
};
// Replaces stat_cache.json (compact, 0600) through a temporary file.
void WriteStatCache(const std::string& root, const std::map<std::string, StatCacheEntry>& files);
// The same from records in byte order of their paths.
void WriteStatCacheRecords(const std::string& root, const std::vector<StatCacheRecord>& records);
// The entry for a regular file's metadata; none for anything else.
std::optional<StatCacheEntry> StatCacheEntryFor(const struct stat& st, const std::string& contentHash);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_STAT_CACHE_H_
