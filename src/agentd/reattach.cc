// Lazy workspaces re-attached when the daemon starts: each one mounted
// again with a fresh child key, and the keys a stopped daemon left to busy
// mounts (recorded by id, never by secret) adopted or revoked.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "mountd/mount_table.h"
#include "mountd/records.h"

namespace tw::agentd {
namespace fs = std::filesystem;

namespace {

// Renames <run home>/.local/share/tarnwick/mounts/<id>/mount.json to
// mount.json.refused, every folder on the way opened without following a
// link: the run home is the runtime's to write.
// <run home>/.local/share/tarnwick/mounts of the run home `name`, every
// folder on the way opened without following a link: the run home is the
// runtime's to write. Not valid when any of them is missing or no folder.
UniqueFd openMountsRoot(const UniqueFd& homes, const std::string& name) {
  UniqueFd dir(::fcntl(homes.get(), F_DUPFD_CLOEXEC, 0));
  for (const std::string& part :
       {name, std::string(".local"), std::string("share"), std::string("tarnwick"), std::string("mounts")}) {
    if (!dir.valid()) break;
    dir = UniqueFd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

// Renames the record's mount.json in the run home to mount.json.refused,
// reached as openMountsRoot.
void setAsideMountRecord(const UniqueFd& homes, const std::string& name, const std::string& id) {
  if (mountd::ValidateID(id)) return;
  UniqueFd mounts = openMountsRoot(homes, name);
  if (!mounts.valid()) return;
  UniqueFd dir(::openat(mounts.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.valid()) ::renameat(dir.get(), "mount.json", dir.get(), "mount.json.refused");
}

}  // namespace

void Daemon::ReattachLazyWorkspaces(const Context& ctx) {
  if (TrimSpace(WorkingDir).empty()) return;
  remountLazyWorkspaces(ctx);
  keys_.adoptRecordedMountKeys();
}

void Daemon::remountLazyWorkspaces(const Context& ctx) {
  fs::path homes = fs::path(WorkingDir) / "run-homes";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(homes, ec))) return;
  // Read through the daemon's own run-homes, never a link put in its place.
  auto held = openAgentFolder({"run-homes"});
  if (!held) {
    writeErr("agent workspace remount skipped: " + held.error().Text() + "\n");
    return;
  }
  auto names = ReadDirNames(fdPath(*held));
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    struct stat st;
    if (!ValidConversationID(name) || ::fstatat(held->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    std::string runHome = (homes / name).string();
    // Read through the folders held open, no link followed: a link the
    // runtime put in its home leads the daemon to no other records.
    UniqueFd mounts = openMountsRoot(*held, name);
    if (!mounts.valid()) continue;
    const std::vector<mountd::Record> recs = mountd::RecordsAt(mounts.get());
    std::string workdir = (fs::path(WorkingDir) / "conversations" / name).string();
    // Account, slice and role come from the daemon's own record of the
    // conversation only: the mount records lie in the run home, which the
    // runtime writes. One naming another slice mints nothing, and is set
    // aside first so that it does not stand in the way of the own one.
    auto own = readOwnConversationMeta(name);
    bool recorded = own && TrimSpace(own->conversation_id) == name;
    const std::string account = recorded ? TrimSpace(own->slice_account) : "";
    const std::string slice = recorded ? TrimSpace(own->slice_name) : "";
    std::vector<mountd::Record> agreeing;
    for (const auto& rec : recs) {
      if (rec.MountPath != workdir) continue;
      if (!recorded || (rec.Account == account && rec.Slice == slice)) {
        agreeing.push_back(rec);
        continue;
      }
      writeErr("agent workspace remount refused for " + rec.MountPath + ": its mount record names slice " +
               TerminalSafeLine(rec.Account + "/" + rec.Slice) + ", not the conversation's " + account + "/" + slice +
               "\n");
      setAsideMountRecord(*held, name, rec.ID);
    }
    for (const auto& rec : agreeing) {
      // A dead mount (its server gone) is cleared by the mount below.
      if (lazy_.lazyMountServed(runHome, rec)) continue;
      if (!recorded) {
        writeErr("agent workspace remount refused for " + rec.MountPath +
                 ": the daemon holds no record of conversation " + name + "\n");
        // Not loaded either: a dead mount left there is cleared, its files
        // kept for a close to archive or delete.
        if (lazy_.isMounted(rec.MountPath)) {
          if (Err e = lazy_.unmountConversationLazyWorkspace(ctx, runHome, rec)) {
            writeErr("agent workspace unmount failed for " + rec.MountPath + ": " + e.Text() + "\n");
          }
        }
        continue;
      }
      std::string role = "reader";
      if (!TrimSpace(own->role).empty()) role = ToLowerASCII(TrimSpace(own->role));
      auto key = keys_.mintConversationChildKey(ctx, name, account, slice, role);
      if (!key) {
        writeErr("agent workspace remount failed for " + rec.MountPath + ": " + key.error().Text() + "\n");
        continue;
      }
      std::error_code rm;
      fs::remove(fs::path(runHome) / ".tarnwick" / "config.json", rm);
      auto out = runTWWithEnv(ctx, "", conversationEnvMap(key->secret, runHome),
                              {"--quiet", "mount", "--workspace", rec.ID, rec.MountPath});
      if (out.err) {
        keys_.revokeConversationChildKey(Context::Background(), key->id);
        writeErr("agent workspace remount failed for " + rec.MountPath + ": " + out.err.Text() + ": " +
                 out.output + "\n");
        continue;
      }
      keys_.setReattachedKey(name, ReattachedKey{key->id, key->secret, role, runHome, key->expiresAt});
    }
  }
}

void Daemon::releaseUnloadedReattachments(bool stopping) {
  std::map<std::string, ReattachedKey> left = keys_.takeAllReattachedKeys();
  for (auto& [id, k] : left) {
    if (auto f = ConversationPaths(WorkingDir, id); f && lazy_.isMounted(f->dir)) {
      if (auto lazy = lazy_.lazyWorkspaceForConversation(k.runHome, f->dir)) {
        if (Err e = lazy_.unmountConversationLazyWorkspace(Context::Background(), k.runHome, lazy->record)) {
          writeErr("agent workspace unmount failed for " + f->dir + ": " + e.Text() + "\n");
          // Something uses it: it stays served, with its key, until a close
          // names the conversation or, the daemon stopped, a later start
          // finds it let go. The key is recorded for those (the daemon may
          // not stop cleanly); only when that fails does the stop revoke it.
          Err recorded = keys_.recordMountKey(id, k);
          if (!stopping) {
            keys_.setReattachedKey(id, std::move(k));
            continue;
          }
          if (!recorded) continue;
          writeErr("agent workspace key not recorded for " + f->dir + ": " + recorded.Text() + "\n");
        }
      }
    }
    keys_.revokeConversationChildKey(Context::Background(), k.keyID);
    keys_.forgetMountKey(id);
  }
}

}  // namespace tw::agentd
