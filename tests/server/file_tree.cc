// The chunked, shared tree of a commit.
#include "server/file_tree.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tw::testserver {
namespace {

// Keeps a commit's files as a sorted list of sorted chunks behind shared pointers. A lookup picks
// the chunk by its last key, then searches inside it. Set and Erase put a changed copy in place of
// the chunk they touch, so trees sharing the old one still see it unchanged. No chunk is ever left
// empty, which lookups and iteration rely on. A running sum of entry digests follows each change,
// so Digest needs no walk.
constexpr size_t kMaxChunk = 128;

// The separators keep neighbouring fields from running together. The SHA-256 result is read as
// four big-endian words, the most significant first. A file's size is not part of it.
std::array<uint64_t, 4> entryDigest(const std::string& path, const TreeFile& f) {
  std::string text = fmt::format("{}\x1f{:o}\x1f{}{}\x1f{}\x1f{}", path, f.mode, f.symlink ? "l" : "",
                                 f.directory ? "d" : "", f.hash, f.target);
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::array<uint64_t, 4> out{};
  for (size_t i = 0; i < 32; i++) out[i / 8] = (out[i / 8] << 8) | md[i];
  return out;
}

}  // namespace

// Leaves out the size, which Set compares for itself.
bool SameTreeFile(const TreeFile& a, const TreeFile& b) {
  return a.hash == b.hash && a.mode == b.mode && a.symlink == b.symlink && a.directory == b.directory &&
         a.target == b.target;
}

FileTree::const_iterator& FileTree::const_iterator::operator++() {
  ++it_;
  if (it_ == (*chunks_)[chunk_]->end()) {
    ++chunk_;
    // After the last chunk there is nothing to point at, and chunk_ equal to end_ marks the end.
    if (chunk_ < end_) it_ = (*chunks_)[chunk_]->begin();
  }
  return *this;
}

FileTree::const_iterator FileTree::begin() const {
  if (chunks_.empty()) return end();
  return const_iterator(&chunks_, 0, chunks_[0]->begin());
}

FileTree::const_iterator FileTree::end() const { return const_iterator(&chunks_, chunks_.size(), {}); }

// The first chunk whose last key is at or after `path` (chunks_.size() when
// none).
size_t FileTree::chunkFor(std::string_view path) const {
  // With chunks ending in "c", "m" and "t", "d" gives 1 and "z" gives 3.
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), path,
                             [](const std::shared_ptr<const Chunk>& c, std::string_view p) {
                               return std::string_view(c->rbegin()->first) < p;
                             });
  return static_cast<size_t>(it - chunks_.begin());
}

FileTree::const_iterator FileTree::find(std::string_view path) const {
  size_t i = chunkFor(path);
  if (i == chunks_.size()) return end();
  auto it = chunks_[i]->find(path);
  if (it == chunks_[i]->end()) return end();
  return const_iterator(&chunks_, i, it);
}

FileTree::const_iterator FileTree::lower_bound(std::string_view path) const {
  size_t i = chunkFor(path);
  if (i == chunks_.size()) return end();
  // The chunk's last key is at or after the path, so this search always finds an entry.
  return const_iterator(&chunks_, i, chunks_[i]->lower_bound(path));
}

// Adds or subtracts modulo 2^256, with word 3 the least significant. Order does not matter and a
// removal exactly undoes an addition, so equal entries give equal sums however they were reached
// or chunked.
void FileTree::addDigest(const std::string& path, const TreeFile& f, bool remove) {
  auto d = entryDigest(path, f);
  if (remove) {
    uint64_t borrow = 0;
    for (int i = 3; i >= 0; i--) {
      uint64_t x = sum_[i], y = d[i];
      uint64_t diff = x - y;
      uint64_t out = diff - borrow;
      borrow = (x < y || diff < borrow) ? 1 : 0;
      sum_[i] = out;
    }
  } else {
    uint64_t carry = 0;
    for (int i = 3; i >= 0; i--) {
      uint64_t s = sum_[i] + d[i];
      uint64_t c1 = s < sum_[i] ? 1 : 0;
      uint64_t s2 = s + carry;
      uint64_t c2 = s2 < s ? 1 : 0;
      sum_[i] = s2;
      // At most one of the two is set: a sum that wrapped is too small to wrap again on adding 1.
      carry = c1 | c2;
    }
  }
}

void FileTree::Set(const std::string& path, const TreeFile& f) {
  if (chunks_.empty()) {
    auto c = std::make_shared<Chunk>();
    (*c)[path] = f;
    chunks_.push_back(std::move(c));
    size_ = 1;
    addDigest(path, f, false);
    return;
  }
  // A path beyond every chunk's last key goes into the last chunk.
  size_t i = std::min(chunkFor(path), chunks_.size() - 1);
  auto copy = std::make_shared<Chunk>(*chunks_[i]);
  auto [it, added] = copy->try_emplace(path, f);
  if (!added) {
    // Nothing differs, so the copy is dropped and the chunk stays shared.
    if (SameTreeFile(it->second, f) && it->second.size == f.size) return;
    addDigest(path, it->second, true);
    it->second = f;
  } else {
    size_++;
  }
  addDigest(path, f, false);
  if (copy->size() > kMaxChunk) {
    auto upper = std::make_shared<Chunk>();
    // 129 entries split into 64 that stay and 65 that move to the new chunk after it.
    auto mid = std::next(copy->begin(), static_cast<std::ptrdiff_t>(copy->size() / 2));
    upper->insert(mid, copy->end());
    copy->erase(mid, copy->end());
    chunks_[i] = std::move(copy);
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(upper));
    return;
  }
  chunks_[i] = std::move(copy);
}

void FileTree::Erase(std::string_view path) {
  size_t i = chunkFor(path);
  if (i == chunks_.size()) return;
  auto found = chunks_[i]->find(path);
  if (found == chunks_[i]->end()) return;
  // Done first, because the entry may go away with its chunk below.
  addDigest(found->first, found->second, true);
  size_--;
  if (chunks_[i]->size() == 1) {
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
  auto copy = std::make_shared<Chunk>(*chunks_[i]);
  copy->erase(copy->find(path));
  chunks_[i] = std::move(copy);
}

std::string FileTree::Digest() const {
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", sum_[0], sum_[1], sum_[2], sum_[3]);
}

}  // namespace tw::testserver
