// Workspace binding and state files, and the workspace root lookup.
#include "wsmeta/workspace_meta.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/shell_word.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "wsmeta/metadata_commit.h"
#include "wsmeta/slice_file.h"
#include "wsmeta/workspace_lock.h"

namespace tw::wsmeta {
namespace {

// Shared by the root lookup and the config read, so both report the same code and hint, with the
// plain ErrNotInWorkspace value kept as the cause.
Err notInWorkspace() {
  Error e("not_in_workspace", "not in a tarnwick workspace", "Run tw init <slice|account:slice>.");
  e.Cause = ErrNotInWorkspace();
  return e;
}

// A missing or null key leaves *dst as it was. A value of another type also leaves it, and sets
// *first only when no earlier error is there, so callers can read every field and check once: with
// "account": 5 and "slice": 7 the error is "account must be a string".
void readString(const Json& doc, const char* key, std::string* dst, Err* first) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  if (!it->is_string()) {
    if (!*first) *first = Errorf("{} must be a string", key);
    return;
  }
  *dst = it->get<std::string>();
}

// A .tw folder without slice.json that a tw init began: still at work
// (workspace_busy), or killed before it finished (init_interrupted, with the
// command that clears it from where the user stands).
Err interruptedInit(const std::string& twDir, const std::string& startDir) {
  std::string root = DirName(twDir);
  auto rec = readOperationRecord(root);
  // With no readable record of an init there is nothing to add, and the empty Err lets the caller
  // report the folder as damaged instead.
  if (!rec || !*rec || (*rec)->Operation != "init") return {};
  LockHolder holder;
  // The lock serves as a probe: an empty optional means the init is still running, while getting
  // the lock means its process has let go. The hold lasts until this function returns, and
  // releasing it removes the lock file again.
  auto lock = WorkspaceLock::TryAcquire(root, "tw", &holder);
  if (lock && !*lock) return workspaceBusy(holder);
  const OperationRecord& r = **rec;
  std::string who = TerminalSafeLine(r.Command.empty() ? "tw init" : r.Command);
  if (r.Pid > 0) who += " (process " + std::to_string(r.Pid) + ")";
  // Running init again is offered only when the user stands in the root itself. From /w/src with
  // the root at /w, the hint names /w in a delete command, which works from where they are.
  std::string hint = startDir == root ? "Run " + TerminalSafeLine(r.Command.empty() ? "tw init <slice|account:slice>"
                                                                                     : r.Command) +
                                            " again here: it clears what the interrupted one wrote and starts over."
                                      : "Run tw workspace delete " + TerminalSafeLine(root) +
                                            " to remove the unfinished checkout.";
  Error e("init_interrupted",
          who + " was interrupted before it finished, and left an unfinished checkout in " + TerminalSafeLine(root),
          hint);
  return Err(std::move(e));
}

}  // namespace

// Root is not written; readWorkspaceConfigAt sets it from the folder the file was read in. A new
// field needs a line both here and in FromJSON, or it is lost on the next rewrite.
Json WorkspaceConfig::ToJSON() const {
  JSONObject o;
  o.Add("account", Account);
  o.Add("slice", Slice);
  o.Add("slice_id", SliceID);
  o.Add("definition_hash", DefinitionHash);
  o.AddList("included_paths", IncludedPaths);
  o.Add("base_commit_id", BaseCommitID);
  o.AddOmitEmpty("conversation_id", ConversationID);
  return std::move(o).Build();
}

// Unknown keys are ignored and missing ones keep their defaults, so success does not mean the
// binding is usable: null and {} both decode. readWorkspaceConfigFile adds the check for an
// account and a slice.
Result<WorkspaceConfig> WorkspaceConfig::FromJSON(const Json& doc) {
  WorkspaceConfig c;
  Err first;
  if (doc.is_null()) return c;
  readString(doc, "account", &c.Account, &first);
  readString(doc, "slice", &c.Slice, &first);
  readString(doc, "slice_id", &c.SliceID, &first);
  readString(doc, "definition_hash", &c.DefinitionHash, &first);
  readString(doc, "base_commit_id", &c.BaseCommitID, &first);
  readString(doc, "conversation_id", &c.ConversationID, &first);
  auto it = doc.find("included_paths");
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_array()) {
      if (!first) first = Errorf("included_paths must be a list");
    } else {
      // Makes an empty list differ from no list: [] gives a list with no entries, while a missing
      // key or null leaves the optional unset.
      c.IncludedPaths.emplace();
      for (const auto& p : *it) {
        if (!p.is_string()) {
          if (!first) first = Errorf("included_paths must hold texts");
          // Skipping the entry does not let a shortened list through, since the recorded error
          // fails the whole decode below.
          continue;
        }
        c.IncludedPaths->push_back(p.get<std::string>());
      }
    }
  }
  if (first) return first;
  return c;
}

