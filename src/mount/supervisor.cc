#include "mount/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/terminal_text.h"
#include "mount/control_server.h"
#include "mount/env.h"
#include "mount/mount_users.h"
#include "mount/server.h"
#include "mountd/control.h"
#include "store/content_hash.h"
#include "store/runner_env.h"

extern char** environ;

namespace tw::mount {
namespace {

// The process's working folder; empty when it cannot be read.
std::string processDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// How long a freshly started supervisor waits for its first workspace, and
// how long `mount` waits for a new supervisor to answer.
constexpr auto kIdleStart = std::chrono::seconds(60);
constexpr auto kStartWait = std::chrono::seconds(10);
// How long an attach waits for the server of a workspace that is being
// unmounted to end (`tw unmount X && tw mount X`), and how long a new
// supervisor waits for one that is exiting to let go of the lock.
constexpr auto kReplaceWait = std::chrono::seconds(10);
constexpr auto kLockWait = std::chrono::seconds(5);
// How often a supervisor that keeps serving asks whether the object cache
// is due for pruning (it is at most once an hour).
constexpr auto kPruneCheck = std::chrono::minutes(10);

// Blocks the stop signals in this thread (and the threads it starts) and
// calls `stop` from a thread of its own when one arrives, until `done`.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    thread_ = std::thread([this, set, stop = std::move(stop)] {
      while (!done_) {
        timespec ts{0, 200 * 1000 * 1000};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) stop();
      }
    });
  }
  ~StopSignals() {
    done_ = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The folder variables the supervisor's files and sign-in come from.
constexpr std::string_view kSupervisorFolderVars[] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                                                     "XDG_RUNTIME_DIR"};

// The caller's environment, with relative folder variables made absolute:
// the supervisor works from "/", not from the caller's folder.
std::vector<std::string> supervisorEnvironment(const std::string& cwd) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos && eq + 1 < kv.size() && !IsAbsPath(std::string_view(kv).substr(eq + 1))) {
      std::string_view name = std::string_view(kv).substr(0, eq);
      for (std::string_view v : kSupervisorFolderVars) {
        if (v == name) kv = std::string(name) + "=" + JoinPath(cwd, kv.substr(eq + 1));
      }
    }
    out.push_back(std::move(kv));
  }
  return out;
}

Err startSupervisorProcess(const std::string& log) {
  // A session of its own, none of the caller's streams or folders, and not
  // our child: it would keep the caller's working folder (and its file
  // system) busy for as long as it serves. What it says goes to the log.
  DetachedOptions opts;
  opts.argv = {"tw", "mountd"};
  opts.path = "/proc/self/exe";
  opts.env = supervisorEnvironment(processDir());
  opts.dir = "/";
  opts.errLog = log;
  return StartDetached(opts);
}

}  // namespace

std::string supervisorFile(const mountEnvironment& env, std::string_view ext) {
  // A runtime folder may be shared by several data homes (XDG_RUNTIME_DIR,
  // the common temporary folder), each with its own workspaces and sign-in:
  // each has a supervisor of its own, named after its mounts root. The
  // home's own folder keeps the plain name.
  std::string home = !env.Home.empty() ? env.Home : store::UserHomeDir();
  std::string name = "tw-mountd";
  if (home.empty() || env.RuntimeDir != JoinPath(JoinPath(home, ".tarnwick"), "run")) {
    // Named by the absolute root: the supervisor sees the caller's relative
    // folders made absolute.
    std::string root = IsAbsPath(env.MountsRoot) ? env.MountsRoot : JoinPath(processDir(), env.MountsRoot);
    name += "-" + store::RawContentHash(root).substr(7, 12);
  }
  return JoinPath(env.RuntimeDir, name + std::string(ext));
}

Err serveMount(const cli::Runner& r, const Context& ctx, bool debug, const std::function<void()>& ready,
               const mountd::Record& rec) {
  auto env = mountEnv(r, ctx);
  if (!env) return env.error();
  if (Err e = fuseUnavailable()) return e;
  std::shared_ptr<WorkspaceServer> server;
  std::mutex mu;
  StopSignals signals([&] {
    std::lock_guard lock(mu);
    if (server) server->Stop();
  });
  auto started = StartServer(*env, rec, ServeOptions{debug});
  if (!started) return started.error();
  {
    std::lock_guard lock(mu);
    server = std::move(*started);
  }
  if (ready) ready();
  return server->Wait();
}

