// NewManifest and the manifest's read operations.
//
// A whole slice can list a million entries, so the manifest keeps them in
// one vector (the caller's, moved in), finds them through an open-addressing
// table of indexes, and keeps each folder's children as a sorted range of
// indexes instead of maps of strings.
#include "lazyfs/manifest.h"

#include <algorithm>

#include "base/repo_path.h"
#include "lazyfs/paths.h"

namespace tw::lazyfs {
namespace {

size_t hashPath(std::string_view p) { return std::hash<std::string_view>{}(p); }

}  // namespace

std::string_view String(Kind k) {
  switch (k) {
    case Kind::File: return "file";
    case Kind::Directory: return "directory";
    case Kind::Symlink: return "symlink";
  }
  return "unknown";
}

uint32_t NormalizeMode(Kind kind, uint32_t mode) {
  switch (kind) {
    case Kind::File: return (mode & 0111) ? kModeExec : kModeFile;
    case Kind::Directory: return kModeDir;
    case Kind::Symlink: return kModeSymlink;
  }
  return mode;
}

uint32_t Manifest::find(std::string_view path) const {
  if (slots_.empty()) return kNone;
  size_t mask = slots_.size() - 1;
  for (size_t i = hashPath(path) & mask;; i = (i + 1) & mask) {
    uint32_t idx = slots_[i];
    if (idx == kNone) return kNone;
    if (entries_[idx].Path == path) return idx;
  }
}

void Manifest::insert(uint32_t idx) {
  if ((used_ + 1) * 2 > slots_.size()) growIndex();
  size_t mask = slots_.size() - 1;
  size_t i = hashPath(entries_[idx].Path) & mask;
  while (slots_[i] != kNone) i = (i + 1) & mask;
  slots_[i] = idx;
  ++used_;
}

void Manifest::growIndex() {
  std::vector<uint32_t> old = std::move(slots_);
  size_t cap = old.empty() ? 16 : old.size() * 2;
  slots_.assign(cap, kNone);
  size_t mask = cap - 1;
  for (uint32_t idx : old) {
    if (idx == kNone) continue;
    size_t i = hashPath(entries_[idx].Path) & mask;
    while (slots_[i] != kNone) i = (i + 1) & mask;
    slots_[i] = idx;
  }
}

void Manifest::buildChildren(const std::vector<uint32_t>& parent) {
  const size_t n = entries_.size();
  childOff_.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    if (parent[i] != kNone) ++childOff_[parent[i] + 1];
  }
  for (size_t i = 0; i < n; ++i) childOff_[i + 1] += childOff_[i];
  child_.assign(childOff_[n], 0);
  std::vector<uint32_t> next(childOff_.begin(), childOff_.end() - 1);
  for (size_t i = 0; i < n; ++i) {
    if (parent[i] != kNone) child_[next[parent[i]]++] = static_cast<uint32_t>(i);
  }
  // Siblings share their parent's prefix, so comparing whole paths sorts
  // them by last segment in byte order.
  for (size_t d = 0; d < n; ++d) {
    auto b = child_.begin() + childOff_[d], e = child_.begin() + childOff_[d + 1];
    if (e - b > 1) {
      std::sort(b, e, [&](uint32_t x, uint32_t y) { return entries_[x].Path < entries_[y].Path; });
    }
  }
}

