// The records of one parsed checks.yaml: the file's defaults, its checks
// with the defaults applied, its services, and the checks set aside with
// their problems.
#ifndef TW_CHECKS_CHECKS_FILE_H_
#define TW_CHECKS_CHECKS_FILE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time_format.h"

namespace tw::checks {

// How a check image is built.
struct Build {
  std::string Context;  // "." when not given
  std::string Dockerfile;
  std::vector<std::string> Inputs;
  Duration Timeout{0};  // zero when not given
};

// One check with the file's defaults applied.
struct Check {
  std::string Description;
  std::string Run;  // never empty
  std::string Image;  // empty when Build is set
  std::optional<checks::Build> Build;
  std::vector<std::string> Setup;
  std::vector<std::string> Services;  // services of the same file
  std::vector<std::string> Cache;
  std::vector<std::string> Paths;  // trigger globs
  std::vector<std::string> Include;
  std::string WorkingDir;  // "." when not given
  std::map<std::string, std::string> Env;
  bool Network = false;
  std::string Memory;
  std::string CPUs;
  Duration Timeout{0};
  std::string StartedBy;  // "patchset" or "trigger"
  bool Required = false;
};

// A check set aside: its local name and why.
struct CheckProblem {
  std::string Name;
  std::string Message;
};

struct Defaults {
  std::string Image;
  std::optional<checks::Build> Build;
  std::vector<std::string> Setup;
  std::vector<std::string> Cache;
  Duration Timeout{0};
  std::map<std::string, std::string> Env;
  bool Network = false;
  std::string Memory;
  std::string CPUs;
  std::string StartedBy;  // "patchset" when not given, or "trigger"
  bool Required = false;
};

// A service container beside checks.
struct Service {
  std::string Image;  // never empty
  std::map<std::string, std::string> Env;
  std::string Ready;
  Duration ReadyTimeout{0};
  std::string Memory;
};

// One checks.yaml as its partial parse returns it.
struct File {
  int64_t Version = 1;
  checks::Defaults Defaults;
  std::map<std::string, Check> Checks;  // only the checks that parsed
  std::map<std::string, Service> Services;
  std::vector<CheckProblem> Problems;
};

}  // namespace tw::checks

#endif  // TW_CHECKS_CHECKS_FILE_H_
