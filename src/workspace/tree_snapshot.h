// The snapshot of a dependency-tree entry held as the workspace's base index
// and the changes the patchsets on the entry's path make to it: a move
// between two entries compares only what either changes, and a workspace of
// 100,000 files costs no map of every file.
#ifndef TW_WORKSPACE_TREE_SNAPSHOT_H_
#define TW_WORKSPACE_TREE_SNAPSHOT_H_

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/base_index.h"
#include "workspace/metadata.h"

namespace tw::workspace {

class treeSnapshot {
 public:
  // A path's new file, or none where the path is removed.
  using Changes = std::map<std::string, std::optional<BaseSnapshotFile>, std::less<>>;

  // The base itself; `base` must outlive the snapshot and its copies.
  explicit treeSnapshot(const BaseSnapshotIndex& base) : base_(&base) {}

  const BaseSnapshotIndex& base() const { return *base_; }
  // The paths whose file differs from the base's (or may), in byte order.
  const Changes& changes() const { return changes_; }

  std::optional<baseRecord> Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key).has_value(); }
  // The keys that start with `prefix`, in byte order.
  std::vector<std::string> KeysWithPrefix(std::string_view prefix) const;
  void Put(const std::string& key, BaseSnapshotFile f);
  void Erase(const std::string& key);
  size_t size() const;

  // The files in byte order of their keys.
  class cursor {
   public:
    bool done() const { return i_ >= s_->base_->size() && it_ == s_->changes_.end(); }
    baseRecord get() const;
    void next();

   private:
    friend class treeSnapshot;
    cursor(const treeSnapshot& s, size_t i, Changes::const_iterator it) : s_(&s), i_(i), it_(it) {
      load();
      settle();
    }
    // Reads the base record at i_.
    void load();
    // Whether the change at it_ comes first (it shadows a base entry of its key).
    bool changeFirst() const;
    // Passes over removals.
    void settle();

    const treeSnapshot* s_;
    size_t i_;
    Changes::const_iterator it_;
    baseRecord rec_;  // the base's record at i_, when there is one
  };
  cursor begin() const { return cursor(*this, 0, changes_.begin()); }
  cursor from(std::string_view key) const {
    return cursor(*this, base_->LowerBound(key), changes_.lower_bound(key));
  }

  FileMap ToFileMap() const;

 private:
  const BaseSnapshotIndex* base_;
  Changes changes_;
};

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_TREE_SNAPSHOT_H_
