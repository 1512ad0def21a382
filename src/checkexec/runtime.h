// Finding the local container runtime (docker, then podman) through its
// command line, once per process once one answers.
#ifndef TW_CHECKEXEC_RUNTIME_H_
#define TW_CHECKEXEC_RUNTIME_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"

namespace tw::checkexec {

struct RuntimeInfo {
  std::string Path;  // the program as found on the search path
  std::string Name;  // "docker" or "podman"
  bool Rootless = false;
  Err err;  // why it cannot be used

  bool OK() const { return !err && !Path.empty(); }
};

// Under one process-wide lock: a remembered usable runtime, else a probe of
// docker and podman (remembered when usable). Failures are carried in err.
RuntimeInfo DetectRuntime(const Context& ctx);

RuntimeInfo probeRuntimes(const Context& ctx);
RuntimeInfo probeRuntime(const Context& ctx, const std::string& name, const std::string& path);
// The last line of the trimmed text.
std::string lastLine(std::string_view text);

// Tests: forget the remembered runtime.
void forgetRuntimeForTest();

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_RUNTIME_H_
