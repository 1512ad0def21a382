// `tw mount`, `tw unmount`, `tw mount list` and `tw mount status`.
#include "mount/commands.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/ids.h"
#include "base/repo_path.h"
#include "base/shell_word.h"
#include "base/files.h"
#include "base/glob.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_format.h"
#include "cli/session.h"
#include "cli/test_wait.h"
#include "cli/user_config.h"
#include "cli/workspace_access.h"
#include "lazyfs/layer.h"
#include "lazyfs/manifest.h"
#include "mount/checkpoints.h"
#include "mount/control_server.h"
#include "mount/env.h"
#include "mount/handle.h"
#include "mount/mount_users.h"
#include "mount/repair.h"
#include "mount/state.h"
#include "mount/supervisor.h"
#include "mount/moves.h"
#include "mountd/fetch.h"
#include "cli/authenticated_conn.h"
#include "mountd/manifest_file.h"
#include "mountd/mount_table.h"
#include "mountd/unfinished_fork.h"
#include "proto/core/v1/common.pb.h"
#include "store/cache_cmd.h"
#include "store/checkout.h"
#include "store/clients.h"
#include "store/content_hash.h"
#include "store/text.h"
#include "workspace/held_links.h"
#include "workspace/lazy_detect.h"
#include "workspace/operation.h"

namespace tw::mount {
namespace {

// Removes a state folder with everything in it; failures leave what stays.
void removeTree(const std::string& dir) {
  // The error_code form does not throw. Callers are already returning an error of their own, which
  // a failed removal must not replace.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Progress lines go to the error stream and are left out for quiet runs and for JSON output.
bool notesWanted(const cli::Options& opts) { return !opts.Quiet && !opts.JSONOutput(); }

// Gives `account:slice`, the form that sliceMatches compares with, so the commands printed in
// hints can be run as they stand.
std::string refOf(const mountd::Record& rec) { return rec.Account + ":" + rec.Slice; }

// The directory's entries: -1 and errno when it cannot be read.
int countEntries(const std::string& dir, int* err) {
  // `err` is written only when the result is -1; callers must not read it after a count of 0 or
  // more.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *err = errno;
    return -1;
  }
  int n = 0;
  while (dirent* de = ::readdir(d)) {
    // Even an empty directory lists "." and "..", so without this test no folder would count as
    // empty.
    std::string_view name = de->d_name;
    if (name != "." && name != "..") n++;
  }
  ::closedir(d);
  return n;
}

// The folder as the kernel names it: its links resolved, as far as it
// exists (a dead mount at the folder resolves through its parent).
std::string resolvedMountDir(const std::string& dir) {
  char buf[PATH_MAX];
  // This settles the common case. The steps below are for a folder that does not exist yet, or
  // that cannot be resolved itself.
  if (::realpath(dir.c_str(), buf) != nullptr) return buf;
  std::string parent = DirName(dir);
  // At the top of the path the parent is the path itself, which ends the recursion.
  if (parent == dir) return dir;
  // With /a/link pointing to /b and no `new` in it, /a/link/new fails above, its parent resolves
  // to /b, and the result is /b/new.
  return JoinPath(resolvedMountDir(parent), BaseName(dir));
}

// Taken by a mount command of `dir` before its first look at the folder
// and held until the workspace is served there: two commands at once would
// each make a workspace and stack two mounts on the folder. Keyed by the
// resolved folder, so that a link to it and its own path share the lock.
Result<UniqueFd> lockMountDirectory(const cli::Runner& r, const std::string& dir) {
  std::string run = mountRuntimeDir(r);
  // The lock files live in the runtime folder, so it has to exist before the open below can create
  // one.
  if (Err e = ensureRuntimeDir(run)) return e;
  std::string key = resolvedMountDir(dir);
  // A piece of the hash gives a name of fixed length without the folder's own slashes. Two folders
  // that shared a name would only wait for each other.
  std::string path = JoinPath(run, "mount-" + store::RawContentHash(key).substr(7, 16) + ".lock");
  // O_NOFOLLOW refuses a link planted under the lock's name, and O_CLOEXEC keeps the descriptor
  // out of programs started later, which would otherwise go on holding the lock.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return FileError("open", path, errno);
  // Waits as long as another command holds the lock; a signal only restarts the wait. The lock
  // belongs to the open descriptor and goes when that is closed, while the file itself stays.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return FileError("lock", path, errno);
  }
  return fd;
}

Err notEmpty(const std::string& dir) {
  return Error("mount_dir_not_empty", dir + " is not empty", "Mount at an empty directory.");
}

}  // namespace

// Accepts a folder that is absent or empty and lies outside any workspace. It changes nothing on
// disk: an absent folder is made later, by prepareMountDir.
Err checkMountDir(const cli::Runner& r, const std::string& dir) {
  cli::Runner parent = r;
  // The search for a workspace starts at the parent, as the folder itself may not exist yet.
  parent.Dir = DirName(dir);
  auto root = cli::workspaceRoot(parent);
  if (root) {
    return Error("already_in_workspace", "cannot mount inside the tarnwick workspace at " + *root,
                 "Mount at a directory outside any workspace.");
  }
  // Only the answer "not_in_workspace" lets the mount go on. Any other failure leaves the question
  // open, so it is returned instead of being taken for a no.
  auto coded = AsError(root.error());
  if (!coded || coded->Code != "not_in_workspace") return root.error();
  int err = 0;
  int n = countEntries(dir, &err);
  if (n < 0 && err == ENOENT) return {};
  if (n < 0) {
    return Error("mount_dir_unusable", "cannot use " + dir + ": " + std::string(std::strerror(err)),
                 "Mount at an empty directory.");
  }
  if (n > 0) return notEmpty(dir);
  return {};
}

