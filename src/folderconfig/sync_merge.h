// What sync does with a conflict its line merge could not settle, by the
// rules of the nearest merge.yaml of the new base. Sync's hook
// (applySyncMergeRule) hands in the conflict's sides as functions, so the
// rule files and the three versions are read only when a rule needs them,
// and applies the decision to its plan.
#ifndef TW_FOLDERCONFIG_SYNC_MERGE_H_
#define TW_FOLDERCONFIG_SYNC_MERGE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "folderconfig/merge_rules.h"

namespace tw::mergerules {

// One version of the file: its bytes, or nullopt when that side turns out
// not to have it.
using ReadSideFunc = std::function<Result<std::optional<std::string>>()>;

struct SyncConflict {
  std::string path;  // repository path
  // Rule files of the new base only: a merge.yaml changed only locally has
  // no effect on this sync.
  ReadFunc readRuleFile;
  bool inBase = false;    // in the base snapshot
  bool inLocal = false;   // among the working files
  bool inRemote = false;  // among the remote files of the new base
  ReadSideFunc readBase, readLocal, readRemote;
  uint32_t localMode = 0;
};

struct SyncMergeDecision {
  enum class Kind {
    NotHandled,    // the conflict stays for the user
    KeepLocal,     // ours: the local file stays as it is
    TakeRemote,    // newest: write the remote file
    DeleteRemote,  // newest: the remote side deleted the file
    Merged,        // union: write `data` with `mode`
  };
  Kind kind = Kind::NotHandled;
  std::string data;
  uint32_t mode = 0;
};

// The strategy from the nearest merge.yaml above the path, then what it
// means for this conflict. A rule file that cannot be read or parsed, and a
// side that cannot be read, fail the sync.
Result<SyncMergeDecision> DecideSyncMerge(const SyncConflict& c);

}  // namespace tw::mergerules

#endif  // TW_FOLDERCONFIG_SYNC_MERGE_H_
