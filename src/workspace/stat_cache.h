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

#include "base/files.h"
#include "base/json.h"
#include "workspace/derived_form.h"

namespace tw::workspace {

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

  StatCacheEntry Entry() const { return {Size, ModTimeNs, Mode, std::string(hash), ChangeTimeNs, Inode}; }
  bool Same(const StatCacheEntry& e) const {
    return Size == e.Size && ModTimeNs == e.ModTimeNs && Mode == e.Mode && hash == e.ContentHash &&
           ChangeTimeNs == e.ChangeTimeNs && Inode == e.Inode;
  }
};

// The stat cache read for one scan without a map, and the one reader of
// stat_cache.json: its records in path byte order, read in place from the
// derived binary form beside it (.tw/stat_cache.bin), which is made again
// from the JSON file when it is missing, stale or damaged. The same file and
// rules as StatCache.
class StatCacheIndex {
 public:
  static StatCacheIndex Read(const std::string& root);

  size_t size() const { return count_; }
  // The records in byte order of their paths.
  StatCacheRecord at(size_t i) const;
  // The record of a path, by binary search.
  std::optional<StatCacheRecord> Find(std::string_view path) const;
  // The record's hash when it vouches for a file with this stat (the rule
  // of StatCache::Hash); empty otherwise.
  std::string_view Vouch(const StatCacheRecord& rec, const FileStat& st) const;
  int64_t writtenAtNs() const { return writtenAtNs_; }

 private:
  // Checks the layout of the body held.
  bool open();
  std::string_view body() const { return body_.view(); }

  derivedBody body_;
  size_t count_ = 0;
  int64_t writtenAtNs_ = 0;
};
// Replaces stat_cache.json (compact, 0600) through a temporary file.
void WriteStatCache(const std::string& root, const std::map<std::string, StatCacheEntry>& files);
// The entry for a regular file's metadata; none for anything else.
std::optional<StatCacheEntry> StatCacheEntryFor(const struct stat& st, const std::string& contentHash);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_STAT_CACHE_H_
