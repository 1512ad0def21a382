// Lookups and walks over a base index with changes on top.
#include "workspace/tree_snapshot.h"

#include "base/strings.h"

namespace tw::workspace {
namespace {

// Lays a sorted map of changes over a base index without copying it. A lookup asks the changes
// first, and an empty change hides the base's file. The cursor merges both in key order for the
// prefix and whole-map walks; settle keeps it off removals, so get can dereference the change it
// stands on.
baseRecord changeRecord(std::string_view key, const BaseSnapshotFile& f) {
  return baseRecord{key, f.Path, f.RelPath, f.ContentHash, f.Mode, f.Size};
}

}  // namespace

std::optional<baseRecord> treeSnapshot::Find(std::string_view key) const {
  auto it = changes_.find(key);
  if (it == changes_.end()) return base_->Find(key);
  if (!it->second) return std::nullopt;
  return changeRecord(it->first, *it->second);
}

std::vector<std::string> treeSnapshot::KeysWithPrefix(std::string_view prefix) const {
  std::vector<std::string> keys;
  for (cursor c = from(prefix); !c.done(); c.next()) {
    baseRecord rec = c.get();
    if (!HasPrefix(rec.key, prefix)) break;
    keys.emplace_back(rec.key);
  }
  return keys;
}

void treeSnapshot::Put(const std::string& key, BaseSnapshotFile f) { changes_[key] = std::move(f); }

void treeSnapshot::Erase(const std::string& key) {
  if (base_->Find(key)) {
    // The base stays as it is, so only a kept removal hides its file.
    changes_[key] = std::nullopt;
  } else {
    changes_.erase(key);
  }
}

size_t treeSnapshot::size() const {
  size_t n = base_->size();
  // Replacements count nothing: base a, b, c with b removed and d added gives 3 - 1 + 1 = 3.
  for (const auto& [key, f] : changes_) {
    const bool inBase = base_->Find(key).has_value();
    if (f && !inBase) ++n;
    if (!f && inBase) --n;
  }
  return n;
}

FileMap treeSnapshot::ToFileMap() const {
  FileMap out;
  for (cursor c = begin(); !c.done(); c.next()) {
    baseRecord rec = c.get();
    out.emplace_hint(out.end(), std::string(rec.key), rec.File());
  }
  return out;
}

void treeSnapshot::cursor::load() {
  if (i_ < s_->base_->size()) rec_ = s_->base_->at(i_);
}

bool treeSnapshot::cursor::changeFirst() const {
  if (it_ == s_->changes_.end()) return false;
  if (i_ >= s_->base_->size()) return true;
  // On equal keys the change wins over the base's record.
  return std::string_view(it_->first) <= rec_.key;
}

void treeSnapshot::cursor::settle() {
  while (changeFirst() && !it_->second) {
    // A removal takes the base record of its key with it.
    if (i_ < s_->base_->size() && rec_.key == it_->first) {
      ++i_;
      load();
    }
    ++it_;
  }
}

baseRecord treeSnapshot::cursor::get() const {
  if (changeFirst()) return changeRecord(it_->first, *it_->second);
  return rec_;
}

void treeSnapshot::cursor::next() {
  if (changeFirst()) {
    // Both sides pass a shared key, or the replaced base file would come up next.
    if (i_ < s_->base_->size() && rec_.key == it_->first) ++i_;
    ++it_;
  } else {
    ++i_;
  }
  load();
  settle();
}

}  // namespace tw::workspace
