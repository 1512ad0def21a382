// agent install and uninstall: the daemon as a per-user service (a systemd
// user unit on Linux, a launchd agent on macOS). The parts of the machine
// they touch are replaceable probes, so the logic runs against substitutes.
#ifndef TW_AGENTD_SERVICE_H_
#define TW_AGENTD_SERVICE_H_

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::agentd {

// What a service command printed (standard output and error together) and
// how it failed.
struct ServiceCommandResult {
  std::string output;
  Err err;
};

struct ServiceProbes {
  std::string OSName;  // "linux", "darwin", "windows", ...
  std::function<Result<std::string>()> Executable;
  std::function<Result<std::string>(const std::string&)> EvalSymlinks;
  std::function<Result<std::string>(const std::string&)> LookPath;
  std::function<ServiceCommandResult(const Context&, const std::string&, const std::vector<std::string>&)> Command;
  std::function<std::vector<std::string>()> Environ;
  std::function<int()> UID;
  std::function<std::string()> UserName;
  // The user database's home folder; absent means no lookup.
  std::function<Result<std::string>()> UserHome;
};

// The operating system's probes, with the given record's set fields over
// them; UserHome is always the given record's.
ServiceProbes MergeServiceProbes(const ServiceProbes* given);

struct InstallOptions {
  std::string Name{};
  bool Automation = false;
  bool CI = false;
  bool Print = false;
  std::vector<std::string> Slices{};
};

// The trimmed name, or this machine's name; invalid_args outside the
// service name pattern.
Result<std::string> NormalizedServiceName(const std::string& name);
// The running program, links resolved; the search path's entry when it is
// the same file.
Result<std::string> ServiceExecutable(const ServiceProbes& probes);
// The user database's home, else the given one; no_home when neither.
Result<std::string> ServiceHome(const std::string& home, const ServiceProbes& probes);
// HOME, PATH and the TARNWICK_ variables that carry no secret, by name
// (ServiceSecretEnv) or by value (base's IsCredentialEnvValue).
std::map<std::string, std::string> ServiceEnvironment(const std::string& home,
                                                      const std::vector<std::string>& environ);
// Whether a name carries a secret: repository code's rule
// (IsCredentialEnvName), or it holds TOKEN, SECRET, PASSWORD or KEY.
bool ServiceSecretEnv(std::string_view name);

std::string systemdQuote(std::string_view s);
std::string xmlEscape(std::string_view s);

struct ServiceDefinition {
  std::string text;
  std::string path;     // the unit or property list
  std::string logPath;  // launchd only
};
// The definition for the system, its paths under the service home.
Result<ServiceDefinition> serviceDefinitionWithMode(const ServiceProbes& probes, const std::string& serviceHome,
                                                    const std::string& name, const std::string& program,
                                                    const std::string& workDir, const std::string& mode,
                                                    const std::map<std::string, std::string>& env,
                                                    const std::vector<std::string>& sliceKeys);

Err InstallService(const Context& ctx, const std::string& home, const std::string& workDir,
                   const std::vector<std::string>& sliceKeys, const ServiceProbes& probes, const InstallOptions& o,
                   bool quiet, std::ostream& out);
Err UninstallService(const Context& ctx, const std::string& home, const std::string& name, bool quiet,
                     std::ostream& out, const ServiceProbes& probes);

// The commands' run functions; the probes given are merged over the real ones.
Err runAgentInstall(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const InstallOptions& o,
                    const ServiceProbes* probes = nullptr);
Err runAgentUninstall(const Context& ctx, const std::string& name, const cli::Runner& r, const cli::Options& opts,
                      const ServiceProbes* probes = nullptr);

std::unique_ptr<cli::Command> agentInstallCommand(const cli::Runner& r, cli::Options* opts);
std::unique_ptr<cli::Command> agentUninstallCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::agentd

#endif  // TW_AGENTD_SERVICE_H_
