// One change of a layer against its base, and the merge decisions of a
// layer that moves to another base.
#ifndef TW_LAZYFS_EDIT_H_
#define TW_LAZYFS_EDIT_H_

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "lazyfs/manifest.h"

namespace tw::lazyfs {

struct Edit {
  std::string Op;  // "upsert" or "delete"
  std::string Path;
  // The new bytes' content hash (of the target text for a symbolic link).
  std::string ContentHash;
  uint32_t Mode = 0;
  // The local content file holding the new bytes; empty for "ref" entries,
  // symbolic links and deletes.
  std::string LocalPath;

  // Members named like the fields, all present, Mode as a number.
  Json ToJSON() const;
  static Result<Edit> FromJSON(const Json& value);
  bool operator==(const Edit&) const = default;
};

// The decision for one path when a layer moves to a new base.
struct MergeResult {
  bool Keep = false;
  bool Theirs = false;
  bool Delete = false;
  std::string Content;
  uint32_t Mode = 0;
  bool Conflict = false;
};

// Whether moving the layer from `current` to `next` needs a merge for the
// edit's path.
bool NeedsMerge(const Edit& edit, const Manifest& current, const Manifest& next);

}  // namespace tw::lazyfs

#endif  // TW_LAZYFS_EDIT_H_
