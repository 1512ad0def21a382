// Checkpoints: numbered saves, on this machine only, of a lazy workspace's
// edits and the base they were made on. Contents go to the object cache;
// each checkpoint is one file `<n>.json` in the state folder's
// `checkpoints`, created exclusively and never rewritten.
#ifndef TW_MOUNT_CHECKPOINTS_H_
#define TW_MOUNT_CHECKPOINTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "workspace/edit_source.h"
#include "workspace/lazy_detect.h"

namespace tw::mount {

struct checkpointEdit {
  std::string Op;  // "delete" or "upsert"
  std::string Path;
  std::string ContentHash;
  // With the type bits; 040000 (no content) is a folder that holds nothing
  // the other edits or the base put there.
  uint32_t Mode = 0;
  bool operator==(const checkpointEdit&) const = default;
};

// The local edits among a list of edits: one per path tw status lists (a
// file or link added, changed or deleted, a mode changed). The empty
// folders a checkpoint keeps, so that a rewind makes them again, are not
// edits: status lists none and no changeset holds one. Every count of
// local edits (status, checkpoints, restore) is this one.
size_t localEditCount(const std::vector<checkpointEdit>& edits);
size_t localEditCount(const workspace::FileEdits& edits);
// Those of `edits` that a restore of `restored` ("/" for all) drops.
size_t localEditsRestored(const workspace::FileEdits& edits, const std::vector<std::string>& restored);
// Whether a restore of `restored` drops an edit of `path`: one at or below
// a restored path, or above one (a file where the base has the folder).
bool restoreDrops(const std::vector<std::string>& restored, const std::string& path);

struct checkpointRecord {
  int64_t Number = 0;
  std::string CreatedAt;
  std::string Message;
  bool Auto = false;
  std::string BaseCommit;
  // The slice definition the base was listed under (the record's when the
  // checkpoint was taken); empty in checkpoints written before it was kept.
  std::string DefinitionHash;
  std::vector<std::string> IncludedPaths;
  std::vector<checkpointEdit> Edits;

  // Two-space indented JSON, members in field order, <, > and & escaped,
  // and a newline.
  std::string Encode() const;
  static Result<checkpointRecord> Decode(std::string_view text);
};

// How many automatic checkpoints are kept.
inline constexpr size_t kKeptAutoCheckpoints = 50;

Result<std::string> checkpointDir(const cli::Runner& r, const std::string& id);
// The readable checkpoints by number; none when the folder is missing.
Result<std::vector<checkpointRecord>> checkpoints(const cli::Runner& r, const std::string& id);

struct takenCheckpoint {
  bool written = false;
  std::vector<checkpointRecord> list;
  checkpointRecord record;
};

// Takes a checkpoint of the workspace's edits (computed against the layer's
// own base unless given). An automatic one is skipped when there is nothing
// to save or it would equal the newest. `list` is the workspace's list when
// `loaded`.
Result<takenCheckpoint> takeCheckpointWithState(const Context& ctx, const workspace::Config& ws,
                                                const workspace::lazyWorkspace& lazy, const std::string& message,
                                                bool automatic, std::vector<checkpointRecord> list, bool loaded,
                                                const workspace::workspaceEdits* edits);
// Creates `<n>.json` for the first free number from `first` on; the record
// gets the number used.
Err writeExclusiveCheckpointFile(const std::string& dir, int64_t first, checkpointRecord& record);
// Removes the oldest automatic checkpoints beyond the kept number.
std::vector<checkpointRecord> pruneCheckpoints(const cli::Runner& r, const std::string& id,
                                               std::vector<checkpointRecord> list);
Result<checkpointRecord> findCheckpointIn(const std::vector<checkpointRecord>& list, const std::string& name);

// A checkpoint file that cannot be read or decoded (`checkpoints` passes
// over it): its number by its name (0 when the name is no number).
struct damagedCheckpoint {
  int64_t Number = 0;
  std::string File;
  std::string Cause;
};
Result<std::vector<damagedCheckpoint>> damagedCheckpoints(const cli::Runner& r, const std::string& id);
// findCheckpointIn, naming a checkpoint whose file is damaged as such
// (checkpoint_damaged) instead of as missing.
Result<checkpointRecord> findCheckpointAt(const cli::Runner& r, const std::string& id,
                                          const std::vector<checkpointRecord>& list, const std::string& name);
Result<checkpointRecord> findCheckpoint(const cli::Runner& r, const std::string& id, const std::string& name);
// The automatic checkpoint before a move that replaces or drops edits,
// tried again (listing the edits anew) when the workspace changed under it.
Result<takenCheckpoint> checkpointBeforeMove(const Context& ctx, const workspace::Config& ws,
                                             const workspace::lazyWorkspace& lazy, const std::string& reason,
                                             std::vector<checkpointRecord> list, bool loaded,
                                             const workspace::workspaceEdits* edits);
// checkpoint_failed: the refusal of a move whose checkpoint could not be
// saved; `edits` is how many paths it would have replaced (0: not known),
// `what` names the change ("the move", "tw restore").
Err checkpointRefusal(const Err& cause, size_t edits, const std::string& what = "the move");
// Puts the contents a checkpoint saved back into the object cache where the
// cache lacks them (cleared, or found damaged): each checkpoint keeps its
// own copy in the workspace's state folder.
Err restoreCheckpointContents(const cli::Runner& r, const std::string& id, const std::vector<checkpointEdit>& edits);
// A diff of checkpoint `cp` (of workspace `id`) that failed for want of a
// content: said as that checkpoint's, checkpoint_content_damaged when its
// kept copy no longer matches its hash, else checkpoint_content_missing;
// other errors unchanged.
Err namingCheckpoint(const cli::Runner& r, const std::string& id, const checkpointRecord& cp, const Err& err);
// An automatic checkpoint before a change that drops edits; when none can
// be saved, the change is refused (checkpoint_failed) before anything
// changed.
[[nodiscard]] Err autoCheckpointWithEdits(const Context& ctx, const workspace::lazyWorkspace& lazy,
                                          const std::string& reason, const std::string& what,
                                          const workspace::workspaceEdits* edits);

}  // namespace tw::mount

#endif  // TW_MOUNT_CHECKPOINTS_H_
