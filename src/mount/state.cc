#include "mount/state.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/filepath.h"
#include "base/json.h"
#include "store/cache_cmd.h"
#include "store/runner_env.h"
#include "wsmeta/slice_file.h"
#include "wsmeta/workspace_meta.h"

namespace tw::mount {

namespace {

bool complete(const std::string& twDir) {
  struct stat st{};
  return ::stat(JoinPath(twDir, "slice.json").c_str(), &st) == 0;
}

Err writeMarker(const std::string& twDir, const mountd::Record& rec) {
  Json marker = Json::object();
  marker["id"] = rec.ID;
  return WriteJSONFile(JoinPath(twDir, "lazy.json"), marker, 0644);
}

// A complete folder whose marker is missing or names another workspace
// (removed by hand, which makes every command take the folder for a full
// checkout) gets it back.
Err repairMarker(const std::string& twDir, const mountd::Record& rec) {
  auto doc = wsmeta::readMetadataDoc(JoinPath(twDir, "lazy.json"));
  if (doc && doc->is_object() && doc->value("id", Json()) == Json(rec.ID)) return {};
  return writeMarker(twDir, rec);
}

wsmeta::WorkspaceConfig bindingOf(const mountd::Record& rec) {
  wsmeta::WorkspaceConfig cfg;
  cfg.Account = rec.Account;
  cfg.Slice = rec.Slice;
  cfg.SliceID = rec.SliceID;
  cfg.DefinitionHash = rec.DefinitionHash;
  cfg.IncludedPaths = rec.IncludedPaths;
  cfg.BaseCommitID = rec.BaseCommit;
  cfg.ConversationID = rec.ConversationID;
  return cfg;
}

// state.json, lazy.json, then slice.json, which marks a complete folder.
Err writeMetadataFiles(const std::string& twDir, const mountd::Record& rec) {
  wsmeta::WorkspaceState state;
  state.BaseCommitID = rec.BaseCommit;
  if (Err e = wsmeta::writeWorkspaceStateIn(twDir, state)) return e;
  if (Err e = writeMarker(twDir, rec)) return e;
  return wsmeta::writeWorkspaceConfigIn(twDir, bindingOf(rec));
}

// A slice.json that does not decode to this workspace's binding (too large
// to be one, not JSON, null, {}, or naming another slice) is moved aside as
// slice.json.damaged and written again from the record, as a missing one
// would be; the other metadata files stay as they are.
Err repairBinding(const std::string& twDir, const mountd::Record& rec) {
  const std::string path = JoinPath(twDir, "slice.json");
  auto cfg = wsmeta::readWorkspaceConfigFile(path);
  if (cfg && cfg->Account == rec.Account && cfg->Slice == rec.Slice &&
      (rec.SliceID.empty() || cfg->SliceID == rec.SliceID)) {
    return {};
  }
  if (!cfg) {
    if (int n = FileErrno(cfg.error()); n != 0 && n != EISDIR && n != ELOOP) return cfg.error();
  }
  if (::rename(path.c_str(), (path + ".damaged").c_str()) != 0) return SysError("rename", path);
  return wsmeta::writeWorkspaceConfigIn(twDir, bindingOf(rec));
}

// Whether the snapshot text begins with the commit id `commit`, as the
// compact form writes it.
bool snapshotOfCommit(std::string_view text, const std::string& commit) {
  std::string head = "{\"commit_id\":";
  AppendJSONString(head, commit, true);
  head += ',';
  return text.substr(0, head.size()) == head;
}

}  // namespace

Err writeLazyWorkspaceStateAt(const std::string& twDir, const mountd::Record& rec, const lazyfs::Manifest& manifest) {
  if (Err e = MakeDirAll(twDir, 0755)) return e;
  if (complete(twDir)) {
    if (Err e = repairBinding(twDir, rec)) return e;
    return repairMarker(twDir, rec);
  }

  std::string snap = "{\"commit_id\":";
  AppendJSONString(snap, manifest.CommitID(), true);
  snap += ",\"files\":{";
  std::vector<const lazyfs::BaseEntry*> files;
  manifest.Files([&](const lazyfs::BaseEntry& e) { files.push_back(&e); });
  std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->Path < b->Path; });
  bool first = true;
  for (const auto* e : files) {
    if (!first) snap += ',';
    first = false;
    AppendJSONString(snap, e->Path, true);
    snap += ":{\"path\":";
    AppendJSONString(snap, e->Path, true);
    snap += ",\"rel_path\":";
    AppendJSONString(snap, e->Path.substr(1), true);
    snap += ",\"content_hash\":";
    AppendJSONString(snap, e->ContentHash, true);
    snap += ",\"mode\":" + std::to_string(e->Mode) + ",\"size\":" + std::to_string(e->Size) + "}";
  }
  snap += "}}\n";
  if (Err e = WriteAtomicFile(JoinPath(twDir, "base_snapshot.json"), snap, 0644)) return e;
  return writeMetadataFiles(twDir, rec);
}

Result<bool> writeLazyWorkspaceStateLikeAt(const std::string& twDir, const mountd::Record& rec,
                                           const std::string& fromTwDir) {
  if (Err e = MakeDirAll(twDir, 0755)) return e;
  if (complete(twDir)) return true;
  auto bytes = ReadRegularFileBytes(JoinPath(fromTwDir, "base_snapshot.json"));
  if (!bytes) {
    if (IsNotExist(bytes.error())) return false;
    return bytes.error();
  }
  if (rec.BaseCommit.empty() || !snapshotOfCommit(bytes->view(), rec.BaseCommit)) return false;
  if (Err e = WriteAtomicFile(JoinPath(twDir, "base_snapshot.json"), bytes->view(), 0644)) return e;
  if (Err e = writeMetadataFiles(twDir, rec)) return e;
  return true;
}

Err writeLazyWorkspaceState(const cli::Runner& r, const mountd::Record& rec, const lazyfs::Manifest& manifest) {
  auto dir = store::mountTwDir(store::runnerEnv(r), rec.ID);
  if (!dir) return dir.error();
  return writeLazyWorkspaceStateAt(*dir, rec, manifest);
}

Result<bool> writeLazyWorkspaceStateLike(const cli::Runner& r, const mountd::Record& rec, const std::string& fromID) {
  auto env = store::runnerEnv(r);
  auto dir = store::mountTwDir(env, rec.ID);
  if (!dir) return dir.error();
  auto from = store::mountTwDir(env, fromID);
  if (!from) return from.error();
  return writeLazyWorkspaceStateLikeAt(*dir, rec, *from);
}

}  // namespace tw::mount
