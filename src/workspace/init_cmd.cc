// Workspace initialisation, hydration of chosen paths, the folder guards and
// agent guide discovery.
#include "workspace/init_cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_format.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/user_config.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/repository.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "store/cache_cmd.h"
#include "store/cache_prune.h"
#include "store/checkout.h"
#include "workspace/base_index.h"
#include "workspace/held_links.h"
#include "workspace/held_snapshot.h"
#include "workspace/init_leftovers.h"
#include "workspace/lazy_detect.h"
#include "workspace/scan.h"
#include "workspace/slice_check.h"
#include "workspace/sync_cmd.h"
#include "wsmeta/metadata_commit.h"
#include "wsmeta/workspace_lock.h"

namespace tw::workspace {
namespace {

// Removes a folder's contents and the folder, never following a link and
// never entering a folder of another file system.
void removeTreeOnDevice(int parentFd, const std::string& name, dev_t dev) {
  UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != dev) return;
  int dupFd = ::dup(fd.get());
  DIR* d = dupFd >= 0 ? ::fdopendir(dupFd) : nullptr;
  if (!d) {
    if (dupFd >= 0) ::close(dupFd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    struct stat cst;
    if (::fstatat(fd.get(), n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(cst.st_mode)) {
      removeTreeOnDevice(fd.get(), n, dev);
    } else {
      ::unlinkat(fd.get(), n.c_str(), 0);
    }
  }
  ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

// Undoes what an unfinished init made: its .tw folder, the files it began to
// write and the folders it created (those still empty), and nothing that
// someone else put into the folder meanwhile.
void cleanUpInit(const std::string& root, hydrateCreated& created) {
  auto h = ConfinedRoot::Open(root);
  if (!h) return;
  struct stat st;
  if (::fstat(h->fd(), &st) != 0) return;
  removeTreeOnDevice(h->fd(), ".tw", st.st_dev);
  std::lock_guard<std::mutex> lock(created.mu);
  for (const auto& rel : created.files) {
    struct stat fst;
    if (!h->Lstat(rel, &fst) && !S_ISDIR(fst.st_mode)) (void)h->Remove(rel);
  }
  std::vector<std::string> dirs = created.dirs;
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const auto& rel : dirs) {
    auto slash = rel.rfind('/');
    auto parent = h->OpenDir(slash == std::string::npos ? "" : rel.substr(0, slash));
    if (!parent) continue;
    ::unlinkat(parent->get(), (slash == std::string::npos ? rel : rel.substr(slash + 1)).c_str(), AT_REMOVEDIR);
  }
}

// Runs the clean-up when dropped armed: on an error and on an abort alike.
class initCleanup {
 public:
  initCleanup(std::string root, hydrateCreated& created) : root_(std::move(root)), created_(created) {}
  ~initCleanup() {
    if (armed_) cleanUpInit(root_, created_);
  }
  void Disarm() { armed_ = false; }

 private:
  std::string root_;
  hydrateCreated& created_;
  bool armed_ = true;
};

// The folder's lock, taken before init looks at, clears or writes anything
// there: of two inits into one folder, one holds it and the other fails
// busy, touching nothing. .tw is made for the lock file when missing; one
// that this init made and leaves holding nothing goes again when the lock
// is let go.
class initLock {
 public:
  Err Take(const std::string& root, const std::string& command) {
    const std::string tw = wsmeta::twDirOf(root);
    for (int tries = 0;; tries++) {
      struct stat st;
      bool had = ::lstat(tw.c_str(), &st) == 0;
      if (Err e = MakeDirAll(tw, 0755)) return e;
      made_ = made_ || !had;
      wsmeta::LockHolder holder;
      auto lock = wsmeta::WorkspaceLock::TryAcquire(root, command, &holder);
      // An init that failed removed .tw between our making it and opening
      // the lock file: make it again.
      if (!lock && IsNotExist(lock.error()) && tries < 8) continue;
      if (!lock) return lock.error();
      if (!*lock) return initBusy(holder);
      lock_ = std::move(**lock);
      tw_ = tw;
      return {};
    }
  }
  ~initLock() {
    lock_.Release();
    if (made_) (void)::rmdir(tw_.c_str());
  }

 private:
  static Err initBusy(const wsmeta::LockHolder& holder) {
    std::string who = holder.Command.empty() ? "another tw command" : TerminalSafeLine(holder.Command);
    if (holder.Pid > 0) who += " (process " + std::to_string(holder.Pid) + ")";
    Error e("workspace_busy", "this folder is busy: " + who + " is already initialising or changing it",
            "Wait for it to finish, then run tw status to see the workspace it made.");
    e.Retriable = true;
    return Err(std::move(e));
  }

  wsmeta::WorkspaceLock lock_;
  std::string tw_;
  bool made_ = false;
};

// A folder where a tw init was killed before it finished (its record in
// .tw, no slice.json) is cleared of what that init wrote, so that this init
// starts over; anything else there stops it, untouched. The caller holds
// the folder's lock, so no init still at work is cleared.
Err clearInterruptedInit(const cli::Runner& r, const std::string& sliceArg) {
  std::string root = r.cwd();
  struct stat st;
  if (::stat(wsmeta::twFileOf(root, "slice.json").c_str(), &st) == 0) return {};
  auto rec = wsmeta::readOperationRecord(root);
  if (!rec || !*rec || (*rec)->Operation != "init") return {};
  // Said so that it works from where the user stands: a folder named on
  // the command line by its full path.
  std::string again = "tw init " + TerminalSafeLine(TrimSpace(sliceArg)) +
                      (r.Dir.empty() ? " again here" : " " + TerminalSafeLine(root) + " again");
  if (Err e = clearInterruptedInitAt(root, **rec, again)) return e;
  std::string who = (*rec)->Command.empty() ? "tw init" : (*rec)->Command;
  if ((*rec)->Pid > 0) who += " (process " + std::to_string((*rec)->Pid) + ")";
  r.errOut() << "note: cleared the unfinished checkout an interrupted " << TerminalSafeLine(who) << " left here\n";
  return {};
}

// Holds the new workspace's lock and its init record while the init runs;
// the record goes once slice.json is written (Finish), or with everything
// else when the init is undone.
class initRecord {
 public:
  Err Begin(const Context& ctx, const std::string& root, const std::string& command, const std::string& slice) {
    auto lock = wsmeta::WorkspaceLock::Acquire(ctx, root, command, std::chrono::seconds(0));
    if (!lock) return lock.error();
    lock_ = std::move(*lock);
    wsmeta::OperationRecord rec;
    rec.Operation = "init";
    rec.Command = command;
    rec.Pid = ::getpid();
    rec.Started = FormatRFC3339(std::chrono::system_clock::now());
    rec.Target = slice;
    if (Err e = wsmeta::writeOperationRecord(root, rec)) return e;
    root_ = root;
    rec_ = rec;
    wsmeta::setOpenOperation(root, rec);
    return {};
  }
  // Says, before the first file is written, every file and folder the
  // checkout makes: a later init clears those and nothing else.
  Err Plan(const Config& cfg, const store::Listing& entries) {
    planInitCheckout(cfg, entries, rec_);
    if (Err e = wsmeta::writeOperationRecord(root_, rec_)) return e;
    wsmeta::setOpenOperation(root_, rec_);
    return {};
  }
  Err Finish() {
    wsmeta::setOpenOperation(root_, std::nullopt);
    return wsmeta::removeOperationRecord(root_);
  }
  ~initRecord() {
    if (!root_.empty()) wsmeta::setOpenOperation(root_, std::nullopt);
  }

 private:
  wsmeta::WorkspaceLock lock_;
  std::string root_;
  wsmeta::OperationRecord rec_;
};

Err alreadyInWorkspace(const std::string& root, const char* hint) {
  return UserError("already_in_workspace", "already inside a tarnwick workspace: " + root, hint);
}

bool isCode(const Err& e, std::string_view code) {
  auto coded = AsError(e);
  return coded && coded->Code == code;
}

std::string hydratedLine(const hydrateResult& h) {
  return fmt::format("hydrated {} file(s) through cache ({} hit(s), {} miss(es))\n", h.FileCount, h.CacheHits,
                     h.CacheMisses);
}

}  // namespace

Json initOutput::ToJSON() const {
  // Members sorted by name, as the output writer prints records.
  Json j = Json::object();
  if (!AgentGuides.empty()) j["agent_guides"] = AgentGuides;
  j["base_commit_id"] = BaseCommitID;
  j["client_object_cache"] = ClientObjectCache;
  j["files_under"] = FilesUnder;
  j["hydrated"] = Hydrated.ToJSON();
  j["included_paths"] = IncludedPaths ? Json(*IncludedPaths) : Json(nullptr);
  j["slice_id"] = SliceID;
  j["slice_ref"] = SliceRef;
  j["workspace"] = Workspace;
  return j;
}

Json hydrateOutput::ToJSON() const {
  Json j = Json::object();
  if (!BackupDir.empty()) j["backup_dir"] = BackupDir;
  j["base_commit_id"] = BaseCommitID;
  j["client_object_cache"] = ClientObjectCache;
  j["hydrated"] = Hydrated.ToJSON();
  if (!OverwrittenPaths.empty()) j["overwritten_paths"] = OverwrittenPaths;
  if (!ReplacedPaths.empty()) j["replaced_paths"] = ReplacedPaths;
  j["workspace"] = Workspace;
  return j;
}

Err requireEmptyWorkspaceInitDir(const cli::Runner& r, bool lockHeld) {
  // Under the lock the .tw it made is there: only a workspace finished
  // meanwhile counts.
  struct stat st;
  if (lockHeld && ::stat(wsmeta::twFileOf(r.cwd(), "slice.json").c_str(), &st) == 0) {
    return alreadyInWorkspace(r.cwd(), "Create a new empty directory outside the existing workspace.");
  }
  // A folder holding .tw is its own root: an unfinished init's leftovers
  // there are judged under the lock, once cleared.
  bool ownTw = ::lstat(wsmeta::twDirOf(r.cwd()).c_str(), &st) == 0;
  if (!lockHeld && ownTw) return {};
  if (!lockHeld) {
    auto root = cli::workspaceRoot(r);
    if (root) return alreadyInWorkspace(*root, "Create a new empty directory outside the existing workspace.");
    if (!isCode(root.error(), "not_in_workspace")) return root.error();
  }
  auto names = ReadDirNames(r.cwd());
  if (!names) return names.error();
  bool hasTw = std::erase(*names, std::string(".tw")) > 0;
  // With .tw there the folder may hold what an interrupted init left: that
  // is judged under the lock, once cleared, when .tw may hold the lock file
  // and nothing else.
  if (hasTw && !lockHeld) return {};
  if (names->empty() && hasTw) {
    auto inTw = ReadDirNames(wsmeta::twDirOf(r.cwd()));
    if (!inTw) return inTw.error();
    std::erase(*inTw, std::string("lock"));
    if (!inTw->empty()) names->push_back(".tw");
  }
  if (names->empty()) return {};
  return UserError("workspace_not_empty", "workspace init requires an empty directory",
                   "Create a new empty directory and run tw init <slice|account:slice> there.");
}

Err requireAgentWorkspaceDir(const cli::Runner& r) {
  auto root = cli::workspaceRoot(r);
  if (root) return alreadyInWorkspace(*root, "Start the agent daemon in its own directory, outside any workspace.");
  if (!isCode(root.error(), "not_in_workspace")) return root.error();
  auto names = ReadDirNames(r.cwd());
  if (!names) return names.error();
  std::sort(names->begin(), names->end());
  for (const auto& n : *names) {
    if (n == "conversations" || n == "run-homes" || HasPrefix(n, ".")) continue;
    // Named whole: removing that one entry is enough (a run of the daemon's
    // may have put it there), as is an empty folder.
    const std::string path = (std::filesystem::path(r.cwd()) / n).string();
    return UserError("agent_workspace_not_empty", "agent workspace directory has unexpected contents: " + n,
                     "Move or remove " + path +
                         " (an agent daemon's folder holds only its conversations/, run-homes/ and hidden entries), "
                         "or start the daemon in an empty directory.");
  }
  return {};
}

std::vector<std::string> discoverWorkspaceAgentGuides(const cli::Runner& r, const std::vector<std::string>& included) {
  std::vector<std::string> folders;
  for (const auto& inc : included) {
    std::string f = TypedPath(inc);
    if (HasPrefix(f, "/")) f.erase(0, 1);
    if (!f.empty()) folders.push_back(f);
  }
  folders.push_back("");
  std::string root = r.cwd();
  std::vector<std::string> found;
  for (const auto& folder : folders) {
    for (const char* name : {"AGENTS.md", "CLAUDE.md", "GEMINI.md"}) {
      std::string candidate = folder.empty() ? name : folder + "/" + name;
      struct stat st;
      if (::stat((root + "/" + candidate).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (std::find(found.begin(), found.end(), candidate) == found.end()) found.push_back(candidate);
    }
  }
  return found;
}

namespace {

// A checkout of the head of a slice that exists fails when nothing has
// landed yet: say so, instead of the server's not-found.
Err explainEmptyRepository(cli::Session& s, const v1::SliceRef& ref, Err checkoutErr) {
  if (StatusCodeOf(checkoutErr) != StatusCode::NotFound) return checkoutErr;
  std::string slice = ref.account() + ":" + ref.slice();
  if (Err e = s.ResolveSlice(slice, nullptr, nullptr)) return checkoutErr;
  auto head = mainLineHead(s.Ctx(), s.Conn());
  if (!head || !head->empty()) return checkoutErr;
  return UserError("empty_repository", "the repository has no commit yet, so " + slice + " has nothing to check out",
                   "Land a first commit under the slice's paths (tw import <git-repository> --mount <path> --slice " +
                       slice + "), then run tw init " + slice + " again.");
}

}  // namespace

Err runWorkspaceInit(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& sliceArg,
                     const std::string& conversationID) {
  auto userCfg = cli::readUserConfig(r);
  if (!userCfg) return userCfg.error();
  // A folder holding anything but .tw needs no lock to be refused.
  if (Err e = requireEmptyWorkspaceInitDir(r, /*lockHeld=*/false)) return e;
  initLock folderLock;
  if (Err e = folderLock.Take(r.cwd(), "tw init " + TrimSpace(sliceArg))) return e;
  if (Err e = clearInterruptedInit(r, sliceArg)) return e;
  if (Err e = requireEmptyWorkspaceInitDir(r, /*lockHeld=*/true)) return e;
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        auto ref = cli::resolveSliceRefInput(r, s.Ctx(), &s.Conn(), sliceArg, s.Config());
        if (!ref) return ref.error();
        store::RepositoryServiceClient repo(s.Conn());
        auto co = store::receiveCheckout(s.Ctx(), repo, *ref, &*cache);
        if (!co) return explainEmptyRepository(s, *ref, co.error());

        Config cfg;
        cfg.Account = ref->account();
        cfg.Slice = ref->slice();
        cfg.SliceID = co->slice.id();
        cfg.DefinitionHash = co->slice.definition_hash();
        const auto& paths = co->slice.definition().included_paths();
        if (!paths.empty()) cfg.IncludedPaths = std::vector<std::string>(paths.begin(), paths.end());
        cfg.BaseCommitID = co->commitID;
        cfg.ConversationID = TrimSpace(conversationID);

        std::string root = r.cwd();
        hydrateCreated created;
        initCleanup cleanup(root, created);
        if (Err e = MakeDirAll(wsmeta::twDirOf(root), 0755)) return e;
        // Written before anything else: a kill from here on leaves the
        // record that says what the folder holds.
        initRecord record;
        if (Err e = record.Begin(s.Ctx(), root, "tw init " + TrimSpace(sliceArg), cfg.Account + ":" + cfg.Slice)) {
          return e;
        }
        if (Err e = record.Plan(cfg, co->entries)) return e;
        State st;
        st.BaseCommitID = co->commitID;
        if (Err e = wsmeta::writeWorkspaceStateAt(root, st)) return e;
        BaseSnapshot snap;
        snap.CommitID = co->commitID;
        if (Err e = WriteBaseSnapshotAt(root, snap)) return e;
        const bool contentsInline = !co->fetched.empty();
        auto hydrated = hydrateListing(r, s.Ctx(), s.Conn(), root, cfg, *co, *cache, &created);
        if (!hydrated) return hydrated.error();
        if (Err e = wsmeta::writeWorkspaceConfigAt(root, cfg)) return e;
        // Contents came inline only because the cache was empty: all it
        // holds now is newer than any prune removes, so the walk the
        // automatic prune would make through it can wait an hour.
        if (contentsInline) store::stampPrunedCache(cache->Root());
        cleanup.Disarm();
        if (Err e = record.Finish()) return e;

        initOutput out;
        out.Workspace = cfg.Account + ":" + cfg.Slice;
        out.SliceRef = cfg.Account + "/" + cfg.Slice;
        out.SliceID = cfg.SliceID;
        out.BaseCommitID = cfg.BaseCommitID;
        out.ClientObjectCache = cache->Root();
        out.Hydrated = *hydrated;
        out.IncludedPaths = cfg.IncludedPaths;
        out.FilesUnder = cli::workspaceFilesLocation(IncludedPaths(cfg));
        cli::Runner at = r;
        at.Dir = root;
        out.AgentGuides = discoverWorkspaceAgentGuides(at, IncludedPaths(cfg));
        if (auto index = BaseSnapshotIndex::Read(root)) writeHeldLinkNotes(r.errOut(), heldLinksOf(*index, *cache));
        return cli::WriteSchemaOutput(r.out(), opts, out.ToJSON(), [&]() -> Err {
          std::ostream& w = r.out();
          w << "initialized workspace for " << TerminalSafeLine(cfg.Account) << ":" << TerminalSafeLine(cfg.Slice)
            << "\n";
          if (!out.FilesUnder.empty()) w << "files are under " << TerminalSafeLine(out.FilesUnder) << "\n";
          for (const auto& g : out.AgentGuides) w << "found agent guide: " << TerminalSafeLine(g) << "\n";
          w << hydratedLine(out.Hydrated);
          return {};
        });
      },
      *userCfg);
}

namespace {

// A slice gone, replaced or redefined under the workspace hydrates nothing,
// --force or not: the refusal names the edits in the paths asked for, which
// stay as the user left them.
Err refuseHydrateOffSlice(const cli::Runner& r, cli::Session& s, const Config& ws,
                          const std::vector<std::string>& paths) {
  Err gone = checkWorkspaceSlice(s.Ctx(), s.Conn(), ws);
  auto coded = AsError(gone);
  if (!gone || !coded || !coded->Code.starts_with("slice_")) return gone;
  std::vector<std::string> globals;
  for (const auto& p : paths) {
    auto g = workspaceInputToGlobalPath(ws, p);
    if (!g) return g.error();
    globals.push_back(*g);
  }
  auto base = readBaseSnapshot(r);
  if (!base) return base.error();
  auto scanned = scanWorkspaceAgainstBase(r, ws, s.Ctx(), 0, base->Files);
  if (!scanned) return scanned.error();
  std::vector<std::string> edits;
  auto asked = [&](const std::string& g) {
    return globals.empty() || std::any_of(globals.begin(), globals.end(), [&](const auto& a) { return Contains(a, g); });
  };
  // A new file is not the base's, so no hydration would touch it.
  for (const auto& [g, f] : scanned->changed) {
    if (asked(g) && base->Files.count(g)) edits.push_back(TerminalSafeLine(f.RelPath));
  }
  for (const auto& g : scanned->missing) {
    if (!asked(g)) continue;
    auto rel = workspaceRelPath(ws, g);
    edits.push_back(TerminalSafeLine(rel ? *rel : g));
  }
  if (edits.empty()) return gone;
  std::sort(edits.begin(), edits.end());
  return UserError(coded->Code,
                   coded->Message + "; tw workspace hydrate overwrites none of your edits (" + Join(edits, ", ") + ")",
                   coded->Hint);
}

}  // namespace

Err runWorkspaceHydrate(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                        const std::vector<std::string>& paths, bool force) {
  if (Err e = refuseInLazyWorkspace(
          r, "tw workspace hydrate",
          "A lazy workspace fetches files when they are read; tw fetch [path...] fetches them ahead of time.")) {
    return e;
  }
  auto local = cli::loadLocalState(r);
  if (!local) return local.error();
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        std::string commit = !local->state.BaseCommitID.empty() ? local->state.BaseCommitID
                                                                : local->workspace.BaseCommitID;
        if (commit.empty()) {
          return UserError("invalid_workspace_state", "workspace has no base commit",
                           "Run tw init <slice|account:slice> again.");
        }
        if (Err e = refuseHydrateOffSlice(r, s, local->workspace, paths)) return e;
        hydrateOverwrite overwrite;
        overwrite.force = force;
        overwrite.inputs = paths;
        // On a changeset the workspace holds its changesets' files, not the
        // base's: those are what a hydration restores and guards.
        if (!TrimSpace(local->state.CurrentChangesetID).empty()) {
          auto base = readBaseSnapshot(r);
          if (!base) return base.error();
          snapshotEnv env{r, local->config, local->workspace};
          auto held = heldChangesOverBase(env, s.Ctx(), s.Conn(), local->state, base->Files);
          if (!held) return held.error();
          // At a path in conflict the changesets' side is what the user
          // keeps by leaving it there; hydrating it takes the base's side.
          auto conflicts = readWorkspaceConflictState(r);
          if (!conflicts) return conflicts.error();
          if (conflicts->second) {
            for (const auto& c : *conflicts->first.Conflicts) {
              std::erase_if(*held, [&](const auto& f) { return Contains(c.Path, f.first) || Contains(f.first, c.Path); });
            }
          }
          overwrite.held = std::move(*held);
          overwrite.onChangeset = true;
        }
        auto hydrated =
            hydrateWorkspacePaths(r, s.Ctx(), s.Conn(), local->workspace, commit, paths, *cache, &overwrite);
        if (!hydrated) return hydrated.error();
        hydrateOutput out{local->workspace.Account + ":" + local->workspace.Slice, commit, cache->Root(), *hydrated,
                          overwrite.paths, overwrite.backupDir, overwrite.special};
        return cli::WriteSchemaOutput(r.out(), opts, out.ToJSON(), [&]() -> Err {
          r.out() << hydratedLine(out.Hydrated);
          if (!out.OverwrittenPaths.empty()) {
            r.out() << "overwrote " << out.OverwrittenPaths.size() << " file(s) you had changed (";
            for (size_t i = 0; i < out.OverwrittenPaths.size(); i++) {
              r.out() << (i ? ", " : "") << TerminalSafeLine(out.OverwrittenPaths[i]);
            }
            r.out() << "); copies are in " << TerminalSafeLine(out.BackupDir) << "\n";
          }
          if (!out.ReplacedPaths.empty()) {
            r.out() << "replaced " << out.ReplacedPaths.size() << " pipe(s), socket(s) or device(s) (";
            for (size_t i = 0; i < out.ReplacedPaths.size(); i++) {
              r.out() << (i ? ", " : "") << TerminalSafeLine(out.ReplacedPaths[i]);
            }
            r.out() << "); no copy of them could be kept\n";
          }
          return {};
        });
      },
      local->config);
}

}  // namespace tw::workspace
