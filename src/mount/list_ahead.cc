// The order in which folders are listed ahead of a walk.
#include "mount/list_ahead.h"

namespace tw::mount {
namespace {

// "/alice/src" gives "/alice"; "/alice" gives "/" rather than an empty string.
std::string_view parentOfFolder(std::string_view p) {
  size_t i = p.rfind('/');
  return i == 0 ? std::string_view("/") : p.substr(0, i);
}

// Appends the folders below `dir`, depth first, until `out` holds `n`;
// true once it does.
bool foldersBelowAhead(const lazyfs::Manifest& m, std::string_view dir, size_t n, std::vector<std::string>& out) {
  for (const lazyfs::BaseEntry* e : m.ChildEntries(dir)) {
    if (!e->IsDir()) continue;
    out.push_back(e->Path);
    if (out.size() >= n || foldersBelowAhead(m, e->Path, n, out)) return true;
  }
  return false;
}

}  // namespace

// Lists what lies below `dir` first, then the later siblings of `dir` and of each ancestor, each
// with its subtree. With /a/x and /b, asking for two after /a gives /a/x, /b.
std::vector<std::string> FoldersAfter(const lazyfs::Manifest& m, std::string_view dir, size_t n) {
  std::vector<std::string> out;
  const lazyfs::BaseEntry* self = m.Lookup(dir);
  // Zero must leave here, since a folder is appended before the count is checked.
  if (n == 0 || self == nullptr || !self->IsDir()) return out;
  if (foldersBelowAhead(m, dir, n, out)) return out;
  for (std::string_view cur = dir; cur != "/"; cur = parentOfFolder(cur)) {
    bool after = false;
    for (const lazyfs::BaseEntry* e : m.ChildEntries(parentOfFolder(cur))) {
      if (!after) {
        // Skips the children up to and including the one just climbed from.
        after = e->Path == cur;
        continue;
      }
      if (!e->IsDir()) continue;
      out.push_back(e->Path);
      if (out.size() >= n || foldersBelowAhead(m, e->Path, n, out)) return out;
    }
  }
  return out;
}

bool ListAheadQueue::Push(ListAheadItem item) {
  auto it = held_.find(item.dir);
  if (it != held_.end()) {
    // A popped folder has no key and is refused; a waiting one moves only to a lower rank, so 3
    // replaces 5 but 5 does not.
    if (!it->second || it->second->first <= item.rank) return false;
    auto waiting = waiting_.find(*it->second);
    // Moving a folder keeps an earlier walk mark.
    item.walk = item.walk || waiting->second.walk;
    waiting_.erase(waiting);
  } else if (waiting_.size() >= capacity_) {
    return false;
  } else {
    it = held_.emplace(item.dir, std::nullopt).first;
  }
  key k(item.rank, seq_++);
  it->second = k;
  waiting_.emplace(k, std::move(item));
  return true;
}

std::optional<ListAheadItem> ListAheadQueue::Pop() {
  if (waiting_.empty()) return std::nullopt;
  auto it = waiting_.begin();
  ListAheadItem got = std::move(it->second);
  waiting_.erase(it);
  // Keeps the folder known, so Push refuses it while this entry stands.
  held_[got.dir] = std::nullopt;
  return got;
}

// True when the previous start was at most kGap ago; the first call gives false.
bool WalkSignal::Started(Clock::time_point now) {
  bool walking = last_ && now - *last_ <= kGap;
  last_ = now;
  return walking;
}

}  // namespace tw::mount
