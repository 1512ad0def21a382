// Reading a repository's history for the local import through the git
// command line: the commits to import, a commit's author and message, the
// whole tree of the first commit, the changes of every later commit (one
// diff-tree process), and the edits they become.
#ifndef TW_GITIMPORT_GIT_READ_H_
#define TW_GITIMPORT_GIT_READ_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "gitimport/tree_names.h"

namespace tarnwick::core::v1 {
class FileEdit;
}

namespace tw::gitimport {

struct localImportCommitMeta {
  std::string Subject, Body, FullMessage, AuthorName, AuthorEmail, AuthoredAt;
};

// One file of a Git tree.
struct localImportFile {
  std::string Path;     // repository path
  std::string GitPath;  // path in the Git tree
  std::string GitBlobID;
  uint32_t Mode = 0;
};

// A file already under the mount on the server.
struct localImportMountedFile {
  std::string ContentHash;
  uint32_t Mode = 0;
};

// An uploaded blob.
struct localImportBlobMeta {
  std::string BlobID, ContentHash;
  int64_t Size = 0;
};

struct localGitCommitPair {
  int position = 0;
  std::string prevID, commitID;
};

using localSnapshot = std::map<std::string, localImportFile>;

struct pendingLocalCommit {
  std::string gitCommitID;
  int position = 0;
  localImportCommitMeta meta;
  bool isInitial = false;
  std::vector<std::string> deleted;         // Git paths, sorted
  std::vector<std::string> upsertGitPaths;  // Git paths, sorted
  localSnapshot snapshot;                   // by repository path
  std::vector<gitTreeRef> trees;            // trees the name check reads
  bool checkRoot = false;                   // and the commit's root tree
};

using blobMetaMap = std::unordered_map<std::string, localImportBlobMeta>;
using mountedFileMap = std::map<std::string, localImportMountedFile>;

// The repository path of a Git path: under the mount, or the coded error
// invalid_import_path naming commit and path when it would leave it, holds
// a .tw segment or is not valid UTF-8.
Result<std::string> importRepoPath(const std::string& mount, const std::string& commitID, const std::string& gitPath);

// Text for a string field: invalid UTF-8 (a commit without encoding
// header, a Latin-1 author) becomes U+FFFD instead of failing the batch.
std::string importText(std::string_view s);

// Git commit id -> its parents, first parent first.
using gitParentMap = std::unordered_map<std::string, std::vector<std::string>>;

// The commits to import, oldest first; in deep mode `parents` (when given)
// gets each one's parents.
Result<std::vector<std::string>> localGitSelectedCommits(const Context& ctx, const std::string& dir,
                                                         const std::string& mode, int64_t maxCommits,
                                                         gitParentMap* parents = nullptr);
Result<localImportCommitMeta> localGitCommitMetadata(const Context& ctx, const std::string& dir,
                                                     const std::string& commitID);
localImportCommitMeta parseLocalImportCommitMeta(const std::string& commitID, std::string_view name,
                                                 std::string_view email, std::string_view date,
                                                 std::string_view subject, std::string_view body);

struct localTreeSnapshot {
  localSnapshot snapshot;
  std::vector<std::string> blobs;  // first-seen order
  std::vector<gitTreeRef> trees;
};
Result<localTreeSnapshot> localGitSnapshotMetadata(const Context& ctx, const std::string& dir,
                                                   const std::string& commitID, const std::string& mount);
// Fills the snapshot from `ls-tree -r -t -z` output; new blob ids join
// `list`, trees join `trees` when given.
Err parseLocalGitTreeRecords(std::string_view output, const std::string& mount, const std::string& commitID,
                             localSnapshot& snapshot, std::set<std::string>& seen, std::vector<std::string>& list,
                             std::vector<gitTreeRef>* trees = nullptr);

using deltaSink = std::function<Err(std::vector<std::string> blobs, pendingLocalCommit commit)>;
// Reads every pair's changes with one diff-tree process, calling the sink
// in pair order once the commit's trees passed the name check.
Err streamLocalGitDeltas(const Context& ctx, const std::string& dir, const std::vector<localGitCommitPair>& pairs,
                         const std::string& mount, const deltaSink& sink);
// The parser behind streamLocalGitDeltas, over a token source (the NUL-ended
// tokens of diff-tree's output; false at the end).
using tokenSource = std::function<bool(std::string* tok, Err* err)>;
Err parseLocalGitDeltas(const tokenSource& next, const std::vector<localGitCommitPair>& pairs,
                        const std::string& mount, const deltaSink& sink);

Result<std::vector<tarnwick::core::v1::FileEdit>> diffInitialLocalSnapshot(const mountedFileMap& mounted,
                                                                           const localSnapshot& snapshot,
                                                                           const blobMetaMap& blobs);
Result<std::vector<tarnwick::core::v1::FileEdit>> buildDeltaLocalEdits(
    const std::string& mount, const std::string& commitID, const std::vector<std::string>& deleted,
    const std::vector<std::string>& upsertGitPaths, const localSnapshot& snapshot, const blobMetaMap& blobs);

}  // namespace tw::gitimport

#endif  // TW_GITIMPORT_GIT_READ_H_