Json WorkspaceState::ToJSON() const {
  JSONObject o;
  o.Add("current_changeset_id", CurrentChangesetID);
  o.Add("current_patchset_id", CurrentPatchsetID);
  o.Add("base_commit_id", BaseCommitID);
  o.AddOmitEmpty("active_stack_id", ActiveStackID);
  return std::move(o).Build();
}

// Each field is optional, so null and {} give the same default state that readWorkspaceStateAt
// returns for a missing file.
Result<WorkspaceState> WorkspaceState::FromJSON(const Json& doc) {
  WorkspaceState s;
  Err first;
  if (doc.is_null()) return s;
  readString(doc, "current_changeset_id", &s.CurrentChangesetID, &first);
  readString(doc, "current_patchset_id", &s.CurrentPatchsetID, &first);
  readString(doc, "base_commit_id", &s.BaseCommitID, &first);
  readString(doc, "active_stack_id", &s.ActiveStackID, &first);
  if (first) return first;
  return s;
}

// A function-local static is built on first use, so it is ready even when another file's static
// initializer asks for it, and every caller gets the same object.
const Err& ErrNotInWorkspace() {
  static const Err e = MakeError("not in a tarnwick workspace");
  return e;
}

const Err& ErrWorkspaceDamaged() {
  static const Err e = MakeError("workspace has lost its slice binding");
  return e;
}

std::string DamagedError::Text() const {
  return "found " + TwDir + " without slice.json, so this workspace has lost its slice binding";
}

// Resolves links, so different spellings of one folder give one key: a workspace at /home/u/ws
// reached through a link /tmp/ws has a single entry in the lock table. A path that cannot be
// resolved is used as it is spelled.
std::string workspaceKey(const std::string& root) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) != nullptr) return buf;
  return root;
}

// The root folder is a case of its own because plain joining would give "//.tw".
std::string twDirOf(const std::string& root) { return root == "/" ? "/.tw" : root + "/.tw"; }

std::string twFileOf(const std::string& root, std::string_view name) { return twDirOf(root) + "/" + std::string(name); }

Result<Json> readMetadataDoc(const std::string& path) {
  return readMetadataDocUpTo(path, std::numeric_limits<size_t>::max());
}

Result<Json> readMetadataDocUpTo(const std::string& path, size_t maxBytes) {
  // Anything may stand in a metadata file's place: a link is not followed
  // and a pipe or device is not waited on.
  auto text = ReadRegularFile(path, maxBytes);
  // Returned without the "decoding" prefix, since the file was never decoded; the callers test
  // this error with IsNotExist to tell a missing file from a damaged one.
  if (!text) return text.error();
  auto doc = ParseJSON(*text);
  if (!doc) return Wrap(doc.error(), "decoding " + path);
  // Lists, numbers and texts stop here, so the FromJSON readers get an object or null and can look
  // keys up directly. Null passes because they take it as an empty document.
  if (!doc->is_object() && !doc->is_null()) return Errorf("decoding {}: expected a JSON object", path);
  return doc;
}

namespace {

// A folder in a lazy workspace's mount whose server is gone: every look
// into it that the kernel did not keep fails with ENOTCONN. Named by the
// mount's root, when the folder is in one of tw's mounts.
std::optional<Error> notServed(const std::string& dir) {
  // A line of mountinfo: id, parent, device, root, mount point (blanks
  // written as \040), options..., " - ", type.
  auto mounts = ReadFile("/proc/self/mountinfo");
  // Without the mount table no mount can be named, and FindRoot falls back to reporting the failed
  // stat.
  if (!mounts) return std::nullopt;
  std::vector<std::string> ours;
  for (const std::string& line : Split(*mounts, "\n")) {
    if (line.find(" - fuse.tw ") == std::string::npos) continue;
    size_t at = 0;
    // Steps over four fields and stops on the blank before the mount point. In "36 35 0:50 /
    // /home/u/my\040ws rw - fuse.tw tw rw" it stops at 2, 5, 10 and 12, so the point starts at 13
    // and becomes "/home/u/my ws" once its blank is decoded.
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    std::string point = line.substr(at + 1, line.find(' ', at + 1) - at - 1);
    for (size_t blank = point.find("\\040"); blank != std::string::npos; blank = point.find("\\040", blank + 1)) {
      point.replace(blank, 4, " ");
    }
    ours.push_back(std::move(point));
  }
  std::string root = dir;
  // Climbs from dir until a folder equals one of tw's mount points, so the nearest enclosing mount
  // is the one named. It compares path texts only and never looks into the dead mount, where a
  // lookup could fail again. At the top DirName returns its argument, which ends the climb.
  while (std::find(ours.begin(), ours.end(), root) == ours.end()) {
    std::string up = DirName(root);
    if (up == root) return std::nullopt;
    root = up;
  }
  return Error("mount_not_served", "the lazy workspace at " + root + " is not served: its mount server has stopped",
               "Run tw mount " + root + " to serve it again.");
}

}  // namespace

