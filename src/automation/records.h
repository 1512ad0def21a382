// The JSON record of an automation run, and the text forms of runs, run
// logs and templates that the automation commands print.
#ifndef TW_AUTOMATION_RECORDS_H_
#define TW_AUTOMATION_RECORDS_H_

#include <map>
#include <string>
#include <vector>

#include "automationspec/output.h"
#include "base/err.h"
#include "base/json.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tarnwick::core::v1 {
class AutomationRun;
class AutomationRunLog;
class InspectAutomationTemplateResponse;
}  // namespace tarnwick::core::v1

namespace tw::automation {

// One run (or step run).
struct automationRunOutput {
  std::string ID, Automation, Status, Event, EventID, Action, TriggeredBy, TriggeredByKind;
  std::map<std::string, std::string> Inputs, Outputs;
  std::string Changeset;
  int32_t Attempt = 0, MaxAttempts = 0;
  std::string Error, CreatedAt, FinishedAt, Definition, DetailsURL, TemplateID, TemplateCommitID, ParentRunID;
  int32_t StepIndex = 0;
  std::string StepID;
  // Filled by the caller (show) with the run's step runs.
  std::vector<automationRunOutput> Steps;

  Json ToJSON() const;
};

automationRunOutput automationRunToOutput(const tarnwick::core::v1::AutomationRun& run);

// "a=1 b=2": keys in byte order, values as they are; "" for no members.
std::string formatKVMap(const std::map<std::string, std::string>& m);

// The finished run statuses.
bool isTerminalRunStatus(const std::string& status);

// A chunk of the stream stderr goes to standard error, any other to standard
// output, exactly as stored; escaped only when that stream is a terminal.
void printRunLogChunk(const cli::Runner& r, const tarnwick::core::v1::AutomationRunLog& chunk);

// printRunLogChunk for many chunks, with the terminal checks made once.
class runLogSink {
 public:
  explicit runLogSink(const cli::Runner& r);
  void write(const tarnwick::core::v1::AutomationRunLog& chunk) const;

 private:
  const cli::Runner& r_;
  bool outConsole_, errConsole_;
};

// The run's record as machine output, else "<verb> run <id> of <automation>"
// unless quiet.
Err printAutomationRun(const cli::Runner& r, const std::string& verb, const tarnwick::core::v1::AutomationRun& run,
                       const cli::Options& opts);

void printAutomationRunDetails(const cli::Runner& r, const automationRunOutput& run);

void printAutomationTemplateInspect(const cli::Runner& r, const tarnwick::core::v1::InspectAutomationTemplateResponse& resp,
                                    const automationspec::automationOutput& tmpl);

}  // namespace tw::automation

#endif  // TW_AUTOMATION_RECORDS_H_
