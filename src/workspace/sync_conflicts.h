// Conflicts of a sync or a restack: the conflict record of a path, the
// readers of its three sides (remote sides through the object cache with
// hash checks, local sides confined to the workspace root), the two
// conflict-marker file formats, and the marker search that tells whether a
// conflict is still unresolved.
#ifndef TW_WORKSPACE_SYNC_CONFLICTS_H_
#define TW_WORKSPACE_SYNC_CONFLICTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "store/clients.h"
#include "store/object_cache.h"
#include "workspace/ignore.h"
#include "workspace/metadata.h"
#include "workspace/scan.h"

namespace tarnwick::core::v1 {
class SliceRef;
}  // namespace tarnwick::core::v1

namespace tw::workspace {

namespace v1 = ::tarnwick::core::v1;

// The three views of a sync and what reads them: the call context (with
// the token), the repository client and the cache, the workspace root
// (empty when the working files are not read through it, as in a lazy
// workspace) and binding, the two base commits, and the maps by global path.
struct syncSides {
  Context ctx = Context::Background();
  const store::RepositoryServiceClient* repo = nullptr;
  const store::ObjectCache* cache = nullptr;
  std::string root;
  Config ws;
  std::string oldBase;
  std::string newBase;
  const FileMap* base = nullptr;
  const WorkingFiles* working = nullptr;
  const FileMap* remote = nullptr;
};

// A mode of 0 read as a regular file.
inline uint32_t normalizedMode(uint32_t mode) { return mode == 0 ? 0100644 : mode; }

// "missing" for an absent side, else "<content hash>:<mode in octal>".
std::string workspaceFileFingerprint(bool present, const BaseSnapshotFile& f);
// The class by which sides hold the path: "content", "add/add",
// "delete/modify-local", "modify/delete-remote", else "modify/delete".
std::string workspaceConflictClass(bool hasBase, bool hasLocal, bool hasRemote);
Conflict workspaceConflict(const std::string& oldBase, const std::string& newBase, const std::string& path,
                           const BaseSnapshotFile* base, const BaseSnapshotFile* local,
                           const BaseSnapshotFile* remote);
// Whether the workspace holds a folder at rel or a regular file above it:
// a file cannot be written there without losing what the user has, so a
// conflict on such a path (a file/folder conflict) gets no marker file and
// counts as resolved by whatever the user leaves there.
bool blockedByLocalTree(const std::string& root, std::string_view rel);
// The conflicts' paths, sorted, duplicates kept.
std::vector<std::string> workspaceConflictPaths(const std::vector<Conflict>& conflicts);

// Whether the content holds any of the conflict markers this system writes
// or recognises, anywhere in it.
bool hasWorkspaceConflictMarkers(std::string_view content);
// The sorted paths of the state's conflicts whose workspace file still
// holds a marker; a missing file counts as resolved.
Result<std::vector<std::string>> unresolvedWorkspaceConflictPaths(const std::string& root, const Config& ws,
                                                                  const ConflictState& cs);

// A side's bytes, or nothing when the side is absent or not found.
using sideBytes = std::optional<std::string>;

// A remote side at a commit (null: absent): the cache when it holds the
// content (checked against its hash), else ReadFile (NotFound: not found),
// stored in the cache and checked.
Result<sideBytes> remoteFileBytes(const Context& ctx, const store::RepositoryServiceClient* repo,
                                  const store::ObjectCache* cache, const std::string& commit,
                                  const BaseSnapshotFile* f);
// A working side (null: absent). Without a path on disk, the verified cache
// object; otherwise the file read through a handle on the root (a link's
// target text for a link). A missing file is not found.
Result<sideBytes> confinedLocalWorkspaceFileBytes(const std::string& root, const store::ObjectCache* cache,
                                                  const workingFile* w);
// Not found counts as text; found bytes are text, whatever their encoding,
// unless a zero byte is among their first 8000 (diffutil::isBinary).
bool isTextConflictSide(const sideBytes& side);

// Where a sync writes a path: the scanned file's own place under the root
// when it has one, else the path mapped through the binding.
Result<std::string> resolveConfinedWorkspaceRel(const std::string& root, const WorkingFiles* working,
                                                const std::string& path, const Config& ws);

// The three-way marker file of a sync conflict and its mode; nothing when a
// found side is not text.
struct conflictContent {
  std::string data;
  uint32_t mode = 0;
};
Result<std::optional<conflictContent>> workspaceConflictContentInRoot(const syncSides& s, const Conflict& c);
// Writes the marker file over the workspace file (a link becomes a regular
// file); writes nothing when a side is not text.
Err materializeWorkspaceConflict(const syncSides& s, const Conflict& c);

// unresolved_conflicts naming the files that still hold markers (up to
// five, then how many more), with the hint.
Err unresolvedConflictsError(const std::vector<std::string>& paths, const std::string& hint);

// ---- Restack conflicts, from the content hashes the server reports.

// One content by hash: the verified cache object, else the blob stream
// (NotFound: not on the server), stored and checked.
Result<sideBytes> readConflictContentHash(const Context& ctx, const store::BlobServiceClient* blob,
                                          const v1::SliceRef* ref, const store::ObjectCache* cache,
                                          const std::string& hash);
// One section of a restack marker file for the side named `name`; a side
// without content that `deleted` the file says so.
Result<std::string> stackRestackConflictSide(const Context& ctx, const store::BlobServiceClient* blob,
                                             const v1::SliceRef* ref, const store::ObjectCache* cache,
                                             const std::string& name, const std::string& hash, bool deleted);
// Whether a side ("base", "local" or "remote") of the conflict has no file:
// its fingerprint says so, or the conflict's class names it as the side
// that deleted (or, for the base, never had) the file.
bool conflictSideDeleted(const Conflict& c, std::string_view side);
// Writes one marker file per conflict, with the mode of the file it
// replaces (else of the first side whose fingerprint names one), leaving
// files that already hold markers and records without a path; the first
// error stops.
Err materializeStackRestackConflicts(const Context& ctx, const store::BlobServiceClient* blob,
                                     const v1::SliceRef* ref, const store::ObjectCache* cache,
                                     const std::string& root, const Config& ws,
                                     const std::vector<Conflict>& conflicts);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_SYNC_CONFLICTS_H_
