// The conversations' lazy workspaces as the mount table and their mount
// servers show them.
#include "agentd/lazy_workspaces.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "agentd/conversation.h"
#include "base/strings.h"
#include "mountd/control.h"
#include "mountd/error.h"
#include "mountd/mount_table.h"
#include "mountd/protocol.h"

namespace tw::agentd {
namespace fs = std::filesystem;

namespace {

std::optional<mountd::Record> lazyWorkspaceAt(const std::string& root, const std::string& path) {
  auto recs = mountd::Records(root);
  if (!recs) return std::nullopt;
  for (auto& r : *recs) {
    if (r.MountPath == path) return r;
  }
  return std::nullopt;
}

EnvMap conversationEnvForMountRuntime(const std::string& runHome) {
  EnvMap m;
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (!runHome.empty() && x != nullptr && *x != '\0') m["XDG_RUNTIME_DIR"] = x;
  return m;
}

std::string runtimeDirForHome(const std::string& home, const EnvMap& env) {
  std::string eff = home;
  if (eff.empty() && std::getenv("HOME") != nullptr) eff = TrimSpace(std::getenv("HOME"));
  auto lookup = [env](const std::string& k) -> std::string {
    if (auto it = env.find(k); it != env.end()) return it->second;
    const char* v = std::getenv(k.c_str());
    return v == nullptr ? std::string() : v;
  };
  return mountd::RuntimeDir(home, eff, env, lookup);
}

}  // namespace

LazyWorkspaces::LazyWorkspaces(const HostCallbacks& host, LazyWorkspaceDeps deps)
    : host_(host), deps_(std::move(deps)) {}

bool LazyWorkspaces::isMounted(const std::string& path) const {
  if (IsMountedFn) return IsMountedFn(path);
  return mountd::IsMounted(path);
}

bool LazyWorkspaces::lazyMountServed(const std::string& home, const mountd::Record& rec) const {
  if (!isMounted(rec.MountPath)) return false;
  // Tests that stand in for the mount table stand in for the servers too.
  if (IsMountedFn) return true;
  mountd::ControlRequest req;
  req.Op = "status";
  return !mountd::CallDaemon(runtimeDirForHome(home, conversationEnvForMountRuntime(home)), rec.ID, req).err;
}

std::optional<LazyMatch> LazyWorkspaces::lazyWorkspaceForConversation(const std::string& runHome,
                                                                     const std::string& workdir) const {
  std::vector<std::string> homes;
  if (!TrimSpace(runHome).empty()) homes.push_back(runHome);
  homes.push_back(host_.Home);
  for (const auto& h : homes) {
    std::string root = MountsRootForHome(h);
    if (auto rec = lazyWorkspaceAt(root, workdir)) return LazyMatch{h, root, *rec};
  }
  return std::nullopt;
}

Result<UniqueFd> LazyWorkspaces::lockLazyState(LazyMatch& m) {
  auto lock = mountd::LockStateDir(mountd::StateDir(m.root, m.record.ID));
  if (!lock) return lock.error();
  // Read again under the lock: a discard may have removed the workspace, a
  // mount elsewhere moved it.
  if (!lock->valid()) return UniqueFd();
  auto now = mountd::ReadRecord(m.root, m.record.ID);
  if (!now || now->MountPath != m.record.MountPath) return UniqueFd();
  m.record = *now;
  return lock;
}

void LazyWorkspaces::removeLazyState(LazyMatch m) {
  auto lock = lockLazyState(m);
  if (!lock) {
    deps_.writeErr("agent workspace remove failed for " + m.record.MountPath + ": " + lock.error().Text() + "\n");
    return;
  }
  if (!lock->valid() || isMounted(m.record.MountPath)) return;
  std::error_code ec;
  fs::remove_all(mountd::StateDir(m.root, m.record.ID), ec);
  if (ec) deps_.writeErr("agent workspace remove failed for " + m.record.MountPath + ": " + ec.message() + "\n");
}

Err LazyWorkspaces::unmountLazyWorkspace(const std::string& home, const mountd::Record& rec) {
  mountd::ControlRequest req;
  req.Op = "unmount";
  auto res = mountd::CallDaemon(runtimeDirForHome(home, conversationEnvForMountRuntime(home)), rec.ID, req);
  if (res.err) {
    return Err(mountd::Error("mount_unsupported", "tw mount needs FUSE, which this system does not have",
                             "Use tw init for a full checkout."));
  }
  for (int i = 0; i < 100 && isMounted(rec.MountPath); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (isMounted(rec.MountPath)) {
    return Error("unmount_failed", rec.MountPath + " is still mounted",
                 "A program may be using it (lsof +D " + rec.MountPath + "); close it and try again.");
  }
  // The archive or delete that follows must not race the server's last
  // writes to the layer.
  mountd::WaitLayerReleased(mountd::StateDir(MountsRootForHome(home), rec.ID));
  return {};
}

Err LazyWorkspaces::unmountConversationLazyWorkspace(const Context& ctx, const std::string& runHome,
                                             const mountd::Record& rec) {
  if (UnmountFn) return UnmountFn(ctx, runHome, rec);
  // `tw unmount` leaves a mount that a process still uses mounted and names
  // the process; the mount server's own unmount detaches it from under that
  // process, so it is asked only when the server does not answer.
  std::string home = runHome.empty() ? host_.Home : runHome;
  EnvMap env;
  if (!home.empty()) {
    env["HOME"] = home;
    env["XDG_DATA_HOME"] = (fs::path(home) / ".local" / "share").string();
  }
  auto out = deps_.runTW(ctx, "", env, {"--quiet", "unmount", rec.MountPath});
  if (!out.err) return {};
  // Its first line says why; the hint after it names a command that would
  // not find the conversation's workspace.
  auto refused = [&] {
    std::string why = out.output.substr(0, out.output.find('\n'));
    return WrapText(out.err, why.empty() ? out.err.Text() : why);
  };
  if (isMounted(rec.MountPath)) {
    if (lazyMountServed(home, rec)) return refused();
    if (Err e = unmountLazyWorkspace(home, rec)) return WrapText(e, e.Text() + " (" + out.output + ")");
    return {};
  }
  // Detached, yet still served to what holds it: its layer is not free to
  // remove or move.
  if (mountd::LayerHeldByServer((fs::path(mountd::StateDir(MountsRootForHome(home), rec.ID)) / "local").string())) {
    return refused();
  }
  return {};
}

}  // namespace tw::agentd
