// Edit sources: which file edits turn a base snapshot into what the user
// has now. A full checkout answers by scanning its working tree; a lazy
// workspace will answer from its edit layer. Also the reading of one
// working file's bytes, which status and the diff commands share.
#ifndef TW_WORKSPACE_EDIT_SOURCE_H_
#define TW_WORKSPACE_EDIT_SOURCE_H_

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "diffutil/line_diff.h"
#include "proto/core/v1/changeset.pb.h"
#include "store/object_cache.h"
#include "workspace/metadata.h"
#include "workspace/scan.h"

namespace tw::workspace {

namespace v1 = ::tarnwick::core::v1;
using FileEdits = std::vector<v1::FileEdit>;

// The answer of an edit source.
struct workspaceEdits {
  FileEdits edits;  // sorted by path, then op, byte by byte
  WorkingFiles files;
  // The base the edits were computed against when the source chose it
  // itself; empty for the caller's base.
  std::string baseCommit;
  FileMap baseFiles;
  workspaceScanStats scan;
  std::chrono::nanoseconds diffDuration{0};
  // Files a lazy workspace holds beside its slice (the mount shows the
  // folders above it): no changeset can hold them, so they are left out,
  // as a checkout's scan leaves such files alone, and named.
  std::vector<std::string> outsideSlice;
};

class editSource {
 public:
  virtual ~editSource() = default;
  // The base is taken by reference: it may hold every file of the slice.
  virtual Result<workspaceEdits> edits(const Context& ctx, const std::string& baseCommit, const FileMap& baseFiles,
                                       int workers) = 0;
};

// The source of a full checkout: a scan compared with the base.
class walkEditSource : public editSource {
 public:
  // Without allFiles, `files` of the answer holds only the files the edits
  // upsert, which is all an upload or a list of changes reads.
  walkEditSource(cli::Runner r, Config ws, bool allFiles = true)
      : r_(std::move(r)), ws_(std::move(ws)), allFiles_(allFiles) {}
  Result<workspaceEdits> edits(const Context& ctx, const std::string& baseCommit, const FileMap& baseFiles,
                               int workers) override;

 private:
  cli::Runner r_;
  Config ws_;
  bool allFiles_ = true;
};

// The edits that turn the base files into the scanned ones: an upsert for a
// new or different file, a delete for a base file the scan lacks. A base
// link held as a plain 0100644 file with the same content is unchanged.
FileEdits diffWorkingFiles(const FileMap& base, const WorkingFiles& files);
// Sorts by path, then op.
void sortFileEdits(FileEdits& edits);
// The answer of a scan compared with a base (scanWorkspaceAgainstBase):
// its edits and changed files; `baseFiles` holds the base's entries of the
// edited paths.
workspaceEdits editsFromScan(workspaceScanDiff scanned);
// invalid_path naming (escaped) the first edited file whose name is not
// UTF-8, which the server cannot take; checked before any call.
Err checkEditNames(const FileEdits& edits);

// The source for the workspace around the runner's folder: a scan for a
// checkout; for a lazy workspace (a valid id in .tw/lazy.json) its layer's
// edits against the caller's base (lazy_workspace_unavailable when this
// program has no lazy-workspace support installed).
Result<std::unique_ptr<editSource>> editSourceFor(const cli::Runner& r, const Config& ws);
// The same; a checkout's answer keeps in `files` only what the edits upsert
// unless allFiles.
Result<std::unique_ptr<editSource>> editSourceFor(const cli::Runner& r, const Config& ws, bool allFiles);
// For a lazy workspace, its source against the layer's own base moved
// through the ancestors' edits; null for a full checkout.
Result<std::unique_ptr<editSource>> lazyLayerEditSourceFor(const cli::Runner& r, const Config& ws,
                                                           const FileEdits& ancestors = {});

// The bytes of a working file: from the object cache when it has no path on
// disk; a link's target text; a regular file's bytes through a confined
// handle ("working file %s is not a regular file" for anything else); a file
// gone since the scan from the cache when it holds the content.
Result<std::string> readWorkingFile(const store::ObjectCache* cache, const workingFile& w);
// A read whose first `probe` bytes hold a zero byte stops there as binary
// (probe 0: never), so a large binary file is never held whole.
struct workingRead {
  std::string data;
  bool binary = false;
  std::string blobID{};  // the diff sides' reads: Git's id of a binary file kept in part
};
Result<workingRead> readWorkingFileProbing(const store::ObjectCache* cache, const workingFile& w, size_t probe);
// A diff side: a text file whole; a binary one (a zero byte in its first
// kBinaryProbeBytes) only in its first bytes, with its Git blob id taken
// while streaming the rest, so a file of any size costs bounded memory.
Result<diffutil::File> readWorkingDiffSide(const store::ObjectCache* cache, const workingFile& w,
                                           const std::string& path);
Result<diffutil::File> readCachedDiffSide(const store::ObjectCache& cache, const std::string& hash,
                                          const std::string& path);
// `path` names the file the object stands for in errors.
Result<workingRead> readCachedObjectProbing(const store::ObjectCache& cache, const std::string& hash, size_t probe,
                                            const std::string& path);
// Contents above this size are streamed: counted and hashed from the open
// file, never held whole.
inline constexpr int64_t kStreamedContentBytes = int64_t{4} << 20;
// The open file of a working file (or of the cached object standing in for
// it), or of a cached object, when it is a regular file of more than
// kStreamedContentBytes; nothing for a smaller file or a link.
Result<std::optional<UniqueFd>> openLargeWorkingFile(const store::ObjectCache* cache, const workingFile& w);
Result<std::optional<UniqueFd>> openLargeCachedObject(const store::ObjectCache& cache, const std::string& hash);
// The root and the path under it of a working file: AbsPath split at its
// RelPath when that is its clean ending, else at its last element.
std::pair<std::string, std::string> splitConfinedWorkingPath(const workingFile& w);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_EDIT_SOURCE_H_