namespace {

// Looks at the folder again just before the mount: a listing from the server may have taken a
// while since checkMountDir, and that check is skipped when a dead mount was found at the folder
// and cleared.
Err prepareMountDir(const std::string& dir) {
  int err = 0;
  int n = countEntries(dir, &err);
  if (n < 0 && err == ENOENT) return MakeDirAll(dir, 0755);
  if (n < 0) return FileError("open", dir, err);
  if (n > 0) return notEmpty(dir);
  return {};
}

// Takes the slice by value because it rewrites it. For a record of account acme and slice app,
// `acme/app` becomes `acme:app` and matches, and so does a bare `APP`, since case is ignored and
// the account may be left out.
bool sliceMatches(std::string slice, const mountd::Record& rec) {
  for (char& c : slice) {
    if (c == '/') c = ':';
  }
  return EqualFold(slice, rec.Account + ":" + rec.Slice) || EqualFold(slice, rec.Slice);
}

// The caller supplies the hint, because the way out differs: an explicit workspace id and a slice
// name lead to different commands.
Err pathInUse(const std::string& dir, const mountd::Record& other, const std::string& hint) {
  return Error("mount_path_in_use", dir + " belongs to the lazy workspace of " + refOf(other), hint);
}

// `created` tells runMount whether the state folder is this command's own work, to be removed on
// failure, or an existing workspace that must survive it.
struct recordResult {
  bool created = false;
  mountd::Record rec;
};

// Writes a new workspace's state in the order its parts depend on each other: manifest, then
// record, then the lazy workspace state. The mount folder itself is not touched here.
Result<recordResult> createMountRecord(const cli::Runner& r, const std::string& serverAddr, const std::string& dir,
                                       const std::string& conversation, const store::receivedCheckout& listing,
                                       const std::vector<lazyfs::BaseEntry>& entries) {
  // The listing is checked before an id is drawn or a folder made, so one that cannot be mounted
  // leaves nothing behind.
  auto manifest = lazyfs::NewManifest(listing.commitID, entries);
  if (!manifest) {
    return unmountableListing(listing.slice.ref().account() + ":" + listing.slice.ref().slice(), manifest.error());
  }
  auto id = mountd::NewID();
  if (!id) return id.error();
  auto root = mountsRoot(r);
  if (!root) return root.error();
  std::string state = mountd::StateDir(*root, *id);
  if (Err e = MakeDirAll(state, 0700)) return e;
  mountd::Record rec;
  // The steps run inside a lambda so that a failure in any of them reaches the single removal
  // below.
  Err err = [&]() -> Err {
    // Written before the record, so that a record on disk does not name a manifest that was never
    // stored.
    if (Err e = mountd::WriteManifest(mountd::ManifestPath(*root, *id, listing.commitID), entries)) return e;
    rec.ID = *id;
    rec.Account = listing.slice.ref().account();
    rec.Slice = listing.slice.ref().slice();
    rec.MountPath = dir;
    rec.ServerAddr = serverAddr;
    rec.BaseCommit = listing.commitID;
    // Both values come from the manifest just built from these entries, so the record agrees with
    // the file written above.
    rec.Files = mountd::ManifestFileCount(**manifest);
    rec.ManifestCheck = mountd::ManifestCheck(**manifest);
    rec.CreatedAt = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    rec.SliceID = listing.slice.id();
    rec.DefinitionHash = listing.slice.definition_hash();
    for (const auto& p : listing.slice.definition().included_paths()) rec.IncludedPaths.push_back(p);
    rec.ConversationID = conversation;
    if (Err e = mountd::WriteRecord(*root, rec)) return e;
    return writeLazyWorkspaceState(r, rec, **manifest);
  }();
  if (err) {
    removeTree(state);
    return err;
  }
  return recordResult{true, rec};
}

// The first record mounted at `dir`, by the path as given or else by the
// folder it names once links are resolved (the mount folder lock keys on
// that too): the same folder is one workspace under either name.
const mountd::Record* recordAtFolder(const std::vector<mountd::Record>& records, const std::string& dir) {
  // The path as given is tried against all records first. In a single pass, a record that reaches
  // the folder through a link could win over a later one that names it exactly.
  for (const auto& rec : records) {
    if (rec.MountPath == dir) return &rec;
  }
  for (const auto& rec : records) {
    // The result points into `records`, so the caller must keep that vector alive and unchanged
    // while using it.
    if (mountd::SameMountPath(rec.MountPath, dir)) return &rec;
  }
  return nullptr;
}

// Finds the workspace to mount, trying in order: the given id, a readable record at the folder, a
// damaged record of the folder, and last a new workspace from the server. The folder lock must be
// held, or two commands could both reach the last step.
Result<recordResult> mountRecordFor(const cli::Runner& r, const Context& ctx, const std::string& slice,
                                    const std::string& dir, const std::string& workspaceID, bool notes,
                                    const std::string& conversation) {
  auto records = mountRecords(r);
  if (!records) return records.error();
  auto root = mountsRoot(r);
  if (!root) return root.error();
  // An explicit id decides alone: the slice argument is not compared with the record in this
  // branch.
  if (!workspaceID.empty()) {
    auto rec = readMountRecord(r, workspaceID);
    if (!rec && mountd::IsValidID(workspaceID)) {
      // A damaged record is written again, for this folder.
      if (auto damaged = mountd::FindDamagedRecord(*root, r.cwd(), workspaceID)) {
        rec = rebuildMountRecord(r, *damaged, dir);
        if (!rec) return rec.error();
      }
    }
    if (!rec) return Err(Error("not_a_lazy_workspace", "no lazy workspace " + workspaceID, "Run tw mount list."));
    // A workspace may move to another folder only when nothing serves it at the old one; two
    // servers would otherwise share one set of local edits.
    if (!rec->MountPath.empty() && !mountd::SameMountPath(rec->MountPath, dir)) {
      bool live = mountd::IsMounted(rec->MountPath);
      if (!live) {
        mountd::ControlRequest status;
        status.Op = "status";
        // Missing from the mount table is not proof enough: a server that still answers a status
        // request also counts as live.
        live = !callMountDaemon(r, rec->ID, status).err;
      }
      if (live) {
        return Err(Error("already_mounted", "lazy workspace " + workspaceID + " is already mounted at " + rec->MountPath,
                         "Run tw unmount " + rec->MountPath + " before mounting it at another path."));
      }
    }
    // One folder belongs to one workspace, so a record of another id at this folder blocks the
    // move even when it is not mounted.
    for (const auto& other : *records) {
      if (other.ID != rec->ID && mountd::SameMountPath(other.MountPath, dir)) {
        return pathInUse(dir, other, "Use another directory, or discard the other workspace first.");
      }
    }
    // The record may still name its old folder here; runMount stores the new path once its own
    // checks have passed.
    return recordResult{false, *rec};
  }
  const mountd::Record* at = recordAtFolder(*records, dir);
  if (at && !slice.empty()) {
    // A fork killed before it made this folder does not hold it for a new
    // workspace (a plain remount still names the fork that finishes it).
    auto dropped = dropAbandonedFork(r, *at);
    if (!dropped) return dropped.error();
    // With the fork gone the folder counts as free, and the search goes on below towards a new
    // workspace.
    if (*dropped) at = nullptr;
  }
  if (const mountd::Record* rec = at) {
    // Without a slice this is a plain remount; with one, it must name the slice that the record
    // already holds.
    if (slice.empty()) return recordResult{false, *rec};
    if (Err e = refuseOtherSliceAt(dir, *rec, slice)) return e;
    return recordResult{false, *rec};
  }
  // The workspace of this folder whose record is damaged is brought back,
  // not replaced by a new one; one whose folder the damage lost is named.
  auto damaged = mountd::DamagedRecords(*root);
  if (!damaged) return damaged.error();
  std::vector<std::string> lost;
  // The scan goes on past records without a folder, since a later one may still name this folder.
  // The ids passed over are kept for the messages below.
  for (const auto& d : *damaged) {
    if (d.MountPath.empty()) {
      lost.push_back(d.ID);
      continue;
    }
    if (!mountd::SameMountPath(d.MountPath, dir)) continue;
    auto rec = rebuildMountRecord(r, d, dir);
    if (!rec) return rec.error();
    if (!slice.empty()) {
      if (Err e = refuseOtherSliceAt(dir, *rec, slice)) return e;
    }
    return recordResult{false, *rec};
  }
  // Without a slice there is nothing to make a new workspace from, and one of these may be the one
  // the user means, so the error names them. With a slice, they only cause a note and the mount
  // goes on.
  if (!lost.empty() && slice.empty()) {
    return Err(Error("lazy_workspace_damaged",
                     "no lazy workspace records " + dir + "; the record of " + Join(lost, ", ") +
                         " is damaged and no longer names its folder",
                     "If it was mounted here, run tw mount --workspace " + lost.front() + " " + dir +
                         " (tw mount list shows the damaged ones); else tw mount <slice|account:slice> " + dir +
                         " makes a new workspace."));
  }
  if (slice.empty()) {
    return Err(Error("slice_required", "no lazy workspace at " + dir, "Run tw mount <slice|account:slice> " + dir + "."));
  }
  if (!lost.empty() && notes) {
    r.errOut() << "note: the record of lazy workspace " << Join(lost, ", ")
               << " is damaged and no longer names its folder; tw mount --workspace " << lost.front()
               << " <dir> brings it back\n";
  }
  // A new workspace: sign-in, the slice and its listing without contents.
  auto session = cli::authenticatedConn(r, ctx);
  if (!session) return session.error();
  const cli::UserConfig* cfg = &session->cfg;
  rpc::Conn* conn = &session->conn;
  const Context& callCtx = session->ctx;
  if (notes) r.errOut() << "listing " << TerminalSafeLine(slice) << "...\n";
  auto ref = cli::resolveSliceRefInput(r, callCtx, &*conn, slice, *cfg);
  if (!ref) return ref.error();
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  store::RepositoryServiceClient repo(*conn);
  // Starts as an empty error so that the lambda can assign each attempt's result. Once the retries
  // return no error, it holds the listing and may be dereferenced.
  Result<store::receivedCheckout> listing = Err();
  Err err = mountd::RetryUnavailable(ctx, mountd::ListingRetryPauses(), [&]() -> Err {
    listing = store::receiveCheckoutListing(callCtx, repo, *ref, &*cache);
    return listing ? Err() : listing.error();
  });
  if (err) return err;
  // The received entries are turned into manifest entries before any state is written, so a
  // failure here needs no removal.
  auto entries = listedManifestEntries(callCtx, *conn, *cache, listing->slice.ref(), listing->entries);
  if (!entries) return entries.error();
  return createMountRecord(r, cfg->ServerAddr, dir, conversation, *listing, *entries);
}

}  // namespace

