// Node ids of the mount's paths, in shards locked one at a time.
#include "mount/inode_table.h"

#include <functional>

namespace tw::mount {

// Hands out node ids for paths and counts references, so a node lives until Forget takes its last
// one. Ref and Forget first try with one shard locked; if a rename left a node and its path in
// different shards, they release it, lock every shard and look everything up again. The keys of
// byPath are views into the nodes' path strings, so a key is erased before its string changes or
// dies, and a string changes only while all shards are held.
InodeTable::InodeTable() = default;

// The mask acts as a modulo because the shard count is a power of two: with 64 shards, hash 200
// lands in shard 8.
size_t InodeTable::shardOfPath(std::string_view path) { return std::hash<std::string_view>{}(path) & (kShards - 1); }

// Shards are locked in index order, so two callers doing this cannot deadlock. The caller must
// hold no shard itself, since std::mutex is not recursive.
std::vector<std::unique_lock<std::mutex>> InodeTable::lockAll() const {
  std::vector<std::unique_lock<std::mutex>> held;
  held.reserve(kShards);
  for (auto& s : shards_) held.emplace_back(s.mu);
  return held;
}

uint64_t InodeTable::Ref(std::string_view path, bool folder) {
  size_t s = shardOfPath(path);
  {
    shard& sh = of(s);
    std::lock_guard lock(sh.mu);
    auto it = sh.byPath.find(path);
    // A path without a node gets one in this very shard, so one lock is enough for that case too.
    if (it == sh.byPath.end() || shardOfIno(it->second) == s) return refAllHeld(path, folder);
  }
  // Renamed into this shard's paths: its node sits in another shard.
  auto held = lockAll();
  // Another thread may have renamed or forgotten the path between the two lockings, so nothing
  // found above is reused.
  return refAllHeld(path, folder);
}

// Called with the path's shard held, and the node's too.
uint64_t InodeTable::refAllHeld(std::string_view path, bool folder) {
  size_t s = shardOfPath(path);
  shard& sh = of(s);
  auto it = sh.byPath.find(path);
  if (it != sh.byPath.end()) {
    node& n = of(shardOfIno(it->second)).nodes.at(it->second);
    n.nlookup++;
    n.folder = folder;
    return it->second;
  }
  // The low six bits carry the shard: the first id of shard 5 is 64 + 5 = 69. Since next starts at
  // 1, ids begin at 64 and never meet 0 or kRoot.
  uint64_t ino = (sh.next++ << kShardBits) | s;
  node& n = sh.nodes[ino];
  n.path.assign(path);
  n.nlookup = 1;
  n.folder = folder;
  // The key must view n.path, not the caller's buffer; elements of an unordered_map stay in place
  // when it rehashes.
  sh.byPath.emplace(n.path, ino);
  return ino;
}

bool InodeTable::Folder(uint64_t ino) const {
  if (ino == kRoot) return true;
  const shard& sh = of(shardOfIno(ino));
  std::lock_guard lock(sh.mu);
  auto it = sh.nodes.find(ino);
  return it != sh.nodes.end() && it->second.folder;
}

bool InodeTable::PathInto(uint64_t ino, std::string& out, bool* listedBare) const {
  if (ino == kRoot) {
    out.assign("/");
    if (listedBare != nullptr) *listedBare = rootBare_.load(std::memory_order_relaxed);
    return true;
  }
  const shard& sh = of(shardOfIno(ino));
  std::lock_guard lock(sh.mu);
  auto it = sh.nodes.find(ino);
  if (it == sh.nodes.end()) return false;
  out.assign(it->second.path);
  if (listedBare != nullptr) *listedBare = it->second.listedBare;
  return true;
}

std::optional<std::string> InodeTable::Path(uint64_t ino) const {
  std::string p;
  if (!PathInto(ino, p)) return std::nullopt;
  return p;
}

void InodeTable::Forget(uint64_t ino, uint64_t n) {
  if (ino == kRoot) return;
  size_t t = shardOfIno(ino);
  {
    shard& sh = of(t);
    std::lock_guard lock(sh.mu);
    auto it = sh.nodes.find(ino);
    if (it == sh.nodes.end()) return;
    // While references remain only the count changes, so the path's shard is not needed.
    if (it->second.nlookup > n || shardOfPath(it->second.path) == t) return forgetAllHeld(ino, n);
  }
  auto held = lockAll();
  forgetAllHeld(ino, n);
}

// Called with the node's shard held, and its path's too.
void InodeTable::forgetAllHeld(uint64_t ino, uint64_t n) {
  shard& sh = of(shardOfIno(ino));
  auto it = sh.nodes.find(ino);
  if (it == sh.nodes.end()) return;
  // A count at or below n ends the node, so the unsigned subtraction cannot wrap.
  if (it->second.nlookup > n) {
    it->second.nlookup -= n;
    return;
  }
  shard& ps = of(shardOfPath(it->second.path));
  auto bp = ps.byPath.find(it->second.path);
  // After Renamed or Dropped the path may belong to a newer node, whose entry must stay.
  if (bp != ps.byPath.end() && bp->second == ino) ps.byPath.erase(bp);
  sh.nodes.erase(it);
}

uint64_t InodeTable::Find(std::string_view path) const {
  if (path == "/") return kRoot;
  const shard& sh = of(shardOfPath(path));
  std::lock_guard lock(sh.mu);
  auto it = sh.byPath.find(path);
  return it == sh.byPath.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, uint64_t>> InodeTable::Under(std::string_view path) const {
  std::vector<std::pair<std::string, uint64_t>> out;
  auto held = lockAll();
  for (const auto& sh : shards_) {
    for (const auto& [p, ino] : sh.byPath) {
      // Below "/a", "/a/b" matches and "/ab" does not, as its third character is no slash.
      bool below = path == "/" || (p.size() > path.size() && p.starts_with(path) && p[path.size()] == '/');
      if (p == path || below) out.emplace_back(std::string(p), ino);
    }
  }
  return out;
}

std::vector<std::pair<std::string, uint64_t>> InodeTable::All() const { return Under("/"); }

void InodeTable::SetListedBare(uint64_t ino, bool bare) {
  if (ino == kRoot) {
    rootBare_.store(bare, std::memory_order_relaxed);
    return;
  }
  shard& sh = of(shardOfIno(ino));
  std::lock_guard lock(sh.mu);
  auto it = sh.nodes.find(ino);
  if (it != sh.nodes.end()) it->second.listedBare = bare;
}

bool InodeTable::MarkStored(uint64_t ino) {
  shard& sh = of(shardOfIno(ino));
  std::lock_guard lock(sh.mu);
  auto it = sh.nodes.find(ino);
  if (it == sh.nodes.end() || it->second.stored) return false;
  it->second.stored = true;
  return true;
}

void InodeTable::Unstored(uint64_t ino) {
  shard& sh = of(shardOfIno(ino));
  std::lock_guard lock(sh.mu);
  auto it = sh.nodes.find(ino);
  if (it != sh.nodes.end()) it->second.stored = false;
}

bool InodeTable::LookedUpBelow(uint64_t dir, uint32_t n) {
  if (dir == kRoot) return false;
  shard& sh = of(shardOfIno(dir));
  std::lock_guard lock(sh.mu);
  auto it = sh.nodes.find(dir);
  if (it == sh.nodes.end() || it->second.listedAhead) return false;
  // With n = 3 the calls give false, false, true; the flag then keeps later ones false.
  if (++it->second.lookupsBelow < n) return false;
  it->second.listedAhead = true;
  return true;
}

void InodeTable::ListedAhead(std::string_view path) {
  uint64_t ino = Find(path);
  if (ino == 0 || ino == kRoot) return;
  shard& sh = of(shardOfIno(ino));
  std::lock_guard lock(sh.mu);
  // Find has released its lock, so the node may be gone by now; ids are not reused, so this cannot
  // hit another one.
  auto it = sh.nodes.find(ino);
  if (it != sh.nodes.end()) it->second.listedAhead = true;
}

bool InodeTable::ListAheadDue(std::string_view path) const {
  uint64_t ino = Find(path);
  if (ino == 0) return true;
  if (ino == kRoot) return false;
  const shard& sh = of(shardOfIno(ino));
  std::lock_guard lock(sh.mu);
  auto it = sh.nodes.find(ino);
  return it == sh.nodes.end() || !it->second.listedAhead;
}

void InodeTable::Renamed(std::string_view from, std::string_view to) {
  auto held = lockAll();
  {
    shard& ts = of(shardOfPath(to));
    ts.byPath.erase(to);
  }
  // Collected first, because inserting during the scan could rehash a map under its iterator or
  // show a moved path twice.
  std::vector<std::pair<std::string, uint64_t>> moved;
  for (auto& sh : shards_) {
    for (auto it = sh.byPath.begin(); it != sh.byPath.end();) {
      std::string_view p = it->first;
      if (p == from || (p.size() > from.size() && p.starts_with(from) && p[from.size()] == '/')) {
        // From "/a" to "/z", "/a/b" keeps its tail "/b" and becomes "/z/b".
        moved.emplace_back(std::string(to) + std::string(p.substr(from.size())), it->second);
        it = sh.byPath.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [p, ino] : moved) {
    node& n = of(shardOfIno(ino)).nodes.at(ino);
    n.path = std::move(p);
    // Keys point into their node's path: a node that held this path
    // before keeps its own string, so its key goes first.
    auto& byPath = of(shardOfPath(n.path)).byPath;
    byPath.erase(n.path);
    byPath.emplace(n.path, ino);
  }
}

void InodeTable::Dropped(std::string_view path, uint64_t onlyIno) {
  shard& sh = of(shardOfPath(path));
  std::lock_guard lock(sh.mu);
  auto it = sh.byPath.find(path);
  // Zero can mean any node because no id is 0.
  if (it != sh.byPath.end() && (onlyIno == 0 || it->second == onlyIno)) sh.byPath.erase(it);
}

size_t InodeTable::Size() const {
  size_t n = 0;
  auto held = lockAll();
  // Nodes that lost their path but are still referenced count too, so this can exceed the size of
  // All.
  for (const auto& sh : shards_) n += sh.nodes.size();
  return n;
}

}  // namespace tw::mount
