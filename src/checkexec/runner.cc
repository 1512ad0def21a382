/*
 * Runs one check, on the host or in a container, and turns what happened into a RunResult. Run
 * chooses the way: an image, a build or setup commands lead to runContainer, the rest to runHost.
 * Both end in runCommand, which streams masked output into a capped log, applies the timeout and
 * sorts the ending into passed, failed or errored. The container way first readies the image, then
 * starts services, writes the environment file and runs the client; guards undo the last two on
 * every return, the file first and the services after it.
 */
#include "checkexec/runner.h"

#include <fmt/format.h>

#include <optional>

#include "base/process.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/time_format.h"
#include "checkexec/build_context.h"
#include "checkexec/capped_log.h"
#include "checkexec/container_args.h"
#include "checkexec/images.h"
#include "checkexec/isolation.h"
#include "checkexec/runtime.h"
#include "checkexec/services.h"
#include "checkexec/settings_internal.h"
#include "checks/validators.h"

namespace tw::checkexec {
namespace {

// The run command reaches sh as a C string, which would end at the first NUL and run only part of
// the text.
bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

RunResult errored(std::string summary, std::string log = {}) {
  RunResult r;
  r.Status = "errored";
  // Marks a result without an exit code of its own.
  r.ExitCode = -1;
  r.Summary = std::move(summary);
  r.Log = std::move(log);
  return r;
}

}  // namespace

std::string oneLine(std::string_view text) {
  // Trimmed before the cut, so text that starts with a line break does not give an empty line.
  std::string t = TrimSpace(text);
  size_t nl = t.find('\n');
  return nl == std::string::npos ? t : t.substr(0, nl);
}

// Puts each note on its own line ahead of the log. Blank notes are skipped, so callers may add one
// without testing it; with none left the log is returned unchanged.
std::string withNotes(const std::vector<std::string>& notes, const std::string& log) {
  std::string lines;
  for (const auto& n : notes) {
    if (TrimSpace(n).empty()) continue;
    lines += "[tarnwick] " + n + "\n";
  }
  return lines.empty() ? log : lines + log;
}

// The endings are tested in a fixed order: lost supervisor, deadline, bad exit, failed start, then
// success. Where stop is given, it runs at most once, and its work must not depend on how the
// command ended.
RunResult runCommand(const Context& ctx, const preparedCommand& cmd, Clock::duration timeout,
                     const std::function<void()>& stop, const RunOptions& opts, RunStarted info) {
  // The new context ends at the timeout or with the caller's context, whichever comes first.
  auto [dctx, release] = ctx.WithTimeout(timeout);
  cappedBuffer log;
  // Masked before the log keeps or drops anything.
  secretmask::StreamMasker masked(opts.masker);
  StreamedRunOptions o;
  o.process.argv = cmd.argv;
  o.process.dir = cmd.dir;
  o.process.env = cmd.env;
  // A check that reads its input gets end of file at once and does not wait for someone to type.
  o.process.in = Stdio::Null;
  o.process.contain = true;
  // Set by runHost. The workspace and the run's own folders become writable, with the listed
  // folders inside them kept read-only.
  if (cmd.repoCode) {
    o.process.writable = cmd.writable;
    RunAsRepoCode(o.process);
    for (const auto& d : cmd.readOnly) o.process.readOnlyInside.push_back(d);
  }
  o.output = [&](std::string_view b) { log.Write(masked.Write(b)); };
  o.waitDelay = waits().waitDelay;
  // Signals the whole group, so that what the shell started is stopped along with it.
  o.stop = [](Process& p) { (void)killProcessGroup(&p); };
  if (opts.started) {
    o.started = [&](const Process& p) {
      // The process id is known only once the process runs, so it is filled in here before the
      // caller is told.
      info.keeper = p.keeperPid();
      opts.started(info);
    };
  }

  auto started = Clock::now();
  auto run = RunStreamed(o, dctx);
  RunResult res;
  res.RunMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // Writes what the masker still held back at the end of the stream. It has to come before the
  // notes below, or the last output would follow them or be lost.
  log.Write(masked.Finish());
  bool exitedBadly = run && !run->status.Success();
  // Only a successful check that was not stopped gets this note: its exit alone would not explain
  // why leftovers were killed.
  if (run && run->outputLeftOpen && run->killedLeftovers && run->status.Success() && !run->stopped) {
    log.Write(fmt::format(
        "\ntarnwick: the check exited but processes it started kept its output open for {}; stopped them\n",
        FormatDuration(o.waitDelay)));
  }
  if (cmd.repoCode && TempSpaceFilled(cmd.env)) {
    log.Write("\ntarnwick: the check filled the file system of its temporary folders (TMPDIR and /tmp)\n");
  }
  res.Log = log.String();

  auto callStop = [&] {
    if (stop) stop();
  };
  // Comes before the deadline and the exit status, as neither can be relied on once the supervisor
  // is gone.
  if (run && run->supervisorLost) {
    // Whatever the check ran was killed with it; its exit says nothing.
    callStop();
    const char* why = run->supervisorStuck ? kStoppedSupervisor : kKilledSupervisor;
    log.Write(fmt::format("\ntarnwick: {}; every process it started was stopped\n", why));
    // The log is read again because res.Log was taken before the line above was added.
    RunResult k = errored(why, log.String());
    k.RunMs = res.RunMs;
    return k;
  }
  Err ended = dctx.Error();
  // Tested before the exit status: a command killed at the deadline also ends badly and would
  // otherwise be reported as failed.
  if (ended && ended.Is(DeadlineExceeded())) {
    callStop();
    RunResult t = errored("timed out after " + FormatDuration(timeout), res.Log);
    t.RunMs = res.RunMs;
    return t;
  }
  // Remembers that stop has run for a cancelled context, so the branches below do not call it
  // again.
  bool stopped = false;
  if (ended) {
    callStop();
    stopped = true;
  }
  if (exitedBadly) {
    if (!stopped) callStop();
    res.Status = "failed";
    res.ExitCode = run->status.code;
    res.Summary = fmt::format("exit {}", run->status.code);
    return res;
  }
  if (!run) {
    if (!stopped) callStop();
    // If the context ended, its error is the reason given; otherwise the command could not be
    // started.
    std::string why = ended ? ended.Text() : "failed to start check: " + run.error().Text();
    RunResult e = errored(why, res.Log);
    e.RunMs = res.RunMs;
    return e;
  }
  res.Status = "passed";
  res.ExitCode = 0;
  res.Summary = "exit 0";
  return res;
}

Result<RunResult> Run(const Context& ctx, const std::string& root, const checks::CheckSpec& check,
                      const RunOptions& opts) {
  // A zero or negative timeout means the default.
  Clock::duration timeout = check.Timeout.count() > 0 ? Clock::duration(check.Timeout) : Clock::duration(kDefaultCheckTimeout);
  // Setup commands without an image or build also go this way, and runContainer then reports the
  // missing image.
  if (!TrimSpace(check.Image).empty() || check.Build || !check.Setup.empty()) {
    return runContainer(ctx, root, check, timeout, opts);
  }
  if (!check.Services.empty()) return errored("services need a containerized check (image or build)");
  if (RequireContainerChecks()) {
    return Errorf("check {} must declare an image or setup: host-mode execution is disabled on this daemon",
                  GoQuote(check.Name));
  }
  return runHost(ctx, root, check, timeout, opts);
}

Result<RunResult> runHost(const Context& ctx, const std::string& root, const checks::CheckSpec& check,
                          Clock::duration timeout, const RunOptions& opts) {
  if (hasNul(check.Run)) return Errorf("check {} run command contains NUL", GoQuote(check.Name));
  auto dir = workspaceDir(root, check.WorkingDir);
  if (!dir) return dir.error();
  // The check's own HOME and TMPDIR: no sign-in file of this machine is
  // reachable through them, and nothing it keeps there stays.
  std::optional<RunDirs> own;
  // Folders passed in by the caller are used as they are. Otherwise own holds fresh ones until
  // this method returns, which keeps them in place for the whole run.
  const RunDirs* dirs = opts.dirs;
  if (dirs == nullptr) {
    auto made = RunDirs::Make("tw-check-home-");
    if (!made) return made.error();
    own = std::move(*made);
    dirs = &*own;
  }
  auto env = hostEnv(check.Env, dirs->home(), dirs->tmp());
  if (!env) return env.error();
  // The workspace's metadata is tw's, as it is for the agent runtime: a
  // check run at capture must not change what that capture uploads.
  preparedCommand cmd{
      {"sh", "-c", check.Run}, *dir, std::move(*env), true, {root, dirs->root()}, {root + "/.tw"}};
  // No stop callback is needed, since nothing exists outside the process group that runCommand
  // kills.
  return runCommand(ctx, cmd, timeout, nullptr, opts);
}

Result<RunResult> runContainer(const Context& ctx, const std::string& root, const checks::CheckSpec& check,
                               Clock::duration timeout, const RunOptions& run) {
  if (!check.Image.empty()) {
    if (Err e = checks::ValidateImageRef(check.Image)) return Wrap(e, "invalid check image");
  }
  // The check's input is validated before a runtime is looked for, so a mistake in it is reported
  // the same way on a machine that has none.
  if (Err e = checks::ValidateSetupCommands(check.Setup)) return Wrap(e, "invalid check setup");
  if (Err e = checks::ValidateEnvMap(check.Env)) return Wrap(e, "invalid check env");
  if (hasNul(check.Run)) return Errorf("check {} run command contains NUL", GoQuote(check.Name));

  RuntimeInfo rt = DetectRuntime(ctx);
  if (!rt.OK()) {
    RunResult r = errored(oneLine(rt.err ? rt.err.Text() : "no container runtime found (install docker or podman)"));
    r.Unrunnable = true;
    return r;
  }
  auto resolvedRoot = workspaceDir(root, ".");
  if (!resolvedRoot) return resolvedRoot.error();
  // Only the verdict is used here; a folder outside the workspace ends the run before any image is
  // built.
  if (auto wd = workspaceDir(*resolvedRoot, check.WorkingDir); !wd) return wd.error();

  std::string image = TrimSpace(check.Image);
  int64_t setupMs = 0;
  bool cached = false;
  std::vector<std::string> notes;
  // The build comes before setup because its tag serves as the base image for the setup commands.
  if (check.Build) {
    auto img = resolveBuiltImage(*resolvedRoot, check.Scope, check.Build);
    if (!img) return errored(oneLine(img.error().Text()), img.error().Text());
    auto built = ensureBuiltImage(ctx, rt, *img, check.Build->Timeout);
    if (!built) return built.error();
    if (built->failed) return std::move(*built->failed);
    image = img->Tag;
    setupMs = built->ms;
    cached = built->cached;
    notes.push_back(built->note);
  }
  if (image.empty()) return errored("container image is required when setup is configured");
  if (!check.Setup.empty()) {
    auto prepared = prepareContainerImage(ctx, rt.Path, image, check.Setup, timeout);
    if (!prepared) return prepared.error();
    if (prepared->failed) {
      RunResult r = std::move(*prepared->failed);
      // Adds the build that went before: 4000 ms of build and 1500 ms of failed setup give 5500.
      r.SetupMs += setupMs;
      return r;
    }
    image = prepared->tag;
    setupMs += prepared->ms;
    // True only if each step that ran was cached. A fresh build followed by a cached setup image
    // gives false; without a build the setup step decides alone.
    cached = prepared->cached && (cached || !check.Build);
  }

  containerRunOptions opts;
  // Maps the calling user to the same id inside a rootless podman container, so files written to
  // the mounted workspace keep that owner.
  if (rt.Name == "podman" && rt.Rootless) opts.extraArgs.push_back("--userns=keep-id");
  auto cachePaths = normalizedContainerCachePaths(check.Cache);
  if (!cachePaths) return cachePaths.error();
  auto cacheDirs = checkCacheDirs(check);
  if (!cacheDirs) return cacheDirs.error();
  opts.cacheDirs = std::move(*cacheDirs);
  opts.stageTmpfs = workspaceStageTmpfs(*cachePaths);

  auto started = startServices(ctx, rt, check);
  if (!started) return started.error();
  if (started->failed) {
    RunResult r = std::move(*started->failed);
    r.SetupMs = setupMs;
    r.Log = withNotes(notes, r.Log);
    return r;
  }
  // Declared before the environment file's cleanup, so it runs after it.
  struct stopOnReturn {
    std::unique_ptr<runServices> s;
    ~stopOnReturn() {
      if (s) s->stop();
    }
  } services{std::move(started->services)};
  // Without services the network and host entries stay at their defaults.
  if (services.s) {
    opts.network = services.s->network;
    opts.hosts = services.s->hosts;
    notes.push_back(started->note);
  }

  auto envFile = writeContainerEnvFile(check.Env);
  if (!envFile) return envFile.error();
  struct cleanupOnReturn {
    std::function<void()> fn;
    // Called without a test, which works because writeContainerEnvFile sets a cleanup even when it
    // makes no file.
    ~cleanupOnReturn() { fn(); }
  } removeEnvFile{envFile->cleanup};
  opts.envFile = envFile->path;

  // Chosen before the start so that the stop callback can name the container even if the client
  // dies without printing anything.
  auto name = randomContainerName();
  if (!name) return name.error();
  auto args = containerRunArgs(*resolvedRoot, image, *name, check, opts);
  if (!args) return args.error();
  preparedCommand cmd;
  cmd.argv.push_back(rt.Path);
  cmd.argv.insert(cmd.argv.end(), args->begin(), args->end());
  // This environment is for the runtime's client program; the check's own variables go in through
  // the environment file.
  cmd.env = containerClientEnv();
  std::function<void()> cleanup = envFile->cleanup;
  std::string runtimePath = rt.Path, container = *name;
  RunResult r = runCommand(
      ctx, cmd, timeout,
      [cleanup, runtimePath, container] {
        // Killing the client does not by itself end a container that the runtime keeps running, so
        // it is removed by name.
        cleanup();
        removeContainer(runtimePath, container);
      },
      run, RunStarted{-1, runtimePath, container, envFile->path});
  // Image preparation is reported apart from RunMs, which covers only the command itself.
  r.SetupMs = setupMs;
  r.Cached = cached;
  r.Log = withNotes(notes, r.Log);
  return r;
}

}  // namespace tw::checkexec
