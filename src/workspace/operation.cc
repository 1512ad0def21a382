// The writers' lock and operation record, and the putting back of what a
// killed or failed command changed.
#include "workspace/operation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <ostream>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/shell_word.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_format.h"
#include "cli/user_config.h"
#include "cli/workspace_access.h"
#include "mountd/records.h"
#include "proto/core/v1/common.pb.h"
#include "store/blob_stream.h"
#include "store/cache_cmd.h"
#include "store/clients.h"
#include "store/content_hash.h"
#include "store/reader.h"
#include "workspace/changeset_fetch.h"
#include "workspace/confined.h"
#include "workspace/replace_guard.h"
#include "workspace/scan.h"
#include "workspace/lazy_hooks.h"
#include "workspace/paths.h"
#include "workspace/sync_conflicts.h"
#include "workspace/write_refusal.h"
#include "wsmeta/workspace_lock.h"

namespace tw::workspace {
namespace {

// A mode as a file on disk shows it: a link, an executable or a plain file.
uint32_t diskKind(uint32_t mode) {
  if (mode == 0) return 0100644;
  if (IsSymlinkMode(mode)) return kModeSymlink;
  return (mode & 0111) ? 0100755 : 0100644;
}

// Puts a file's present content into the cache, so that it can be put back;
// the state it holds (its hash may differ from what a scan said), or none
// when it is gone.
Result<std::optional<wsmeta::FileState>> keepContent(const ConfinedRoot& h, const store::ObjectCache& cache,
                                                  const std::string& rel, const wsmeta::FileState& want) {
  struct stat st;
  if (Err e = h.Lstat(rel, &st)) {
    if (IsNotExist(e)) return std::optional<wsmeta::FileState>();
    return e;
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = h.Readlink(rel);
    if (!target) return target.error();
    auto put = cache.PutBytes(*target);
    if (!put) return put.error();
    return std::optional<wsmeta::FileState>(wsmeta::FileState{put->ContentHash, kModeSymlink});
  }
  if (!S_ISREG(st.st_mode)) return std::optional<wsmeta::FileState>(want);
  auto fd = h.OpenFile(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  auto put = cache.PutFd(fd->get(), h.Abs(rel));
  if (!put) return put.error();
  return std::optional<wsmeta::FileState>(wsmeta::FileState{put->ContentHash, want.Mode});
}

// Contents to put back: from the object cache, else the server (dialled
// on first need, with the workspace's slice).
class contentSource {
 public:
  contentSource(const cli::Runner& r, const Context& ctx, const std::string& root)
      : r_(r), ctx_(ctx), root_(root) {}

  Result<UniqueFd> Open(const std::string& hash) {
    if (!cache_) {
      auto c = store::objectCache(r_);
      if (!c) return c.error();
      cache_ = std::move(*c);
    }
    if (cache_->Exists(hash)) return cache_->Open(hash);
    return Refetch(hash);
  }

  // The changeset as the server holds it now.
  Result<tarnwick::core::v1::Changeset> Changeset(const std::string& id) {
    if (Err e = dial()) return e;
    return getChangeset(ctx_.WithToken(token_), *conn_, id);
  }

  // Writes the marker files of `conflicts` (sides read from the cache,
  // else the server).
  Err MarkConflicts(const std::vector<Conflict>& conflicts) {
    if (Err e = dial()) return e;
    if (!cache_) {
      auto c = store::objectCache(r_);
      if (!c) return c.error();
      cache_ = std::move(*c);
    }
    store::BlobServiceClient blob(*conn_);
    return materializeStackRestackConflicts(ctx_.WithToken(token_), &blob, &ref_, &*cache_, root_, ws_, conflicts);
  }

  // Reads the content from the server again, replacing a damaged object.
  Result<UniqueFd> Refetch(const std::string& hash) {
    if (Err e = fetch(hash)) return e;
    return cache_->Open(hash);
  }

 private:
  Err dial() {
    if (!conn_) {
      auto user = cli::readUserConfig(r_);
      if (!user) return user.error();
      cli::Runner at = r_;
      at.Dir = root_;
      auto ws = cli::readWorkspaceConfig(at);
      if (!ws) return ws.error();
      auto conn = r_.dialServer(ctx_, user->ServerAddr);
      if (!conn) return conn.error();
      conn_ = std::move(*conn);
      token_ = user->Token;
      ref_.set_account(ws->Account);
      ref_.set_slice(ws->Slice);
      ws_ = std::move(*ws);
    }
    return {};
  }

  Err fetch(const std::string& hash) {
    if (!cache_) {
      auto c = store::objectCache(r_);
      if (!c) return c.error();
      cache_ = std::move(*c);
    }
    if (Err e = dial()) return e;
    Context call = ctx_.WithToken(token_);
    store::BlobServiceClient blob(*conn_);
    auto stream = store::blobStreamReader::Open(call, blob, &ref_, hash);
    if (!stream) return stream.error();
    auto put = cache_->PutReader(**stream, store::Existing::Verify);
    if (!put) return put.error();
    if (put->ContentHash != hash) return Errorf("the server sent other content for {}", hash);
    return {};
  }

  const cli::Runner& r_;
  Context ctx_;
  std::string root_;
  std::optional<store::ObjectCache> cache_;
  std::optional<rpc::Conn> conn_;
  std::string token_;
  tarnwick::core::v1::SliceRef ref_;
  Config ws_;
};

// The hidden files the stopped command's writes left (those of the process
// the record names, or of any writer no longer running) in the folders of
// the record.
void sweepLeftTemps(const ConfinedRoot& h, const wsmeta::OperationRecord& rec) {
  std::set<std::string> dirs;
  for (const auto& f : rec.Files) {
    auto clean = CleanConfinedRelPath(f.Path);
    if (!clean) continue;
    auto slash = clean->rfind('/');
    dirs.insert(slash == std::string::npos ? std::string() : clean->substr(0, slash));
  }
  for (const auto& d : dirs) SweepConfinedTemps(h, d, rec.Pid);
}

// Makes the file at `rel` hold `state` (none: no file), its content read
// from the object cache and checked against its name.
Err putFileState(const ConfinedRoot& h, const std::string& rel, const std::optional<wsmeta::FileState>& state,
                 contentSource& source) {
  if (!state) return removeConfinedAt(h, rel);
  auto write = [&](Result<UniqueFd> fd) -> Err {
    if (!fd) return fd.error();
    store::CachedObjectReader reader(fd->get(), state->Hash);
    return writeConfinedAt(h, rel, diskKind(state->Mode), reader, nullptr).err;
  };
  Err e = write(source.Open(state->Hash));
  if (!e.Has<store::HashMismatchError>()) return e;
  return write(source.Refetch(state->Hash));  // damaged in the cache; the old file stayed
}

// Whether the folder at `rel` holds a file (or link, or anything but a
// folder) not among `removed`: the writer puts a file in a folder's place
// only once nothing but empty folders is left in it.
Result<bool> folderKeepsFiles(const ConfinedRoot& h, const std::string& rel, const std::set<std::string>& removed) {
  struct stat st;
  if (h.Lstat(rel, &st) || !S_ISDIR(st.st_mode)) return false;
  auto fd = h.OpenDir(rel);
  if (!fd) return fd.error();
  auto entries = ReadDirEntriesAt(fd->get(), h.Abs(rel));
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string child = rel + "/" + e.name;
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) {
      if (!removed.count(child)) return true;
      continue;
    }
    auto inner = folderKeepsFiles(h, child, removed);
    if (!inner || *inner) return inner;
  }
  return false;
}

struct putBack {
  int64_t restored = 0;
  std::vector<std::string> kept;  // changed since: left as they are
};

// One file a put-back or a replay writes: what it held when looked at, and
// what it is to hold.
struct pendingPut {
  std::string path, clean;
  std::optional<wsmeta::FileState> now, want;
  bool overFolder = false;  // a folder stands there (placeOverFolders)
};

// Folders standing where a put-back or replay wants a file or link: a
// link turned into a folder of files, or the other way, stopped half-way.
// Such a folder is replaced once the files the same pass removes are gone
// from it (the writer takes away a folder holding only empty folders, so
// the entry comes last); one holding anything else is the user's, kept.
Err placeOverFolders(const ConfinedRoot& h, const std::vector<pendingPut>& folders, std::vector<pendingPut>& puts,
                     putBack& out) {
  if (folders.empty()) return {};
  std::set<std::string> removed;
  for (const auto& p : puts) {
    if (!p.want) removed.insert(p.clean);
  }
  for (const auto& f : folders) {
    auto keeps = folderKeepsFiles(h, f.clean, removed);
    if (!keeps) return keeps.error();
    if (*keeps) {
      out.kept.push_back(f.path);
      continue;
    }
    puts.push_back(f);
    puts.back().overFolder = true;
  }
  return {};
}

// Writes each pending file, checked once more just before it is replaced
// (replace_guard.h) against what it held when it was looked at: a file the
// user changed in between is left as it is and counted as kept.
Err putGuarded(const ConfinedRoot& h, const std::string& root, const std::vector<pendingPut>& puts,
               contentSource& source, const std::set<std::string>& untouched, const char* doing, putBack& out) {
  std::vector<wsmeta::OperationFile> expected;
  expected.reserve(puts.size());
  for (const auto& p : puts) expected.push_back(wsmeta::OperationFile{p.clean, p.now, p.want});
  expectWorkspaceFiles(root, expected, true);
  struct forget {
    const std::string& root;
    ~forget() { forgetWorkspaceFiles(root); }
  } forgetAfter{root};
  for (const auto& p : puts) {
    if (p.overFolder) {
      // A file below it the pass left (changed meanwhile) keeps the folder.
      auto keeps = folderKeepsFiles(h, p.clean, {});
      if (!keeps) return Wrap(keeps.error(), doing + p.path);
      if (*keeps) {
        out.kept.push_back(p.path);
        continue;
      }
    }
    if (Err e = putFileState(h, p.clean, p.want, source)) {
      if (e.Has<AncestorNotDirError>()) {
        // A link or file of the user's on the way: left as it is.
        if (!untouched.count(p.path)) out.kept.push_back(p.path);
        continue;
      }
      auto coded = AsError(e);
      if (!coded || coded->Code != "workspace_changed") return Wrap(e, doing + p.path);
      if (!untouched.count(p.path)) out.kept.push_back(p.path);
      continue;
    }
    out.restored++;
  }
  return {};
}

// Puts every file of the record back as it was before the command, except
// those changed since; then the record goes. A changed file among
// `untouched` (paths this process never wrote) is the user's own edit, not
// one made over the command's file, and goes unreported.
Result<putBack> rollBack(const cli::Runner& r, const Context& ctx, const std::string& root,
                         const wsmeta::OperationRecord& rec, const std::set<std::string>& untouched = {}) {
  // The put-back makes its own check of each file just before it.
  forgetWorkspaceFiles(root);
  auto h = ConfinedRoot::Open(root);
  if (!h) return h.error();
  contentSource source(r, ctx, root);
  sweepLeftTemps(*h, rec);
  putBack out;
  std::vector<pendingPut> puts, folders;
  for (auto it = rec.Files.rbegin(); it != rec.Files.rend(); ++it) {
    const wsmeta::OperationFile& f = *it;
    auto clean = CleanConfinedRelPath(f.Path);
    if (!clean) continue;
    auto now = workspaceDiskState(*h, *clean);
    if (!now) return now.error();
    // Below a link or file (one the command made, most often, which goes
    // back first): no file there.
    if (now->belowNonFolder) now->other = false;
    if (now->folder) {
      // A folder holds no file: nothing to put back where none was.
      if (f.From) folders.push_back(pendingPut{f.Path, *clean, std::nullopt, f.From});
      continue;
    }
    if (!now->other && sameFileState(now->file, f.From)) continue;
    bool ours = !now->other && (sameFileState(now->file, f.To) || (f.To && f.To->Hash.empty()));
    if (!ours) {
      if (!untouched.count(f.Path)) out.kept.push_back(f.Path);
      continue;
    }
    puts.push_back(pendingPut{f.Path, *clean, now->file, f.From});
  }
  if (Err e = placeOverFolders(*h, folders, puts, out)) return e;
  if (Err e = putGuarded(*h, root, puts, source, untouched, "putting back ", out)) return e;
  if (Err e = wsmeta::removeOperationRecord(root)) return e;
  wsmeta::setOpenOperation(root, std::nullopt);
  return out;
}

// The marker files of the conflicts a move records, for a move killed
// before it wrote them: each over a file that holds what the move put there
// (never over one the user changed since, nor one the move did not write).
Err markMovedConflicts(const cli::Runner& r, const ConfinedRoot& h, const std::string& root,
                       const wsmeta::OperationRecord& rec, contentSource& source) {
  if (!rec.Forward->Conflicts) return {};
  auto state = ConflictState::FromJSON(*rec.Forward->Conflicts);
  if (!state || !state->HasConflicts()) return {};
  cli::Runner at = r;
  at.Dir = root;
  auto ws = cli::readWorkspaceConfig(at);
  if (!ws) return ws.error();
  std::vector<Conflict> left;
  for (const auto& c : *state->Conflicts) {
    auto rel = RelPath(*ws, c.Path);
    if (!rel) continue;
    auto planned = std::find_if(rec.Files.begin(), rec.Files.end(), [&](const wsmeta::OperationFile& f) {
      auto clean = CleanConfinedRelPath(f.Path);
      return clean && *clean == *rel;
    });
    if (planned == rec.Files.end()) continue;
    auto now = workspaceDiskState(h, *rel);
    if (!now) return now.error();
    if (!now->other && sameFileState(now->file, planned->To)) left.push_back(c);
  }
  if (left.empty()) return {};
  return source.MarkConflicts(left);
}

// Moves the files of the record on to what it planned and records the
// state it names; then the record goes, in the same commit.
Result<putBack> rollForward(const cli::Runner& r, const Context& ctx, const std::string& root,
                            const wsmeta::OperationRecord& rec) {
  forgetWorkspaceFiles(root);
  auto h = ConfinedRoot::Open(root);
  if (!h) return h.error();
  contentSource source(r, ctx, root);
  sweepLeftTemps(*h, rec);
  putBack out;
  std::vector<pendingPut> puts, folders;
  for (const auto& f : rec.Files) {
    auto clean = CleanConfinedRelPath(f.Path);
    if (!clean) continue;
    auto now = workspaceDiskState(*h, *clean);
    if (!now) return now.error();
    if (now->belowNonFolder) now->other = false;
    if (now->folder && !(f.To && f.To->Hash.empty())) {
      if (f.To) folders.push_back(pendingPut{f.Path, *clean, std::nullopt, f.To});
      continue;
    }
    if (!now->other && sameFileState(now->file, f.To)) continue;
    if (now->other || !sameFileState(now->file, f.From)) {
      out.kept.push_back(f.Path);
      continue;
    }
    if (f.To && f.To->Hash.empty()) continue;  // made as it was written; not kept anywhere
    puts.push_back(pendingPut{f.Path, *clean, now->file, f.To});
  }
  if (Err e = placeOverFolders(*h, folders, puts, out)) return e;
  if (Err e = putGuarded(*h, root, puts, source, {}, "writing ", out)) return e;
  if (Err e = markMovedConflicts(r, *h, root, rec, source)) return e;
  cli::Runner at = r;
  at.Dir = root;
  auto st = cli::readWorkspaceState(at);
  if (!st) return st.error();
  st->CurrentChangesetID = rec.Forward->ChangesetID;
  st->CurrentPatchsetID = rec.Forward->PatchsetID;
  if (!rec.Forward->StackID.empty()) st->ActiveStackID = rec.Forward->StackID;
  wsmeta::MetadataCommit c(root);
  if (!rec.Forward->BaseCommitID.empty()) {
    // The new base, staged before the server recorded the move.
    st->BaseCommitID = rec.Forward->BaseCommitID;
    for (const char* name : {"slice.json", "base_snapshot.json"}) {
      std::string from = wsmeta::forwardBasePath(root, name);
      // Linked, not renamed: a commit that fails (a full disk) leaves the
      // staged base for the next try, which a rename would have taken.
      c.PutWritten(name, [from](const std::string& path) -> Err {
        (void)::unlink(path.c_str());
        if (::link(from.c_str(), path.c_str()) != 0) return FileError("link", from, errno, path);
        return {};
      });
    }
  }
  c.Put("state.json", st->ToJSON());
  if (rec.Forward->Conflicts) {
    c.Put("conflicts.json", *rec.Forward->Conflicts);
  } else {
    c.Remove("conflicts.json");
  }
  // A create's record of the changeset it adds goes once the state names it.
  if (rec.Forward->First) c.Remove("create-pending.json");
  c.Remove("operation.json");
  if (Err e = c.Commit()) return e;
  wsmeta::setOpenOperation(root, std::nullopt);
  wsmeta::dropForwardBase(root);
  return out;
}

std::string whoRan(const wsmeta::OperationRecord& rec) {
  std::string who = rec.Command.empty() ? "a tw command" : TerminalSafeLine(rec.Command);
  if (rec.Pid > 0) who += " (process " + std::to_string(rec.Pid) + ")";
  return who;
}

void reportKept(const cli::Runner& r, const putBack& done) {
  if (done.kept.empty()) return;
  std::string listed;
  for (size_t i = 0; i < done.kept.size() && i < 5; i++) listed += (i ? ", " : "") + TerminalSafeLine(done.kept[i]);
  if (done.kept.size() > 5) listed += fmt::format(" and {} more", done.kept.size() - 5);
  r.errOut() << "note: " << done.kept.size() << " of those file(s) changed again since, and were left as they are: "
             << listed << "\n";
}

Err interrupted(const wsmeta::OperationRecord& rec, const Err& cause) {
  return UserError("operation_interrupted",
                   whoRan(rec) + " was interrupted while it changed this workspace's files, and they could not be " +
                       "put back: " + cause.Text(),
                   "Run tw status once the cause is fixed (the server reachable, the disk writable): it puts them "
                   "back first.");
}

// A move the server recorded that this workspace could not follow yet: the
// record stays, and the next command finishes it. A full disk is named with
// its folder, since room is what it takes.
Err unfinishedMove(const wsmeta::OperationRecord& rec, const Err& cause, bool now) {
  std::string moved = now ? TerminalSafeLine(rec.Command.empty() ? "a tw command" : rec.Command) : whoRan(rec);
  std::string what = "the server recorded the move of " + moved;
  if (rec.Forward && !rec.Forward->ChangesetID.empty()) {
    what += " (changeset " + TerminalSafeLine(rec.Forward->ChangesetID) +
            (rec.Forward->PatchsetID.empty() ? "" : ", patchset " + TerminalSafeLine(rec.Forward->PatchsetID)) + ")";
  }
  if (!now) what += ", which was interrupted";
  const FileError* f = cause.As<FileError>();
  if (f != nullptr && (f->errnum() == ENOSPC || f->errnum() == EDQUOT)) {
    std::string dir = f->path().empty() ? "this workspace" : TerminalSafeLine(DirName(f->path()));
    Error e("disk_full",
            "the file system that holds " + dir + " is full (" + cause.Text() + "): " + what +
                ", and this workspace follows it once there is room",
            "Free space there, then run tw status: it finishes the move first.");
    e.Cause = cause;
    return Err(std::move(e));
  }
  Error e("operation_interrupted", what + ", and this workspace could not follow it yet: " + cause.Text(),
          "Run tw status once the cause is fixed (the server reachable, the disk writable): it finishes the move "
          "first.");
  e.Cause = cause;
  return Err(std::move(e));
}

Err interruptedMove(const wsmeta::OperationRecord& rec, const Err& cause) {
  return UserError("operation_interrupted",
                   whoRan(rec) + " was interrupted while it moved this lazy workspace, and tw cannot tell yet where " +
                       "it stands: " + cause.Text(),
                   "Run tw mount status, then tw status once the cause is fixed: it finishes the move first.");
}

// A move asked of the server whose answer was lost, and the server could
// not be asked since whether it recorded it: the record stays for the next
// command, which asks first.
Err unsettledMove(const wsmeta::OperationRecord& rec, const Err& failed, const Err& asking) {
  std::string moved = TerminalSafeLine(rec.Command.empty() ? "a tw command" : rec.Command);
  Error e("operation_interrupted",
          moved + " stopped without the server's answer to the move it asked for (" +
              TerminalSafeLine(StatusMessageOrText(failed)) + "), and the server could not be asked whether it "
              "recorded it (" + TerminalSafeLine(StatusMessageOrText(asking)) + "); the files stay as they are",
          "Run tw status once the server answers: it finishes the move, or puts the files back, first.");
  e.Cause = failed;
  return Err(std::move(e));
}

Err moveUnsettleable() {
  return UserError("lazy_workspace_unavailable", "this tw cannot finish the move of a lazy workspace",
                   "Run tw status with the tw that mounted it.");
}

// The patchset the server recorded for a move it was asked for (the
// changeset's current one, of the move's kind and base, right after the
// one the move followed; for a first patchset, the changeset's first);
// empty when it recorded none.
Result<std::string> sentMoveRecorded(const cli::Runner& r, const Context& ctx, const std::string& root,
                                     const wsmeta::OperationForward& f) {
  contentSource server(r, ctx, root);
  auto cs = server.Changeset(f.ChangesetID);
  if (!cs) return cs.error();
  const tarnwick::core::v1::Patchset* cur = nullptr;
  const tarnwick::core::v1::Patchset* before = nullptr;
  for (const auto& p : cs->patchsets()) {
    if (p.id() == cs->current_patchset_id()) cur = &p;
    if (p.id() == f.AfterPatchsetID) before = &p;
  }
  if (cur == nullptr) return std::string();
  if (f.First) {
    // The changeset was made by the command that asked: whatever patchset
    // it has came from that request (or was built on it since).
    if (!f.BaseCommitID.empty() && cs->patchsets_size() == 1 && cur->base_commit_id() != f.BaseCommitID) {
      return std::string();
    }
    return cur->id();
  }
  if (before == nullptr || cur == before) return std::string();
  // A move that keeps the base (a modify) has none to compare.
  if (cur->number() != before->number() + 1 || cur->kind() != f.Kind ||
      (!f.BaseCommitID.empty() && cur->base_commit_id() != f.BaseCommitID)) {
    return std::string();
  }
  return cur->id();
}

// Whether the record's move was asked of the server with no answer kept.
bool askedUnanswered(const wsmeta::OperationRecord& rec) {
  return rec.Forward && rec.Forward->PatchsetID.empty() && (!rec.Forward->AfterPatchsetID.empty() || rec.Forward->First);
}

// Settles a move asked of the server and not answered by what the server
// holds: the record then carries the patchset it made (and its own
// conflicts name it), or no move at all.
Err settleAskedMove(const cli::Runner& r, const Context& ctx, const std::string& root, wsmeta::OperationRecord& rec) {
  auto made = sentMoveRecorded(r, ctx, root, *rec.Forward);
  if (!made) return made.error();
  if (made->empty()) {
    rec.Forward.reset();
    return {};
  }
  rec.Forward->PatchsetID = *made;
  if (auto& c = rec.Forward->Conflicts; c && c->is_object() && c->value("changeset_id", Json()) == rec.Forward->ChangesetID &&
                                            c->value("patchset_id", std::string()).empty()) {
    (*c)["patchset_id"] = *made;
  }
  return {};
}

// Finishes a metadata commit a killed command left, then puts back the
// files of its operation record.
Err recoverWorkspace(const cli::Runner& r, const Context& ctx, const std::string& root) {
  if (Err e = wsmeta::finishMetadataCommit(root)) return e;
  auto rec = wsmeta::readOperationRecord(root);
  if (!rec) return rec.error();
  if (!*rec) return {};
  if ((*rec)->Operation == "init") {
    // slice.json is written last: the init was done.
    return wsmeta::removeOperationRecord(root);
  }
  if ((*rec)->Operation == "move") {
    const auto& settle = installedLazyHooks().settleMove;
    if (!settle) return moveUnsettleable();
    if (Err e = settle(r, ctx, root, **rec)) return interruptedMove(**rec, e);
    return {};
  }
  if (askedUnanswered(**rec)) {
    // Killed while the server was asked to record the move: what it holds
    // says whether it did.
    if (Err e = settleAskedMove(r, ctx, root, **rec)) return interrupted(**rec, e);
  }
  if ((*rec)->Forward) {
    auto done = rollForward(r, ctx, root, **rec);
    if (!done) return unfinishedMove(**rec, done.error(), false);
    r.errOut() << "note: " << whoRan(**rec) << " was interrupted while it moved this workspace; the move was "
               << "finished (" << done->restored << " more file(s) written)\n";
    reportKept(r, *done);
    return {};
  }
  auto done = rollBack(r, ctx, root, **rec);
  if (!done) return interrupted(**rec, done.error());
  if (done->restored > 0 || !done->kept.empty()) {
    r.errOut() << "note: " << whoRan(**rec) << " was interrupted after changing " << done->restored
               << " file(s) of this workspace; they were put back as they were before it\n";
  }
  reportKept(r, *done);
  return {};
}

}  // namespace

