// A conversation's child key (an API key scoped to its one slice and role,
// valid 12 hours), its run home, and the environment map every child that
// works for the conversation receives.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "agentd/runtime.h"
#include "base/files.h"
#include "base/process.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "base/text.h"
#include "cli/user_config.h"

namespace tw::agentd {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr auto kKeyRenewMargin = std::chrono::minutes(10);

// At most `max` bytes of `s`, never cutting a character in half.
std::string cutUTF8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string userHome() {
  if (const char* h = std::getenv("HOME"); h != nullptr && !TrimSpace(h).empty()) return TrimSpace(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

}  // namespace

std::string ChildKeyName(const std::string& id) { return cutUTF8("conv-" + id, 64); }

std::string Daemon::conversationRunHomeDir(const std::string& id) const {
  std::string t = TrimSpace(id);
  if (TrimSpace(WorkingDir).empty() || t.empty() || !ValidConversationID(t)) return {};
  return (fs::path(WorkingDir) / "run-homes" / t).string();
}

EnvMap Daemon::conversationEnvMap(const std::string& secret, const std::string& runHome) const {
  EnvMap m;
  m["HOME"] = runHome;
  m["XDG_DATA_HOME"] = (fs::path(runHome) / ".local" / "share").string();
  m["TW_TOKEN"] = secret;
  std::string addr = TrimSpace(Host.ServerAddr);
  if (addr.empty()) addr = TrimSpace(envServerAddr());
  if (!addr.empty()) {
    m["TW_SERVER_ADDR"] = addr;
    m["TARNWICK_SERVER_ADDR"] = addr;
  }
  if (TrimSpace(getenv("CODEX_HOME")).empty()) {
    std::string home = TrimSpace(Host.Home);
    if (home.empty()) home = userHome();
    std::error_code ec;
    if (!home.empty() && fs::is_directory(fs::path(home) / ".codex", ec)) {
      m["CODEX_HOME"] = (fs::path(home) / ".codex").string();
    }
  }
  return m;
}

Result<std::string> Daemon::ensureConversationRunHome(Conversation& conv) {
  if (TrimSpace(WorkingDir).empty()) return MakeError("agent daemon working directory is not set");
  if (auto f = ConversationPaths(WorkingDir, conv.ID); !f) return f.error();
  // Made and reached through the daemon's own run-homes, never by a path
  // that a link put in its place since the start would redirect.
  fs::path home = fs::path(WorkingDir) / "run-homes" / conv.ID;
  auto held = openAgentFolder({"run-homes", conv.ID});
  if (!held) return held.error();
  int f = ::openat(held->get(), ".tarnwick", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f >= 0) {
    UniqueFd tarnwick(f);
    ::unlinkat(tarnwick.get(), "config.json", 0);
  }
  conv.setRunHome(home.string());
  return home.string();
}

void Daemon::cleanupConversationRunHome(const std::string& id, const std::string& runHome) {
  std::string path = TrimSpace(runHome);
  if (path.empty()) path = conversationRunHomeDir(id);
  if (path.empty()) return;
  // Only a run home of the daemon's own run-homes, reached through that
  // folder held open: a link put in its place is refused, and nothing it
  // names is removed.
  const std::string name = fs::path(path).filename().string();
  if (fs::path(path).parent_path() != fs::path(WorkingDir) / "run-homes" || !ValidConversationID(name)) {
    writeErr("agent run home remove refused for " + path + ": not in the daemon's run-homes\n");
    return;
  }
  if (auto secrets = DaemonSecretsDir(WorkingDir)) (void)::unlink((*secrets + "/runtime-keys/" + name).c_str());
  auto homes = openAgentFolder({"run-homes"});
  if (!homes) {
    writeErr("agent run home remove failed for " + path + ": " + homes.error().Text() + "\n");
    return;
  }
  std::error_code ec;
  fs::remove_all(fdPath(*homes) + "/" + name, ec);
}

Result<EnvMap> Daemon::runtimeEnvMap(Conversation& conv, const std::string& secret, const std::string& runHome) {
  if (fs::path(runHome) != fs::path(WorkingDir) / "run-homes" / conv.ID) {
    return MakeError("run home " + runHome + " of conversation " + conv.ID + " is not in the daemon's run-homes");
  }
  EnvMap m = conversationEnvMap(secret, runHome);
  m.erase("TW_TOKEN");
  // Written through the run home held open: a link put in its place since
  // is not followed.
  auto held = openAgentFolder({"run-homes", conv.ID});
  if (!held) return held.error();
  // Where the runtime runs isolated, it is shown the conversation's kept
  // key file (below the daemon's secrets, which no isolated run sees,
  // whenever it started) alone, read-only, at its run home's key file,
  // which holds nothing on disk: a run that comes to see this daemon's run
  // homes finds no key there. Without isolation there is nothing to hide
  // it from: the run home's file holds it.
  std::string onDisk = secret;
  if (IsolationAvailable()) {
    auto kept = keepConversationKey(conv.ID, secret);
    if (!kept) return Wrap(kept.error(), "keeping the runtime's key");
    m[kRuntimeKeySourceVar] = *kept;
    onDisk.clear();
  }
  if (Err e = WriteAtomicFile(fdPath(*held) + "/" + kRuntimeKeyFile, onDisk, 0600)) {
    return Wrap(e, "writing the runtime's key file in " + runHome);
  }
  m[cli::kTokenFileEnv] = (fs::path(runHome) / kRuntimeKeyFile).string();
  // A temporary folder of its own: what it writes there no other run
  // sees, and it is given a private copy of the shared one.
  int tmp = ::mkdirat(held->get(), ".tmp", 0700) == 0 || errno == EEXIST
                ? ::openat(held->get(), ".tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                : -1;
  if (tmp < 0) return SysError("make", runHome + "/.tmp");
  ::close(tmp);
  m["TMPDIR"] = (fs::path(runHome) / ".tmp").string();
  return m;
}

Result<std::string> Daemon::keepConversationKey(const std::string& id, const std::string& secret) {
  auto secrets = DaemonSecretsDir(WorkingDir);
  if (!secrets) return secrets.error();
  std::string keys = *secrets + "/runtime-keys";
  if (Err e = EnsureDirMode(keys, 0700)) return e;
  std::string kept = keys + "/" + id;
  if (Err e = WriteAtomicFile(kept, secret, 0600)) return e;
  return kept;
}

Result<EnvMap> Daemon::keyInKeptFile(EnvMap env) {
  auto token = env.find("TW_TOKEN");
  if (token == env.end()) return env;
  std::string secret = token->second;
  env.erase(token);
  const std::string runHome = env.count("HOME") != 0 ? env["HOME"] : std::string();
  const std::string id = fs::path(runHome).filename().string();
  if (TrimSpace(WorkingDir).empty() || fs::path(runHome).parent_path() != fs::path(WorkingDir) / "run-homes" ||
      !ValidConversationID(id)) {
    return MakeError("no run home of the daemon's to hand a conversation's key over in (HOME " + runHome + ")");
  }
  // tw's own processes are not isolated: they read the kept file itself.
  auto kept = keepConversationKey(id, secret);
  if (!kept) return Wrap(kept.error(), "keeping the key of conversation " + id);
  env[cli::kTokenFileEnv] = *kept;
  return env;
}

Result<EnvMap> Daemon::ensureConversationChildKey(const Context& ctx, Conversation& conv) {
  auto key = ensureConversationKey(ctx, conv);
  if (!key) return key.error();
  return conversationEnvMap(key->secret, key->runHome);
}

Result<Daemon::ConversationKeyUse> Daemon::ensureConversationKey(const Context& ctx, Conversation& conv) {
  std::lock_guard<std::mutex> keyLock(conv.keyMu);
  ConversationMeta m = conv.meta();
  Conversation::Key held = conv.childKey();
  if (TrimSpace(m.slice_account).empty() || TrimSpace(m.slice_name).empty()) {
    return MakeError("conversation " + conv.ID + " is missing slice scope");
  }
  auto now = WallNow ? WallNow() : system_clock::now();
  if (!held.secret.empty() &&
      (held.expiresAt == system_clock::time_point{} || held.expiresAt - now > kKeyRenewMargin)) {
    auto home = ensureConversationRunHome(conv);
    if (!home) return home.error();
    return ConversationKeyUse{held.secret, *home};
  }
  auto minted = keys_.mintConversationChildKey(ctx, conv.ID, m.slice_account, m.slice_name, m.role);
  if (!minted) return minted.error();
  auto home = ensureConversationRunHome(conv);
  if (!home) {
    keys_.revokeConversationChildKey(Context::Background(), minted->id);
    return home.error();
  }
  EnvMap env = conversationEnvMap(minted->secret, *home);
  if (!held.id.empty() && held.id != minted->id) {
    // The runtime's environment carries the old key: the next turn opens a
    // new session.
    closeConversationSession(conv);
    auto lazy = lazy_.lazyWorkspaceForConversation(*home, conv.workdir);
    if (lazy && lazy_.isMounted(conv.workdir)) {
      // The mount server signs in with the old key: keep it until the
      // remount with the new one has worked, so a failure leaves the
      // workspace served. A close does not cut the remount short (the
      // mount supervisor would finish it after the close had looked); it
      // waits for what runs here and unmounts what was mounted.
      Context mountCtx = BaseCtx();
      if (Err e = lazy_.unmountConversationLazyWorkspace(mountCtx, *home, lazy->record)) {
        keys_.revokeConversationChildKey(Context::Background(), minted->id);
        return Wrap(e, "unmounting lazy workspace before key rotation failed");
      }
      // The mount makes a missing folder with its parents: never where the
      // daemon's conversations folder was moved from (it stops instead).
      if (!agentFolderHeld()) {
        keys_.revokeConversationChildKey(Context::Background(), minted->id);
        return fatalErr();
      }
      auto out = runTWWithEnv(mountCtx, "", env,
                              {"--quiet", "mount", "--workspace", lazy->record.ID, conv.workdir});
      if (out.err) {
        keys_.revokeConversationChildKey(Context::Background(), minted->id);
        // Bring the workspace back with the key it had.
        EnvMap old = conversationEnvMap(held.secret, *home);
        if (!held.secret.empty()) {
          (void)runTWWithEnv(mountCtx, "", old,
                             {"--quiet", "mount", "--workspace", lazy->record.ID, conv.workdir});
        }
        return WrapText(out.err, "remounting lazy workspace after key rotation failed: " + out.err.Text() + ": " +
                                     out.output);
      }
    }
    keys_.revokeConversationChildKey(Context::Background(), held.id);
  }
  Conversation::Key k;
  k.id = minted->id;
  k.secret = minted->secret;
  k.expiresAt = minted->expiresAt;
  conv.setChildKey(k);
  persistConversationMeta(conv);
  return ConversationKeyUse{minted->secret, *home};
}

}  // namespace tw::agentd
