// Hydration: filling a full workspace with the files of its slice at one
// commit, from the object cache where it holds them and from the server in
// parallel batches otherwise (files above 4 MiB streamed to disk and cache
// at once), recording what was written in the base snapshot and the stat
// cache.
#ifndef TW_WORKSPACE_HYDRATE_H_
#define TW_WORKSPACE_HYDRATE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/progress.h"
#include "cli/runner.h"
#include "rpc/conn.h"
#include "store/clients.h"
#include "store/listing_cache.h"
#include "store/object_cache.h"
#include "workspace/confined.h"
#include "workspace/metadata.h"
#include "workspace/stat_cache.h"

namespace tw::store {
struct receivedCheckout;
}  // namespace tw::store

namespace tw::workspace {

namespace v1 = ::tarnwick::core::v1;

// The counts of a hydration, also the JSON that init and workspace hydrate
// show.
struct hydrateResult {
  int64_t FileCount = 0;    // files written and recorded
  int64_t CacheHits = 0;    // files written from contents the cache held before
  int64_t CacheMisses = 0;  // contents that came from the server

  Json ToJSON() const;
};

// What a hydration created on disk, for a caller that must undo it.
struct hydrateCreated {
  std::mutex mu;
  std::vector<std::string> files;  // workspace-relative, every file it began to write
  std::vector<std::string> dirs;   // workspace-relative, outermost first
};

// How a hydration of chosen paths treats files changed since what the
// workspace holds: refused (hydrate_overwrites_edits, naming them), or with
// `force` overwritten after a copy of each goes to .tw/sync-backup.
struct hydrateOverwrite {
  bool force = false;
  std::vector<std::string> inputs;  // the paths as typed, for the hint
  // A workspace on a changeset holds its changesets' files over the base:
  // at each path they change, the file it holds instead (none where they
  // remove it). Those paths get that file, not the base's, and are judged
  // against it; the base snapshot still records the base's.
  std::map<std::string, std::optional<BaseSnapshotFile>> held;
  bool onChangeset = false;         // the hint keeps edits with tw modify
  bool rebuilding = false;          // filled: no base snapshot was there to judge edits by
  std::vector<std::string> globals;  // the paths as global paths, filled by the hydration
  std::vector<std::string> paths;   // out: the changed files overwritten
  std::string backupDir;            // out: where their copies went
  std::vector<std::string> special;  // out: the pipes, sockets and devices replaced (no copy kept)
};

// The state of one hydration.
class workspaceHydrator {
 public:
  workspaceHydrator(const cli::Runner& r, std::string root, const store::RepositoryServiceClient& repo,
                    const store::BlobServiceClient& blob, const store::ObjectCache& cache, const Config& ws,
                    std::string commitID, BaseSnapshot base, ConfinedRoot handle, hydrateCreated* created);
  ~workspaceHydrator();

  // The fill steps: list and queue one global path (false when nothing is
  // there at the commit); queue listed entries (files) and make their
  // folders; make one folder.
  Result<bool> hydratePath(const Context& ctx, const std::string& globalPath);
  Err addListed(const store::Listing& entries);
  // The same, taking the entries over rather than copying them.
  Err addListed(store::Listing&& entries);
  Err makeDirectory(const std::string& globalPath);
  // Writes every queued file: cache hits at once, the rest fetched in
  // batches (at most 256 contents or 4 MiB each, 4 at a time), large files
  // streamed.
  Err materialize(const Context& ctx);
  // Before materialize: files of the workspace the queue would overwrite
  // that changed since what the workspace holds are refused or copied away
  // (`overwrite`), and what is about to change is recorded (operation.h).
  // The paths the workspace's changesets change leave the queue (their base
  // file is recorded as it is) and their held files are queued for
  // writeHeld instead. Nothing for a new workspace (no `overwrite`).
  Err guardWrites(hydrateOverwrite* overwrite);
  // After materialize: the held files queued by guardWrites.
  Err writeHeld(const Context& ctx);

  cli::Runner runner;
  std::string root;
  const store::RepositoryServiceClient& repo;
  const store::BlobServiceClient& blob;
  const store::ObjectCache& cache;
  Config ws;
  std::string commitID;
  BaseSnapshot base;
  hydrateResult result;
  cli::ProgressReporter* progress = nullptr;
  store::Listing pending;
  std::map<std::string, StatCacheEntry> stats;  // by workspace-relative path
  std::map<std::string, bool> fetched;          // inline contents not yet counted
  std::mutex mu;

  struct target;

 private:
  Result<target> fileTarget(const v1::TreeEntry& e);
  Err writeFile(const v1::TreeEntry& e, std::string_view bytes);
  // Writes a file whose content this command's checkout stream stored, and
  // checked, moments ago: copied from the cache as it is, not read back and
  // hashed again. False when the cache no longer holds it.
  Result<bool> writeFetchedFile(const v1::TreeEntry& e);
  Err writeLargeFile(const Context& ctx, const v1::TreeEntry& e);
  Err recordFile(const v1::TreeEntry& e, const std::string& rel, uint32_t mode, int64_t size,
                 const struct stat* written);
  Err fetchBatch(const Context& ctx, const std::vector<std::string>& hashes,
                 const std::map<std::string, std::vector<const v1::TreeEntry*>>& byHash);
  Result<int64_t> hydrateLargeFile(const Context& ctx, const v1::TreeEntry& e, const std::string& rel, uint32_t mode);
  Result<int64_t> copyCachedFileToWorkspace(const std::string& hash, const std::string& rel, uint32_t mode);
  Err checkListedPath(const v1::TreeEntry& e) const;
  void noteFile(const std::string& rel);
  void noteDirs(const std::vector<std::string>& made);

  ConfinedRoot handle_;
  hydrateCreated* created_;
  std::vector<BaseSnapshotFile> heldWrites_;
};

using hydrateFill = std::function<Err(workspaceHydrator&)>;

// One hydration of the workspace at root: fill, materialize, then the stat
// cache and the base snapshot (only when every file was written).
Result<hydrateResult> hydrateWithRoot(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                      const std::string& root, const Config& ws, const std::string& commitID,
                                      const store::ObjectCache& cache, const hydrateFill& fill,
                                      hydrateCreated* created = nullptr, hydrateOverwrite* overwrite = nullptr);
// hydrateWithRoot at the runner's workspace root.
Result<hydrateResult> hydrateWith(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn, const Config& ws,
                                  const std::string& commitID, const store::ObjectCache& cache,
                                  const hydrateFill& fill, hydrateOverwrite* overwrite = nullptr);
// The whole received checkout into a new workspace; its listing and set of
// fetched contents are taken over (left empty).
Result<hydrateResult> hydrateListing(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                     const std::string& root, const Config& ws, store::receivedCheckout& co,
                                     const store::ObjectCache& cache, hydrateCreated* created);
// Paths typed by the user, each a file or a folder of the slice; a path
// above the slice, or one that names nothing at the commit, is an error.
Result<hydrateResult> hydrateWorkspacePaths(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                            const Config& ws, const std::string& commitID,
                                            const std::vector<std::string>& inputs, const store::ObjectCache& cache,
                                            hydrateOverwrite* overwrite);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_HYDRATE_H_
