// A conversation's workspace: a lazy mount or a checkout, brought up at the
// conversation's start, and archived or deleted when the server closes the
// conversation or drops it. Re-attaching at the daemon's start is in
// reattach.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "agentd/runtime.h"
#include "base/files.h"
#include "base/own_dir.h"
#include "base/process.h"
#include "base/strings.h"
#include "mountd/control.h"
#include "mountd/error.h"
#include "mountd/mount_table.h"
#include "mountd/protocol.h"

namespace tw::agentd {
namespace fs = std::filesystem;

namespace {

constexpr decltype(statfs::f_type) kFuseSuperMagic = 0x65735546;

bool workspaceDirExists(const std::string& path) {
  std::error_code ec;
  return !TrimSpace(path).empty() && fs::is_directory(path, ec);
}

}  // namespace

std::string MountsRootForHome(const std::string& home) {
  if (!home.empty()) return (fs::path(home) / ".local" / "share" / "tarnwick" / "mounts").string();
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && !TrimSpace(x).empty()) {
    return (fs::path(TrimSpace(x)) / "tarnwick" / "mounts").string();
  }
  std::string h = std::getenv("HOME") != nullptr ? TrimSpace(std::getenv("HOME")) : std::string();
  return (fs::path(h) / ".local" / "share" / "tarnwick" / "mounts").string();
}

std::vector<std::string> Daemon::workspaceInitEnv() const {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  EnvMap over;
  over["TW_SERVER_ADDR"] = Host.ServerAddr;
  over["TARNWICK_SERVER_ADDR"] = Host.ServerAddr;
  if (!Host.Home.empty()) over["HOME"] = Host.Home;
  return MergeEnv(env, over);
}

std::vector<std::string> Daemon::workspaceInitEnvWithOverrides(const EnvMap& env) const {
  if (env.empty()) return workspaceInitEnv();
  return MergeEnv(SanitizedRuntimeEnv(workspaceInitEnv(), Getenv), env);
}

WorkspaceInitResult Daemon::runTWWithEnv(const Context& ctx, const std::string& dir, const EnvMap& env,
                                         const std::vector<std::string>& args) {
  if (RunTWFn) return RunTWFn(ctx, dir, env, args);
  std::string exe = SelfExe;
  if (exe.empty()) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {"", SysError("readlink", "/proc/self/exe", ec.value())};
  }
  auto handed = keyInKeptFile(env);
  if (!handed) return {"", handed.error()};
  ProcessOptions o;
  o.argv.push_back(exe);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = workspaceInitEnvWithOverrides(*handed);
  o.dir = dir;
  o.err = Stdio::Stdout;
  auto res = RunProcess(o, ctx);
  if (!res) return {"", res.error()};
  return {TrimSpace(res->out), res->ExitErr()};
}

WorkspaceInitResult Daemon::workspaceInit(const Context& ctx, Conversation& conv, const std::string& sliceRef,
                                          const EnvMap& env) {
  if (!RunTWFn && Host.WorkspaceInit) return Host.WorkspaceInit(ctx, conv.workdir, conv.ID, sliceRef, env);
  return runTWWithEnv(ctx, conv.workdir, env,
                      {"--quiet", "workspace", "init", sliceRef, "--agent-conversation", conv.ID});
}

Err Daemon::hydrateWorkspaceWithEnv(const Context& ctx, Conversation& conv, const std::string& sliceRef,
                                    const EnvMap& env) {
  // Made and given their modes through the daemon's own folders, never
  // through a link put in their place.
  if (fs::path(conv.workdir).parent_path() == fs::path(WorkingDir) / "conversations") {
    auto dir = openAgentFolder({"conversations", fs::path(conv.workdir).filename().string()});
    if (!dir) return dir.error();
  } else {
    if (Err e = EnsureDirMode(fs::path(conv.workdir).parent_path().string(), 0700)) return e;
    if (Err e = EnsureDirMode(conv.workdir, 0700)) return e;
  }
  auto lazy = lazy_.lazyWorkspaceForConversation(conv.getRunHome(), conv.workdir);
  if (lazy && lazy_.lazyMountServed(lazy->home, lazy->record)) {
    conv.setLazyWorkspace(true);
    return {};
  }
  if (Lazy || lazy) {
    // Not ended by a close: the mount supervisor finishes a mount even when
    // the command that asked for it is killed, after the close has looked.
    // The close waits for the start, so it unmounts what this mounts; the
    // daemon's own end still stops it.
    auto out = runTWWithEnv(BaseCtx(), "", env,
                            {"--quiet", "mount", sliceRef, conv.workdir, "--agent-conversation", conv.ID});
    if (!out.err) {
      conv.setLazyWorkspace(true);
      return {};
    }
    // A workspace the failed mount made is removed: left, it would make the
    // next start mount again (and fail for good), and the next start of
    // the daemon mount it.
    if (!lazy) {
      if (auto left = lazy_.lazyWorkspaceForConversation(conv.getRunHome(), conv.workdir)) lazy_.removeLazyState(*left);
    }
    if (lazy || out.output.find("needs FUSE") == std::string::npos) {
      return WrapText(out.err, "mounting the workspace for " + sliceRef + " failed: " + out.err.Text() + ": " +
                                   out.output);
    }
    writeErr("lazy workspaces are not available here (" + out.output + "); checking out instead\n");
  }
  auto init = workspaceInit(ctx, conv, sliceRef, env);
  if (!init.err) {
    conv.setLazyWorkspace(false);
    return {};
  }
  if (!init.output.empty()) {
    return WrapText(init.err,
                    "workspace init failed for " + sliceRef + ": " + init.err.Text() + ": " + init.output);
  }
  return Wrap(init.err, "workspace init failed for " + sliceRef);
}

