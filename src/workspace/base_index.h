// The base snapshot read for looking files up: the one reader of
// .tw/base_snapshot.json. Its records come from the derived binary form
// beside it (.tw/base_snapshot.bin), mapped and used in place; when that form
// is missing, stale or damaged the JSON file is decoded and the form made
// again.
#ifndef TW_WORKSPACE_BASE_INDEX_H_
#define TW_WORKSPACE_BASE_INDEX_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "workspace/derived_form.h"
#include "workspace/metadata.h"

namespace tw::workspace {

// One file of a base snapshot; the strings point into the index.
struct baseRecord {
  std::string_view key;  // the global path the snapshot files it under
  std::string_view path, relPath, contentHash;
  uint32_t mode = 0;
  int64_t size = 0;

  BaseSnapshotFile File() const {
    return {std::string(path), std::string(relPath), std::string(contentHash), mode, size};
  }
};

class BaseSnapshotIndex {
 public:
  // The workspace's base snapshot. A file that is missing, names no base
  // commit or does not decode fails as metadata_damaged naming it; only
  // the rebuild of the base (`rebuilding`: hydrate) reads a missing or
  // empty one as empty.
  static Result<BaseSnapshotIndex> Read(const std::string& root, bool rebuilding = false);
  // An index over a snapshot held in memory.
  static BaseSnapshotIndex Of(const std::string& commitID, const FileMap& files);

  std::string_view CommitID() const { return count_ == 0 && commitLen_ == 0 ? std::string_view() : body().substr(16, commitLen_); }
  size_t size() const { return count_; }
  // The records in byte order of their keys.
  baseRecord at(size_t i) const;
  std::optional<baseRecord> Find(std::string_view key) const;
  // The position of the first record whose key is not below `key`.
  size_t LowerBound(std::string_view key) const;
  BaseSnapshot ToSnapshot() const;

 private:
  // Checks the layout of the body held.
  bool open();
  std::string_view body() const { return body_.view(); }

  derivedBody body_;
  size_t count_ = 0, commitLen_ = 0, recordsAt_ = 0, stringsAt_ = 0;
};

// The body of the binary form for a snapshot, built file by file in key
// order: what writers of base_snapshot.json hand to writeBaseSnapshotForm.
class baseFormBuilder {
 public:
  void Add(const std::string& key, const BaseSnapshotFile& f);
  std::string Finish(std::string_view commitID);

 private:
  std::string records_, strings_;
  uint64_t count_ = 0;
};

// The binary form of base_snapshot.json at root, made from the JSON file
// with the given metadata; failures are ignored.
void writeBaseSnapshotForm(const std::string& root, const struct stat& jsonStat, std::string_view body);

// base_snapshot.json decoded (the usual form without a document tree);
// errors name `path`.
Result<BaseSnapshot> decodeBaseSnapshotJSON(std::string_view text, const std::string& path);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_BASE_INDEX_H_