Result<std::shared_ptr<const Manifest>> NewManifest(std::string commitID, std::vector<BaseEntry> entries) {
  auto m = std::make_shared<Manifest>();
  const size_t n = entries.size();
  if (n >= Manifest::kNone / 2) return MakeError("lazyfs: manifest has too many entries");
  m->commitID_ = std::move(commitID);
  m->entries_ = std::move(entries);
  m->entries_.reserve(n + n / 4 + 1);
  size_t cap = 16;
  while (cap < 2 * (n + n / 4 + 1)) cap *= 2;
  m->slots_.assign(cap, Manifest::kNone);

  auto& ents = m->entries_;
  std::vector<uint32_t> parent(n, Manifest::kNone);
  std::vector<char> removed;
  auto markRemoved = [&](size_t i) {
    if (removed.empty()) removed.assign(n, 0);
    removed[i] = 1;
  };

  const auto rootIdx = static_cast<uint32_t>(ents.size());
  ents.push_back(BaseEntry{"/", Kind::Directory, kModeDir, 0, {}, {}});
  parent.push_back(Manifest::kNone);
  m->insert(rootIdx);

  std::string cur;
  for (size_t i = 0; i < n; ++i) {
    {
      BaseEntry& e = ents[i];
      if (!isCleanAbs(e.Path) || hasReservedTwSegment(e.Path)) {
        // A .tw folder is the repository path rule's refusal, as below.
        if (hasReservedTwSegment(e.Path)) {
          if (Err bad = CheckReservedNames(e.Path)) return bad;
        }
        auto cleaned = cleanWritablePath(e.Path);
        if (!cleaned) return cleaned.error();
        e.Path = std::move(*cleaned);
      }
      if (e.Path == "/") {
        markRemoved(i);
        continue;
      }
      // The server's paths also pass the repository path rule, as a full
      // checkout's do: no .git (Git would run what its config names) nor
      // .tw in any form a file system folds to them, no name a checkout
      // that splits at backslashes climbs out with, none over 255 bytes.
      if (Err bad = CheckRepoPath(e.Path)) return bad;
      if (e.Kind != Kind::File && e.Kind != Kind::Directory && e.Kind != Kind::Symlink) {
        return Errorf("lazyfs: {} has no kind", e.Path);
      }
      e.Mode = NormalizeMode(e.Kind, e.Mode);
      uint32_t j = m->find(e.Path);
      if (j != Manifest::kNone) {
        if (!ents[j].IsDir() || !e.IsDir()) return Errorf("lazyfs: {} is listed twice", e.Path);
        // A later listing of a folder replaces the earlier (or implied)
        // one; its ancestors exist already.
        if (j > rootIdx) m->lateListed_.push_back(j);
        ents[j] = std::move(e);
        markRemoved(i);
        continue;
      }
      m->insert(static_cast<uint32_t>(i));
      cur = e.Path;
    }
    // Appending implied folders may move the vector: work on the copy.
    uint32_t child = static_cast<uint32_t>(i);
    std::string_view p = cur;
    for (;;) {
      std::string_view par = parentOf(p);
      if (par == "/") {
        parent[child] = rootIdx;
        break;
      }
      uint32_t k = m->find(par);
      if (k != Manifest::kNone) {
        if (!ents[k].IsDir()) return Errorf("lazyfs: {} is under {}, which is not a directory", cur, par);
        parent[child] = k;
        break;
      }
      auto idx = static_cast<uint32_t>(ents.size());
      ents.push_back(BaseEntry{std::string(par), Kind::Directory, kModeDir, 0, {}, {}});
      parent.push_back(Manifest::kNone);
      m->insert(idx);
      parent[child] = idx;
      child = idx;
      p = par;
    }
  }

  m->listed_ = rootIdx;
  if (!removed.empty()) {
    // Drop the skipped entries and renumber the rest.
    std::vector<uint32_t> renum(ents.size(), Manifest::kNone);
    size_t w = 0;
    for (size_t r = 0; r < ents.size(); ++r) {
      if (r < n && removed[r]) continue;
      renum[r] = static_cast<uint32_t>(w);
      if (w != r) {
        ents[w] = std::move(ents[r]);
        parent[w] = parent[r];
      }
      ++w;
    }
    m->listed_ = renum[rootIdx];
    for (auto& j : m->lateListed_) j = renum[j];
    ents.resize(w);
    parent.resize(w);
    for (auto& p : parent) {
      if (p != Manifest::kNone) p = renum[p];
    }
    m->slots_.assign(m->slots_.size(), Manifest::kNone);
    m->used_ = 0;
    for (size_t i = 0; i < w; ++i) m->insert(static_cast<uint32_t>(i));
  }
  m->buildChildren(parent);
  return std::shared_ptr<const Manifest>(std::move(m));
}

std::vector<const BaseEntry*> Manifest::Listed() const {
  std::vector<const BaseEntry*> out;
  out.reserve(listed_ + lateListed_.size());
  for (size_t i = 0; i < listed_; ++i) out.push_back(&entries_[i]);
  std::vector<uint32_t> late = lateListed_;
  std::sort(late.begin(), late.end());
  late.erase(std::unique(late.begin(), late.end()), late.end());
  for (uint32_t j : late) out.push_back(&entries_[j]);
  return out;
}

const BaseEntry* Manifest::Lookup(std::string_view path) const {
  uint32_t idx = find(path);
  return idx == kNone ? nullptr : &entries_[idx];
}

std::vector<std::string_view> Manifest::Children(std::string_view dir) const {
  std::vector<std::string_view> out;
  uint32_t idx = find(dir);
  if (idx == kNone) return out;
  out.reserve(childOff_[idx + 1] - childOff_[idx]);
  for (uint32_t k = childOff_[idx]; k < childOff_[idx + 1]; ++k) out.push_back(lastSegment(entries_[child_[k]].Path));
  return out;
}

std::vector<const BaseEntry*> Manifest::ChildEntries(std::string_view dir) const {
  std::vector<const BaseEntry*> out;
  uint32_t idx = find(dir);
  if (idx == kNone) return out;
  out.reserve(childOff_[idx + 1] - childOff_[idx]);
  for (uint32_t k = childOff_[idx]; k < childOff_[idx + 1]; ++k) out.push_back(&entries_[child_[k]]);
  return out;
}

size_t Manifest::ChildCount(std::string_view dir) const {
  uint32_t idx = find(dir);
  return idx == kNone ? 0 : childOff_[idx + 1] - childOff_[idx];
}

size_t Manifest::SubdirCount(std::string_view dir) const {
  uint32_t idx = find(dir);
  if (idx == kNone) return 0;
  size_t n = 0;
  for (uint32_t i = childOff_[idx]; i < childOff_[idx + 1]; ++i) n += entries_[child_[i]].IsDir() ? 1 : 0;
  return n;
}

void Manifest::Files(const std::function<void(const BaseEntry&)>& fn) const {
  for (const auto& e : entries_) {
    if (!e.IsDir()) fn(e);
  }
}

std::vector<const BaseEntry*> Manifest::filesUnder(std::string_view dir) const {
  std::vector<const BaseEntry*> out;
  uint32_t idx = find(dir);
  if (idx == kNone) return out;
  // Depth first, children in order: a stack of (folder, next child).
  std::vector<std::pair<uint32_t, uint32_t>> stack{{idx, childOff_[idx]}};
  while (!stack.empty()) {
    auto& [d, k] = stack.back();
    if (k == childOff_[d + 1]) {
      stack.pop_back();
      continue;
    }
    uint32_t c = child_[k++];
    if (entries_[c].IsDir()) {
      stack.emplace_back(c, childOff_[c]);
    } else {
      out.push_back(&entries_[c]);
    }
  }
  return out;
}

}  // namespace tw::lazyfs
