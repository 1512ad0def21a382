// Workspace binding and state files, and the workspace root lookup.
#include "cli/workspace_meta.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"

namespace tw::cli {
namespace {

// No workspace root above the folder.
struct notInWorkspaceError : ErrorNode {
  // workspaceRoot recognises this error by its type, not its text, and replaces it with the coded
  // not_in_workspace error.
  std::string Text() const override { return "not in a tarnwick workspace"; }
};

// A .tw folder without its binding.
struct damagedWorkspaceError : ErrorNode {
  std::string twDir;
  std::string Text() const override { return "found " + twDir + " without slice.json"; }
};

Err notInWorkspace() {
  return Err(Error("not_in_workspace", "not in a tarnwick workspace", "Run tw init <slice|account:slice>."));
}

// Copies one optional text member. An absent or null member leaves *dst as it was. A wrong type is
// recorded only if *first is still empty, so a document with several bad members reports the one
// read first.
void readString(const Json& doc, const char* key, std::string* dst, Err* first) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  if (!it->is_string()) {
    if (!*first) *first = Errorf("{} must be a string", key);
    return;
  }
  *dst = it->get<std::string>();
}

Result<Json> readJSONDoc(const std::string& path) {
  auto text = ReadFile(path);
  // Returned without wrapping; the callers test it with IsNotExist to tell a missing file from an
  // unreadable one.
  if (!text) return text.error();
  auto doc = ParseJSON(*text);
  if (!doc) return Wrap(doc.error(), "decoding " + path);
  // A bare null passes here and becomes an empty value in FromJSON.
  if (!doc->is_object() && !doc->is_null()) return Errorf("decoding {}: expected a JSON object", path);
  return doc;
}

}  // namespace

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
      // Creating the list before filling it keeps "included_paths": [] distinct from an absent or
      // null member, which leaves the list unset.
      c.IncludedPaths.emplace();
      for (const auto& p : *it) {
        if (!p.is_string()) {
          if (!first) first = Errorf("included_paths must hold texts");
          continue;
        }
        c.IncludedPaths->push_back(p.get<std::string>());
      }
    }
  }
  // Checked once at the end: members are read through to the last, but a partly filled value is
  // not returned.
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

// Climbs from the folder towards the root and returns the nearest one holding .tw/slice.json. A
// .tw directory where that lookup fails ends the search with an error, so a workspace that lost
// its binding is not mistaken for part of one further up. Starting in /a/b, it tries /a/b, /a and
// then /.
Result<std::string> FindRoot(const std::string& dirIn) {
  std::string dir = CleanPath(dirIn);
  while (true) {
    // The root is handled apart because appending to it would give "//.tw".
    std::string tw = dir == "/" ? "/.tw" : dir + "/.tw";
    struct stat st;
    if (::stat((tw + "/slice.json").c_str(), &st) == 0) return dir;
    // Saved at once, because the next stat may overwrite errno.
    int slErr = errno;
    if (::stat(tw.c_str(), &st) == 0) {
      // A .tw that is not a directory is passed over and the climb goes on.
      if (S_ISDIR(st.st_mode)) {
        damagedWorkspaceError e;
        e.twDir = tw;
        return Err(std::move(e));
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // Only "no such file" and "not a directory" mean that nothing is here. Other failures, such
      // as denied access, stop the search, since a workspace might exist but be unreadable.
      return Errorf("stat {}: {}", tw, std::strerror(errno));
    } else if (slErr != ENOENT && slErr != ENOTDIR) {
      return Errorf("stat {}/slice.json: {}", tw, std::strerror(slErr));
    }
    // An absolute path ends at "/" and a relative one at "."; without this stop the loop would
    // never end.
    if (dir == "/" || dir == ".") break;
    dir = DirName(dir);
  }
  return Err(notInWorkspaceError{});
}

// Translates the lookup's internal errors into coded ones with a hint for the user; other errors,
// such as a failed stat, pass through unchanged.
Result<std::string> workspaceRoot(const Runner& r) {
  auto root = FindRoot(r.cwd());
  if (root) return root;
  if (root.error().Has<notInWorkspaceError>()) return notInWorkspace();
  if (auto* d = root.error().As<damagedWorkspaceError>()) {
    return Err(Error("workspace_damaged",
                     "found " + d->twDir + " without slice.json, so this workspace has lost its slice binding",
                     "Restore .tw/slice.json, or move the files you want to keep out and run tw init "
                     "<slice|account:slice> in a new empty directory."));
  }
  return root.error();
}

Result<WorkspaceConfig> readWorkspaceConfig(const Runner& r) {
  auto root = workspaceRoot(r);
  if (!root) return root.error();
  auto doc = readJSONDoc(*root + "/.tw/slice.json");
  if (!doc) {
    // Reached when slice.json disappears between the lookup and this read.
    if (IsNotExist(doc.error())) return notInWorkspace();
    return doc.error();
  }
  return WorkspaceConfig::FromJSON(*doc);
}

Result<WorkspaceState> readWorkspaceState(const Runner& r) {
  auto root = workspaceRoot(r);
  if (!root) return root.error();
  auto doc = readJSONDoc(*root + "/.tw/state.json");
  if (!doc) {
    // A workspace without a state file is normal and yields an empty state, unlike a missing
    // binding.
    if (IsNotExist(doc.error())) return WorkspaceState{};
    return doc.error();
  }
  return WorkspaceState::FromJSON(*doc);
}

Result<LocalState> loadLocalState(const Runner& r) {
  LocalState s;
  auto cfg = readUserConfig(r);
  if (!cfg) return cfg.error();
  auto ws = readWorkspaceConfig(r);
  if (!ws) return ws.error();
  auto st = readWorkspaceState(r);
  if (!st) return st.error();
  // Nothing is copied until all three reads have succeeded. Outside a workspace the binding read
  // fails first, so the state is not tried.
  s.config = *cfg;
  s.workspace = *ws;
  s.state = *st;
  return s;
}

}  // namespace tw::cli
