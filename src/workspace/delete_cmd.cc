// Deleting a workspace (a lazy one through the installed hook): the edit check against the dependency tree's held
// edits, the guards, the removal and the report.
#include "workspace/delete_cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ostream>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/schema_meta.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "workspace/changeset_fetch.h"
#include "workspace/init_leftovers.h"
#include "workspace/lazy_hooks.h"
#include "workspace/snapshot.h"
#include "workspace/status.h"
#include "wsmeta/metadata_commit.h"
#include "wsmeta/workspace_lock.h"

namespace tw::workspace {
namespace {

namespace v1 = ::tarnwick::core::v1;

// Falls back to the lexically cleaned path when realpath fails, for instance because the path does
// not exist, so callers can compare the result without handling an error.
std::string resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return CleanPath(p);
  return buf;
}

// Lists through a duplicate because closedir also closes the descriptor given to fdopendir, while
// the caller still needs dirFd for its *at calls. The duplicate shares dirFd's read position, so a
// second listing of the same descriptor would start where the first one ended.
Result<std::vector<std::string>> namesIn(int dirFd, const std::string& shown) {
  int dupFd = ::dup(dirFd);
  DIR* d = dupFd >= 0 ? ::fdopendir(dupFd) : nullptr;
  if (d == nullptr) {
    if (dupFd >= 0) ::close(dupFd);
    return SysError("open", shown);
  }
  // The names are collected before the caller acts on them, so removeTree does not delete entries
  // from a directory that is still being read.
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    // Keeping these two would send the recursive callers back into the same folder or up into its
    // parent.
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// What removing the root would take with it besides the workspace: other
// workspaces below it, a top-level .git, and anything mounted below it.
struct rootContents {
  std::vector<std::string> nested;  // relative folders holding .tw/slice.json
  bool git = false;
  std::vector<std::string> mounts;  // relative folders on another file system
};

// Walks depth first and adds what it finds to `out`. `rel` is the path below the root, empty at
// the root itself, and `shown` is the full path used in errors. The walk goes on below a nested
// workspace too.
Err surveyDir(int dirFd, const std::string& rel, const std::string& shown, dev_t dev, rootContents& out) {
  auto names = namesIn(dirFd, shown);
  if (!names) return names.error();
  for (const auto& n : *names) {
    struct stat st;
    // Links are not followed, so a link to a folder counts as a non-folder here and is skipped.
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string childRel = rel.empty() ? n : rel + "/" + n;
    // Tested only where `rel` is empty: a .git at the root sets the flag, one at a/b/.git does
    // not.
    if (rel.empty() && n == ".git") out.git = true;
    // The root's own .tw belongs to the workspace being deleted, so it is not searched for others.
    if (rel.empty() && n == ".tw") continue;
    // A device number other than the root's marks a mount point; it is recorded and not entered.
    if (st.st_dev != dev) {
      out.mounts.push_back(childRel);
      continue;
    }
    UniqueFd child(::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) continue;
    struct stat tw;
    // Looked up relative to the open child, so for root/a/b this tests root/a/b/.tw/slice.json and
    // records "a/b".
    if (::fstatat(child.get(), ".tw/slice.json", &tw, AT_SYMLINK_NOFOLLOW) == 0) out.nested.push_back(childRel);
    if (Err e = surveyDir(child.get(), childRel, shown + "/" + n, dev, out)) return e;
  }
  return {};
}

// Removes everything in a folder and then the folder, never following a
// link and never entering another file system; what it cannot remove is
// reported.
Err removeTree(int parentFd, const std::string& name, const std::string& shown, dev_t dev) {
  // Opened relative to the parent's descriptor and without following a link, so a folder swapped
  // for a link after the caller looked at it makes the open fail instead of leading the removal
  // elsewhere.
  UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", shown);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", shown);
  // Checked on the opened descriptor, so the folder tested is the very one whose entries are
  // removed below.
  if (st.st_dev != dev) return Errorf("left {} in place: it is on another file system", shown);
  auto names = namesIn(fd.get(), shown);
  if (!names) return names.error();
  // The loop carries on after a failure and keeps the first error, so as much as possible is
  // removed and the report names the earliest cause.
  Err first;
  for (const auto& n : *names) {
    struct stat cst;
    std::string child = shown + "/" + n;
    if (::fstatat(fd.get(), n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is already in the wanted state, so ENOENT is not
      // a failure; the unlinkat below treats it the same way.
      if (errno != ENOENT && !first) first = SysError("lstat", child);
      continue;
    }
    Err e;
    if (S_ISDIR(cst.st_mode)) {
      e = removeTree(fd.get(), n, child, dev);
    } else if (::unlinkat(fd.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
      e = SysError("remove", child);
    }
    if (e && !first) first = e;
  }
  // Returned before the folder itself is tried: something is still inside, and removing it would
  // only replace the real cause with a "not empty" error.
  if (first) return first;
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) return SysError("remove", shown);
  return {};
}

// Works from the parent's descriptor because a folder can only be unlinked by name from its
// parent. The parent may be reached through a link, but the root itself must be a real folder: the
// lstat-style check refuses a link. The root's own device becomes the limit that removeTree stays
// within.
Err removeRoot(const std::string& root) {
  std::string parent = DirName(root);
  UniqueFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd.valid()) return SysError("open", parent);
  struct stat st;
  if (::fstatat(pfd.get(), BaseName(root).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("lstat", root);
  if (!S_ISDIR(st.st_mode)) return Errorf("refusing to delete {}: it is not a folder", root);
  return removeTree(pfd.get(), BaseName(root), root, st.st_dev);
}

// Runs the guards first, then the edit check, then the survey of other contents, and removes only
// when all have passed. `force` skips the edit refusals and the survey, but not the home and root
// guards.
Err deleteCheckoutWorkspace(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                            const std::string& root, bool force) {
  // Compared resolved, so a home folder named through a linked parent is
  // still recognised.
  std::string home = r.homeDir();
  if (!home.empty() && (CleanPath(home) == root || resolved(home) == resolved(root))) {
    return UserError("refuse_home", "refusing to delete your home directory",
                     "Move the workspace out of your home directory's root first.");
  }
  // A path that is its own parent has nothing above it to unlink it from; the resolved comparison
  // also catches a link that leads to "/".
  if (resolved(root) == "/" || DirName(root) == root) return UserError("refuse_root", "refusing to delete " + root);
  // The state readers take the workspace from the runner's folder, so they get a copy pointed at
  // the root, while `r` keeps the user's own folder for the report.
  cli::Runner at = r;
  at.Dir = root;
  // Read before the removal, since the report needs the account and slice names after the files
  // are gone.
  auto cfg = cli::readWorkspaceConfig(at);
  if (!cfg) return cfg.error();

  auto paths = checkoutEditPaths(at, ctx);
  // Failing to read the edits stops the delete just as finding some does; only `force` goes on
  // without knowing.
  if (!paths && !force) return editsUnknown(root, paths.error());
  if (paths && !paths->empty() && !force) return localEditsError(root, *paths);

  if (!force) {
    // Edits are checked only where the scan looks; refuse what it does not
    // see rather than remove it unasked.
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return SysError("open", root);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return SysError("stat", root);
    rootContents found;
    if (Err e = surveyDir(fd.get(), "", root, st.st_dev, found)) return e;
    if (!found.nested.empty()) {
      return UserError("nested_workspace",
                       root + " holds another workspace at " + JoinPath(root, found.nested.front()) +
                           ", which deleting it would remove too",
                       "Delete that workspace first (tw workspace delete " + JoinPath(root, found.nested.front()) +
                           "), or pass --force to remove both.");
    }
    if (found.git) {
      return UserError("git_repository", root + " holds a git repository (.git), which deleting it would remove too",
                       "Move .git out of the workspace first, or run tw workspace delete " + root +
                           " --force to remove it as well.");
    }
  }
  // Taken now because the folder may no longer exist once the root is removed.
  std::string cwd = r.cwd();
  if (Err e = removeRoot(root)) return e;

  workspaceDeleteOutput out;
  out.Path = root;
  out.Kind = "checkout";
  out.Slice = cfg->Account + ":" + cfg->Slice;
  out.Deleted = true;
  // A forced delete whose edits could not be read reports 0, as no count is known.
  out.DiscardedEdits = paths ? static_cast<int64_t>(paths->size()) : 0;
  return reportWorkspaceDelete(r, opts, out, true, cwd);
}

// A folder where a tw init was killed before it finished is removed without
// the edit checks (there is no workspace to check yet) once what that init
// wrote is cleared from it: anything else there stops the delete, untouched.
// False for any other folder.
Result<bool> deleteUnfinishedInit(const cli::Runner& r, const cli::Options& opts, const std::string& target) {
  struct stat st;
  // slice.json is the sign of a finished workspace, which must go through the normal edit checks
  // instead.
  if (::stat(wsmeta::twFileOf(target, "slice.json").c_str(), &st) == 0) return false;
  auto rec = wsmeta::readOperationRecord(target);
  if (!rec || !*rec || (*rec)->Operation != "init") return false;
  wsmeta::LockHolder holder;
  auto lock = wsmeta::WorkspaceLock::TryAcquire(target, "tw workspace delete", &holder);
  if (!lock) return lock.error();
  // An empty result means that another process holds the lock, perhaps the init itself still
  // running, so the delete gives up and names the holder.
  if (!*lock) return wsmeta::workspaceBusy(holder);
  // Read again under the lock: the init may have finished since.
  if (::stat(wsmeta::twFileOf(target, "slice.json").c_str(), &st) == 0) return false;
  // The record is read again as well, because the one acted on below must be the one seen under
  // the lock.
  rec = wsmeta::readOperationRecord(target);
  if (!rec || !*rec || (*rec)->Operation != "init") return false;
  std::string cwd = r.cwd();
  // Must succeed before removeRoot, which deletes whatever it finds; the last argument is the
  // command the user is told to run again.
  if (Err e = clearInterruptedInitAt(target, **rec, "tw workspace delete " + TerminalSafeLine(target) + " again")) {
    return e;
  }
  lock->reset();
  if (Err e = removeRoot(target)) return e;
  workspaceDeleteOutput out;
  out.Path = target;
  out.Kind = "checkout";
  out.Slice = (*rec)->Target;
  out.Deleted = true;
  if (Err e = reportWorkspaceDelete(r, opts, out, true, cwd)) return e;
  return true;
}

}  // namespace

Err editsUnknown(const std::string& dir, const Err& cause) {
  return UserError("edits_unknown", "cannot tell whether " + dir + " has local edits: " + cause.Text(),
                   "Run tw workspace delete " + dir + " --force to delete it anyway, discarding any.");
}

// `cwd` is the runner's folder as it was before the removal.
Err reportWorkspaceDelete(const cli::Runner& r, const cli::Options& opts, const workspaceDeleteOutput& out,
                          bool dirRemoved, const std::string& cwd) {
  // Tested before Quiet, so JSON output is still written when both are set.
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
  if (opts.Quiet) return {};
  std::ostream& w = r.out();
  w << "deleted " << out.Kind << " workspace " << TerminalSafeLine(out.Path) << " (" << TerminalSafeLine(out.Slice)
    << ")";
  if (out.DiscardedEdits > 0) w << ", discarding " << out.DiscardedEdits << " local edit(s)";
  w << "\n";
  if (!dirRemoved) w << TerminalSafeLine(out.Path) << " is not empty, so it was left in place\n";
  // The added slash keeps a sibling apart: with /w/ws deleted, /w/ws/src matches and /w/ws2 does
  // not.
  if (cwd == out.Path || HasPrefix(cwd, out.Path + "/")) w << "your shell was in it: cd somewhere else\n";
  return {};
}

// An empty op and "upsert" give the same key, so "" with /a and hash h equals "upsert" with /a and
// h. A delete leaves the hash out because it has no content to compare. The NUL is built with a
// count because a "\0" literal would append nothing.
std::string heldEditKey(const v1::FileEdit& e) {
  if (e.op() == "delete") return "delete" + std::string(1, '\0') + e.path();
  std::string op = e.op().empty() ? "upsert" : e.op();
  return op + std::string(1, '\0') + e.path() + std::string(1, '\0') + e.content_hash();
}

Result<std::set<std::string>> heldEdits(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                        const cli::UserConfig& cfg, const wsmeta::WorkspaceState& st) {
  std::set<std::string> held;
  if (st.ActiveStackID.empty()) return held;
  auto [call, cancel] = ctx.WithToken(cfg.Token).WithTimeout(offlineCallLimit(r));
  // Calls cancel on every return path, the early error returns included.
  struct canceller {
    Context::CancelFunc& f;
    ~canceller() { f(); }
  } done{cancel};
  auto tree = getStack(call, conn, st.ActiveStackID);
  if (!tree) {
    // Only an unreachable server allows the cached tree; other errors are returned. If the cache
    // cannot be read either, the caller gets the server's error, not the cache's.
    if (!isOfflineError(tree.error())) return tree.error();
    auto cached = readCachedDependencyTree(r, st);
    if (!cached) return tree.error();
    tree = std::move(*cached);
  }
  for (const auto& e : tree->entries()) {
    v1::Changeset cs;
    if (e.has_changeset()) {
      cs = e.changeset();
    } else if (!e.changeset_id().empty()) {
      // An entry with only an id is fetched, even when the tree came from the cache. A failure
      // ends the whole call, since leaving the changeset out would make its edits look unheld.
      auto got = getChangeset(call, conn, e.changeset_id());
      if (!got) return got.error();
      cs = std::move(*got);
    } else {
      continue;
    }
    const v1::Patchset* p = currentPatchset(&cs);
    if (p == nullptr) continue;
    for (const auto& fe : p->file_edits()) {
      // Edits with other ops add no key, so they cannot vouch for a local edit.
      if (fe.op() == "delete" || fe.op() == "upsert" || fe.op().empty()) held.insert(heldEditKey(fe));
    }
  }
  return held;
}

// Takes the edits against the base snapshot and subtracts those whose key heldEdits returns. Any
// failed step returns an error, not an empty list, which would read as "no edits".
Result<std::vector<std::string>> checkoutEditPaths(const cli::Runner& r, const Context& ctx) {
  auto st = cli::loadLocalState(r);
  if (!st) return st.error();
  auto conn = r.dialServerLazy(ctx, st->config.ServerAddr);
  if (!conn) return conn.error();
  auto base = readBaseSnapshot(r);
  if (!base) return base.error();
  snapshotEnv env{r, st->config, st->workspace};
  auto edits = snapshotEditsAgainstBase(env, ctx, &*conn, base->CommitID, base->Files, false);
  if (!edits) return edits.error();
  std::vector<std::string> out;
  // With no local edits the active tree is not asked for at all.
  if (edits->edits.empty()) return out;
  auto held = heldEdits(r, ctx, *conn, st->config, st->state);
  if (!held) return held.error();
  for (const auto& e : edits->edits) {
    // The key includes the content hash, so a file changed again after its changeset was made is
    // listed: /a held with h1 but now h2 counts as unheld.
    if (!held->count(heldEditKey(e))) out.push_back(e.path());
  }
  return out;
}

Err localEditsError(const std::string& dir, const std::vector<std::string>& paths) {
  size_t n = paths.size();
  std::string listed;
  // At most five paths are named: seven give five names and " and 2 more", five give no suffix.
  for (size_t i = 0; i < n && i < 5; ++i) listed += (i ? ", " : "") + paths[i];
  std::string more = n > 5 ? fmt::format(" and {} more", n - 5) : "";
  return UserError("local_edits",
                   fmt::format("{} has {} local {} that no changeset holds: {}{}", dir, n, n == 1 ? "edit" : "edits",
                               listed, more),
                   "Run tw create to keep them in a changeset, or tw workspace delete " + dir +
                       " --force to discard them.");
}

// The keys must stay in step with JSONFields in the header.
Json workspaceDeleteOutput::ToJSON() const {
  return JSONObject()
      .Add("path", Path)
      .Add("kind", Kind)
      .Add("slice", Slice)
      .Add("deleted", Deleted)
      .Add("discarded_edits", DiscardedEdits)
      .Build();
}

// Offers the target to the lazy hook, then to the unfinished-init removal, and treats it as a
// checkout only when both decline.
Err runWorkspaceDelete(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& dirArg,
                       bool force) {
  std::string dir = TrimSpace(dirArg);
  std::string cwd = r.cwd();
  std::string target = dir.empty() ? cwd : (IsAbsPath(dir) ? dir : JoinPath(cwd, dir));
  // Cleaned because the target is later compared with the workspace root as a plain string.
  target = CleanPath(target);
  // A lazy workspace is found by its mount record.
  if (const auto& deleteLazy = installedLazyHooks().deleteLazy) {
    auto handled = deleteLazy(r, ctx, opts, target, force);
    // An error ends the command; false means the hook does not know this target and the next case
    // is tried.
    if (!handled) return handled.error();
    if (*handled) return {};
  }
  // Comes before the root lookup because such a folder has no slice.json yet.
  auto unfinished = deleteUnfinishedInit(r, opts, target);
  if (!unfinished) return unfinished.error();
  if (*unfinished) return {};
  auto root = wsmeta::workspaceRootFrom(target);
  if (!root) return translateWorkspaceError(root.error());
  // Without this, running the command in /w/ws/src would delete all of /w/ws.
  if (*root != target) {
    return UserError("not_workspace_root", target + " is inside the workspace at " + *root,
                     "Pass the workspace's own directory: tw workspace delete " + *root);
  }
  return deleteCheckoutWorkspace(r, ctx, opts, *root, force);
}

std::unique_ptr<cli::Command> workspaceDeleteCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>(
      "delete [dir]", "Delete a workspace from this machine: unmount a lazy one, or remove a checkout");
  cmd->Aliases = {"rm", "remove"};
  cmd->Long =
      "Delete a workspace from this machine (default: the one at the current\n"
      "directory). A lazy workspace is unmounted, its local state (edits, checkpoints)\n"
      "deleted, and its mount directory removed if it is empty. A checkout's directory\n"
      "is removed, with everything in it.\n"
      "\n"
      "It refuses while the workspace has local edits that no changeset holds, and\n"
      "names them: run tw create to keep them, or pass --force to discard them.\n"
      "Changesets already created or submitted are on the server and are not touched.\n"
      "Pass the workspace's own directory, not a folder inside it.";
  cmd->Args = cli::MaxArgs(1, "tw workspace delete [dir] [--force]");
  cmd->Flags().Bool("force", "", false, "delete even when there are local edits no changeset holds, discarding them");
  // The runner is copied, but `opts` is kept as a pointer and read when the command runs, so it
  // must outlive the command.
  cmd->Run = [r, opts](const Context& ctx, cli::Command& c, const std::vector<std::string>& args) -> Err {
    return runWorkspaceDelete(r, ctx, *opts, args.empty() ? "" : args[0], c.Flags().GetBool("force"));
  };
  cli::WithSchemaOutput<workspaceDeleteOutput>(cmd.get());
  return cmd;
}

}  // namespace tw::workspace