Daemon::StartFootprint Daemon::startFootprint(const Conversation& conv) const {
  auto there = [](const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(fs::symlink_status(path, ec));
  };
  return StartFootprint{there(conv.workdir), there(conversationRunHomeDir(conv.ID)),
                        there(conversationStatePath(conv.ID))};
}

void Daemon::undoFailedStart(Conversation& conv, const StartFootprint& before) {
  {
    // A conversation whose start failed runs nothing with its key, and the
    // next start mints its own: left, the key would outlive the
    // conversation, as a reconcile passes failed conversations over.
    std::lock_guard<std::mutex> keyLock(conv.keyMu);
    std::string keyID = conv.getChildKeyID();
    conv.setChildKey({});
    keys_.revokeConversationChildKey(Context::Background(), keyID);
  }
  // A mount that came up after all is left to the close, which unmounts it.
  if (lazy_.isMounted(conv.workdir)) return;
  // What this start made goes: a half checkout would make the next start's
  // checkout refuse the folder.
  std::error_code ec;
  if (!before.workdir) fs::remove_all(conv.workdir, ec);
  if (!before.state) removeOwnConversationMeta(conv.ID);
  if (!before.runHome) {
    cleanupConversationRunHome(conv.ID, "");
    conv.setRunHome("");
  }
}

void Daemon::releaseFailedConversationKey(Conversation& conv) {
  // A turn under way ends with the key it has; none runs after it (the
  // record is failed), and capture would mint a key of its own otherwise.
  std::lock_guard<std::mutex> turn(conv.runMu);
  closeConversationSession(conv);
  std::lock_guard<std::mutex> keyLock(conv.keyMu);
  Conversation::Key k = conv.childKey();
  if (k.id.empty()) return;
  keys_.revokeConversationChildKey(Context::Background(), k.id);
  conv.setChildKey(Conversation::Key{k.id, "", {}});
}

Err Daemon::conversationTurnErr(Conversation& conv) {
  // Fired already (the turn waited for it): no wait.
  if (Err e = conv.waitReady(Context::Background())) return e;
  return conversationWorkspaceGoneErr(conv, false);
}

Err Daemon::conversationWorkspaceGoneErr(Conversation& conv, bool askServer) {
  if (!conv.lazyWorkspace()) return {};
  // A rotation unmounts and mounts again under the key lock.
  std::lock_guard<std::mutex> keyLock(conv.keyMu);
  bool mounted = false;
  if (lazy_.IsMountedFn) {
    mounted = lazy_.IsMountedFn(conv.workdir);
  } else if (askServer) {
    // A FUSE file system whose server answers: a mount whose server died
    // fails here, where a stat may still answer from the kernel's cache.
    struct statfs st {};
    mounted = ::statfs(conv.workdir.c_str(), &st) == 0 && st.f_type == kFuseSuperMagic;
  } else {
    // Without waking the server (tens of microseconds, on a busy machine
    // more, before a turn's first event): a mount point has a device of its
    // own. A dead mount passes while the kernel still has the root's
    // attributes; the runtime then finds nothing it can read or write.
    struct stat dir {}, parent {};
    std::string up = fs::path(conv.workdir).parent_path().string();
    mounted = ::stat(conv.workdir.c_str(), &dir) == 0 && ::stat(up.c_str(), &parent) == 0 &&
              dir.st_dev != parent.st_dev;
  }
  if (mounted) return {};
  return workspaceNotMountedErr(conv);
}

