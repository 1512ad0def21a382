// agent install and uninstall over the service probes.
#include "agentd/service.h"
#include "agentd/tool_run.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "agentd/host.h"
#include "agentd/start.h"
#include "base/coded_error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "workspace/init_cmd.h"

namespace tw::agentd {
namespace {

#if defined(__APPLE__)
// This value is the default OSName probe, which decides whether install and uninstall use launchd,
// use systemd or refuse.
constexpr const char* kOSName = "darwin";
#elif defined(_WIN32)
// Named only to be refused: neither install nor uninstall accepts it.
constexpr const char* kOSName = "windows";
#else
// Every platform that is neither Apple nor Windows is treated as Linux and so gets the systemd
// path.
constexpr const char* kOSName = "linux";
#endif

// The unit holds no credential by name, but a TARNWICK_ variable may still
// carry one (a database address with its password): only the user, whose
// own service manager reads it, may read the file.
constexpr mode_t kDefinitionMode = 0600;

// Install and uninstall share this text, so both refuse another system in the same words.
const char* kUnsupported = "tw agent install supports Linux (systemd) and macOS (launchd)";

// Asks the user database and ignores HOME. getpwuid_r returns 0 with a null result when the user
// has no entry, so both the code and the pointer are checked.
Result<std::string> userDatabaseHome() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) {
    return Errorf("user: unknown user id {}", static_cast<long>(::getuid()));
  }
  // Copies the text out, because pw_dir points into buf, which is gone once the function returns.
  return std::string(pw.pw_dir);
}

// USER is tried first, and a blank value counts as unset; then comes the user database. The
// function has no way to report failure, so it ends in a placeholder that still reads sensibly in
// the lingering advice.
std::string userName() {
  const char* env = std::getenv("USER");
  std::string user = TrimSpace(env == nullptr ? "" : env);
  if (!user.empty()) return user;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      pw.pw_name != nullptr) {
    return pw.pw_name;
  }
  return "<user>";
}

// The default Command probe. It hands back the output along with the error, since some callers
// ignore a failure and others put both into their message.
ServiceCommandResult runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  ToolRun r = RunTool(ctx, program, args);
  return {std::move(r.output), std::move(r.err)};
}

// "text: error: output", or "text: error" without output; wraps the error.
Err serviceCommandError(const std::string& text, const ServiceCommandResult& res) {
  std::string output = TrimSpace(res.output);
  std::string msg = text + ": " + res.err.Text();
  if (!output.empty()) msg += ": " + output;
  // Wrapping replaces the text but keeps the original error underneath, so a caller can still
  // match it with Is.
  return WrapText(res.err, msg);
}

// For the steps that must succeed; the output of a successful command is dropped. Steps that may
// fail, such as launchctl bootout and the loginctl query, call the Command probe directly.
Err runService(const Context& ctx, const ServiceProbes& p, const std::string& text, const std::string& program,
               const std::vector<std::string>& args) {
  ServiceCommandResult res = p.Command(ctx, program, args);
  if (res.err) return serviceCommandError(text, res);
  return {};
}

// An empty folder means the current one. The cleaning is purely textual: "/a/b/../c" becomes
// "/a/c" without resolving links or asking whether the folder exists.
Result<std::string> absoluteDir(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  if (ec) return Errorf("{}: {}", dir, ec.message());
  return abs.lexically_normal().string();
}

// lexically_normal keeps a trailing slash, so "/srv/x/" has to be cut to "/srv/x" here. The size
// check keeps the root folder "/" from becoming empty.
std::string trimSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

