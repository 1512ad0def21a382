// The mount's table of the node ids it handed to the kernel, by path.
#ifndef TW_MOUNT_INODE_TABLE_H_
#define TW_MOUNT_INODE_TABLE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tw::mount {

// Node ids of paths, counted by the kernel's references (each lookup
// reply one, given back by forgets). A first pass of `git status` looks up
// every file of the tree from many threads at once, so the table is split
// into shards, each with its own lock: a node lives in the shard its id
// names, and a path is found in the shard of its hash (the same one while
// the path was not renamed). The root (id 1) is not kept: it is always "/".
class InodeTable {
 public:
  static constexpr uint64_t kRoot = 1;

  InodeTable();
  InodeTable(const InodeTable&) = delete;
  InodeTable& operator=(const InodeTable&) = delete;

  // The path's node id with one more reference, made when it has none;
  // `folder` is the kind the kernel was just given for it.
  uint64_t Ref(std::string_view path, bool folder = false);
  // Whether the kernel was last given the node as a folder: a kernel's node
  // never changes its kind, so an entry kept across a change of kind would
  // fail every use.
  bool Folder(uint64_t ino) const;
  // Copies the node's path into `out` (keeping its buffer) and tells
  // whether its last listing showed files without attributes; false for an
  // unknown id.
  bool PathInto(uint64_t ino, std::string& out, bool* listedBare = nullptr) const;
  std::optional<std::string> Path(uint64_t ino) const;
  // Drops `n` references; the node is forgotten when none remain.
  void Forget(uint64_t ino, uint64_t n);
  // The node id of a path, 0 when it has none.
  uint64_t Find(std::string_view path) const;
  // Every path with a node at or below `path`, with its id.
  std::vector<std::pair<std::string, uint64_t>> Under(std::string_view path) const;
  // Every path with a node, with its id.
  std::vector<std::pair<std::string, uint64_t>> All() const;

  // A folder's last listing showed files bare (or not).
  void SetListedBare(uint64_t ino, bool bare);
  // Marks a node's content as handed to the kernel; false when it was
  // already, or when the node is unknown.
  bool MarkStored(uint64_t ino);
  void Unstored(uint64_t ino);
  // A file in the folder was looked up: true once in the life of the
  // folder's node, at the `n`th such lookup (never for the root).
  bool LookedUpBelow(uint64_t dir, uint32_t n);
  // The folder at `path` was listed ahead: its lookups below start no
  // listing any more. Nothing for a path without a node.
  void ListedAhead(std::string_view path);
  // Whether a folder may still be worth listing ahead: it has no node (the
  // kernel holds nothing of it) or its node was not listed ahead.
  bool ListAheadDue(std::string_view path) const;

  // The path and everything below it now stand at `to` (their ids stay);
  // a node that was at `to` loses its path.
  void Renamed(std::string_view from, std::string_view to);
  // The path has no node any more (its node, still referenced, keeps its
  // last path); with `onlyIno`, only while that node is the path's.
  void Dropped(std::string_view path, uint64_t onlyIno = 0);

  size_t Size() const;

 private:
  static constexpr unsigned kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  struct node {
    std::string path;
    uint64_t nlookup = 0;
    bool stored = false;      // its base content was handed to the kernel's cache
    bool listedBare = false;  // its last listing showed files without attributes
    bool listedAhead = false;
    bool folder = false;
    uint32_t lookupsBelow = 0;
  };
  struct shard {
    mutable std::mutex mu;
    // Nodes whose id names this shard; keys of byPath point into them.
    std::unordered_map<uint64_t, node> nodes;
    // Paths whose hash names this shard.
    std::unordered_map<std::string_view, uint64_t> byPath;
    uint64_t next = 1;
  };
  static size_t shardOfPath(std::string_view path);
  static size_t shardOfIno(uint64_t ino) { return ino & (kShards - 1); }
  shard& of(size_t i) const { return shards_[i]; }
  std::vector<std::unique_lock<std::mutex>> lockAll() const;
  // Forget and Ref when a node and its path sit in two shards (after a
  // rename), with every shard held.
  void forgetAllHeld(uint64_t ino, uint64_t n);
  uint64_t refAllHeld(std::string_view path, bool folder);

  std::atomic<bool> rootBare_{false};
  mutable std::array<shard, kShards> shards_;
};

}  // namespace tw::mount

#endif  // TW_MOUNT_INODE_TABLE_H_