Err Daemon::workspaceNotMountedErr(const Conversation& conv) const {
  return Error("workspace_not_mounted",
               "the lazy workspace of conversation " + conv.ID + " at " + conv.workdir + " is not mounted",
               "Restart tw agent start to mount it again, or close the conversation.");
}

bool Daemon::conversationWorkspaceUsable(const std::string& id, const std::string& workdir) {
  if (!workspaceDirExists(workdir)) return false;
  auto conv = FindConversation(id);
  auto lazy = lazy_.lazyWorkspaceForConversation(conv ? conv->getRunHome() : conversationRunHomeDir(id), workdir);
  if (conv) conv->setLazyWorkspace(lazy.has_value());
  if (!lazy) return true;
  return lazy_.lazyMountServed(lazy->home, lazy->record);
}

bool Daemon::removeOrArchiveWorkspaceForConversation(const std::string& id, const std::string& workdir, bool del,
                                                     const std::string& runHome) {
  if (TrimSpace(workdir).empty()) return true;
  auto lazy = lazy_.lazyWorkspaceForConversation(runHome, workdir);
  auto stillMounted = [&](const Err& e) {
    writeErr("agent workspace unmount failed for " + workdir + ": " + e.Text() + "\n");
    return false;
  };
  // A live mount is never removed or moved: files would go through it.
  if (lazy_.isMounted(workdir)) {
    Err e = lazy ? lazy_.unmountConversationLazyWorkspace(Context::Background(), runHome, lazy->record)
                 : Error("unmount_failed", workdir + " is still mounted",
                         "A program may be using it (lsof +D " + workdir + "); close it and try again.");
    if (e) return stillMounted(e);
  }
  // The lock `tw mount`, its discard and `tw workspace delete` take: one of
  // them under way is waited for, one that comes later finds the workspace
  // gone or moved.
  UniqueFd stateLock;
  if (lazy) {
    auto locked = lazy_.lockLazyState(*lazy);
    if (!locked) {
      writeErr("agent workspace remove failed for " + workdir + ": " + locked.error().Text() + "\n");
      return false;
    }
    if (!locked->valid()) lazy.reset();
    stateLock = std::move(*locked);
    // A mount that had the lock first serves the workspace again.
    if (lazy_.isMounted(workdir)) {
      return stillMounted(Error("unmount_failed", workdir + " was mounted again meanwhile",
                                "Close the conversation again once it is unmounted."));
    }
  }
  std::error_code ec;
  // The conversation folders are reached through the daemon's own
  // `conversations`, opened without following a link: one put in its place
  // after the start is refused, and nothing it names is removed or moved.
  const std::string name = fs::path(workdir).filename().string();
  auto convs = fs::path(workdir).parent_path() == fs::path(WorkingDir) / "conversations"
                   ? openAgentFolder({"conversations"})
                   : Result<UniqueFd>(MakeError(workdir + " is not in the daemon's conversations folder"));
  if (!convs) {
    writeErr("agent workspace " + std::string(del ? "remove" : "archive") + " failed for " + workdir + ": " +
             convs.error().Text() + "\n");
    return true;
  }
  const std::string held = fdPath(*convs) + "/" + name;
  if (del) {
    if (lazy) {
      fs::remove_all(mountd::StateDir(lazy->root, lazy->record.ID), ec);
      if (ec) writeErr("agent workspace remove failed for " + workdir + ": " + ec.message() + "\n");
    }
    ec.clear();
    fs::remove_all(held, ec);
    if (ec) writeErr("agent workspace remove failed for " + workdir + ": " + ec.message() + "\n");
    removeOwnConversationMeta(id);
    return true;
  }
  // No folder (a failed start removed what it made, or the id was never
  // hosted here) and no lazy workspace: nothing to keep, as a delete finds.
  struct stat st;
  if (!lazy && ::fstatat(convs->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  ec.clear();
  fs::path dest = fs::path(WorkingDir) / "conversations" / ".archived" / name;
  auto archived = OpenOwnDirAt(convs->get(), ".archived", 0700, dest.parent_path().string());
  if (!archived) {
    writeErr("agent workspace archive mkdir failed: " + archived.error().Text() + "\n");
    return true;
  }
  if (::fstatat(archived->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    writeErr("agent workspace archive failed for " + workdir + ": " + dest.string() + " already exists\n");
    return true;
  }
  if (::renameat(convs->get(), name.c_str(), archived->get(), name.c_str()) != 0) {
    writeErr("agent workspace archive failed for " + workdir + ": " + std::strerror(errno) + "\n");
    return true;
  }
  if (lazy) {
    mountd::Record rec = lazy->record;
    rec.MountPath = dest.string();
    if (Err e = mountd::WriteRecord(lazy->root, rec)) {
      writeErr("agent workspace archive failed for " + workdir + ": " + e.Text() + "\n");
    }
  }
  return true;
}

void Daemon::HandleCloseWorkspace(const v1::CloseWorkspace& msg) {
  std::string id = TrimSpace(msg.conversation_id());
  if (id.empty()) return;
  std::shared_ptr<Conversation> conv;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = conversations_.find(id); it != conversations_.end()) {
      conv = it->second;
      conversations_.erase(it);
    }
  }
  std::string workdir, keyID, runHome;
  if (conv) {
    conv->markClosed();
    conv->cancelRun();
    // A start or turn under way stops at its next step; what it made (a
    // key, a runtime session) is only known once it has returned.
    { std::lock_guard<std::mutex> started(conv->startMu); }
    { std::lock_guard<std::mutex> turn(conv->runMu); }
    closeConversationSession(*conv);
    workdir = conv->workdir;
    keyID = conv->getChildKeyID();
    runHome = conv->getRunHome();
  } else if (auto f = ConversationPaths(WorkingDir, id)) {
    // A folder of a conversation the daemon holds no record of is none of
    // its own: it is not deleted.
    auto own = readOwnConversationMeta(id);
    bool recorded = own && TrimSpace(own->conversation_id) == id;
    if (!msg.delete_workspace() || recorded) workdir = f->dir;
    // A lazy workspace keeps its record in the run home: moved without it,
    // the record would still name this folder, and the next start of the
    // daemon would mount the closed conversation there again.
    std::error_code ec;
    if (std::string home = conversationRunHomeDir(id); !home.empty() && fs::is_directory(home, ec)) runHome = home;
    // The key id comes from the daemon's own copy, never from the folder
    // the runtime writes in.
    if (recorded) keyID = TrimSpace(own->child_key_id);
  }
  // The key minted when the daemon mounted the workspace again at its start
  // goes too, whatever other key the conversation had.
  std::string remountKey;
  auto reattached = keys_.takeReattachedKey(id);
  if (reattached) {
    if (keyID.empty()) keyID = reattached->keyID;
    if (reattached->keyID != keyID) remountKey = reattached->keyID;
    if (runHome.empty()) runHome = reattached->runHome;
  }
  bool gone = removeOrArchiveWorkspaceForConversation(id, workdir, msg.delete_workspace(), runHome);
  if (!keyID.empty()) keys_.revokeConversationChildKey(Context::Background(), keyID);
  if (!remountKey.empty()) keys_.revokeConversationChildKey(Context::Background(), remountKey);
  if (reattached) keys_.forgetMountKey(id);
  if (msg.delete_workspace() && gone) cleanupConversationRunHome(id, runHome);
  if (conv) dropConversationRecords(id);
}

void Daemon::HandleReconcileWorkspaces(const v1::ReconcileWorkspaces& msg) {
  std::set<std::string> active;
  for (const auto& id : msg.active_conversation_ids()) active.insert(TrimSpace(id));
  std::vector<std::shared_ptr<Conversation>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conversations_.begin(); it != conversations_.end();) {
      if (!active.count(it->first) && it->second->isReady()) {
        dropped.push_back(it->second);
        it = conversations_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& conv : dropped) {
    conv->markClosed();
    conv->cancelRun();
    { std::lock_guard<std::mutex> started(conv->startMu); }
    { std::lock_guard<std::mutex> turn(conv->runMu); }
    closeConversationSession(*conv);
    std::string runHome = conv->getRunHome();
    bool gone = removeOrArchiveWorkspaceForConversation(conv->ID, conv->workdir, true, runHome);
    std::string key = conv->getChildKeyID();
    if (!key.empty()) keys_.revokeConversationChildKey(Context::Background(), key);
    if (auto k = keys_.takeReattachedKey(conv->ID)) {
      if (k->keyID != key) keys_.revokeConversationChildKey(Context::Background(), k->keyID);
      keys_.forgetMountKey(conv->ID);
    }
    if (gone) cleanupConversationRunHome(conv->ID, runHome);
    dropConversationRecords(conv->ID);
  }
}

}  // namespace tw::agentd
