// The checkpoint store of lazy workspaces.
#include "mount/checkpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/kernel_copy.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_format.h"
#include "cli/workspace_access.h"
#include "mount/layer_view.h"
#include "mount/overlay_source.h"
#include "store/cache_cmd.h"
#include "store/content_hash.h"
#include "store/reader.h"
#include "store/runner_env.h"
#include "store/text.h"
#include "workspace/confined.h"
#include "workspace/paths.h"
#include "workspace/scan.h"

namespace tw::mount {

namespace {

constexpr uint32_t kLinkMode = 0120000;
constexpr uint32_t kFolderMode = 040000;
constexpr int kNumberAttempts = 10000;
// How many times a checkpoint before a move is tried while the workspace
// changes under it.
constexpr int kMoveCheckpointAttempts = 3;

Err noCheckpoints() {
  return Error("no_checkpoints", "this workspace has no checkpoints",
               "tw checkpoint saves one; tw takes one before sync, switch, restore and rewind.");
}

std::vector<checkpointEdit> fromFileEdits(const workspace::FileEdits& edits) {
  std::vector<checkpointEdit> out;
  for (const auto& e : edits) {
    if (e.op() == "delete") {
      out.push_back({e.op(), e.path(), e.content_hash(), e.mode()});
    } else {
      out.push_back({"upsert", e.path(), e.content_hash(), e.mode()});
    }
  }
  return out;
}

// The workspace's empty folders that its files do not imply, as edits of
// mode 040000: a rewind or fork makes them again (a repository's refs and
// objects folders start empty).
Result<std::vector<checkpointEdit>> folderEdits(const workspace::lazyWorkspace& lazy, const workspace::Config& ws) {
  daemonLayerView view(lazy.runner, lazy.rec, lazy.id, lazy.manifest, lazy.root);
  auto folders = view.EmptyFolders();
  if (!folders) return folders.error();
  std::vector<checkpointEdit> out;
  for (const auto& p : *folders) {
    if (workspace::ensureNotReservedTwPath(p) || workspace::shouldSkip(std::string_view(p).substr(1))) continue;
    if (!workspace::workspaceRelPath(ws, p)) continue;
    out.push_back({"upsert", p, "", kFolderMode});
  }
  return out;
}

// A checkpoint file's record; a file that cannot be read, does not decode
// or names no number fails.
Result<checkpointRecord> readCheckpointFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return data.error();
  auto rec = checkpointRecord::Decode(*data);
  if (!rec) return rec.error();
  if (rec->Number < 1) return MakeError("it names no checkpoint number");
  return rec;
}

// The number a checkpoint name gives (as findCheckpointIn reads it).
std::optional<int64_t> checkpointNumber(const std::string& name) {
  std::string trimmed = TrimSpace(name);
  std::string_view text = trimmed;
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Where a checkpoint's saved content is kept beside the cache: the cache
// may be cleared at any time (it is a cache), and for an edit never sent
// anywhere the checkpoint's copy is the only one.
std::string pinnedPath(const std::string& dir, const std::string& hash) {
  std::string_view hex = hash;
  if (hex.starts_with("sha256:")) hex.remove_prefix(7);
  return JoinPath(JoinPath(dir, "objects"), std::string(hex));
}

bool pinnable(const checkpointEdit& e) {
  return e.Op != "delete" && (e.Mode & 0170000) != kFolderMode && store::IsContentHash(e.ContentHash);
}

// Copies the cached object into the checkpoint folder (once per content),
// checked against its name on the way: a damaged object is not kept. A
// kept copy is checked too, and replaced when damaged: checkpoints share
// it, and a later identical checkpoint stands for the earlier one.
Err pinContent(const store::ObjectCache& cache, const std::string& dir, const std::string& hash) {
  const std::string path = pinnedPath(dir, hash);
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && store::FileMatchesHash(path, hash)) return {};
  if (Err e = MakeDirAll(JoinPath(dir, "objects"), 0700)) return e;
  auto src = cache.Open(hash);
  if (!src) return src.error();
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  UniqueFd out(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return SysError("create", tmp);
  auto fail = [&](Err e) {
    ::unlink(tmp.c_str());
    return e;
  };
  auto copied = CopyInKernel(src->get(), out.get(), tmp);
  if (!copied) return fail(copied.error());
  if (!*copied) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(src->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(SysError("read", hash));
      if (n == 0) break;
      if (Err e = WriteAll(out.get(), std::string_view(buf, size_t(n)), tmp)) return fail(e);
    }
  }
  if (::lseek(out.get(), 0, SEEK_SET) != 0) return fail(SysError("seek", tmp));
  store::FdReader in(out.get(), tmp);
  store::HashedCount got = store::RawContentHashReader(in);
  if (got.err) return fail(got.err);
  if (got.hash != hash) {
    (void)cache.Check(hash);  // removes the damaged object
    return fail(Errorf("the cached content {} is damaged (its bytes hash to {})", hash, got.hash));
  }
  if (::fsync(out.get()) != 0) return fail(SysError("sync", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysError("rename", tmp));
  return {};
}

// Removes kept contents that no checkpoint of the list names.
void unpinUnnamed(const std::string& dir, const std::vector<checkpointRecord>& list) {
  std::set<std::string> named;
  for (const auto& c : list) {
    for (const auto& e : c.Edits) {
      if (pinnable(e)) named.insert(std::filesystem::path(pinnedPath(dir, e.ContentHash)).filename().string());
    }
  }
  auto names = ReadDirNames(JoinPath(dir, "objects"));
  if (!names) return;
  for (const auto& n : *names) {
    if (!named.count(n)) ::unlink(JoinPath(JoinPath(dir, "objects"), n).c_str());
  }
}

// The bytes of the files the edits write, as the workspace holds them now.
int64_t editsSize(const workspace::lazyWorkspace& lazy, const workspace::FileEdits& edits) {
  auto root = workspace::ConfinedRoot::Open(lazy.root);
  if (!root) return 0;
  int64_t n = 0;
  for (const auto& e : edits) {
    if (e.op() == "delete" || e.path().empty()) continue;
    auto rel = workspace::cleanConfinedRelPath(std::string_view(e.path()).substr(1));
    struct stat st{};
    if (rel && !root->Lstat(*rel, &st)) n += st.st_size;
  }
  return n;
}

// The room a checkpoint of the edits takes: their bytes in the object
// cache, and again as the checkpoint's own copies where those are on the
// same file system.
Err checkpointNoRoom(Err err, const workspace::lazyWorkspace& lazy, const workspace::FileEdits& edits,
                     const store::ObjectCache& cache, const std::string& dir) {
  int64_t bytes = editsSize(lazy, edits);
  struct stat c{}, d{};
  std::string state = dir;
  while (::stat(state.c_str(), &d) != 0 && DirName(state) != state) state = DirName(state);
  if (::stat(cache.Root().c_str(), &c) == 0 && c.st_dev == d.st_dev) {
    return store::ExplainNoRoom(std::move(err), "a checkpoint", bytes * 2,
                                "twice the size of the local edits: the cache's copy and the checkpoint's own");
  }
  return store::ExplainNoRoom(std::move(err), "a checkpoint", bytes);
}

// Whether a checkpoint failed because a file changed kind or went away
// after the edits were listed: listing them again then helps.
bool changedUnder(const Err& err) {
  if (IsNotExist(err)) return true;
  int n = FileErrno(err);
  if (n == EINVAL || n == ENOTDIR || n == EISDIR || n == ELOOP) return true;
  return err.Text().find(" is not a regular file") != std::string::npos;
}

}  // namespace

size_t localEditCount(const std::vector<checkpointEdit>& edits) {
  return size_t(std::count_if(edits.begin(), edits.end(),
                              [](const checkpointEdit& e) { return (e.Mode & 0170000) != kFolderMode; }));
}

size_t localEditCount(const workspace::FileEdits& edits) { return localEditCount(fromFileEdits(edits)); }

bool restoreDrops(const std::vector<std::string>& restored, const std::string& path) {
  for (const auto& r : restored) {
    if (r == "/" || path == r || path.starts_with(r + "/") || r.starts_with(path + "/")) return true;
  }
  return false;
}

size_t localEditsRestored(const workspace::FileEdits& edits, const std::vector<std::string>& restored) {
  workspace::FileEdits dropped;
  for (const auto& e : edits) {
    if (restoreDrops(restored, e.path())) dropped.push_back(e);
  }
  return localEditCount(dropped);
}

std::string checkpointRecord::Encode() const {
  Json doc = Json::object();
  doc["number"] = Number;
  doc["created_at"] = CreatedAt;
  if (!Message.empty()) doc["message"] = Message;
  if (Auto) doc["auto"] = true;
  doc["base_commit"] = BaseCommit;
  if (!DefinitionHash.empty()) doc["definition_hash"] = DefinitionHash;
  if (!IncludedPaths.empty()) doc["included_paths"] = IncludedPaths;
  Json list = Json::array();
  for (const auto& e : Edits) {
    Json item = Json::object();
    item["op"] = e.Op;
    item["path"] = e.Path;
    if (!e.ContentHash.empty()) item["content_hash"] = e.ContentHash;
    if (e.Mode != 0) item["mode"] = e.Mode;
    list.push_back(std::move(item));
  }
  doc["edits"] = std::move(list);
  JSONWriteOptions opts;
  opts.escapeHTML = true;
  return EncodeJSON(doc, opts);
}

Result<checkpointRecord> checkpointRecord::Decode(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return MakeError("checkpoint is not a JSON object");
  checkpointRecord out;
  try {
    out.Number = doc->value("number", int64_t(0));
    out.CreatedAt = doc->value("created_at", std::string());
    out.Message = doc->value("message", std::string());
    out.Auto = doc->value("auto", false);
    out.BaseCommit = doc->value("base_commit", std::string());
    out.DefinitionHash = doc->value("definition_hash", std::string());
    out.IncludedPaths = doc->value("included_paths", std::vector<std::string>());
    if (auto it = doc->find("edits"); it != doc->end() && !it->is_null()) {
      for (const auto& e : *it) {
        out.Edits.push_back({e.value("op", std::string()), e.value("path", std::string()),
                             e.value("content_hash", std::string()), e.value("mode", uint32_t(0))});
      }
    }
  } catch (const std::exception& ex) {
    return MakeError(std::string("decoding checkpoint: ") + ex.what());
  }
  return out;
}

Result<std::string> checkpointDir(const cli::Runner& r, const std::string& id) {
  auto state = store::mountStateDir(store::runnerEnv(r), id);
  if (!state) return state.error();
  return JoinPath(*state, "checkpoints");
}

Result<std::vector<checkpointRecord>> checkpoints(const cli::Runner& r, const std::string& id) {
  auto dir = checkpointDir(r, id);
  if (!dir) return dir.error();
  std::vector<checkpointRecord> out;
  auto names = ReadDirNames(*dir);
  if (!names) {
    if (IsNotExist(names.error())) return out;
    return names.error();
  }
  for (const auto& name : *names) {
    if (!HasSuffix(name, ".json")) continue;
    auto rec = readCheckpointFile(JoinPath(*dir, name));
    if (rec) out.push_back(std::move(*rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Number < b.Number; });
  return out;
}

Err writeExclusiveCheckpointFile(const std::string& dir, int64_t first, checkpointRecord& record) {
  if (Err e = MakeDirAll(dir, 0700)) return e;
  int64_t start = first < 1 ? 1 : first;
  for (int i = 0; i < kNumberAttempts; i++) {
    record.Number = start + i;
    std::string data = record.Encode();
    std::string path = JoinPath(dir, std::to_string(record.Number) + ".json");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return SysError("create", path);
    }
    Err wrote = WriteAll(fd, data, path);
    Err closed = ::close(fd) == 0 ? Err() : SysError("close", path);
    if (wrote || closed) {
      ::unlink(path.c_str());
      return wrote ? wrote : closed;
    }
    return {};
  }
  return Errorf("could not allocate unique checkpoint number after {} attempts", kNumberAttempts);
}

std::vector<checkpointRecord> pruneCheckpoints(const cli::Runner& r, const std::string& id,
                                               std::vector<checkpointRecord> list) {
  size_t autos = std::count_if(list.begin(), list.end(), [](const auto& c) { return c.Auto; });
  if (autos <= kKeptAutoCheckpoints) return list;
  size_t drop = autos - kKeptAutoCheckpoints;
  auto dir = checkpointDir(r, id);
  std::vector<checkpointRecord> kept;
  for (auto& c : list) {
    if (c.Auto && drop > 0) {
      --drop;
      if (dir) ::unlink(JoinPath(*dir, std::to_string(c.Number) + ".json").c_str());
      continue;
    }
    kept.push_back(std::move(c));
  }
  // The list read again: a checkpoint file it could not decode keeps what
  // it names.
  if (dir && damagedCheckpoints(r, id).value_or(std::vector<damagedCheckpoint>{}).empty()) unpinUnnamed(*dir, kept);
  return kept;
}

Result<checkpointRecord> findCheckpointIn(const std::vector<checkpointRecord>& list, const std::string& name) {
  if (list.empty()) return noCheckpoints();
  std::string trimmed = TrimSpace(name);
  std::string_view text = trimmed;
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Error("invalid_checkpoint", "a checkpoint is named by its number: " + name, "tw checkpoint list shows them.");
  }
  for (const auto& c : list) {
    if (c.Number == n) return c;
  }
  return Error("checkpoint_not_found", "no checkpoint " + name + " in this workspace", "tw checkpoint list shows them.");
}

