// A commit's tree as a persistent sorted map: the entries live in shared,
// immutable chunks, so a commit that changes a few paths copies only the
// chunks it touches. Ten thousand commits of five thousand files then cost
// the changes, not fifty million entries. Iterates like a std::map.
#ifndef TW_TESTS_SERVER_FILE_TREE_H_
#define TW_TESTS_SERVER_FILE_TREE_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw::testserver {

// One path of a commit's tree: a file or a symbolic link. A FILE entry may
// carry any mode, 0120000 included (its content is then a link's target);
// a SYMLINK entry is the server's own kind for links.
struct TreeFile {
  std::string hash;
  uint32_t mode = 0100644;
  int64_t size = 0;
  bool symlink = false;     // listed as ENTRY_KIND_SYMLINK
  bool directory = false;   // an empty folder (no content)
  std::string target;       // a SYMLINK's target (also its content)
};

bool SameTreeFile(const TreeFile& a, const TreeFile& b);

class FileTree {
 public:
  using Chunk = std::map<std::string, TreeFile, std::less<>>;
  using value_type = Chunk::value_type;

  class const_iterator {
   public:
    using value_type = FileTree::value_type;
    using reference = const value_type&;
    using pointer = const value_type*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return *it_; }
    pointer operator->() const { return &*it_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const {
      return chunk_ == o.chunk_ && (chunk_ == end_ || it_ == o.it_);
    }

   private:
    friend class FileTree;
    using ChunkVec = std::vector<std::shared_ptr<const Chunk>>;
    const_iterator(const ChunkVec* chunks, size_t chunk, Chunk::const_iterator it)
        : chunks_(chunks), chunk_(chunk), end_(chunks->size()), it_(it) {}
    const ChunkVec* chunks_ = nullptr;
    size_t chunk_ = 0, end_ = 0;
    Chunk::const_iterator it_{};
  };

  const_iterator begin() const;
  const_iterator end() const;
  const_iterator find(std::string_view path) const;
  // The first entry at or after `path`.
  const_iterator lower_bound(std::string_view path) const;
  size_t count(std::string_view path) const { return find(path) == end() ? 0 : 1; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Set(const std::string& path, const TreeFile& f);
  void Erase(std::string_view path);
  // An id of the whole tree that does not depend on how it was built: the
  // sum of its entries' digests.
  std::string Digest() const;

 private:
  size_t chunkFor(std::string_view path) const;
  void addDigest(const std::string& path, const TreeFile& f, bool remove);

  std::vector<std::shared_ptr<const Chunk>> chunks_;
  size_t size_ = 0;
  std::array<uint64_t, 4> sum_{};
};

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_FILE_TREE_H_