bool sameFileState(const std::optional<wsmeta::FileState>& a, const std::optional<wsmeta::FileState>& b) {
  if (!a || !b) return !a && !b;
  // A link held as a plain file of its target is that link, as status has it.
  return a->Hash == b->Hash && workingModeAgrees(diskKind(b->Mode), diskKind(a->Mode));
}

Result<diskState> workspaceDiskState(const ConfinedRoot& h, const std::string& rel, StatCache* sc) {
  diskState out;
  struct stat st;
  if (Err e = h.Lstat(rel, &st)) {
    if (IsNotExist(e)) return out;
    out.other = true;
    out.belowNonFolder = e.Has<AncestorNotDirError>() || FileErrno(e) == ENOTDIR || FileErrno(e) == ELOOP;
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = h.Readlink(rel);
    if (!target) return target.error();
    out.file = wsmeta::FileState{store::RawContentHash(*target), kModeSymlink};
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.other = true;
    out.folder = S_ISDIR(st.st_mode);
    out.special = !out.folder;
    return out;
  }
  uint32_t mode = (st.st_mode & 0111) ? 0100755u : 0100644u;
  if (sc != nullptr) {
    if (const std::string* hash = sc->Hash(rel, FileStatOf(st))) {
      out.file = wsmeta::FileState{*hash, mode};
      return out;
    }
  }
  auto fd = h.OpenFile(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  store::FdReader reader(fd->get(), h.Abs(rel));
  store::HashedCount hashed = store::RawContentHashReader(reader);
  if (hashed.err) return hashed.err;
  out.file = wsmeta::FileState{hashed.hash, mode};
  return out;
}

namespace {

std::mutex& expectedMu() {
  static std::mutex mu;
  return mu;
}

// Moves announced by expectWorkspaceMove, by root, until a record takes them.
std::map<std::string, wsmeta::OperationForward>& expectedMoves() {
  static std::map<std::string, wsmeta::OperationForward> m;
  return m;
}

std::optional<wsmeta::OperationForward> takeExpectedMove(const std::string& root) {
  std::lock_guard<std::mutex> lock(expectedMu());
  auto it = expectedMoves().find(root);
  if (it == expectedMoves().end()) return std::nullopt;
  wsmeta::OperationForward f = std::move(it->second);
  expectedMoves().erase(it);
  return f;
}

// Roots whose open move the server has recorded (noteWorkspaceMoveRecorded).
std::set<std::string>& recordedMoves() {
  static std::set<std::string> m;
  return m;
}

bool takeRecordedMove(const std::string& root) {
  std::lock_guard<std::mutex> lock(expectedMu());
  return recordedMoves().erase(root) > 0;
}

}  // namespace

Err withWorkspaceLock(const cli::Runner& r, const Context& ctx, const std::string& command,
                      const std::function<Err()>& fn) {
  auto root = wsmeta::FindRoot(r.cwd());
  if (!root) return fn();
  auto wait = cli::workspaceLockWait(r);
  if (!wait) return wait.error();
  auto lock = wsmeta::WorkspaceLock::Acquire(ctx, *root, command, *wait);
  if (!lock) return lock.error();
  if (!lock->outermost()) return fn();
  if (Err e = recoverWorkspace(r, ctx, *root)) return e;
  Err err = explainWorkspaceWriteRefusal(fn(), *root, command);
  (void)takeExpectedMove(*root);
  bool recorded = takeRecordedMove(*root);
  std::set<std::string> untouched = untouchedWorkspaceFiles(*root);
  forgetWorkspaceFiles(*root);
  auto open = wsmeta::openOperation(*root);
  if (open && open->Operation == "move") {
    // A lazy workspace's layer moved (or may have) and its new base was not
    // recorded: the metadata follows the layer now, or the next command
    // that gets where the layer stands does it.
    wsmeta::setOpenOperation(*root, std::nullopt);
    const auto& settle = installedLazyHooks().settleMove;
    if (settle) {
      // A command that failed has said why (a stopped mount server, most
      // often, whose workspace cannot be read until it is mounted again).
      if (Err e = settle(r, ctx, *root, *open); e && !err) {
        r.errOut() << "warning: " << TerminalSafeLine(interruptedMove(*open, e).Text()) << "\n";
      }
    }
    return err;
  }
  if (!open || open->Operation != "write") return err;
  if (err && askedUnanswered(*open)) {
    // The server's record failed without a sure answer (or was refused):
    // what it holds decides between finishing and putting back. When it
    // cannot be asked, neither is sure: the record stays as it is on disk,
    // and the next command asks again before it does anything else.
    if (Err e = settleAskedMove(r, ctx, *root, *open)) {
      wsmeta::setOpenOperation(*root, std::nullopt);
      return unsettledMove(*open, err, e);
    }
    recorded = open->Forward.has_value();
  }
  if (err && open->Forward && recorded) {
    // The server recorded the move and the metadata commit failed: it is
    // finished, not undone, so the workspace names what the server holds.
    auto done = rollForward(r, ctx, *root, *open);
    if (!done) return unfinishedMove(*open, done.error(), true);
    return err;
  }
  if (!err) {
    // Done without a state to record: the files stay as written.
    if (Err e = wsmeta::removeOperationRecord(*root)) return e;
    wsmeta::setOpenOperation(*root, std::nullopt);
    return err;
  }
  // Failed after changing files, before recording a new state: the files go
  // back, so that they agree with the state files again.
  auto done = rollBack(r, ctx, *root, *open, untouched);
  if (!done) {
    r.errOut() << "warning: the files it changed could not all be put back: " << TerminalSafeLine(done.error().Text())
               << "\n";
    return err;
  }
  if (done->restored > 0 || !done->kept.empty()) {
    r.errOut() << "note: the " << done->restored << " file(s) it had changed were put back as they were\n";
  }
  reportKept(r, *done);
  return err;
}

void expectWorkspaceMove(const std::string& root, const std::string& changesetID, const std::string& patchsetID,
                         const ConflictState* conflicts, const std::string& stackID) {
  wsmeta::OperationForward f{changesetID, patchsetID, std::nullopt, stackID, "", "", "", false};
  if (conflicts != nullptr) f.Conflicts = conflicts->ToJSON();
  std::lock_guard<std::mutex> lock(expectedMu());
  expectedMoves()[root] = std::move(f);
}

namespace {

// A write operation's record, begun now by this process for `command`.
wsmeta::OperationRecord newWriteRecord(const std::string& command) {
  wsmeta::OperationRecord rec;
  rec.Operation = "write";
  rec.Command = command;
  rec.Pid = ::getpid();
  rec.Started = FormatRFC3339(std::chrono::system_clock::now());
  return rec;
}

}  // namespace

Err noteWorkspaceMoveRecorded(const std::string& root, wsmeta::OperationForward f, bool recorded) {
  std::string command = wsmeta::lockingCommand(root);
  if (command.empty()) return {};
  std::optional<wsmeta::OperationRecord> rec = wsmeta::openOperation(root);
  if (rec && rec->Operation != "write") return {};
  if (!rec) rec = newWriteRecord(command);
  rec->Forward = std::move(f);
  if (Err e = wsmeta::writeOperationRecord(root, *rec)) return e;
  wsmeta::setOpenOperation(root, std::move(*rec));
  if (!recorded) return {};
  std::lock_guard<std::mutex> lock(expectedMu());
  recordedMoves().insert(root);
  return {};
}

std::optional<wsmeta::OperationForward> takeWorkspaceMove(const std::string& root) { return takeExpectedMove(root); }

Err dropWorkspaceMove(const std::string& root) {
  (void)takeExpectedMove(root);
  auto rec = wsmeta::openOperation(root);
  if (!rec || !rec->Forward) return {};
  rec->Forward.reset();
  if (Err e = wsmeta::writeOperationRecord(root, *rec)) return e;
  wsmeta::setOpenOperation(root, std::move(*rec));
  return {};
}

Err putBackWorkspaceChanges(const cli::Runner& r, const Context& ctx) {
  auto root = wsmeta::FindRoot(r.cwd());
  if (!root) return {};
  auto open = wsmeta::openOperation(*root);
  if (!open || open->Operation != "write") return {};
  std::set<std::string> untouched = untouchedWorkspaceFiles(*root);
  auto done = rollBack(r, ctx, *root, *open, untouched);
  if (!done) return done.error();
  reportKept(r, *done);
  return {};
}

namespace {

// The clean paths the plan removes.
std::set<std::string> removedPaths(const std::vector<wsmeta::OperationFile>& changes) {
  std::set<std::string> out;
  for (const auto& c : changes) {
    if (!c.From || c.To) continue;
    if (auto clean = CleanConfinedRelPath(c.Path)) out.insert(*clean);
  }
  return out;
}

// A path the plan finds empty and fills may hold a file the scan never
// listed: one the ignore rules leave out, or one made since. Replacing it
// would lose it without a trace, and the last look before the write
// (replace_guard.h) would stop every run at it: the command stops here,
// before it changes anything, and names the file to move.
Err refuseUnseenFiles(const std::string& root, const wsmeta::OperationRecord* rec,
                      const std::vector<wsmeta::OperationFile>& changes, const std::string& command) {
  std::optional<ConfinedRoot> h;
  std::optional<std::set<std::string>> removed;
  std::vector<std::string> inTheWay;
  for (const auto& c : changes) {
    if (c.From || !c.To) continue;
    if (rec != nullptr && std::any_of(rec->Files.begin(), rec->Files.end(),
                                      [&](const wsmeta::OperationFile& f) { return f.Path == c.Path; })) {
      continue;  // planned by this command before: it wrote what stands there
    }
    auto clean = CleanConfinedRelPath(c.Path);
    if (!clean) continue;
    if (!h) {
      auto opened = ConfinedRoot::Open(root);
      if (!opened) return opened.error();
      h = std::move(*opened);
    }
    auto now = workspaceDiskState(*h, *clean);
    if (!now) return now.error();
    if (now->other) {
      // A folder goes only when the plan empties it; a special file fails
      // the write itself.
      if (!removed) removed = removedPaths(changes);
      auto keeps = folderKeepsFiles(*h, *clean, *removed);
      if (!keeps) return keeps.error();
      if (*keeps) inTheWay.push_back(c.Path);
      continue;
    }
    if (!now->file || sameFileState(now->file, c.To)) continue;
    inTheWay.push_back(c.Path);
  }
  if (inTheWay.empty()) return {};
  return UntrackedInTheWay(inTheWay, command, rec == nullptr, root);
}

}  // namespace

Err planWorkspaceChanges(const std::string& root, const store::ObjectCache* cache,
                         std::vector<wsmeta::OperationFile> changes, const std::string& target) {
  std::string command = wsmeta::lockingCommand(root);
  if (command.empty() || changes.empty()) return {};
  std::optional<wsmeta::OperationForward> forward = takeExpectedMove(root);
  std::optional<wsmeta::OperationRecord> rec = wsmeta::openOperation(root);
  // A new workspace's files are undone whole (the init record).
  if (rec && rec->Operation != "write") return {};
  // What each path holds now, as the caller's scan saw it, is what the
  // writer checks it against just before it changes the path. A lazy
  // workspace's mount makes that check itself.
  if (mountd::LazyWorkspaceID(root).empty()) {
    if (Err e = refuseUnseenFiles(root, rec ? &*rec : nullptr, changes, command)) return e;
    expectWorkspaceFiles(root, changes, !rec);
  }
  if (!rec) rec = newWriteRecord(command);
  if (rec->Target.empty()) rec->Target = target;
  if (forward) rec->Forward = std::move(forward);
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < rec->Files.size(); i++) at[rec->Files[i].Path] = i;
  std::optional<ConfinedRoot> h;
  for (auto& c : changes) {
    if (auto it = at.find(c.Path); it != at.end()) {
      // Changed twice: put back to what it held before the first change.
      rec->Files[it->second].To = c.To;
      continue;
    }
    if (sameFileState(c.From, c.To)) continue;
    if (c.From && cache != nullptr && !c.From->Hash.empty() && !cache->Exists(c.From->Hash)) {
      if (!h) {
        auto opened = ConfinedRoot::Open(root);
        if (!opened) return opened.error();
        h = std::move(*opened);
      }
      auto kept = keepContent(*h, *cache, c.Path, *c.From);
      if (!kept) return Wrap(kept.error(), "keeping " + c.Path + " to put back");
      c.From = *kept;
    }
    at[c.Path] = rec->Files.size();
    rec->Files.push_back(std::move(c));
  }
  if (rec->Files.empty()) {
    // Nothing changes after all: a move said ahead waits for the next plan.
    if (rec->Forward) {
      std::lock_guard<std::mutex> lock(expectedMu());
      expectedMoves()[root] = std::move(*rec->Forward);
    }
    return {};
  }
  if (Err e = wsmeta::writeOperationRecord(root, *rec)) return e;
  wsmeta::setOpenOperation(root, std::move(*rec));
  return {};
}

