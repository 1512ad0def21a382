// The config command package: list, get and set over config.json.
#ifndef TW_AUTH_CONFIG_CMD_H_
#define TW_AUTH_CONFIG_CMD_H_

#include <memory>
#include <string>

#include "cli/app.h"
#include "cli/output.h"
#include "cli/command.h"

namespace tw::auth::configcmd {

// The record of config list and config set; the token itself never appears.
struct output {
  std::string ConfigPath;
  std::string ServerAddr;
  std::string SubjectID;
  bool TokenPresent = false;
  Json ToJSON() const;
};

// The config group. The run functions read `opts` when they run.
std::unique_ptr<cli::Command> NewCommand(cli::AppPtr app, cli::Options* opts);

}  // namespace tw::auth::configcmd

#endif  // TW_AUTH_CONFIG_CMD_H_
