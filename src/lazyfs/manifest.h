// The base manifest of a lazy workspace: the complete listing of its slice
// at one commit (every file, directory and symbolic link), validated once
// and then shared, read-only, by the layer and everyone else.
#ifndef TW_LAZYFS_MANIFEST_H_
#define TW_LAZYFS_MANIFEST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::lazyfs {

// What a manifest entry is. Other numbers are possible in decoded input and
// are refused by NewManifest.
enum class Kind : uint8_t { File = 1, Directory = 2, Symlink = 3 };

// "file", "directory", "symlink", else "unknown".
std::string_view String(Kind k);

inline constexpr uint32_t kModeDir = 040000;
inline constexpr uint32_t kModeFile = 0100644;
inline constexpr uint32_t kModeExec = 0100755;
inline constexpr uint32_t kModeSymlink = 0120000;
inline constexpr uint32_t kModeTypeMask = 0170000;

struct BaseEntry {
  std::string Path;
  lazyfs::Kind Kind{};
  uint32_t Mode = 0;
  int64_t Size = 0;
  std::string ContentHash;
  std::string Target;

  bool IsDir() const { return Kind == lazyfs::Kind::Directory; }
  // Members named like the fields, all present, Kind and Mode as numbers.
  Json ToJSON() const;
  bool operator==(const BaseEntry&) const = default;
};

// Appends the JSON form of `e` (compact, <, > and & escaped).
void AppendBaseEntryJSON(std::string& out, const BaseEntry& e);
// Decodes one JSON object into an entry; members may come in any order and
// unknown ones are ignored.
Result<BaseEntry> DecodeBaseEntry(std::string_view text);
Result<BaseEntry> BaseEntryFromJSON(const Json& value);

class Manifest {
 public:
  const std::string& CommitID() const { return commitID_; }
  // The entry stored under exactly `path` (not cleaned here), or nullptr.
  const BaseEntry* Lookup(std::string_view path) const;
  // The last segments of the entries directly inside `dir`, in byte order;
  // empty for a file, an empty folder or an unknown path. The views point
  // into the manifest.
  std::vector<std::string_view> Children(std::string_view dir) const;
  // The entries directly inside `dir`, in the same order as Children.
  std::vector<const BaseEntry*> ChildEntries(std::string_view dir) const;
  // How many entries `dir` holds directly (0 for a file or an unknown path).
  size_t ChildCount(std::string_view dir) const;
  // How many of them are folders.
  size_t SubdirCount(std::string_view dir) const;
  // Calls `fn` with every entry that is not a directory.
  void Files(const std::function<void(const BaseEntry&)>& fn) const;
  // Every entry below `dir` that is not a directory, depth first, each
  // folder's children in byte order.
  std::vector<const BaseEntry*> filesUnder(std::string_view dir) const;
  // The number of entries, the root included.
  size_t Size() const { return entries_.size(); }
  // Every entry, in no particular order.
  const std::vector<BaseEntry>& Entries() const { return entries_; }
  // The entries as they were listed (a folder listed twice once), without
  // the root and the implied folders: what a listing of this manifest holds.
  std::vector<const BaseEntry*> Listed() const;

 private:
  friend Result<std::shared_ptr<const Manifest>> NewManifest(std::string commitID, std::vector<BaseEntry> entries);
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  uint32_t find(std::string_view path) const;
  void insert(uint32_t idx);
  void growIndex();
  void buildChildren(const std::vector<uint32_t>& parent);

  std::string commitID_;
  std::vector<BaseEntry> entries_;
  // entries_[0, listed_) are listed entries; the root and the implied
  // folders follow, among them the folders listed after something inside
  // them (lateListed_).
  size_t listed_ = 0;
  std::vector<uint32_t> lateListed_;
  // Open-addressing table of indexes into entries_, keyed by path.
  std::vector<uint32_t> slots_;
  size_t used_ = 0;
  // Children of entry i: child_[childOff_[i] .. childOff_[i+1]), sorted.
  std::vector<uint32_t> childOff_;
  std::vector<uint32_t> child_;
};

// Builds and validates a manifest from the listed entries (in list order,
// which decides between the "listed twice" and "not a directory" errors).
// The root is always present, every other path is clean, absolute and free
// of ".tw" segments, every ancestor is a directory (implied ones are made),
// and modes are normalized by kind.
Result<std::shared_ptr<const Manifest>> NewManifest(std::string commitID, std::vector<BaseEntry> entries);

// The mode a manifest stores for a listed kind and mode.
uint32_t NormalizeMode(Kind kind, uint32_t mode);

}  // namespace tw::lazyfs

#endif  // TW_LAZYFS_MANIFEST_H_