Err planWorkspaceChangesOnDisk(const std::string& root, const store::ObjectCache* cache,
                               const std::vector<std::pair<std::string, std::optional<wsmeta::FileState>>>& to,
                               const std::string& target) {
  if (wsmeta::lockingCommand(root).empty() || to.empty()) return {};
  auto h = ConfinedRoot::Open(root);
  if (!h) return h.error();
  std::vector<wsmeta::OperationFile> changes;
  for (const auto& [rel, state] : to) {
    auto now = workspaceDiskState(*h, rel);
    if (!now) return now.error();
    // A folder or special file in the way fails the write itself.
    if (now->other) continue;
    changes.push_back(wsmeta::OperationFile{rel, now->file, state});
  }
  return planWorkspaceChanges(root, cache, std::move(changes), target);
}

std::optional<operationSeen> settleWorkspaceOperation(const cli::Runner& r, const Context& ctx) {
  auto root = wsmeta::FindRoot(r.cwd());
  if (!root) return std::nullopt;
  wsmeta::LockHolder holder;
  auto lock = wsmeta::WorkspaceLock::TryAcquire(*root, "tw status", &holder);
  if (!lock) return std::nullopt;
  if (!*lock) return operationSeen{"running", holder.Command, holder.Pid, ""};
  if (!(*lock)->outermost()) return std::nullopt;
  Err e = recoverWorkspace(r, ctx, *root);
  if (!e) return std::nullopt;
  auto rec = wsmeta::readOperationRecord(*root);
  operationSeen seen{"interrupted", "", 0, e.Text()};
  if (rec && *rec) {
    seen.command = (*rec)->Command;
    seen.pid = (*rec)->Pid;
  }
  return seen;
}

}  // namespace tw::workspace
