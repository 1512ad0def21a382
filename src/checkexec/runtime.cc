/*
 * Decides which container runtime can be used by asking each program on the search path for its
 * `info`. The lock is held during the probe, so callers that arrive together wait for one answer
 * instead of each starting their own. Only a usable runtime is kept; after a failure the next call
 * probes again, so a daemon started later is found.
 */
#include "checkexec/runtime.h"

#include <mutex>
#include <optional>

#include "base/process.h"
#include "base/strings.h"
#include "checkexec/capped_log.h"
#include "checkexec/isolation.h"
#include "checkexec/settings_internal.h"

namespace tw::checkexec {
namespace {

std::mutex detectMu;
std::optional<RuntimeInfo> remembered;

}  // namespace

runnerWaits& waits() {
  static runnerWaits w;
  return w;
}

std::string lastLine(std::string_view text) {
  std::string t = TrimSpace(text);
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

RuntimeInfo probeRuntime(const Context& ctx, const std::string& name, const std::string& path) {
  auto [c, cancel] = ctx.WithTimeout(waits().probeTimeout);
  // Podman prints a plain true or false, docker a JSON list in which a rootless daemon has an
  // entry "name=rootless".
  std::string format = name == "podman" ? "{{.Host.Security.Rootless}}" : "{{json .SecurityOptions}}";
  StreamedRunOptions o;
  o.process.argv = {path, "info", "--format", format};
  o.process.env = containerClientEnv();
  o.process.newProcessGroup = true;
  // The answer is one short line; a runtime that prints without end costs
  // no more than a check's log.
  cappedBuffer out;
  o.output = [&out](std::string_view b) { out.Write(b); };
  o.waitDelay = std::chrono::seconds(1);
  auto r = RunStreamed(o, c);
  cancel();
  RuntimeInfo info;
  info.Path = path;
  info.Name = name;
  std::string text = out.String();
  Err failure;
  if (!r) {
    failure = r.error();
  } else if (r->stopped) {
    // Output of a probe that was cut short is dropped, so the reason given is the deadline and not
    // half an answer.
    failure = c.Error() ? c.Error() : MakeError(r->status.String());
    text.clear();
  } else if (!r->status.Success()) {
    failure = MakeError(r->status.String());
  }
  if (failure) {
    // Programs tend to put the real reason last; without any output the exit status or the start
    // error stands in.
    std::string why = lastLine(text);
    if (why.empty()) why = failure.Text();
    info.err = Errorf("{} is installed but does not answer: {}", name, why);
    return info;
  }
  std::string answer = TrimSpace(text);
  info.Rootless = name == "podman" ? answer == "true" : answer.find("rootless") != std::string::npos;
  return info;
}

RuntimeInfo probeRuntimes(const Context& ctx) {
  Err first;
  for (const char* name : {"docker", "podman"}) {
    auto path = LookPath(name);
    if (!path) continue;
    RuntimeInfo info = probeRuntime(ctx, name, *path);
    if (info.OK()) return info;
    // When both fail, docker's reason is the one reported, because it is probed first.
    if (!first) first = info.err;
  }
  RuntimeInfo none;
  none.err = first ? first : MakeError("no container runtime found (install docker or podman)");
  return none;
}

RuntimeInfo DetectRuntime(const Context& ctx) {
  std::lock_guard<std::mutex> lock(detectMu);
  if (remembered) return *remembered;
  RuntimeInfo info = probeRuntimes(ctx);
  if (info.OK()) remembered = info;
  return info;
}

void forgetRuntimeForTest() {
  std::lock_guard<std::mutex> lock(detectMu);
  remembered.reset();
}

}  // namespace tw::checkexec