// The lock can come back without an error and yet not be valid, when there is no state left to
// lock; callers have to test for both.
Result<UniqueFd> lockWorkspaceState(const cli::Runner& r, const std::string& id) {
  auto root = mountsRoot(r);
  if (!root) return root.error();
  return mountd::LockStateDir(mountd::StateDir(*root, id));
}

// Reads the record only after the lock is held, since a record read earlier may have been changed
// or removed while this waited.
Result<lockedRecord> lockWorkspaceRecord(const cli::Runner& r, const std::string& id) {
  auto locked = lockWorkspaceState(r, id);
  if (!locked) return locked.error();
  Err gone = Error("not_a_lazy_workspace", "lazy workspace " + id + " was discarded meanwhile", "Run tw mount list.");
  if (!locked->valid()) return gone;
  auto rec = readMountRecord(r, id);
  // A record that cannot be read under the lock is reported in the same way as a discarded
  // workspace; the cause of the failed read is not passed on.
  if (!rec) return gone;
  // The lock travels with the record and lasts as long as the caller keeps it.
  return lockedRecord{std::move(*locked), std::move(*rec)};
}

// Separates a single path that breaks the client's rules, which the slice's owner can rename, from
// a listing that is unusable in some other way.
Err unmountableListing(const std::string& ref, const Err& cause) {
  if (const RepoPathError* rule = cause.As<RepoPathError>()) {
    // Keeps the code of the rule that was broken, so that callers can tell such paths apart by
    // code, and keeps the original error as the cause.
    Error e(rule->UserError().code,
            "the server's listing of " + ref + " holds a path this client will not write: " + rule->Text(),
            "The slice's owner must rename or remove it on the server (tw slice members " + ref +
                " lists who can); nothing in the workspace was written for it.");
    e.Cause = cause;
    return Err(std::move(e));
  }
  return Err(Error("invalid_listing", "the server's listing of " + ref + " cannot be mounted: " + cause.Text(),
                   "Use tw init for a full checkout."));
}

