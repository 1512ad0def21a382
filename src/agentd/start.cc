// agent start: the checks before the daemon runs, the host callbacks that
// are its door into the rest of the program, and the signal watch.
#include "agentd/start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <mutex>
#include <thread>

#include <grpcpp/channel.h>

#include "agentd/check_tree.h"
#include "agentd/commands.h"
#include "agentd/daemon.h"
#include "agentd/doctor.h"
#include "base/own_dir.h"
#include "base/repo_code.h"
#include "base/signal_watch.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "buildinfo/build_info.h"
#include "changesets/capture.h"
#include "cli/test_wait.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "rpc/target_policy.h"
#include "store/cache_cmd.h"
#include "store/object_cache.h"
#include "workspace/confined.h"
#include "workspace/init_cmd.h"

namespace tw::agentd {
namespace {

const char* kStartUsage = "tw agent start [--name NAME] [--runtime codex] [--slice account/slice]... [--automation]";

// Copies what a child writes on standard error into a buffer and on to
// the daemon's standard error.
class teeBuf : public std::streambuf {
 public:
  teeBuf(std::string* buf, std::ostream* next) : buf_(buf), next_(next) {}

 protected:
  int overflow(int c) override {
    if (c == EOF) return 0;
    char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    buf_->append(s, static_cast<size_t>(n));
    if (next_ != nullptr) next_->write(s, n);
    return n;
  }
  int sync() override {
    if (next_ != nullptr) next_->flush();
    return 0;
  }

 private:
  std::string* buf_;
  std::ostream* next_;
};

// One connection for every capture while it stays ready: a connection per
// turn made each capture wait for a handshake and left one closing beside
// the next turn's first events. Tokens ride on each call, not on the
// connection, so conversations with their own keys share it.
class captureDialer {
 public:
  explicit captureDialer(rpc::GetenvFunc getenv) : getenv_(std::move(getenv)) {}

  Result<rpc::Conn> Dial(const Context& ctx, const std::string& addr, bool insecure) {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_.IsOpen() && addr == addr_ && insecure == insecure_ &&
        conn_.Channel()->GetState(false) == GRPC_CHANNEL_READY) {
      return conn_;
    }
    rpc::DialOptions o;
    o.getenv = getenv_;
    auto c = rpc::dial(insecure ? ctx.WithInsecure(true) : ctx, addr, o);
    if (!c) return c.error();
    conn_ = *c;
    addr_ = addr;
    insecure_ = insecure;
    return conn_;
  }

 private:
  rpc::GetenvFunc getenv_;
  std::mutex mu_;
  rpc::Conn conn_;
  std::string addr_;
  bool insecure_ = false;
};

}  // namespace

Result<std::vector<std::string>> normalizeDaemonAllowedSlices(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    auto ref = cli::ParseSliceRef(v);
    if (!ref) return ref.error();
    std::string key = CanonicalSliceKey(ref->account, ref->slice);
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  }
  return out;
}

// The environment map of a child runner: the signed-in server, the
// signed-in token only when no map is handed in, then the map itself.
EnvMap childEnv(const cli::UserConfig& id, const EnvMap* env) {
  EnvMap m;
  std::string addr = TrimSpace(id.ServerAddr);
  if (!addr.empty()) {
    m["TW_SERVER_ADDR"] = addr;
    m["TARNWICK_SERVER_ADDR"] = addr;
  }
  std::string token = TrimSpace(id.Token);
  if ((env == nullptr || env->empty()) && !token.empty()) m["TW_TOKEN"] = token;
  if (env != nullptr) {
    for (const auto& [k, v] : *env) m[k] = v;
  }
  return m;
}

cli::Runner agentChildRunner(const cli::UserConfig& id, const cli::Runner& r, const std::string& dir,
                             const EnvMap* env, std::ostream* out) {
  cli::Runner child = r;
  EnvMap m = childEnv(id, env);
  auto home = m.find("HOME");
  if (home != m.end() && !TrimSpace(home->second).empty()) child.Home = TrimSpace(home->second);
  child.Env = std::move(m);
  child.Dir = dir;
  static std::istringstream* const kEmptyIn = new std::istringstream();  // never read into: always at its end
  child.Stdin = kEmptyIn;
  child.Stdout = out;
  child.Stderr = &r.errOut();
  return child;
}

