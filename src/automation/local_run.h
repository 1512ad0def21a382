// Local runs of worker automations (`tw automation run --local`): the
// automation is taken from the workspace's files and its module run with
// node through the local harness (harness.mjs, embedded at build time),
// which imitates the service's trigger dispatcher. No call reaches the
// server.
#ifndef TW_AUTOMATION_LOCAL_RUN_H_
#define TW_AUTOMATION_LOCAL_RUN_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_format.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::automation {

// What a local run reads of one automation; every other key is ignored.
struct localAction {
  static constexpr const char* kYAMLName = "automation.localAction";
  std::string worker;
};
struct localAutomation {
  static constexpr const char* kYAMLName = "automation.localAutomation";
  std::optional<std::vector<std::string>> on, secrets, reveal, network;
  localAction action;
};
struct localAutomationsFile {
  static constexpr const char* kYAMLName = "automation.localAutomationsFile";
  std::map<std::string, localAutomation> automations;
};

// Decodes an automations.yaml leniently: unknown keys ignored, a value of
// another shape refused with the reader's message. A file without a
// document has no automations.
Result<localAutomationsFile> decodeLocalAutomationsFile(std::string_view text);

struct localAutomationMatch {
  std::string folder;  // the automation's folder
  std::string root;    // the folder above the account's folder
  std::string name;
  localAutomation automation;
};

// Climbs from `start` to the file system's top, reading
// .tarnwick/automations.yaml in folders whose path ends with
// /<account>[/<folder of the id>], until one defines the id's name.
// invalid_automations for a file that does not decode, automation_not_found
// at the top; other read failures as they are.
Result<localAutomationMatch> findLocalAutomation(const std::string& start, const std::string& account,
                                                 const std::string& id);

// What `run --local` was given.
struct localRunRequest {
  std::string account{};
  std::string automation{};
  std::vector<std::string> inputs{};
  // NAME=value; NAME[=VARIABLE] read from the environment; NAME=path read
  // from a file. Later pairs replace earlier ones, in this order of forms.
  std::vector<std::string> secrets{}, secretEnv{}, secretFiles{};
  std::vector<std::string> callbacks{};
};

// The secret values of the three forms; invalid_argument for a malformed
// value, an unset variable, an unreadable file or a value that is not UTF-8.
Result<std::map<std::string, std::string>> parseLocalSecrets(const localRunRequest& req, const cli::Runner& r);

// The event handed to onEvent (members in name order).
Json localAutomationEvent(const std::string& id, const std::string& name, const std::string& account,
                          const std::map<std::string, std::string>& inputs, SysTime now);

// The harness's configuration, members in the order the harness reads.
struct localHarnessInput {
  std::string script{}, root{}, folderDir{};
  Json event{};
  const localAutomation* automation = nullptr;
  std::map<std::string, std::string> secretValues{};
  std::vector<std::string> callbacks{};
};
Json localAutomationConfig(const localHarnessInput& in);

// The harness's message for a fetch whose whole URL is a secret.
extern const char* const kWholeURLMessage;

// The text of harness.mjs.
std::string_view localHarnessText();

Err runLocalAutomation(const Context& ctx, const localRunRequest& req, const cli::Runner& r,
                       const cli::Options& opts);

}  // namespace tw::automation

#endif  // TW_AUTOMATION_LOCAL_RUN_H_
