// Base manifest files (one JSON entry per line, one file per base commit in
// the state folder), the conversion of a server listing into manifest
// entries, and the multiset digest of a set of base files.
#ifndef TW_MOUNTD_MANIFEST_FILE_H_
#define TW_MOUNTD_MANIFEST_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "lazyfs/manifest.h"
#include "mountd/records.h"

namespace tarnwick::core::v1 {
class TreeEntry;
}  // namespace tarnwick::core::v1

namespace tw::mountd {

// The state folder's manifest file of a commit: "manifest-" and the commit
// id with every character but '-', '.', digits and ASCII letters as '_'.
std::string ManifestPath(const std::string& root, std::string_view id, std::string_view commitID);
// Writes the entries, one JSON line each in the given order, replacing the
// file atomically (0600).
Err WriteManifest(const std::string& path, const std::vector<lazyfs::BaseEntry>& entries);
Err WriteManifest(const std::string& path, const std::vector<const lazyfs::BaseEntry*>& entries);
// Reads a manifest file and builds the manifest of `commitID` from it; blank
// lines are skipped, and the last line needs no line feed.
Result<std::shared_ptr<const lazyfs::Manifest>> ReadManifest(const std::string& path, const std::string& commitID);
// The same, shared with any earlier read in this process of the same file
// (device, inode, size and modification time) whose manifest is still in
// use: workspaces whose manifest files are links of one file, such as a
// fork and its source, hold one parsed manifest.
Result<std::shared_ptr<const lazyfs::Manifest>> ReadManifestShared(const std::string& path,
                                                                   const std::string& commitID);
// The manifest of the record's base commit (shared as above); the older
// file "manifest" is read only when the commit's file does not exist. A
// manifest that does not match what the record keeps of it (CheckManifest)
// fails.
Result<std::shared_ptr<const lazyfs::Manifest>> LoadManifest(const std::string& root, const Record& record);
// The multiset digest of every entry of the manifest, its kind, content
// hash, mode, size and link target included ("count:sum1:sum2:xor1").
std::string ManifestCheck(const lazyfs::Manifest& manifest);
// Whether the manifest of the record's base is the one the record was
// written with: its check when the record keeps one, else its file count.
Err CheckManifest(const Record& record, const lazyfs::Manifest& manifest);
// The listing's entries as manifest entries, in the same order (modes as
// listed; NewManifest normalizes them).
std::vector<lazyfs::BaseEntry> ManifestEntries(const std::vector<tarnwick::core::v1::TreeEntry>& entries);
// The listing of `base` moved by a listing delta: each removed path leaves
// with everything under it, changed entries replace or join the rest (the
// last of one path wins); sorted by path, as a listing comes.
std::vector<lazyfs::BaseEntry> ApplyManifestDelta(const lazyfs::Manifest& base, const std::vector<std::string>& removed,
                                                  std::vector<lazyfs::BaseEntry> changed);
// The entries that are not folders.
int64_t ManifestFileCount(const lazyfs::Manifest& manifest);

// The two 64-bit hashes of one base file for the multiset digest.
std::pair<uint64_t, uint64_t> MultisetFileHash(std::string_view path, std::string_view contentHash, uint32_t mode);

// The digest text of a set of base files, in any order:
// "count:sum1:sum2:xor1", sums wrapping, each as 16 hexadecimal digits.
class FileDigest {
 public:
  void Add(std::string_view path, std::string_view contentHash, uint32_t mode);
  std::string Text() const;

 private:
  int64_t count_ = 0;
  uint64_t sum1_ = 0, sum2_ = 0, xor1_ = 0;
};

// The digest of every file of the manifest (FileDigest of each entry that
// is not a folder), worked out once per manifest in this process.
std::string ManifestDigest(const std::shared_ptr<const lazyfs::Manifest>& manifest);

}  // namespace tw::mountd

#endif  // TW_MOUNTD_MANIFEST_FILE_H_