HostCallbacks agentHost(const cli::UserConfig& id, const cli::Runner& r, const cli::Options& opts) {
  HostCallbacks h;
  h.ServerAddr = id.ServerAddr;
  h.Token = id.Token;
  h.Home = r.Home;
  h.Insecure = r.Insecure || opts.Insecure;
  h.Version = cliVersionInfo().version;
  h.Stdout = &r.out();
  h.Stderr = &r.errOut();
  auto getenv = r.envLookup();
  h.Dial = [getenv](const Context& ctx, const std::string& addr) {
    rpc::DialOptions o;
    o.getenv = getenv;
    return rpc::dial(ctx, addr, o);
  };
  h.DialStream = [getenv](const Context& ctx, const std::string& addr) {
    rpc::DialOptions o;
    o.getenv = getenv;
    return rpc::dialAgentStream(ctx, addr, o);
  };
  h.DialLazy = [getenv](const std::string& addr, bool insecure) {
    rpc::DialOptions o;
    o.getenv = getenv;
    return rpc::dialLazy(addr, insecure, o);
  };
  std::string token = TrimSpace(id.Token);
  h.AuthContext = [token](const Context& ctx) { return ctx.WithToken(token); };
  h.UsesNonLoopbackTLS = [getenv](const std::string& addr) { return rpc::serverUsesNonLoopbackTLS(addr, getenv); };
  h.InsecureFromContext = [](const Context& ctx) { return rpc::insecureFromContext(ctx); };
  h.EnvServerAddr = [] {
    cli::Runner process;
    return cli::envServerAddrOverride(process);
  };
  cli::Options* optsCopy = new cli::Options(opts);  // lives as long as the daemon: the process
  h.WorkspaceInit = [id, r, optsCopy](const Context& ctx, const std::string& dir, const std::string& convID,
                                      const std::string& slice, const EnvMap& env) {
    std::ostream discard(nullptr);
    cli::Runner child = agentChildRunner(id, r, dir, &env, &discard);
    std::string captured;
    teeBuf tee(&captured, &r.errOut());
    std::ostream errs(&tee);
    child.Stderr = &errs;
    cli::Options o;
    o.Quiet = true;
    o.Insecure = optsCopy->Insecure;
    Err err = workspace::runWorkspaceInit(child, ctx, o, slice, convID);
    errs.flush();
    return WorkspaceInitResult{TrimSpace(captured), err};
  };
  // The capture runs on a child built from the map; its home is the map's
  // HOME, else the daemon's.
  cli::Runner captureRunner = r;
  if (!captureRunner.Dial) {
    auto dialer = std::make_shared<captureDialer>(getenv);
    bool insecure = r.Insecure;
    captureRunner.Dial = [dialer, insecure](const Context& ctx, const std::string& addr) {
      return dialer->Dial(ctx, addr, insecure || ctx.Insecure());
    };
  }
  h.CaptureChangeset = [id, r, capture = changesets::changesetCaptureCallback(captureRunner)](
                           const Context& ctx, const std::string& dir, const EnvMap& env,
                           const std::string& title) -> Result<CaptureResult> {
    EnvMap m = childEnv(id, &env);
    if (TrimSpace(m["HOME"]).empty()) {
      m.erase("HOME");
      if (!r.Home.empty()) m["HOME"] = r.Home;
    }
    auto res = capture(ctx, dir, m, title);
    if (!res) return res.error();
    return CaptureResult{res->captured, res->summary};
  };
  h.ObjectCache = [r]() -> Result<std::shared_ptr<store::ObjectCache>> {
    auto c = store::objectCache(r);
    if (!c) return c.error();
    return std::make_shared<store::ObjectCache>(std::move(*c));
  };
  h.FetchCheckBatch = TransferFetchCheckBatch;
  // No CheckTreeWriter: the daemon's own writes a check tree through one
  // handle on the scratch folder and a descriptor per folder, with the
  // workspace library's confinement (no link followed, no .tw), where the
  // path-based writers reopen the root and walk every folder per file.
  h.ReportOnline = [r, optsCopy](const std::string& daemonID) -> Err {
    if (optsCopy->JSONOutput()) {
      Json v = Json::object();
      v["daemon_id"] = daemonID;
      v["status"] = "online";
      return cli::WriteJSONOutput(r.out(), *optsCopy, v);
    }
    if (!optsCopy->Quiet) {
      r.out() << "agent daemon " << daemonID << " online\n";
      r.out().flush();
    }
    return {};
  };
  return h;
}

