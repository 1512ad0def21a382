// agent doctor: whether this machine can run an agent daemon. The probes
// that reach the machine are replaceable, so the checks run against
// substitutes in tests.
#ifndef TW_AGENTD_DOCTOR_H_
#define TW_AGENTD_DOCTOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/credentials.h"
#include "base/context.h"
#include "base/err.h"
#include "base/json.h"
#include "base/result.h"
#include "checkexec/runtime.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::agentd {

struct DoctorCheck {
  std::string Name, Status, Detail;
  Json ToJSON() const;
};

// Each probe may be absent; MergeDoctorProbes fills the real ones in.
struct DoctorProbes {
  std::function<checkexec::RuntimeInfo(const Context&)> DetectRuntime;
  std::function<Result<std::string>()> CacheRoot;
  std::function<Result<uint64_t>(const std::string&)> FreeBytes;
  std::function<Result<std::string>(const std::string&)> LookPath;
  // Standard output and standard error together.
  std::function<Result<std::string>(const Context&, const std::string&, const std::vector<std::string>&)>
      CommandOutput;
  // Whether repository code runs in user namespaces of its own here
  // (base's IsolationAvailable).
  std::function<bool()> RepoCodeIsolation;
  // Whether it also gets a PID namespace of its own (base's
  // PidIsolationAvailable).
  std::function<bool()> RepoCodePidIsolation;
};

DoctorProbes MergeDoctorProbes(const DoctorProbes* given);

// Where the system offers no measure of free space.
const Err& ErrDiskSpaceUnknown();
// The bytes free for this user on the file system holding the path.
Result<uint64_t> DoctorFreeBytes(const std::string& path);
// The path itself when it exists, else its nearest existing parent (the
// root when nothing above exists).
std::string nearestExistingAncestor(const std::string& path);

using TokenDescriber = std::function<auth::TokenDescription(std::string_view)>;

// The automation set is the first four checks and the last
// ("repository code").
std::vector<DoctorCheck> RunDoctorChecks(const Context& ctx, bool automation, const DoctorProbes& probes,
                                         const std::string& token, const std::string& subjectID,
                                         const std::string& configPath, const Err& readErr,
                                         const TokenDescriber& describe);
// The checks over the saved sign-in (the file only), with the given probes
// merged over the real ones.
std::vector<DoctorCheck> agentDoctorChecks(const Context& ctx, bool automation, const cli::Runner& r,
                                           const DoctorProbes* probes = nullptr);
// agent_doctor_failed when a check failed.
Err DoctorFailure(const std::vector<DoctorCheck>& checks);
Err runAgentDoctor(const Context& ctx, bool automation, const cli::Runner& r, const cli::Options& opts,
                   const DoctorProbes* probes = nullptr);

std::unique_ptr<cli::Command> agentDoctorCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::agentd

#endif  // TW_AGENTD_DOCTOR_H_
