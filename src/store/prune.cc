// Pruning of the object cache: the least recently used objects go first,
// never recent or pinned ones; emptied shard folders go with them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "base/files.h"
#include "store/object_cache.h"
#include "store/paths.h"

namespace tw::store {
namespace {

using SysTime = std::chrono::system_clock::time_point;

// `used` is the file's modification time, which stands for its last use: it sets both the order of
// removal and the age check in Prune.
struct cachedObject {
  std::string hash;
  std::string path;
  int64_t size = 0;
  SysTime used;
};

SysTime mtimeOf(const struct stat& st) {
  return SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Walks the two shard levels below objectsDir. A missing objectsDir gives an empty list and any
// other failure to read it is returned, but an unreadable shard is passed over, so its objects are
// neither counted nor pruned.
Result<std::vector<cachedObject>> objects(const std::string& objectsDir) {
  std::vector<cachedObject> out;
  auto first = ReadDirNames(objectsDir);
  if (!first) {
    if (IsNotExist(first.error())) return out;
    return first.error();
  }
  for (const auto& a : *first) {
    std::string aDir = JoinPath(objectsDir, a);
    auto second = ReadDirNames(aDir);
    if (!second) continue;
    for (const auto& b : *second) {
      std::string bDir = JoinPath(aDir, b);
      auto third = ReadDirNames(bDir);
      if (!third) continue;
      for (const auto& name : *third) {
        // A name must have 64 characters and begin with its two folder names: below ab/01 only
        // names starting with ab01 count. Other files stay out of the list and so are not pruned.
        if (name.size() != 64 || name.compare(0, a.size() + b.size(), a + b) != 0) continue;
        std::string p = JoinPath(bDir, name);
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        out.push_back({"sha256:" + name, p, static_cast<int64_t>(st.st_size), mtimeOf(st)});
      }
    }
  }
  return out;
}

void removeStaleTemp(const std::string& tmpDir) {
  auto names = ReadDirNames(tmpDir);
  if (!names || names->empty()) return;
  auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24);
  for (const auto& n : *names) {
    std::string p = JoinPath(tmpDir, n);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (mtimeOf(st) < cutoff) ::unlink(p.c_str());
  }
}

}  // namespace

Result<CacheUsage> ObjectCache::Usage() const {
  auto objs = objects(objectsDir_.empty() ? JoinPath(JoinPath(root_, "objects"), "sha256") : objectsDir_);
  if (!objs) return objs.error();
  CacheUsage u;
  for (const auto& o : *objs) {
    u.Objects++;
    u.Bytes += o.size;
  }
  return u;
}

// Objects and Bytes describe the cache before removal. Stale temporary files go even in a dry run
// or with the limit off, since that step comes before both checks.
Result<PruneResult> ObjectCache::Prune(const PruneOptions& opts) const {
  auto objs = objects(objectsDir_.empty() ? JoinPath(JoinPath(root_, "objects"), "sha256") : objectsDir_);
  if (!objs) return objs.error();
  PruneResult res;
  for (const auto& o : *objs) {
    res.Objects++;
    res.Bytes += o.size;
  }
  removeStaleTemp(tmpDir_.empty() ? JoinPath(root_, "tmp") : tmpDir_);
  if (opts.MaxBytes <= 0 || res.Bytes <= opts.MaxBytes) return res;

  int64_t target = opts.TargetBytes;
  // Dividing first cannot overflow but rounds down: a limit of 9 gives 9 / 5 * 4 = 4.
  if (target <= 0 || target > opts.MaxBytes) target = opts.MaxBytes / 5 * 4;
  // MinAge can lengthen the two hours, not shorten them.
  auto cutoff = std::chrono::system_clock::now() - std::max<std::chrono::seconds>(opts.MinAge, std::chrono::hours(2));
  std::sort(objs->begin(), objs->end(), [](const cachedObject& a, const cachedObject& b) { return a.used < b.used; });

  int64_t current = res.Bytes;
  std::set<std::string> shardDirs;
  for (const auto& o : *objs) {
    if (current <= target) break;
    // The list runs from oldest to youngest, so every later object is too recent as well.
    if (!(o.used < cutoff)) break;
    if (opts.Keep && opts.Keep(o.hash)) {
      // A kept object still counts in `current`, so younger objects may go in its place and the
      // run may end above the target.
      res.Kept++;
      continue;
    }
    if (!opts.DryRun) {
      // A file already gone counts as removed; after another failure its bytes stay counted.
      if (::unlink(o.path.c_str()) != 0 && errno != ENOENT) continue;
      shardDirs.insert(ParentDir(o.path));
    }
    current -= o.size;
    res.Removed++;
    res.RemovedBytes += o.size;
  }
  if (!opts.DryRun && !shardDirs.empty()) {
    std::set<std::string> parents;
    for (const auto& d : shardDirs) {
      // rmdir refuses a folder that still holds something, so shards in use stay. Parents come
      // second because they can only be empty once their shards are gone.
      if (::rmdir(d.c_str()) == 0 || errno == ENOENT) parents.insert(ParentDir(d));
    }
    for (const auto& p : parents) ::rmdir(p.c_str());
  }
  return res;
}

}  // namespace tw::store