// Returns a copy, as the records are local to this call. A failure to read them looks the same as
// no workspace at the folder.
std::optional<mountd::Record> lazyWorkspaceAt(const cli::Runner& r, const std::string& dir) {
  auto records = mountRecords(r);
  if (!records) return std::nullopt;
  if (const mountd::Record* rec = recordAtFolder(*records, dir)) return *rec;
  return std::nullopt;
}

// The answer can lead to the removal of the workspace's state, so every doubt counts as no: an
// unreadable mark, a record without a folder, or a folder that cannot be examined.
bool abandonedFork(const cli::Runner& r, const mountd::Record& rec) {
  auto root = mountsRoot(r);
  if (!root) return false;
  auto mark = mountd::ReadUnfinishedFork(*root, rec.ID);
  if (!mark || !*mark || rec.MountPath.empty()) return false;
  struct stat st{};
  // lstat also finds a link that leads nowhere, which counts as present. Only ENOENT proves
  // absence; a refused permission, for one, does not.
  if (::lstat(rec.MountPath.c_str(), &st) == 0 || errno != ENOENT) return false;
  return !mountd::IsMounted(rec.MountPath);
}

// Checks, locks, then checks again: the command making the fork may finish its folder between the
// first look and the lock. True means that the fork no longer stands in the way, whoever removed
// it.
Result<bool> dropAbandonedFork(const cli::Runner& r, const mountd::Record& rec) {
  if (!abandonedFork(r, rec)) return false;
  auto locked = lockWorkspaceRecord(r, rec.ID);
  if (!locked) {
    // Removed meanwhile by another command.
    if (auto coded = AsError(locked.error()); coded && coded->Code == "not_a_lazy_workspace") return true;
    return locked.error();
  }
  if (!abandonedFork(r, locked->rec)) return false;
  auto root = mountsRoot(r);
  if (!root) return root.error();
  const std::string state = mountd::StateDir(*root, rec.ID);
  std::error_code ec;
  // The state lock is still held during the removal. Unlike in removeTree a failure is returned,
  // because the caller would otherwise go on as if the folder were free.
  std::filesystem::remove_all(state, ec);
  if (ec) return SysError("remove", state, ec.value());
  return true;
}

