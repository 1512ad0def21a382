// The workspace scan: every file of a full checkout that belongs to the
// workspace, with its content hash, taken from the stat cache when it
// vouches for the file and otherwise hashed into the object cache by a pool
// of workers.
#ifndef TW_WORKSPACE_SCAN_H_
#define TW_WORKSPACE_SCAN_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "store/blob_upload.h"
#include "store/object_cache.h"
#include "workspace/base_index.h"
#include "workspace/ignore.h"
#include "workspace/metadata.h"
#include "workspace/stat_cache.h"
#include "workspace/tree_snapshot.h"

namespace tw::workspace {

// One file of a workspace as found (its base-snapshot members and its path
// on disk), and the files of a scan by global path; the store's uploads
// take them as they are.
using workingFile = store::workingFile;
using WorkingFiles = store::WorkingFiles;

struct workspaceScanStats {
  // Pipes, sockets and devices under an included path, by global path:
  // no changeset can hold them, and no file is taken as deleted for them.
  std::vector<std::string> SpecialFiles;
  int FileCount = 0;
  int64_t ByteCount = 0;
  int HashWorkers = 0;
  std::chrono::nanoseconds WalkDuration{0};
  std::chrono::nanoseconds HashDuration{0};
  // Files the walk found beside every included path (global paths): no
  // changeset can hold them, so they are named, never scanned.
  std::vector<std::string> OutsideSlice;
};

// One entry the walk found.
// Its global path is the relative one with a leading slash. A large scan
// holds one per file, so it keeps no other copy of the path.
struct workspaceScanCandidate {
  std::string relPath;  // slash separated
  uint32_t mode = 0;    // 0100644, 0100755, or 0120000 for a link
  int64_t size = 0;     // a link: the length of its target
  FileStat stat;        // zero for a link
  std::optional<std::string> linkTarget;
  // The content hash, when the scan asked for it: the stat cache's (a view
  // of its record, valid while the cache is open) or one made now.
  std::string_view cachedHash;
  std::string hash;
  // The content's line counts as an added file's status gives them
  // (kLinesBinary, or kLinesUnknown when not counted): from the stat cache
  // with its hash, or counted while hashing.
  int64_t lines = kLinesUnknown;
  std::string_view contentHash() const { return cachedHash.empty() ? std::string_view(hash) : cachedHash; }
};
// A deque, so that a scan frees its records piece by piece while it moves
// them into its result.
using ScanCandidates = std::deque<workspaceScanCandidate>;

// Scans the workspace the runner is in. The files of the base maps are
// never ignored; with no map, the base snapshot's files count. A file
// outside every included path fails the scan (outside_slice); pipes,
// sockets and devices are left out, listed in the stats; nested workspaces are left out with a
// warning on the runner's standard error. Workers below 1: the default.
Result<std::pair<WorkingFiles, workspaceScanStats>> scanWorkspaceFilesWithStats(
    const cli::Runner& r, const Config& ws, const Context& ctx, int workers, const std::vector<const FileMap*>& maps);
Result<WorkingFiles> scanWorkspaceFiles(const cli::Runner& r, const Config& ws, const std::vector<const FileMap*>& maps);

// A scan compared with a base on its way: the files that are new or differ
// from the base's (content or mode), and the base's files the workspace
// lacks, by global path. Files equal to the base's are counted in the
// stats, not kept: at 100,000 files a record of each costs more than the
// rest of the comparison. The stat cache is kept as the full scan keeps it.
struct workspaceScanDiff {
  WorkingFiles changed;
  std::vector<std::string> missing;
  FileMap base;  // the base's files of the paths in `changed` and `missing`
  workspaceScanStats stats;
};
Result<workspaceScanDiff> scanWorkspaceAgainstBase(const cli::Runner& r, const Config& ws, const Context& ctx,
                                                   int workers, const BaseSnapshotIndex& base);
Result<workspaceScanDiff> scanWorkspaceAgainstBase(const cli::Runner& r, const Config& ws, const Context& ctx,
                                                   int workers, const FileMap& base);
Result<workspaceScanDiff> scanWorkspaceAgainstBase(const cli::Runner& r, const Config& ws, const Context& ctx,
                                                   int workers, const treeSnapshot& base);
// Whether a working file's mode matches the base's: the same, or a base
// link that the checkout holds as a plain file with the target as content.
bool workingModeAgrees(uint32_t base, uint32_t working);

// Hashes one item: its content hash and size.
using HashFunc = std::function<Result<store::Object>(const std::string& path)>;
// Half the logical processors, clamped to 2..8.
int defaultHashWorkers();
// One object per path, in path order, hashed by up to `workers` workers
// (below 1: the default); the first error to arrive wins, wrapped as "hash
// workspace file %s: …".
Result<std::vector<store::Object>> hashWorkspaceFiles(const Context& ctx, const std::vector<std::string>& paths,
                                                      int workers, const HashFunc& hash);

// Writes the stat cache for a finished scan when it changed: files (not
// links) whose modification and change times are at least 10 ms before
// the scan started.
// `hashes` holds each candidate's content hash.
void recordStatCache(const std::string& root, const StatCache& prev,
                     const ScanCandidates& candidates, const std::vector<std::string*>& hashes,
                     int64_t scanStartNs);

// Every folder that holds a file of the maps (by RelPath).
std::set<std::string> trackedDirectories(const std::vector<const FileMap*>& maps);
std::set<std::string> trackedDirectoriesOf(const TrackedFiles& files);
// Whether a path is left out of every scan: the metadata folder, a
// top-level .git or .tarnwick, and the agent daemon's conversation record.
bool shouldSkip(std::string_view relPath);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_SCAN_H_