Err attachViaSupervisor(const cli::Runner& r, const mountd::Record& rec) {
  auto env = mountEnv(r, Context::Background());
  if (!env) return env.error();
  if (Err e = fuseUnavailable()) return e;
  if (Err e = ensureRuntimeDir(env->RuntimeDir)) return e;
  std::string sock = supervisorFile(*env, ".sock");
  mountd::ControlRequest req;
  req.Op = "attach";
  req.Paths = {rec.ID};
  // A supervisor that is still exiting after the last unmount holds the
  // lock for a moment, and one started then gives up: start again each
  // second until one answers.
  std::optional<std::chrono::steady_clock::time_point> lastStart;
  auto deadline = std::chrono::steady_clock::now() + kStartWait;
  for (;;) {
    auto res = mountd::CallUnixControl<mountd::ControlRequest, mountd::ControlReply>(sock, std::chrono::minutes(5), req);
    if (!res.err) {
      if (!res.reply.Error.empty()) {
        if (res.reply.Error.find(" is still served for what uses its last mount") != std::string::npos) {
          return Error("workspace_in_use", res.reply.Error,
                       "Stop what uses it (or move it out of " + rec.MountPath + "), then run tw mount " +
                           rec.MountPath + " again.");
        }
        return MakeError(res.reply.Error);
      }
      return {};
    }
    if (!res.err.Is(mountd::ErrNoDaemon())) return res.err;
    auto now = std::chrono::steady_clock::now();
    if (now > deadline) {
      return MakeError("the mount supervisor did not start (see " + supervisorFile(*env, ".log") + "): " +
                       res.err.Text());
    }
    if (!lastStart || now - *lastStart > std::chrono::seconds(1)) {
      if (Err e = startSupervisorProcess(supervisorFile(*env, ".log"))) return e;
      lastStart = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Err runMountSupervisor(const cli::Runner& r, const Context& ctx) {
  auto envRes = mountEnv(r, ctx);
  if (!envRes) return envRes.error();
  mountEnvironment env = *envRes;
  if (Err e = fuseUnavailable()) return e;
  if (Err e = ensureRuntimeDir(env.RuntimeDir)) return e;
  std::string lockPath = supervisorFile(env, ".lock");
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return FileError("open", lockPath, errno);
  // A supervisor that is exiting after its last unmount holds the lock
  // for a moment; one that serves keeps it, and this one gives up.
  auto lockBy = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > lockBy) {
      return MakeError("a mount supervisor already runs for " + env.RuntimeDir);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string pidFile = supervisorFile(env, ".pid");
  if (Err e = WriteAtomicFile(pidFile, std::to_string(::getpid()) + "\n", 0600)) return e;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<WorkspaceServer>> servers;
  bool stopping = false;
  bool attachedOnce = false;
  bool pruneAsked = false, pruneEnds = false;

  StopSignals signals([&] {
    std::lock_guard l(mu);
    stopping = true;
    for (auto& [id, s] : servers) s->Stop();
    cv.notify_all();
  });

  // The object cache is pruned when due on a task of its own, so that an
  // attach answers without waiting for a walk of the cache: after each
  // attach, and every kPruneCheck while serving. Started once the stop
  // signals are blocked: its thread inherits the mask.
  std::thread pruner([&] {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait_for(l, kPruneCheck, [&] { return pruneAsked || pruneEnds; });
      if (pruneEnds) return;
      pruneAsked = false;
      l.unlock();
      if (env.PruneCache) env.PruneCache();
      l.lock();
    }
  });
  struct JoinPruner {
    std::thread& t;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& ends;
    ~JoinPruner() {
      {
        std::lock_guard l(mu);
        ends = true;
      }
      cv.notify_all();
      t.join();
    }
  } joinPruner{pruner, mu, cv, pruneEnds};

  auto handler = [&](const mountd::ControlRequest& req) {
    mountd::ControlReply reply;
    reply.PID = ::getpid();
    if (req.Op == "status") return reply;
    if (req.Op != "attach" || req.Paths.size() != 1) {
      reply.Error = "unknown operation " + req.Op;
      return reply;
    }
    const std::string& id = req.Paths[0];
    {
      std::unique_lock l(mu);
      // The server of a workspace that was just unmounted may still be
      // ending: the new one waits for it rather than refusing.
      auto old = servers.find(id);
      if (!stopping && old != servers.end() && old->second->Stopping()) {
        cv.wait_for(l, kReplaceWait, [&] { return stopping || servers.count(id) == 0; });
      }
      if (stopping) {
        reply.Error = "the mount supervisor is stopping";
        return reply;
      }
      if (auto held = servers.find(id); held != servers.end()) {
        // Its mount was detached while in use: the users keep it served.
        std::string by;
        if (auto dev = held->second->Device()) {
          size_t total = 0;
          auto users = ProcessesOnDevice(*dev, 3, &total);
          if (total > 0) by = " by " + DescribeMountUsers(users, total);
        }
        reply.Error = "lazy workspace " + id + " is still served for what uses its last mount" + by;
        return reply;
      }
    }
    auto rec = mountd::ReadRecord(env.MountsRoot, id);
    if (!rec) {
      reply.Error = rec.error().Text();
      return reply;
    }
    auto started = StartServer(env, *rec, ServeOptions{});
    if (!started) {
      std::cerr << "mountd: " << TerminalSafeLine(id) << ": " << TerminalSafe(started.error().TerminalText()) << std::endl;
      reply.Error = started.error().Text();
      return reply;
    }
    std::shared_ptr<WorkspaceServer> server = std::move(*started);
    {
      std::lock_guard l(mu);
      servers[id] = server;
      attachedOnce = true;
    }
    std::thread([&, id, server] {
      (void)server->Wait();
      std::lock_guard l(mu);
      servers.erase(id);
      cv.notify_all();
    }).detach();
    {
      std::lock_guard l(mu);
      pruneAsked = true;
    }
    cv.notify_all();
    return reply;
  };

  std::string sock = supervisorFile(env, ".sock");
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto listener = ControlListener::Listen(sock, handler);
    if (!listener) return listener.error();
    {
      std::unique_lock l(mu);
      cv.wait_for(l, kIdleStart, [&] { return attachedOnce || stopping; });
      cv.wait(l, [&] {
        return servers.empty() && (attachedOnce || stopping ||
                                   std::chrono::steady_clock::now() - started > kIdleStart);
      });
    }
    // No attach can come in once the listener is closed.
    (*listener)->Close();
    std::lock_guard l(mu);
    if (servers.empty()) break;
  }
  ::unlink(pidFile.c_str());
  return {};
}

}  // namespace tw::mount
