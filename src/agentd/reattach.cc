// Lazy workspaces re-attached when the daemon starts: each one mounted
// again with a fresh child key, and the keys a stopped daemon left to busy
// mounts (recorded by id, never by secret) adopted or revoked.
#include <algorithm>
#include <filesystem>
#include <map>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "mountd/mount_table.h"

namespace tw::agentd {
namespace fs = std::filesystem;

void Daemon::ReattachLazyWorkspaces(const Context& ctx) {
  if (TrimSpace(WorkingDir).empty()) return;
  remountLazyWorkspaces(ctx);
  adoptRecordedMountKeys();
}

void Daemon::remountLazyWorkspaces(const Context& ctx) {
  fs::path homes = fs::path(WorkingDir) / "run-homes";
  auto names = ReadDirNames(homes.string());
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    std::error_code ec;
    if (!fs::is_directory(homes / name, ec) || !ValidConversationID(name)) continue;
    std::string runHome = (homes / name).string();
    auto recs = mountd::Records(MountsRootForHome(runHome));
    if (!recs) continue;
    std::string workdir = (fs::path(WorkingDir) / "conversations" / name).string();
    for (const auto& rec : *recs) {
      // A dead mount (its server gone) is cleared by the mount below.
      if (rec.MountPath != workdir || lazyMountServed(runHome, rec)) continue;
      // The role and slice come from the daemon's own copy: the meta file
      // in the workspace is the runtime's to write.
      std::string role = "reader";
      std::string account = rec.Account, slice = rec.Slice;
      if (auto own = readConversationMeta(conversationStatePath(name))) {
        if (!TrimSpace(own->role).empty()) role = ToLowerASCII(TrimSpace(own->role));
      }
      auto key = mintConversationChildKey(ctx, name, account, slice, role);
      if (!key) {
        writeErr("agent workspace remount failed for " + rec.MountPath + ": " + key.error().Text() + "\n");
        continue;
      }
      std::error_code rm;
      fs::remove(fs::path(runHome) / ".tarnwick" / "config.json", rm);
      auto out = runTWWithEnv(ctx, "", conversationEnvMap(key->secret, runHome),
                              {"--quiet", "mount", "--workspace", rec.ID, rec.MountPath});
      if (out.err) {
        revokeConversationChildKey(Context::Background(), key->id);
        writeErr("agent workspace remount failed for " + rec.MountPath + ": " + out.err.Text() + ": " +
                 out.output + "\n");
        continue;
      }
      setReattachedKey(name, ReattachedKey{key->id, key->secret, role, runHome, key->expiresAt});
    }
  }
}

void Daemon::releaseUnloadedReattachments(bool stopping) {
  std::map<std::string, ReattachedKey> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(reattachedKeys_);
  }
  for (auto& [id, k] : left) {
    if (auto f = ConversationPaths(WorkingDir, id); f && isMounted(f->dir)) {
      if (auto lazy = lazyWorkspaceForConversation(k.runHome, f->dir)) {
        if (Err e = unmountConversationLazyWorkspace(Context::Background(), k.runHome, lazy->record)) {
          writeErr("agent workspace unmount failed for " + f->dir + ": " + e.Text() + "\n");
          // Something uses it: it stays served, with its key, until a close
          // names the conversation or, the daemon stopped, a later start
          // finds it let go. The key is recorded for those (the daemon may
          // not stop cleanly); only when that fails does the stop revoke it.
          Err recorded = recordMountKey(id, k);
          if (!stopping) {
            setReattachedKey(id, std::move(k));
            continue;
          }
          if (!recorded) continue;
          writeErr("agent workspace key not recorded for " + f->dir + ": " + recorded.Text() + "\n");
        }
      }
    }
    revokeConversationChildKey(Context::Background(), k.keyID);
    forgetMountKey(id);
  }
}

std::string Daemon::mountKeyPath(const std::string& id) const {
  if (TrimSpace(WorkingDir).empty() || !ValidConversationID(id)) return {};
  return (fs::path(WorkingDir) / ".tw-agent" / "mount-keys" / (id + ".json")).string();
}

Err Daemon::recordMountKey(const std::string& id, const ReattachedKey& k) {
  std::string path = mountKeyPath(id);
  if (path.empty()) return MakeError("invalid agent conversation id: " + id);
  fs::path dir = fs::path(path).parent_path();
  if (Err e = EnsureDirMode(dir.parent_path().string(), 0700)) return e;
  if (Err e = EnsureDirMode(dir.string(), 0700)) return e;
  // The id only: the secret never reaches a file.
  Json v = Json::object();
  v["key_id"] = k.keyID;
  v["run_home"] = k.runHome;
  return WriteJSONFile(path, v, 0600);
}

void Daemon::forgetMountKey(const std::string& id) {
  std::string path = mountKeyPath(id);
  std::error_code ec;
  if (!path.empty()) fs::remove(path, ec);
}

void Daemon::adoptRecordedMountKeys() {
  fs::path dir = fs::path(WorkingDir) / ".tw-agent" / "mount-keys";
  auto names = ReadDirNames(dir.string());
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    std::string id = name.ends_with(".json") ? name.substr(0, name.size() - 5) : std::string();
    if (mountKeyPath(id).empty()) {
      // No record this daemon wrote: removed unread.
      std::error_code ec;
      fs::remove(dir / name, ec);
      continue;
    }
    ReattachedKey k;
    if (auto text = ReadRegularFile((dir / name).string(), 1 << 16)) {
      try {
        Json v = Json::parse(*text);
        if (v.is_object()) {
          k.keyID = TrimSpace(v.value("key_id", ""));
          k.runHome = TrimSpace(v.value("run_home", ""));
        }
      } catch (const Json::exception&) {
      }
    }
    // The run home is the conversation's own, never another folder the
    // record names.
    if (k.keyID.empty() || k.keyID.size() > 256 || k.runHome != conversationRunHomeDir(id)) {
      forgetMountKey(id);
      continue;
    }
    // Mounted again just now with a fresh key: the mount that used this one
    // is gone. Otherwise it is handled as a key minted at this start, without
    // its secret: taken over by the conversation's loading, else revoked once
    // its mount is let go.
    bool remounted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      remounted = reattachedKeys_.count(id) > 0;
      if (!remounted) reattachedKeys_[id] = k;
    }
    if (remounted) {
      revokeConversationChildKey(Context::Background(), k.keyID);
      forgetMountKey(id);
    }
  }
}

}  // namespace tw::agentd