// Mounts under two locks, taken in a fixed order: first the folder's, then the workspace's. The
// first covers the choice or creation of a record, the second the changes to its state.
Err runMount(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& slice,
             const std::string& dirArg, const mountOptions& mo) {
  // Patterns are checked before any lock or state is taken, so a mistyped one costs nothing to
  // undo.
  if (mo.prefetch) {
    for (const auto& p : *mo.prefetch) {
      if (ValidateGlob(p)) {
        return Error("invalid_args", "invalid --prefetch pattern " + p,
                     "Use a glob relative to the mount, such as 'acme/app/**/*.go'.");
      }
    }
  }
  std::string dir = dirArg;
  // The path is made absolute and cleaned because it is stored in the record and compared later.
  // From /w, `x/../y` becomes /w/y.
  if (!IsAbsPath(dir)) dir = JoinPath(r.cwd(), dir);
  dir = CleanPath(dir);
  auto dirLock = lockMountDirectory(r, dir);
  if (!dirLock) return dirLock.error();
  // Read under the folder lock. A folder that is already a mount point skips the emptiness check,
  // as it may show a workspace's files; what to do with it is decided once its record is known.
  bool mounted = mountd::IsMounted(dir);
  if (!mounted) {
    if (Err e = checkMountDir(r, dir)) return e;
  }
  bool notes = notesWanted(opts);
  auto found = mountRecordFor(r, ctx, slice, dir, mo.workspaceID, notes, TrimSpace(mo.agentConversation));
  if (!found) return found.error();
  mountd::Record rec = found->rec;
  // A workspace made by this command is removed again when it fails before
  // serving; once served it stays.
  bool cleanup = found->created;
  // Declared outside the lambda so that the lock is still held when the removal at the end runs.
  UniqueFd stateLock;
  Err err = [&]() -> Err {
    auto locked = lockWorkspaceRecord(r, rec.ID);
    if (!locked) return locked.error();
    stateLock = std::move(locked->lock);
    // An ordinary mount must not serve a half-made fork; the caller that is completing one sets
    // `forking` to pass.
    if (!mo.forking && !found->created) {
      auto root = mountsRoot(r);
      if (!root) return root.error();
      auto fork = mountd::ReadUnfinishedFork(*root, rec.ID);
      if (!fork) return fork.error();
      if (*fork) return mountd::UnfinishedForkError(**fork, rec.MountPath);
    }
    Err alreadyMounted = Error("already_mounted", dir + " is already a mount point",
                               "Run tw mount list, or tw unmount " + dir + " first.");
    if (mounted) {
      // A mount point is taken over only when it is this workspace's own and its server no longer
      // answers. A foreground mount does not take it over even then.
      if (found->created || !mountd::SameMountPath(rec.MountPath, dir)) return alreadyMounted;
      mountd::ControlRequest status;
      status.Op = "status";
      if (!callMountDaemon(r, rec.ID, status).err || mo.foreground) return alreadyMounted;
      // The dead mount has to go first, or the folder could not be read by prepareMountDir and a
      // second mount would be stacked on it.
      if (Err e = mountd::ForceUnmount(dir)) {
        return Error("stale_mount", "a dead mount is left at " + dir + ": " + e.Text(),
                     "Run fusermount3 -u " + dir + " and try again.");
      }
    }
    // A workspace made a moment ago has just had its manifest written and has no earlier edits, so
    // these checks concern existing ones only.
    if (!found->created && !mo.freshState) {
      // A damaged or missing base manifest is the server's listing of the
      // base: it is listed again before anything is mounted.
      if (auto m = loadMountManifest(r, rec); !m) {
        rec.MountPath = dir;
        auto listed = relistManifest(r, ctx, rec, m.error());
        if (!listed) return listed.error();
      }
      // Here, as the code of the server's own refusal would not reach us.
      auto root = mountsRoot(r);
      if (!root) return root.error();
      const std::string layerDir = JoinPath(mountd::StateDir(*root, rec.ID), "local");
      // The cut comes before the check below, which would otherwise refuse the very journal that
      // the user asked to have cut.
      if (mo.cutJournal) {
        auto cut = lazyfs::CutDamagedJournal(layerDir, rec.IncludedPaths);
        if (!cut) return cut.error();
        if (*cut && notes) {
          r.errOut() << fmt::format(
              "cut the journal {} at line {}: {} line(s) left out, kept in {} with the local contents they name "
              "until you delete it\n",
              TerminalSafeLine((*cut)->Index), (*cut)->Line, (*cut)->After + 1, TerminalSafeLine((*cut)->Copy));
        }
      }
      if (Err e = lazyfs::CheckJournal(layerDir, rec.IncludedPaths, dir)) return e;
    }
    if (Err e = prepareMountDir(dir)) return e;
    // The read-only and prefetch options are optional: when not given, the record keeps the
    // earlier choice. It is written only if something differs, and before serving starts, so that
    // the server finds the new values.
    bool changed = false;
    if (rec.MountPath != dir) rec.MountPath = dir, changed = true;
    if (mo.readOnly && *mo.readOnly != rec.ReadOnly) rec.ReadOnly = *mo.readOnly, changed = true;
    if (mo.prefetch) rec.Prefetch = *mo.prefetch, changed = true;
    if (changed) {
      if (Err e = writeMountRecord(r, rec)) return e;
    }
    if (mo.foreground) {
      // This call serves until the unmount, so the callback does what must happen once the mount
      // is up. It drops both locks, which would otherwise block other commands on this folder and
      // workspace all that time.
      return serveMount(r, ctx, mo.debugFuse, [&] {
        cleanup = false;
        *dirLock = UniqueFd();
        stateLock = UniqueFd();
        // One write: the serving threads' --debug-fuse lines go to the
        // same stream and must not land inside it.
        if (notes) {
          r.errOut() << ("mounted " + TerminalSafeLine(refOf(rec)) + " at " + TerminalSafeLine(dir) +
                         "; serving until tw unmount\n")
                     << std::flush;
        }
      }, rec);
    }
    if (notes) r.errOut() << "mounting " << TerminalSafeLine(refOf(rec)) << " (" << rec.Files << " files) at " << TerminalSafeLine(dir)
                          << "...\n";
    if (Err e = attachViaSupervisor(r, rec)) return e;
    // The workspace is now served, so a later failure, such as one in writing the output, must not
    // remove its state.
    cleanup = false;
    // A move that a killed command or server left unrecorded is settled
    // now that the workspace's metadata can be reached.
    if (!found->created) {
      // The runner is copied and pointed at the mount, so that the operation is looked up in the
      // workspace and not where the command was started.
      cli::Runner at = r;
      at.Dir = dir;
      if (auto seen = workspace::settleWorkspaceOperation(at, ctx); seen && seen->state == "interrupted") {
        r.errOut() << "warning: " << TerminalSafeLine(seen->detail) << "\n";
      }
    }
    // These notes are extra: if the manifest cannot be loaded they are skipped, and the mount
    // still succeeds.
    if (auto m = loadMountManifest(r, rec); m && *m) workspace::writeHeldLinkNotes(r.errOut(), workspace::heldLinksOf(**m));
    if (opts.JSONOutput()) {
      Json out = Json::object();
      out["id"] = rec.ID;
      out["ref"] = refOf(rec);
      out["mount_path"] = rec.MountPath;
      out["base_commit"] = rec.BaseCommit;
      out["files"] = rec.Files;
      return cli::WriteJSONOutput(r.out(), opts, out);
    }
    if (!opts.Quiet) {
      r.out() << "mounted " << refOf(rec) << " at " << rec.MountPath << " (" << rec.Files
              << " files, fetched on first read; "
              << (rec.ReadOnly ? "read-only" : "edits stay on this machine until tw create") << ")\n"
              << "workspace " << rec.ID << "; tw unmount " << rec.MountPath << " to stop\n";
    }
    return {};
  }();
  // Reached with `cleanup` set only when this command made the workspace and failed before it was
  // served, so no existing edits can be lost.
  if (err && cleanup) {
    if (auto root = mountsRoot(r)) removeTree(mountd::StateDir(*root, rec.ID));
  }
  return err;
}