Result<std::vector<damagedCheckpoint>> damagedCheckpoints(const cli::Runner& r, const std::string& id) {
  auto dir = checkpointDir(r, id);
  if (!dir) return dir.error();
  std::vector<damagedCheckpoint> out;
  auto names = ReadDirNames(*dir);
  if (!names) {
    if (IsNotExist(names.error())) return out;
    return names.error();
  }
  for (const auto& name : *names) {
    if (!HasSuffix(name, ".json")) continue;
    std::string path = JoinPath(*dir, name);
    auto rec = readCheckpointFile(path);
    if (rec) continue;
    out.push_back({checkpointNumber(name.substr(0, name.size() - 5)).value_or(0), path, rec.error().Text()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Number < b.Number; });
  return out;
}

Result<checkpointRecord> findCheckpointAt(const cli::Runner& r, const std::string& id,
                                          const std::vector<checkpointRecord>& list, const std::string& name) {
  auto found = findCheckpointIn(list, name);
  if (found) return found;
  auto coded = AsError(found.error());
  if (!coded || (coded->Code != "checkpoint_not_found" && coded->Code != "no_checkpoints")) return found;
  auto n = checkpointNumber(name);
  auto damaged = damagedCheckpoints(r, id);
  if (!n || !damaged) return found;
  for (const auto& d : *damaged) {
    if (d.Number != *n) continue;
    return Err(Error("checkpoint_damaged",
                     fmt::format("checkpoint {} is damaged: {} cannot be read back ({})", d.Number, d.File, d.Cause),
                     "Nothing was changed. tw checkpoint list shows the checkpoints that can be put back."));
  }
  return found;
}

Result<checkpointRecord> findCheckpoint(const cli::Runner& r, const std::string& id, const std::string& name) {
  auto list = checkpoints(r, id);
  if (!list) return list.error();
  return findCheckpointAt(r, id, *list, name);
}

Result<takenCheckpoint> takeCheckpointWithState(const Context& ctx, const workspace::Config& ws,
                                                const workspace::lazyWorkspace& lazy, const std::string& message,
                                                bool automatic, std::vector<checkpointRecord> list, bool loaded,
                                                const workspace::workspaceEdits* given) {
  const cli::Runner& r = lazy.runner;
  std::string base = lazy.baseCommit();
  workspace::FileEdits computed;
  const workspace::FileEdits* edits = given ? &given->edits : nullptr;
  if (!edits) {
    auto view = std::make_shared<daemonLayerView>(r, lazy.rec, lazy.id, lazy.manifest, lazy.root);
    overlayEditSource source(view, ws, lazy.root, true);
    auto got = source.edits(ctx, base, workspace::FileMap{}, 0);
    if (!got) return got.error();
    computed = std::move(got->edits);
    edits = &computed;
  }
  auto folders = folderEdits(lazy, ws);
  if (!folders) return folders.error();
  takenCheckpoint out;
  out.list = list;
  if (automatic && edits->empty() && folders->empty()) return out;

  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  auto dir = checkpointDir(r, lazy.id);
  if (!dir) return dir.error();
  // What this checkpoint stored, removed again when it fails: a full disk
  // keeps no part of a checkpoint, and its advice counts everything.
  std::vector<std::string> stored, pinned;
  auto failed = [&](Err e) {
    for (const auto& h : stored) {
      if (auto path = cache->Path(h)) (void)::unlink(path->c_str());
    }
    for (const auto& p : pinned) (void)::unlink(p.c_str());
    return checkpointNoRoom(std::move(e), lazy, *edits, *cache, *dir);
  };
  std::vector<checkpointEdit> recorded = fromFileEdits(*edits);
  std::optional<workspace::ConfinedRoot> root;
  for (size_t i = 0; i < edits->size(); ++i) {
    const auto& e = (*edits)[i];
    if (Err err = workspace::ensureNotReservedTwPath(e.path())) return err;
    // The cached copy is hashed, not trusted: a damaged one (removed by the
    // check) is stored again from the file.
    if (e.op() == "delete" || !cache->Check(e.content_hash())) continue;
    auto rel = workspace::cleanConfinedRelPath(std::string_view(e.path()).substr(e.path().empty() ? 0 : 1));
    if (!rel) return failed(rel.error());
    if (!root) {
      auto opened = workspace::ConfinedRoot::Open(lazy.root);
      if (!opened) return failed(opened.error());
      root.emplace(std::move(*opened));
    }
    Result<store::Object> put = Err();
    if (e.mode() == kLinkMode) {
      auto target = root->Readlink(*rel);
      if (!target) return failed(target.error());
      put = cache->PutBytes(*target);
    } else {
      auto fd = root->OpenFile(*rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (!fd) return failed(fd.error());
      struct stat st{};
      if (::fstat(fd->get(), &st) != 0) return failed(SysError("stat", root->Abs(*rel)));
      if (!S_ISREG(st.st_mode)) return failed(Errorf("checkpoint source {} is not a regular file", e.path()));
      int flags = ::fcntl(fd->get(), F_GETFL);
      if (flags >= 0) (void)::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
      store::FdReader in(fd->get(), root->Abs(*rel));
      put = cache->PutReader(in);
    }
    if (!put) return failed(put.error());
    // Missing before: this checkpoint's own (a content that changed meanwhile
    // may be another's).
    if (put->ContentHash == e.content_hash()) stored.push_back(put->ContentHash);
    // A file written since its edit was listed (a log a process appends
    // to) is saved as it was read: the checkpoint names what it stored.
    recorded[i].ContentHash = put->ContentHash;
  }

  for (const auto& e : recorded) {
    if (!pinnable(e)) continue;
    const std::string kept = pinnedPath(*dir, e.ContentHash);
    struct stat st{};
    const bool had = ::lstat(kept.c_str(), &st) == 0;
    if (Err err = pinContent(*cache, *dir, e.ContentHash)) return failed(Wrap(err, "keeping the content of " + e.Path));
    if (!had) pinned.push_back(kept);
  }

  if (!loaded) {
    auto read = checkpoints(r, lazy.id);
    if (!read) return read.error();
    list = std::move(*read);
    out.list = list;
  }
  recorded.insert(recorded.end(), folders->begin(), folders->end());
  // A base listed under another definition is another base.
  const checkpointRecord* newest = list.empty() ? nullptr : &list.back();
  if (automatic && newest && newest->BaseCommit == base && newest->Edits == recorded &&
      (newest->DefinitionHash.empty() || (newest->DefinitionHash == lazy.rec.DefinitionHash &&
                                          newest->IncludedPaths == lazy.rec.IncludedPaths))) {
    out.record = list.back();
    return out;
  }
  checkpointRecord rec;
  int64_t number = list.empty() ? 1 : list.back().Number + 1;
  rec.CreatedAt = FormatRFC3339(Now());
  rec.Message = TrimSpace(message);
  rec.Auto = automatic;
  rec.BaseCommit = base;
  rec.DefinitionHash = lazy.rec.DefinitionHash;
  rec.IncludedPaths = lazy.rec.IncludedPaths;
  rec.Edits = std::move(recorded);
  if (Err e = writeExclusiveCheckpointFile(*dir, number, rec)) return e;
  std::vector<checkpointRecord> next = list;
  next.push_back(rec);
  if (rec.Number != number) {
    // Another writer took the number meanwhile.
    if (auto again = checkpoints(r, lazy.id)) next = std::move(*again);
  }
  out.written = true;
  out.list = pruneCheckpoints(r, lazy.id, std::move(next));
  out.record = std::move(rec);
  return out;
}

Err checkpointRefusal(const Err& cause, size_t edits, const std::string& what) {
  std::string hint = "Nothing was changed. Fix the cause and run the command again.";
  // A cause that says what frees it (a full disk) says it better; its
  // message alone goes in ours, so that its hint is said once.
  std::string why = cause.Text();
  if (auto coded = AsError(cause)) {
    why = coded->Message;
    if (!coded->Hint.empty()) hint = "Nothing was changed. " + coded->Hint;
  }
  std::string replaced = edits == 0 ? "would replace local edits"
                                    : fmt::format("would replace local edits of {} path{}", edits, edits == 1 ? "" : "s");
  Error e("checkpoint_failed",
          fmt::format("no checkpoint could be saved before {}, which {}: {}", what, replaced, why), hint);
  // Kept, so that a caller can act on what made the checkpoint fail.
  e.Cause = cause;
  return Err(std::move(e));
}

Result<takenCheckpoint> checkpointBeforeMove(const Context& ctx, const workspace::Config& ws,
                                             const workspace::lazyWorkspace& lazy, const std::string& reason,
                                             std::vector<checkpointRecord> list, bool loaded,
                                             const workspace::workspaceEdits* edits) {
  Err last;
  for (int attempt = 0; attempt < kMoveCheckpointAttempts; ++attempt) {
    // A retry lists the edits again: a file removed or replaced by a
    // folder since they were listed is no longer what they name.
    auto taken = takeCheckpointWithState(ctx, ws, lazy, reason, true, list, loaded, attempt == 0 ? edits : nullptr);
    if (taken) return taken;
    last = taken.error();
    if (ctx.Done() || !changedUnder(last)) break;
  }
  return last;
}

Err autoCheckpointWithEdits(const Context& ctx, const workspace::lazyWorkspace& lazy, const std::string& reason,
                            const std::string& what, const workspace::workspaceEdits* edits) {
  auto ws = cli::readWorkspaceConfig(lazy.runner);
  const size_t count = edits ? localEditCount(edits->edits) : 0;
  if (!ws) return checkpointRefusal(ws.error(), count, what);
  auto taken = checkpointBeforeMove(ctx, *ws, lazy, reason, {}, false, edits);
  if (!taken) return checkpointRefusal(taken.error(), count, what);
  return {};
}

Err restoreCheckpointContents(const cli::Runner& r, const std::string& id, const std::vector<checkpointEdit>& edits) {
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  auto dir = checkpointDir(r, id);
  if (!dir) return dir.error();
  for (const auto& e : edits) {
    if (!pinnable(e)) continue;
    // Without a kept copy the diff finds what the cache lacks, and says so.
    const std::string kept = pinnedPath(*dir, e.ContentHash);
    struct stat st{};
    if (::lstat(kept.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Missing, or damaged (and so removed): the kept copy goes back.
    Err bad = cache->Check(e.ContentHash);
    if (!bad) continue;
    if (!IsNotExist(bad)) return bad;
    auto obj = cache->PutFile(kept);
    if (!obj) return obj.error();
    // A kept copy that no longer matches is left for the diff to report
    // the content as missing.
    if (obj->ContentHash != e.ContentHash) continue;
  }
  return {};
}

Err namingCheckpoint(const cli::Runner& r, const std::string& id, const checkpointRecord& cp, const Err& err) {
  auto coded = AsError(err);
  if (!err || !coded || coded->Code != "content_unavailable") return err;
  const std::string hint = "tw checkpoint list shows the other checkpoints; tw rewind <n> or tw fork <n> <dir> opens one.";
  // The content the server lacks, kept here but no longer what it was.
  if (auto dir = checkpointDir(r, id)) {
    for (const auto& e : cp.Edits) {
      if (!pinnable(e) || coded->Message.find(e.ContentHash) == std::string::npos) continue;
      const std::string kept = pinnedPath(*dir, e.ContentHash);
      struct stat st{};
      if (::lstat(kept.c_str(), &st) != 0 || store::FileMatchesHash(kept, e.ContentHash)) continue;
      return Error("checkpoint_content_damaged",
                   fmt::format("checkpoint {} cannot be put back: the saved content of {} is damaged on this machine "
                               "(its copy {} no longer matches its hash), and the server does not have it; nothing "
                               "was changed",
                               cp.Number, e.Path, kept),
                   hint);
    }
  }
  return Error("checkpoint_content_missing",
               fmt::format("checkpoint {} cannot be put back: {} (its copy on this machine is gone); nothing was "
                           "changed",
                           cp.Number, coded->Message),
               hint);
}

}  // namespace tw::mount