// Starts from a full set of real probes and lays the given fields over it, so a caller may replace
// just one and never meets an empty function, except for UserHome.
ServiceProbes MergeServiceProbes(const ServiceProbes* given) {
  ServiceProbes p;
  p.OSName = kOSName;
  p.Executable = []() -> Result<std::string> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Errorf("find the running program: {}", ec.message());
    return exe.string();
  };
  p.EvalSymlinks = [](const std::string& path) -> Result<std::string> {
    std::error_code ec;
    // canonical needs the path to exist, so a dangling link ends as an error, which
    // ServiceExecutable takes as "not resolved".
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return Errorf("{}: {}", path, ec.message());
    return real.string();
  };
  p.LookPath = [](const std::string& name) { return LookPath(name); };
  p.Command = runCommand;
  p.Environ = [] { return Environ(); };
  p.UID = [] { return static_cast<int>(::getuid()); };
  p.UserName = userName;
  p.UserHome = userDatabaseHome;
  if (given == nullptr) return p;
  if (!given->OSName.empty()) p.OSName = given->OSName;
  if (given->Executable) p.Executable = given->Executable;
  if (given->EvalSymlinks) p.EvalSymlinks = given->EvalSymlinks;
  if (given->LookPath) p.LookPath = given->LookPath;
  if (given->Command) p.Command = given->Command;
  if (given->Environ) p.Environ = given->Environ;
  if (given->UID) p.UID = given->UID;
  if (given->UserName) p.UserName = given->UserName;
  // Copied even when empty, unlike the fields above. A substitute without this probe must not
  // reach the real user database; ServiceHome then uses the home folder it was passed.
  p.UserHome = given->UserHome;
  return p;
}

// Prefers the search path's entry when it leads to the running file. If /home/al/bin/tw links to
// /opt/tw/1.2/tw, the definition names the link, and so still works after the link is pointed at
// another version.
Result<std::string> ServiceExecutable(const ServiceProbes& probes) {
  auto exe = probes.Executable();
  if (!exe) return exe.error();
  auto resolved = probes.EvalSymlinks(*exe);
  // Failing to resolve links is not fatal: the path as reported is used. Only a failing Executable
  // probe ends the install.
  std::string candidate = resolved ? *resolved : *exe;
  if (auto found = probes.LookPath("tw")) {
    auto foundResolved = probes.EvalSymlinks(*found);
    // Returns the entry as found, not its target; an entry that cannot be resolved or leads
    // elsewhere is passed over.
    if (foundResolved && *foundResolved == candidate) return *found;
  }
  return candidate;
}

Result<std::string> ServiceHome(const std::string& home, const ServiceProbes& probes) {
  if (probes.UserHome) {
    auto h = probes.UserHome();
    // A failed lookup and a blank home are treated alike: both fall through to the home folder
    // passed in.
    if (h && !TrimSpace(*h).empty()) return *h;
  }
  if (!TrimSpace(home).empty()) return home;
  return Err(Error("no_home", "cannot find your home directory", "Set HOME."));
}