// Works in three stages: refuse while processes use a live mount, detach it, then wait until the
// server has let go of the layer. Success means that the state may be read or removed.
Err unmountLazyWorkspace(const cli::Runner& r, const mountd::Record& rec) {
  auto root = mountsRoot(r);
  // Without the mounts root this stays empty, and both the look for users and the final wait are
  // skipped.
  std::string layerDir = root ? JoinPath(mountd::StateDir(*root, rec.ID), "local") : std::string();
  // As umount does, a mount that a process still uses stays: detached, it
  // would go on being served to that process, its layer held, and only the
  // process would see the workspace. A dead mount is cleared whatever holds it.
  std::optional<dev_t> dev;
  // The layer being held is the sign of a live server; without it `dev` stays unset and the mount
  // is treated as dead.
  if (mountd::IsMounted(rec.MountPath) && !layerDir.empty() && mountd::LayerHeldByServer(layerDir)) {
    dev = MountDevice(rec.MountPath);
  }
  if (dev) {
    size_t total = 0;
    auto users = ProcessesOnDevice(*dev, 3, &total);
    // The total decides, not the list of users, which serves for the message.
    if (total > 0) {
      return Error("unmount_failed",
                   rec.MountPath + " is in use by " + DescribeMountUsers(users, total) + "; it stays mounted",
                   "Stop it, or move it out of the folder (cd elsewhere), then run tw unmount " + rec.MountPath +
                       " again.");
    }
  }
  mountd::ControlRequest req;
  req.Op = "unmount";
  // The server is asked first so that it can end in order; the forced way is for one that cannot
  // be reached or refuses.
  if (callMountDaemon(r, rec.ID, req).err) {
    if (Err e = mountd::ForceUnmount(rec.MountPath)) return e;
  }
  // Looks every 100 ms, at most 100 times, so it waits about 10 seconds before giving up and ends
  // as soon as the mount is gone.
  for (int i = 0; i < 100 && mountd::IsMounted(rec.MountPath); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (mountd::IsMounted(rec.MountPath)) {
    return Error("unmount_failed", rec.MountPath + " is still mounted",
                 "A program may be using it (lsof +D " + rec.MountPath + "); close it and try again.");
  }
  // The kernel lets go of the mount before its server has closed the
  // layer: wait for that too, so that what runs next (reading the edits
  // offline, removing the state, mounting again) finds the layer free.
  if (!root || mountd::WaitLayerReleased(mountd::StateDir(*root, rec.ID), cli::testWaitScale(r))) return {};
  // Something took the workspace between the look above and the detach,
  // or holds it in a way that look does not see (another mount of it).
  size_t total = 0;
  std::vector<mountUser> users;
  // The device number was taken before the detach, as the folder no longer leads to it now. If no
  // user is found, the message simply leaves them out.
  if (dev) users = ProcessesOnDevice(*dev, 3, &total);
  std::string by = total > 0 ? " by " + DescribeMountUsers(users, total) : "";
  return Error("unmount_failed",
               rec.MountPath + " is unmounted, but its workspace is still in use" + by +
                   " and served until that ends",
               "Stop what uses it; tw mount " + rec.MountPath + " serves the workspace again once it has let go.");
}

Err runUnmount(const cli::Runner& r, const cli::Options& opts, const std::string& target) {
  auto rec = findMountRecord(r, target);
  if (!rec) return rec.error();
  // A mount whose server was killed still passes this test, so this command can clear it too.
  if (!mountd::IsMounted(rec->MountPath)) {
    return Error("not_mounted", rec->MountPath + " is not mounted", "Its workspace is kept; tw mount list shows it.");
  }
  if (Err e = unmountLazyWorkspace(r, *rec)) return e;
  if (opts.JSONOutput()) {
    Json out = Json::object();
    out["id"] = rec->ID;
    out["mount_path"] = rec->MountPath;
    out["unmounted"] = true;
    return cli::WriteJSONOutput(r.out(), opts, out);
  }
  if (!opts.Quiet) {
    const std::string& p = rec->MountPath;
    r.out() << "unmounted " << p << "; the workspace is kept (tw mount " << refOf(*rec) << " " << p
            << " re-attaches it, tw workspace delete " << p << " deletes it)\n";
  }
  return {};
}

namespace {

// Whether a workspace is served: a mount point alone is not enough, as a
// mount whose server was killed stays in the mount table.
enum class serving { notMounted, served, notServed };

// Only the answer that there is no daemon counts as not served. Any other failed request still
// gives `served` but leaves `status` untouched, so callers must test it even then.
serving servingOf(const cli::Runner& r, const mountd::Record& rec, std::optional<mountd::ControlReply>* status) {
  if (!mountd::IsMounted(rec.MountPath)) return serving::notMounted;
  mountd::ControlRequest req;
  req.Op = "status";
  auto st = callMountDaemon(r, rec.ID, req);
  if (st.err && st.err.Is(mountd::ErrNoDaemon())) return serving::notServed;
  if (!st.err && status != nullptr) *status = st.reply;
  return serving::served;
}

std::string servingText(serving s, const mountd::Record& rec) {
  switch (s) {
    case serving::notMounted: return "not mounted";
    case serving::notServed: return "not served; run tw mount " + rec.MountPath;
    // The served case leaves the switch for the line below, which adds whether the mount is
    // read-only.
    case serving::served: break;
  }
  return rec.ReadOnly ? "mounted read-only" : "mounted";
}

}  // namespace

// Builds the JSON list and the text in the same pass, damaged records first. A damaged record is a
// line in the output, not a failure of the command.
Err runMountList(const cli::Runner& r, const cli::Options& opts) {
  auto records = mountRecords(r);
  if (!records) return records.error();
  auto root = mountsRoot(r);
  if (!root) return root.error();
  auto damaged = mountd::DamagedRecords(*root);
  if (!damaged) return damaged.error();
  Json list = Json::array();
  std::string text;
  for (const auto& d : *damaged) {
    Json e = Json::object();
    e["id"] = d.ID;
    e["mount_path"] = d.MountPath;
    // For a damaged record this reflects the mount table alone; its server is not asked, unlike
    // for the readable records below.
    e["mounted"] = !d.MountPath.empty() && mountd::IsMounted(d.MountPath);
    e["damaged"] = d.Cause;
    list.push_back(std::move(e));
    // A record that still names its folder can be repaired by that folder; otherwise the id and a
    // folder of the user's choice are needed.
    std::string repair = d.MountPath.empty() ? "tw mount --workspace " + d.ID + " <dir>" : "tw mount " + d.MountPath;
    text += fmt::format("{}  ?  {}  (damaged record: {}; {} writes it again, edits kept)\n", d.ID,
                        d.MountPath.empty() ? "(folder unknown)" : TerminalSafeLine(d.MountPath),
                        TerminalSafeLine(d.Cause), TerminalSafeLine(repair));
  }
  for (const auto& rec : *records) {
    serving state = servingOf(r, rec, nullptr);
    Json e = Json::object();
    e["id"] = rec.ID;
    e["ref"] = refOf(rec);
    e["mount_path"] = rec.MountPath;
    e["mounted"] = state == serving::served;
    e["base_commit"] = rec.BaseCommit;
    e["files"] = rec.Files;
    // The list shows plain "mounted" even for a read-only workspace, which the status command
    // spells out.
    std::string shown = state == serving::served ? "mounted" : servingText(state, rec);
    // An unfinished fork replaces the serving text, as it has to be finished or deleted before an
    // ordinary mount works. A mark that cannot be read is passed over, so the list still appears.
    if (auto fork = mountd::ReadUnfinishedFork(*root, rec.ID); fork && *fork) {
      e["unfinished_fork"] = true;
      shown = abandonedFork(r, rec) ? "unfinished fork, its folder never made; tw workspace delete " +
                                          ShellWord(rec.MountPath) + " removes it"
                                    : "unfinished fork: " + AsError(mountd::UnfinishedForkError(**fork, rec.MountPath))->Hint;
    }
    list.push_back(std::move(e));
    text += fmt::format("{}  {}  {}  ({}, {} files, commit {})\n", rec.ID, TerminalSafeLine(refOf(rec)),
                        TerminalSafeLine(rec.MountPath), TerminalSafeLine(shown), rec.Files,
                        TerminalSafeLine(ShortCommitID(rec.BaseCommit)));
  }
  // Tested before Quiet, so JSON is written even when both are set.
  if (opts.JSONOutput()) {
    Json out = Json::object();
    out["workspaces"] = std::move(list);
    return cli::WriteJSONOutput(r.out(), opts, out);
  }
  if (opts.Quiet) return {};
  if (records->empty() && damaged->empty()) text = "no lazy workspaces; tw mount <slice> <dir> makes one\n";
  r.out() << text;
  return {};
}

Err runMountStatus(const cli::Runner& r, const cli::Options& opts, const std::string& target) {
  auto rec = findMountRecord(r, target);
  if (!rec) return rec.error();
  std::optional<mountd::ControlReply> daemon;
  serving state = servingOf(r, *rec, &daemon);
  const bool mounted = state == serving::served;
  // Unset means that the number is unknown, not zero: the workspace is not served, or one of the
  // steps below failed. None of those failures fails the command.
  std::optional<int64_t> localEdits;
  if (mounted) {
    // Counted as tw status lists them, from inside the workspace.
    cli::Runner at = r;
    at.Dir = rec->MountPath;
    auto lazy = workspace::currentLazyWorkspace(at);
    auto ws = cli::readWorkspaceConfig(at);
    if (lazy && *lazy && ws) {
      auto snap = fetchEditsSnapshot(**lazy);
      auto reported = snap ? reportedEdits(**snap, Context::Background(), **lazy, *ws)
                           : Result<std::shared_ptr<workspace::workspaceEdits>>(snap.error());
      if (reported) localEdits = int64_t(localEditCount((*reported)->edits));
    }
  }
  if (opts.JSONOutput()) {
    Json out = Json::object();
    out["id"] = rec->ID;
    out["ref"] = refOf(*rec);
    out["mount_path"] = rec->MountPath;
    out["mounted"] = mounted;
    out["read_only"] = rec->ReadOnly;
    out["base_commit"] = rec->BaseCommit;
    out["files"] = rec->Files;
    out["prefetch"] = rec->Prefetch.empty() ? Json(nullptr) : Json(rec->Prefetch);
    // Null when there is no server or its status could not be had, so `mounted` can be true beside
    // a null daemon.
    out["daemon"] = daemon ? daemon->ToJSON() : Json(nullptr);
    // The key is left out when the count is unknown, so a reader can tell that from 0 edits.
    if (localEdits) out["local_edits"] = *localEdits;
    return cli::WriteJSONOutput(r.out(), opts, out);
  }
  if (opts.Quiet) return {};
  std::ostream& w = r.out();
  w << TerminalSafeLine(refOf(*rec)) << " at " << TerminalSafeLine(rec->MountPath) << ": "
    << TerminalSafeLine(servingText(state, *rec)) << "\n";
  w << "workspace " << rec->ID << ", base commit " << TerminalSafeLine(ShortCommitID(rec->BaseCommit)) << ", "
    << rec->Files << " files\n";
  // This tests whether a count exists, not its value, so a workspace without edits prints "0 local
  // edit(s)".
  if (localEdits) w << *localEdits << " local edit(s), on this machine only until tw create (tw status lists them)\n";
  if (!rec->Prefetch.empty()) w << "prefetch: " << TerminalSafeLine(Join(rec->Prefetch, " ")) << "\n";
  if (daemon) {
    w << fmt::format("opens {}, of which {} fetched; {} files ({}) fetched in all\n", daemon->Opens, daemon->Fetches,
                     daemon->FetchedFiles, store::HumanBytes(daemon->FetchedBytes));
    if (daemon->Errors > 0) w << "errors " << daemon->Errors << ", last: " << TerminalSafeLine(daemon->LastError) << "\n";
  }
  return {};
}

// Lets a remount repeat the slice it already has: for a record of acme:app both `app` and
// `acme/app` pass, while `other` is refused and the existing workspace stays as it is.
Err refuseOtherSliceAt(const std::string& dir, const mountd::Record& rec, const std::string& slice) {
  if (sliceMatches(slice, rec)) return {};
  return pathInUse(dir, rec, "Use another directory, or tw mount " + refOf(rec) + " " + dir + " to re-attach it.");
}

}  // namespace tw::mount