Err damagedMetadata(const std::string& root, std::string_view name, const Err& cause) {
  // A file that cannot be read says so; a folder or a loop of links where
  // the file belongs is damage like any other.
  if (int n = FileErrno(cause); n != 0 && n != EISDIR && n != ELOOP) return cause;
  std::string path = TerminalSafeLine(twFileOf(root, name));
  // A command that works as copied: the folder may hold spaces or quotes.
  std::string aside = "mv " + ShellWord(path) + " " + ShellWord(path + ".damaged");
  std::string hint;
  struct stat marker {};
  // Must come before the plain slice.json branch, which matches the same name. A lazy.json beside
  // the file marks a workspace whose mount can rebuild it.
  if (name == "slice.json" && ::stat(twFileOf(root, "lazy.json").c_str(), &marker) == 0) {
    // A lazy workspace's mount writes it again from the workspace's record.
    std::string dir = ShellWord(TerminalSafeLine(root));
    hint = "Run tw unmount " + dir + " then tw mount " + dir + ": mounting writes slice.json again and keeps the "
           "damaged copy as slice.json.damaged.";
  } else if (name == "slice.json") {
    hint = "Restore " + path + ", or move the files you want to keep out and run tw init <slice|account:slice> in a "
           "new empty directory.";
  } else if (name == "state.json") {
    hint = "Move it aside (" + aside + "): the workspace then starts from its base commit in slice.json and forgets "
           "which changeset is current; the changesets stay on the server (tw cs list).";
  } else if (name == "base_snapshot.json") {
    // Stays as a placeholder when slice.json cannot be read or decoded or lists no paths, so a
    // second damaged file never hides the first. It is decoded here directly because
    // readWorkspaceConfigAt would come back into this function on failure. Paths src and docs give
    // "src docs".
    std::string paths = "<path>";
    if (auto doc = readMetadataDocUpTo(twFileOf(root, "slice.json"), kMaxSliceFileBytes); doc && doc->is_object()) {
      if (auto cfg = WorkspaceConfig::FromJSON(*doc); cfg && cfg->IncludedPaths && !cfg->IncludedPaths->empty()) {
        paths.clear();
        for (const auto& p : *cfg->IncludedPaths) paths += (paths.empty() ? "" : " ") + ShellWord(TerminalSafeLine(p));
      }
    }
    // A missing snapshot has nothing to move aside.
    struct stat st {};
    // lstat looks at the name itself, so a link to nowhere counts as present and is moved aside.
    // errno is read only after lstat has failed, when it is meaningful.
    bool missing = ::lstat(twFileOf(root, name).c_str(), &st) != 0 && errno == ENOENT;
    hint = (missing ? "Run" : "Move it aside (" + aside + "), then run") + " tw workspace hydrate " + paths +
           " to rebuild it from the base commit; files you changed are named before anything is overwritten.";
  } else if (name == "commit.json") {
    hint = "Move it aside (" + aside + "): the metadata files stay as the interrupted command left them.";
  } else if (name == "lock") {
    hint = "Move it aside (" + aside + "): tw makes its lock file again when a command needs it.";
  } else if (name == "create-pending.json") {
    hint = "Move it aside (" + aside + "), then run tw create again: it makes a new changeset; an empty one an "
           "interrupted create may have left shows in tw cs list.";
  } else if (name == "operation.json") {
    hint = "Move it aside (" + aside + "): the files the interrupted command changed then stay as they are; tw "
           "status shows them against the workspace's base.";
  } else {
    hint = "Move it aside (" + aside + "): the files keep their conflict markers, and tw modify still finds them.";
  }
  Error e("metadata_damaged", cause.Text(), hint);
  e.Cause = cause;
  return Err(std::move(e));
}