// The name, platform, program, home and definition are all settled before anything is written or
// run, so a refusal at those steps leaves the machine as it was. After that the definition goes to
// disk first and the service manager is told second.
Err InstallService(const Context& ctx, const std::string& home, const std::string& workDir,
                   const std::vector<std::string>& sliceKeys, const ServiceProbes& probes, const InstallOptions& o,
                   bool quiet, std::ostream& out) {
  auto name = NormalizedServiceName(o.Name);
  if (!name) return name.error();
  if (probes.OSName != "linux" && probes.OSName != "darwin") {
    return Err(Error("unsupported_platform", kUnsupported, ""));
  }
  auto program = ServiceExecutable(probes);
  if (!program) return program.error();
  auto serviceHome = ServiceHome(home, probes);
  if (!serviceHome) return serviceHome.error();
  // The daemon's HOME is the caller's home, while the definition is placed under the service home.
  // The two differ when the user database and the HOME variable disagree.
  auto env = ServiceEnvironment(home, probes.Environ());
  // Automation wins when both flags are set. An empty mode adds no word to the daemon's command
  // line.
  std::string mode = o.Automation ? "--automation" : o.CI ? "--ci" : "";
  auto def = serviceDefinitionWithMode(probes, *serviceHome, *name, *program, workDir, mode, env, sliceKeys);
  if (!def) return def.error();
  if (o.Print) {
    out << def->text;
    // Flushing first makes a write failure that is still held in the buffer show in the stream's
    // state, which the next line tests.
    out.flush();
    if (!out) return MakeError("write error");
    return {};
  }
  std::string dir = std::filesystem::path(def->path).parent_path().string();
  if (Err e = MakeDirAll(dir, 0755)) return e;
  // Only the launchd definition has a log path. Its folder is made before the job that writes
  // there is loaded.
  if (!def->logPath.empty()) {
    if (Err e = MakeDirAll(std::filesystem::path(def->logPath).parent_path().string(), 0755)) return e;
  }
  // The service manager reads the definition from disk, so it must be in place before the commands
  // below. If one of them fails the file stays, and a repeated install replaces it.
  if (Err e = WriteAtomicFile(def->path, def->text, kDefinitionMode)) return e;

  if (probes.OSName == "linux") {
    std::string unit = "tw-agent-" + *name + ".service";
    // systemd keeps loaded units in memory; without the reload, a reinstall could enable and start
    // the previous text of the unit.
    if (Err e = runService(ctx, probes, "systemctl --user daemon-reload", "systemctl", {"--user", "daemon-reload"})) {
      return e;
    }
    if (Err e = runService(ctx, probes, "systemctl --user enable --now " + unit, "systemctl",
                           {"--user", "enable", "--now", unit})) {
      return e;
    }
    std::string user = probes.UserName();
    ServiceCommandResult linger = probes.Command(ctx, "loginctl", {"show-user", user, "-p", "Linger", "--value"});
    // Lingering is only advice: a missing or failing loginctl is ignored, and any answer but "no"
    // prints nothing.
    if (!linger.err && TrimSpace(linger.output) == "no" && !quiet) {
      out << "run \"sudo loginctl enable-linger " << user << "\" so it also runs while you are logged out\n";
    }
    if (!quiet) out << "logs: journalctl --user -u " << unit << " -f\n";
    return {};
  }
  std::string label = "io.tarnwick.agent." + *name;
  // launchd addresses a user's login session by number, as in gui/501 for user id 501.
  std::string domain = fmt::format("gui/{}", probes.UID());
  (void)probes.Command(ctx, "launchctl", {"bootout", domain + "/" + label});
  // launchd refuses to bootstrap a label that is still loaded, which is why the bootout comes
  // first. That one may fail, as on a first install with nothing to unload, so its result is
  // dropped, while a failure here is returned.
  if (Err e = runService(ctx, probes, "launchctl bootstrap", "launchctl", {"bootstrap", domain, def->path})) return e;
  if (!quiet) out << "logs: " << def->logPath << "\n";
  return {};
}

Err UninstallService(const Context& ctx, const std::string& home, const std::string& name, bool quiet,
                     std::ostream& out, const ServiceProbes& probes) {
  // Same normalising as install, so " box " finds the unit installed as "box".
  auto n = NormalizedServiceName(name);
  if (!n) return n.error();
  if (probes.OSName != "linux" && probes.OSName != "darwin") {
    return Err(Error("unsupported_platform", kUnsupported, ""));
  }
  auto serviceHome = ServiceHome(home, probes);
  if (!serviceHome) return serviceHome.error();
  // Only the path matters here: the definition's text is not written.
  auto def = serviceDefinitionWithMode(probes, *serviceHome, *n, "", "", "", {}, {});
  if (!def) return def.error();
  struct stat st {};
  // lstat looks at the entry itself, so a definition path that is a dangling link still counts as
  // installed and can be removed.
  if (::lstat(def->path.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is a plain file, so the definition cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) {
      return Err(Error("agent_not_installed", "no installed agent daemon named " + *n, ""));
    }
    return Errorf("stat {}: {}", def->path, ErrnoText(errno));
  }
  auto remove = [&]() -> Err {
    if (::unlink(def->path.c_str()) != 0) return Errorf("remove {}: {}", def->path, ErrnoText(errno));
    return {};
  };
  if (probes.OSName == "linux") {
    std::string unit = "tw-agent-" + *n + ".service";
    // Must run while the unit file still exists, because systemd reads its [Install] section to
    // find the links to undo. On failure the file stays, so the uninstall can be repeated.
    if (Err e = runService(ctx, probes, "systemctl --user disable --now " + unit, "systemctl",
                           {"--user", "disable", "--now", unit})) {
      return e;
    }
    if (Err e = remove()) return e;
    // The second reload makes systemd forget the unit whose file has just gone.
    if (Err e = runService(ctx, probes, "systemctl --user daemon-reload", "systemctl", {"--user", "daemon-reload"})) {
      return e;
    }
  } else {
    // The job may not be loaded at all, so a failing bootout does not keep the property list from
    // being removed.
    std::string target = fmt::format("gui/{}/io.tarnwick.agent.{}", probes.UID(), *n);
    (void)probes.Command(ctx, "launchctl", {"bootout", target});
    if (Err e = remove()) return e;
  }
  if (!quiet) out << "uninstalled agent daemon " << *n << "\n";
  return {};
}