Err RefuseWhileRunsSee(const std::string& workDir) {
  std::vector<std::string> state;
  for (std::string_view e : kDaemonStateEntries) {
    std::string p = workDir + "/" + std::string(e);
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) state.push_back(p);
  }
  std::vector<pid_t> seeing = RunsSeeing(state);
  if (seeing.empty()) return {};
  std::string pids;
  for (pid_t p : seeing) pids += (pids.empty() ? "" : " ") + std::to_string(p);
  return Err(Error("agent_folder_in_sight",
                   fmt::format("repository code that tw started before this daemon's folder {} was listed to hide "
                               "can see its state and workspaces ({} {}); the daemon does not start while it "
                               "runs",
                               workDir, seeing.size() == 1 ? "process" : "processes", pids),
                   fmt::format("let it end, or stop it (kill -KILL {}), then start the daemon again", pids)));
}

Err CheckDaemonFolders(const std::string& workDir, bool conversations) {
  // Parents before what is inside them: a link above is refused before
  // anything below it is looked at.
  std::vector<std::string> names = {".tw-agent", ".tw-agent/outbox", ".tw-agent/open-turns", ".tw-agent/check-runs",
                                    ".tw-agent/conversations"};
  if (conversations) names.insert(names.end(), {"conversations", "run-homes", "conversations/.archived"});
  for (const auto& name : names) {
    std::string path = workDir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Errorf("inspecting {}: {}", path, std::strerror(errno));
    }
    std::string why;
    if (S_ISLNK(st.st_mode)) {
      why = "is a symbolic link";
    } else if (!S_ISDIR(st.st_mode)) {
      why = "is not a folder";
    } else if (st.st_uid != ::geteuid()) {
      why = "belongs to another user";
    }
    if (why.empty()) continue;
    // Another user's folder may be one this user cannot move (in a folder
    // with the sticky bit, such as /tmp): the way out is another folder.
    std::string hint = st.st_uid != ::geteuid() && S_ISDIR(st.st_mode)
                           ? "The daemon writes and deletes in " + name +
                                 " itself and uses no other user's: start it in a folder of your own, or ask the "
                                 "folder's owner to remove it."
                           : "The daemon writes and deletes in " + name +
                                 " itself: move it away and start again, so that the daemon makes a folder of its own.";
    return Error("unsafe_agent_folder", "agent folder " + TerminalSafeLine(path) + " " + why, hint);
  }
  return {};
}