// Climbs from start and returns the nearest folder with a .tw/slice.json. Only ENOENT and ENOTDIR
// let the climb go on; another stat failure ends it, so an unreadable workspace is not passed over
// in favour of one further up.
Result<std::string> FindRoot(const std::string& start) {
  std::string dir = start;
  while (true) {
    std::string tw = twDirOf(dir);
    struct stat st;
    // Existence is enough here; whether the file can be read and decoded is found out when the
    // config is loaded.
    if (::stat((tw + "/slice.json").c_str(), &st) == 0) return dir;
    if (errno == ENOTCONN) {
      if (auto e = notServed(dir)) return Err(std::move(*e));
      // notServed reads files and may change errno. Without putting it back, the test below could
      // see ENOENT and climb past the dead mount, or report the wrong failure.
      errno = ENOTCONN;
    }
    // A .tw that is a file makes the lookup below it ENOTDIR: not found.
    if (errno != ENOENT && errno != ENOTDIR) return SysError("stat", tw + "/slice.json");
    // A .tw folder without its binding stops the search. If /a and /a/b are both workspaces and
    // /a/b loses slice.json, climbing on would run the command against /a.
    if (::stat(tw.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Err(DamagedError(tw));
    std::string parent = DirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return ErrNotInWorkspace();
}

Result<std::string> workspaceRootFrom(const std::string& dir) {
  auto root = FindRoot(dir);
  if (root) return root;
  if (root.error().Is(ErrNotInWorkspace())) return notInWorkspace();
  if (auto* d = root.error().As<DamagedError>()) {
    // Asked first because an init at work or cut short leaves the same trace as a lost binding: a
    // .tw folder without slice.json. Only when no init explains it is the workspace called
    // damaged.
    if (Err e = interruptedInit(d->TwDir, dir)) return e;
    Error e("workspace_damaged", d->Text(),
            "Restore .tw/slice.json, or move the files you want to keep out and run tw init "
            "<slice|account:slice> in a new empty directory.");
    e.Cause = root.error();
    return Err(std::move(e));
  }
  return root.error();
}

Result<WorkspaceConfig> readWorkspaceConfigFile(const std::string& path) {
  auto doc = readMetadataDocUpTo(path, kMaxSliceFileBytes);
  if (!doc) return doc.error();
  auto cfg = WorkspaceConfig::FromJSON(*doc);
  // The path is added here because FromJSON knows only the key that was wrong.
  if (!cfg) return Wrap(cfg.error(), "decoding " + path);
  // A binding of no slice (null, {}) binds nothing a command could use.
  if (cfg->Account.empty() || cfg->Slice.empty()) return Errorf("decoding {}: it names no account and slice", path);
  return cfg;
}

Result<WorkspaceConfig> readWorkspaceConfigAt(const std::string& root) {
  auto cfg = readWorkspaceConfigFile(twFileOf(root, "slice.json"));
  if (!cfg) {
    // A missing slice.json means there is no workspace at root, not a damaged one; other failures
    // go to damagedMetadata for a hint on repair.
    if (IsNotExist(cfg.error())) return notInWorkspace();
    return damagedMetadata(root, "slice.json", cfg.error());
  }
  cfg->Root = root;
  return cfg;
}

Result<WorkspaceState> readWorkspaceStateAt(const std::string& root) {
  std::string path = twFileOf(root, "state.json");
  auto doc = readMetadataDoc(path);
  if (!doc) {
    // Unlike slice.json, a missing state.json is no error: the workspace simply has no current
    // changeset recorded, and the fields keep their defaults.
    if (IsNotExist(doc.error())) return WorkspaceState{};
    return damagedMetadata(root, "state.json", doc.error());
  }
  auto st = WorkspaceState::FromJSON(*doc);
  if (!st) return damagedMetadata(root, "state.json", Wrap(st.error(), "decoding " + path));
  return st;
}

// The single-document form of a metadata commit. Documents that must change together belong in one
// MetadataCommit, since two calls here are two separate commits.
Err writeMetadataDocAt(const std::string& root, std::string_view name, const Json& doc) {
  return MetadataCommit(root).Put(std::string(name), doc).Commit();
}

Err writeWorkspaceConfigAt(const std::string& root, const WorkspaceConfig& cfg) {
  return writeMetadataDocAt(root, "slice.json", cfg.ToJSON());
}

Err writeWorkspaceStateAt(const std::string& root, const WorkspaceState& st) {
  return writeMetadataDocAt(root, "state.json", st.ToJSON());
}

Err writeWorkspaceConfigIn(const std::string& twDir, const WorkspaceConfig& cfg) {
  return WriteJSONFile(twDir + "/slice.json", cfg.ToJSON(), 0644);
}

Err writeWorkspaceStateIn(const std::string& twDir, const WorkspaceState& st) {
  return WriteJSONFile(twDir + "/state.json", st.ToJSON(), 0644);
}

}  // namespace tw::wsmeta