Err runAgentInstall(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const InstallOptions& o,
                    const ServiceProbes* given) {
  // The old --ci spelling counts as automation for the slice conflict and for the choice of
  // working folder.
  bool automation = o.Automation || o.CI;
  if (automation && !o.Slices.empty()) {
    return Err(Error("invalid_args", "--automation cannot be used with --slice",
                     "Automation agents select work via tw agent expose / tw slice set-ci-daemon or runs_on."));
  }
  // Brings the references to one spelling and drops repeats: "acme:web", "Acme_Corp/Web" and
  // "acme/web" become the two keys "acme/web" and "acme-corp/web".
  auto keys = normalizeDaemonAllowedSlices(o.Slices);
  if (!keys) return keys.error();
  std::string workDir;
  // An automation daemon works in the home folder and skips the workspace check. A conversation
  // daemon takes the current folder, which must first pass as an agent workspace; one with
  // unrelated files in it is refused.
  if (automation) {
    auto abs = absoluteDir(r.homeDir());
    workDir = abs ? trimSlash(*abs) : r.homeDir();
  } else {
    if (Err e = workspace::requireAgentWorkspaceDir(r)) return e;
    auto abs = absoluteDir(r.cwd());
    workDir = abs ? trimSlash(*abs) : r.cwd();
  }
  ServiceProbes probes = MergeServiceProbes(given);
  return InstallService(ctx, r.homeDir(), workDir, *keys, probes, o, opts.Quiet, r.out());
}

Err runAgentUninstall(const Context& ctx, const std::string& name, const cli::Runner& r, const cli::Options& opts,
                      const ServiceProbes* given) {
  ServiceProbes probes = MergeServiceProbes(given);
  return UninstallService(ctx, r.homeDir(), name, opts.Quiet, r.out(), probes);
}

std::unique_ptr<cli::Command> agentInstallCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("install", "Install an agent daemon as a user service");
  // The flags write through pointers into this record after the function has returned. The run
  // function's shared pointer keeps it alive until then.
  auto o = std::make_shared<InstallOptions>();
  auto& f = cmd->Flags();
  f.Bool("automation", "", false, "install an automation agent daemon", &o->Automation);
  f.Bool("ci", "", false, "deprecated alias for --automation", &o->CI);
  f.String("name", "", "", "daemon name (defaults to this machine name)", &o->Name);
  f.StringArray("slice", "", {}, "limit agent conversations to a slice (<account>/<slice>); repeatable", &o->Slices);
  f.Bool("print", "", false, "print the service definition without installing it", &o->Print);
  cmd->Args = cli::NoArgs("tw agent install [--automation] [--name NAME] [--slice account/slice]... [--print]");
  cli::SendsText(cmd.get());
  // The runner is copied, but opts stays a raw pointer that is read at run time, so it sees the
  // parsed global flags and must outlive the command.
  cmd->Run = [r, opts, o](const Context& ctx, cli::Command&, const std::vector<std::string>&) -> Err {
    return runAgentInstall(ctx, r, *opts, *o);
  };
  return cmd;
}

std::unique_ptr<cli::Command> agentUninstallCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("uninstall [NAME]", "Stop and remove an installed agent daemon");
  cmd->Args = cli::MaxArgs(1, "tw agent uninstall [NAME]");
  cmd->Run = [r, opts](const Context& ctx, cli::Command&, const std::vector<std::string>& args) -> Err {
    // Without an argument the empty name is resolved to this machine's name, the same default that
    // install uses.
    return runAgentUninstall(ctx, args.empty() ? std::string() : args[0], r, *opts);
  };
  return cmd;
}

}  // namespace tw::agentd
