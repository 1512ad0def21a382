/*
 * Brings up the service containers a check asks for and takes them down again. startServices
 * validates each spec, picks or creates a network, then starts the services one after another,
 * waiting for each to be ready before the next. An error means that setup could not go on, while a
 * service that does not start or become ready is an errored RunResult in out.failed. runServices
 * remembers the network and the container names, and its stop removes both. Cleanup and log
 * reading use contexts of their own, so they still work after the caller's has ended.
 */
#include "checkexec/services.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/time_format.h"
#include "checkexec/container_args.h"
#include "checkexec/isolation.h"
#include "checkexec/settings_internal.h"
#include "checks/validators.h"

namespace tw::checkexec {
namespace {

// Used when a service has a ready command but its ReadyTimeout is zero or negative.
constexpr auto kDefaultReady = std::chrono::seconds(60);

RunResult erroredRun(std::string summary, std::string log) {
  RunResult r;
  r.Status = "errored";
  r.ExitCode = -1;
  r.Summary = std::move(summary);
  r.Log = std::move(log);
  return r;
}

// The runtime's program with the arguments, standard output and error
// together.
Result<ProcessResult> runtimeCall(const Context& ctx, const RuntimeInfo& rt, std::vector<std::string> args,
                                  bool wantOutput) {
  ProcessOptions o;
  o.argv = {rt.Path};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = containerClientEnv();
  o.out = wantOutput ? Stdio::Pipe : Stdio::Null;
  o.err = wantOutput ? Stdio::Stdout : Stdio::Null;
  return RunProcess(o, ctx);
}

bool badContainerName(std::string_view name) {
  // The length 5 makes the NUL part of the set; without it the view would end before that byte. A
  // leading dash is refused because the runtime could take the name for an option.
  return name.empty() || name[0] == '-' || name.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos;
}

}  // namespace

Err validateServiceSpec(const checks::ServiceSpec& svc) {
  // One to 63 characters, lower-case letters, digits and inner dashes: a first character, then up
  // to 61 more and a last one. The name also becomes a network alias, so it has to be a valid host
  // name label.
  static const RE2 nameRe("[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?");
  if (!RE2::FullMatch(svc.Name, nameRe)) return Errorf("invalid service name {}", GoQuote(svc.Name));
  if (Err e = checks::ValidateImageRef(svc.Image)) {
    return Wrap(e, fmt::format("service {} image", GoQuote(svc.Name)));
  }
  if (Err e = checks::ValidateEnvMap(svc.Env)) {
    return Wrap(e, fmt::format("service {} env", GoQuote(svc.Name)));
  }
  // Program arguments end at the first NUL, so the rest of the command would be lost without a
  // word.
  if (svc.Ready.find('\0') != std::string::npos) {
    return Errorf("service {} ready command contains NUL", GoQuote(svc.Name));
  }
  return {};
}

// Validates the spec itself although startServices has done so already, so the arguments are never
// built from an unchecked one.
Result<std::vector<std::string>> serviceRunArgs(const std::string& container, const std::string& network,
                                                const std::string& envFilePath, const checks::ServiceSpec& svc) {
  if (Err e = validateServiceSpec(svc)) return e;
  if (badContainerName(container)) return Errorf("invalid service container name {}", GoQuote(container));
  auto memory = cappedMemoryLimit(svc.Memory, "1g");
  if (!memory) return Wrap(memory.error(), fmt::format("service {} memory", GoQuote(svc.Name)));
  auto cpus = cappedCPULimit("", "1");
  if (!cpus) return Wrap(cpus.error(), fmt::format("service {} cpus", GoQuote(svc.Name)));
  std::vector<std::string> a = {"run", "-d", "--name", container, "--network", network,
                                "--security-opt=no-new-privileges", "--pids-limit=2048", "--memory=" + *memory,
                                "--cpus=" + *cpus};
  // On the host's network there is no separate network in which an alias could be resolved.
  if (network != "host") a.insert(a.end(), {"--network-alias", svc.Name});
  if (!envFilePath.empty()) a.insert(a.end(), {"--env-file", envFilePath});
  // "--" ends the options, so the image cannot be read as one.
  a.insert(a.end(), {"--", svc.Image});
  return a;
}

// Has three outcomes: an error when setup fails or the context ends, an empty optional when the
// service is ready, and a RunResult when the service itself failed. The caller must call stop in
// the first and the last case, since a container may already exist.
Result<std::optional<RunResult>> runServices::start(const Context& ctx, const checks::ServiceSpec& svc) {
  auto suffix = randomSuffix();
  if (!suffix) return suffix.error();
  std::string name = "tarnwick-svc-" + *suffix;
  auto env = writeContainerEnvFile(svc.Env);
  if (!env) return env.error();
  auto args = serviceRunArgs(name, network, env->path, svc);
  if (!args) {
    env->cleanup();
    return args.error();
  }
  auto started = runtimeCall(ctx, rt, *args, true);
  // The runtime reads the file while it creates the container, so the file can go as soon as `run
  // -d` has returned, whether that worked or not.
  env->cleanup();
  // Noted before the result is looked at: a failed `run` can leave a created container behind, and
  // stop removes just the names listed here.
  containers.push_back(name);
  if (!started || !started->status.Success()) {
    std::string log = started ? started->out : started.error().Text();
    return std::optional<RunResult>(erroredRun("service " + svc.Name + " did not start", log));
  }
  // Without a ready command, a service counts as ready once its container has started.
  if (TrimSpace(svc.Ready).empty()) return std::optional<RunResult>();

  Clock::duration limit = svc.ReadyTimeout > Duration::zero() ? Clock::duration(svc.ReadyTimeout)
                                                               : Clock::duration(kDefaultReady);
  Clock::time_point deadline = DeadlineAfter(Clock::now(), limit);
  for (;;) {
    if (Err e = ctx.Error()) return e;
    {
      // Each probe gets only the time left: a readiness command that never
      // returns cannot outlast the limit.
      auto [pctx, cancel] = ctx.WithDeadline(deadline);
      auto probe = runtimeCall(pctx, rt, {"exec", "--", name, "sh", "-c", svc.Ready}, false);
      if (probe && probe->status.Success()) return std::optional<RunResult>();
    }
    if (Err e = ctx.Error()) return e;
    {
      // The look at the container always runs, also after a probe that
      // used up the time, within a limit of its own.
      auto [ictx, cancel] = ctx.WithTimeout(waits().probeTimeout);
      auto running = runtimeCall(ictx, rt, {"inspect", "--format", "{{.State.Running}}", "--", name}, true);
      // Only a clear "false" ends the wait. If the look itself fails, the loop goes on until the
      // deadline.
      if (running && running->status.Success() && TrimSpace(running->out) == "false") {
        return std::optional<RunResult>(failed("exited before it was ready", name, svc));
      }
    }
    // Tested after the probe, so even a very short limit gets one attempt.
    if (Clock::now() > deadline) {
      return std::optional<RunResult>(failed("was not ready after " + FormatDuration(limit), name, svc));
    }
    if (Err e = ctx.Sleep(waits().readyPause)) return e;
  }
}

// Reads the container's last 40 log lines, so it has to run before stop removes the container. If
// the logs cannot be read, the result is still made, without them.
RunResult runServices::failed(const std::string& reason, const std::string& container,
                              const checks::ServiceSpec& svc) const {
  auto [lctx, cancel] = Context::Background().WithTimeout(waits().removeTimeout);
  auto logs = runtimeCall(lctx, rt, {"logs", "--tail", "40", "--", container}, true);
  std::string text = logs ? logs->out : "";
  return erroredRun(fmt::format("service {} {}", svc.Name, reason),
                    fmt::format("service {} ({}) {}; its last log lines:\n{}", svc.Name, svc.Image, reason, text));
}

void runServices::stop() const {
  // The containers go first, because the runtime refuses to remove a network that still has
  // containers attached.
  for (const auto& c : containers) removeContainer(rt.Path, c);
  if (network.empty() || network == "host") return;
  auto [nctx, cancel] = Context::Background().WithTimeout(waits().removeTimeout);
  (void)runtimeCall(nctx, rt, {"network", "rm", "--", network}, false);
}

Result<startedServices> startServices(const Context& ctx, const RuntimeInfo& rt, const checks::CheckSpec& check) {
  startedServices out;
  if (check.Services.empty()) return out;
  // All specs are checked before anything is created, so a bad last one leaves nothing to clean
  // up.
  for (const auto& svc : check.Services) {
    if (Err e = validateServiceSpec(svc)) return e;
  }
  auto suffix = randomSuffix();
  if (!suffix) return suffix.error();
  auto s = std::make_unique<runServices>();
  s->rt = rt;
  s->network = "tarnwick-net-" + *suffix;
  if (HostNetwork()) {
    s->network = "host";
    for (const auto& svc : check.Services) s->hosts.push_back(svc.Name);
  } else {
    std::vector<std::string> args = {"network", "create"};
    // An internal network lets the containers reach each other but not the outside, which is what
    // a check without Network gets.
    if (!check.Network) args.push_back("--internal");
    args.insert(args.end(), {"--", s->network});
    auto made = runtimeCall(ctx, rt, args, true);
    if (!made || !made->status.Success()) {
      std::string why = made ? TrimSpace(made->out) : "";
      if (why.empty()) why = made ? made->ExitErr().Text() : made.error().Text();
      return Errorf("create the run's network: {}", why);
    }
  }
  std::vector<std::string> items;
  for (const auto& svc : check.Services) {
    auto t0 = Clock::now();
    auto started = s->start(ctx, svc);
    // The first test is for an error, the second for a failed service inside the optional. Either
    // way the services already running and the network are removed before returning.
    if (!started || *started) {
      s->stop();
      if (!started) return started.error();
      out.failed = std::move(**started);
      return out;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    // Rounds to the nearest tenth of a second: 1249ms gives 1299 / 100 * 100 = 1200ms, and 1250ms
    // gives 1300ms.
    auto rounded = std::chrono::milliseconds((took.count() + 50) / 100 * 100);
    items.push_back(fmt::format("{} ({}, ready in {})", svc.Name, svc.Image, FormatDuration(rounded)));
  }
  out.note = "started services: " + Join(items, ", ");
  // Handed over only when each service is ready; from here on the caller owns the running
  // containers and has to see that they are stopped.
  out.services = std::move(s);
  return out;
}

}  // namespace tw::checkexec
