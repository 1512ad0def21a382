// The local side of uploads and diffs into the home slice: the source path,
// the plan of files and empty folders (with exclusion patterns), parallel
// hashing, and the comparison with the remote tree.
#ifndef TW_HOMEFS_UPLOAD_PLAN_H_
#define TW_HOMEFS_UPLOAD_PLAN_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/glob.h"
#include "base/result.h"
#include "store/blob_upload.h"

namespace tarnwick::core::v1 {
class Slice;
class TreeEntry;
}  // namespace tarnwick::core::v1

namespace tw::homefs {

using store::localUploadFile;

struct localUploadPlan {
  bool IsDir = false;
  std::string RemoteRoot;
  std::vector<localUploadFile> Files;    // a folder's sorted by RemotePath
  std::vector<std::string> Directories;  // empty folders to make, sorted
};

struct fsUploadDiff {
  std::vector<localUploadFile> Uploads;  // plan order
  std::vector<std::string> Mkdirs;       // plan order
  std::vector<std::string> Added, Modified, Deleted;  // sorted
  int Unchanged = 0;
  int KeptExcluded = 0;  // remote files a delete keeps because they are excluded
};

// An absolute argument cleaned; a relative one joined to `base` and cleaned.
std::string localUploadSourcePath(const std::string& base, const std::string& arg);

// Plans the upload of a local file or (with `recursive`) a folder to the
// remote argument. Links, FIFOs, sockets and devices are refused, never
// opened.
Result<localUploadPlan> buildLocalUploadPlan(const tarnwick::core::v1::Slice* home, const std::string& localPath,
                                             const std::string& remoteArg, bool recursive,
                                             const std::vector<std::string>& excludes);

// The --exclude patterns, compiled once: a pattern without "/" matches the
// base name or any one segment; one with "/" matches the whole relative
// path ("**" for any number of segments), through the program's one glob
// matcher; a trailing "/" makes a pattern match folders only.
class uploadExcludes {
 public:
  explicit uploadExcludes(const std::vector<std::string>& patterns);
  // The coded invalid_exclude of the first pattern the matcher refuses
  // (it would match nothing, and --delete would then remove what it names).
  Err Error() const { return err_; }
  // Whether a path relative to the source is left out.
  bool Matches(std::string_view relPath, bool isDir) const;
  // Whether a remote file below `root` is one the local walk would have
  // left out: the file itself or a folder above it.
  bool MatchesRemote(std::string_view root, std::string_view path) const;

 private:
  struct pattern {
    std::string prefix;  // the pattern's text, for folder-only patterns tested on files
    bool dirOnly = false;
    bool anySegment = false;
    std::vector<Glob> globs;  // none when malformed
  };
  std::vector<pattern> patterns_;
  Err err_;
};

// uploadExcludes(patterns).Matches(relPath, isDir).
bool matchesUploadExclude(const std::string& relPath, bool isDir, const std::vector<std::string>& patterns);

// Hashes the files in place (content hash and the bytes hashed) with
// `workers` tasks; the first error ends it. Each file is opened without
// following links and only while it is still a regular file.
Err hashLocalUploadFiles(const Context& ctx, std::vector<localUploadFile>& files, int workers);

// The plan against the remote entries (null: none); mode 0 counts as
// 0100644 on either side. A delete leaves the remote files the exclusion
// patterns match (counted in KeptExcluded): what diff lists is what upload
// does.
fsUploadDiff computeFSUploadDiff(bool isDir, const std::string& remoteRoot, const std::vector<localUploadFile>& files,
                                 const std::vector<std::string>& dirs,
                                 const std::map<std::string, tarnwick::core::v1::TreeEntry>* remote, bool force,
                                 bool deleteMissing, const std::vector<std::string>& excludes = {});

// The hashing worker count: the smaller of the file count and `limit`.
int hashWorkers(size_t files, int limit);

}  // namespace tw::homefs

#endif  // TW_HOMEFS_UPLOAD_PLAN_H_