Result<UniqueFd> LockDaemonFolder(const std::string& workDir) {
  int f = ::open(workDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) return SysError("open", workDir);
  UniqueFd wd(f);
  auto agent = OpenOwnDirAt(wd.get(), ".tw-agent", 0700, workDir + "/.tw-agent");
  if (!agent) {
    return Error("unsafe_agent_folder", "agent folder " + TerminalSafeLine(agent.error().Text()),
                 "The daemon writes and deletes in .tw-agent itself: move it away and start again.");
  }
  // The lock is on the .tw-agent folder itself, held open: no file in it
  // that someone could remove or swap for a link decides it.
  const std::string shown = workDir + "/.tw-agent";
  f = agent->get();
  int rc;
  do {
    rc = ::flock(f, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return SysError("lock", shown);
    return Error("agent_already_running", "another agent daemon runs in " + TerminalSafeLine(workDir),
                 "Two daemons in one folder would share its records; stop the other one first, or start this one "
                 "in another folder.");
  }
  // The folder locked must still be the one the path names: one moved away
  // between the open and the lock is no lock on the folder the daemon uses.
  struct stat held, named;
  if (::fstat(f, &held) != 0) return SysError("stat", shown);
  if (::fstatat(wd.get(), ".tw-agent", &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    return Error("unsafe_agent_folder", "agent folder " + TerminalSafeLine(shown) + " was replaced while it was locked",
                 "Something moves the daemon's folder: stop it and start again.");
  }
  return std::move(*agent);
}

Err runAgentStart(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const agentStartOptions& o) {
  bool automation = o.Automation || o.CI;
  if (automation) {
    if (o.Lazy) return Error("invalid_args", "--automation cannot be used with --lazy", "Run automation agents without --lazy.");
    if (o.RuntimeSet) {
      return Error("invalid_args", "--automation cannot be used with --runtime",
                   "Automation agents always register runtime automation.");
    }
    if (!o.Slices.empty()) {
      return Error("invalid_args", "--automation cannot be used with --slice",
                   "Automation agents select work via tw agent expose / tw slice set-ci-daemon or runs_on.");
    }
  }
  auto allowed = normalizeDaemonAllowedSlices(o.Slices);
  if (!allowed) return allowed.error();
  // What an automation daemon will miss on this machine: a warning only.
  if (automation) {
    auto checks = agentDoctorChecks(ctx, true, r);
    if (!opts.Quiet) {
      for (const auto& c : checks) {
        if (c.Status != "ok") r.errOut() << c.Status << "  " << c.Name << "  " << TerminalSafeLine(c.Detail) << "\n";
      }
      r.errOut().flush();
    }
  }
  Duration idleTimeout = o.IdleTimeout;
  if (idleTimeout <= Duration::zero()) {
    if (const char* v = std::getenv("TARNWICK_AGENT_IDLE_TIMEOUT"); v != nullptr && *v != '\0') {
      if (auto d = ParseDuration(TrimSpace(v))) idleTimeout = *d;
    }
  }
  auto id = cli::readUserConfig(r);
  if (!id) return id.error();
  if (!automation) {
    if (Err e = workspace::requireAgentWorkspaceDir(r)) return e;
  }
  std::shared_ptr<Runtime> runtime;
  std::string runtimeName;
  if (automation) {
    runtimeName = o.Automation ? "automation" : "ci";
  } else {
    runtimeName = TrimSpace(o.Runtime);
    if (runtimeName.empty()) runtimeName = "codex";
    auto rt = RuntimeForName(runtimeName, cliVersionInfo().version);
    if (!rt) return rt.error();
    runtime = *rt;
  }
  std::string workDir = r.cwd();
  {
    std::error_code ec;
    auto abs = std::filesystem::absolute(workDir.empty() ? "." : workDir, ec);
    if (!ec) workDir = abs.string();
  }
  // The daemon deletes and writes in these: through a link it would act on
  // whatever the link names.
  if (Err e = CheckDaemonFolders(workDir, !automation)) return e;
  // Held until the daemon ends (and dropped with its process however it
  // ends): a second daemon in the folder is refused.
  auto folderLock = LockDaemonFolder(workDir);
  if (!folderLock) return folderLock.error();
  auto detach = DetachAfterFor(automation, o.DetachSet, o.DetachAfter, r.envLookup());
  if (!detach) return detach.error();

  auto [dctx, cancel] = ctx.WithCancel();
  Daemon d(dctx, agentHost(*id, r, opts));
  // Declared after the daemon: gone before it.
  SignalWatch signals([&d, cancel = cancel] { d.Stop(cancel); });
  d.Getenv = r.envLookup();
  d.Slots = CheckSlotsFromEnv(d.Getenv);
  d.clock = ClockForScale(cli::testWaitScale(r));
  d.RuntimeImpl = runtime;
  d.WorkingDir = workDir;
  d.HeldAgentFolder = folderLock->get();
  // Held while the daemon runs: a conversations folder moved away or
  // replaced stops it like a moved .tw-agent.
  UniqueFd conversationsFolder;
  if (!automation) {
    auto held = OpenOwnDir(workDir + "/conversations", 0700);
    if (!held) return held.error();
    conversationsFolder = std::move(*held);
    d.HeldConversationsFolder = conversationsFolder.get();
  }
  // The daemon's records (check runs, conversations, open turns, mount
  // keys): no check or job it runs may write them.
  HideFromRepoCode(workDir + "/.tw-agent");
  // And no repository code any tw process of this user runs (another
  // daemon's checks, a runner's jobs, tw ci) sees this daemon's state or
  // its conversations' workspaces.
  for (std::string_view e : kDaemonStateEntries) HideFromRepoCode(workDir + "/" + std::string(e));
  // What the user's list says of this folder decides which records found
  // here are this daemon's; read before this start lists it. A damaged
  // list is left as it is and the daemon does not start: started, it
  // would rewrite the list without the other daemons.
  auto listed = RegisteredDaemonFolder(workDir);
  if (!listed) return listed.error();
  auto key = OpenDaemonRecordKey(workDir, *listed);
  if (!key) return key.error();
  if (!key->setAside.empty()) {
    r.errOut() << "warning: records in " << TerminalSafeLine(workDir + "/.tw-agent") << " were set aside in "
               << TerminalSafeLine(key->setAside) << " and are not acted on: " << TerminalSafeLine(key->setAsideWhy)
               << "\n";
  }
  if (Err e = RegisterDaemonFolder(workDir, RecordKeyMark(key->key))) {
    r.errOut() << "warning: could not record the daemon's folder for other tw processes to hide: " << e.Text() << "\n";
  }
  // Runs started from now on hide the folder's state; one that began
  // before sees it (it hid what was listed then): the daemon does not
  // start while such a run lasts.
  if (Err e = RefuseWhileRunsSee(workDir)) return e;
  d.Lazy = o.Lazy;
  d.Name = o.Name;
  d.AllowedSlices = *allowed;
  d.DetachAfter = *detach;
  d.Quiet = opts.Quiet;
  Err err = d.Run(dctx, runtimeName, idleTimeout, automation);
  cancel();
  return err;
}

std::unique_ptr<cli::Command> agentStartCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("start", "Start a local agent daemon");
  auto o = std::make_shared<agentStartOptions>();
  auto& f = cmd->Flags();
  f.String("name", "", "",
           "name the daemon registers with; starting again with the same name finds the same daemon, with the slices "
           "that use it and the name tw agent rename gave it",
           &o->Name);
  f.String("runtime", "", "codex", "agent runtime", &o->Runtime);
  f.StringArray("slice", "", {}, "limit agent conversations to a slice (<account>/<slice>); repeatable", &o->Slices);
  f.DurationFlag("idle-timeout", "", Duration::zero(),
                 "disconnect and exit after this much conversation inactivity (0 = never)", &o->IdleTimeout)
      .Hidden = true;
  f.Bool("lazy", "", false,
         "mount each conversation's workspace lazily (tw mount) instead of checking it out; falls back to a checkout "
         "without FUSE",
         &o->Lazy)
      .Hidden = true;
  f.DurationFlag("detach-after", "", std::chrono::minutes(2),
                 "automation agents (--automation): detach from the server after this long with nothing to run, and "
                 "poll for queued work (0 = stay connected; env TARNWICK_AGENT_DETACH_AFTER). The server then has no "
                 "stream to hold open and can scale to zero",
                 &o->DetachAfter);
  f.Bool("automation", "", false,
         "run as an automation agent (checks and automation jobs): no interactive runtime, any directory",
         &o->Automation);
  f.Bool("ci", "", false, "deprecated alias for --automation", &o->CI);
  cmd->Args = cli::NoArgs(kStartUsage);
  cli::SendsText(cmd.get(), {"runtime"});
  cli::Runner runner = r;
  cmd->Run = [runner, opts, o](const Context& ctx, cli::Command& c, const std::vector<std::string>&) -> Err {
    agentStartOptions start = *o;
    start.RuntimeSet = c.Changed("runtime");
    start.DetachSet = c.Changed("detach-after");
    return runAgentStart(ctx, runner, *opts, start);
  };
  return cmd;
}

}  // namespace tw::agentd
