// The automation runs of the test server: runs and step runs with their
// statuses, inputs, outputs and numbered log chunks, and the scripts that
// move a run on one step per GetAutomationRun, so a client that follows a
// run is tested without waiting.
#ifndef TW_TESTS_SERVER_AUTOMATION_MODEL_H_
#define TW_TESTS_SERVER_AUTOMATION_MODEL_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "proto/core/v1/automation.pb.h"
#include "server/model.h"

namespace tw::testserver {

class TestServer;

// How the log listing behaves.
struct AutomationBehaviour {
  // Chunks per ListAutomationRunLogs page.
  int logPageSize = 500;
  // Every page starts at the first chunk whatever the cursor: a server whose
  // pages never move on.
  bool logPagesIgnoreCursor = false;
  // The script (updates, one per GetAutomationRun) that the next runs made
  // by RunAutomation and RerunAutomationRun get, one list each.
  std::deque<std::vector<Json>> nextRunPolls;

  Json ToJSON() const;
};

struct AutomationRunRecord {
  tarnwick::core::v1::AutomationRun run;
  // Generated chunks come first (seq 1..generated), each `generatedBytes`
  // long and ending in a newline, made when read; then the stored ones.
  int64_t generated = 0;
  int64_t generatedBytes = 0;
  std::string generatedStream = "stdout";
  std::vector<tarnwick::core::v1::AutomationRunLog> logs;
  // Updates applied one per GetAutomationRun, before it answers.
  std::deque<Json> script;

  int64_t LastSeq() const;
  // The chunks after `after`, at most `limit`.
  std::vector<tarnwick::core::v1::AutomationRunLog> LogsAfter(int64_t after, int limit) const;
};

class AutomationStore {
 public:
  explicit AutomationStore(Model& m) : m_(m) {}

  // Assigns the id (run_N), created_at and defaults the caller left empty.
  AutomationRunRecord& Add(tarnwick::core::v1::AutomationRun run);
  AutomationRunRecord* Find(const std::string& id);
  // Newest first.
  std::vector<AutomationRunRecord*> NewestFirst();

  // An update: {status, error, outputs, details_url, logs: [{stream, chunk}],
  // generate_logs: {count, bytes, stream}}. A finishing status sets
  // finished_at.
  Err Apply(AutomationRunRecord& rec, const Json& update);
  void AppendLog(AutomationRunRecord& rec, const std::string& stream, const std::string& chunk);

  AutomationBehaviour& behaviour() { return behaviour_; }

 private:
  Model& m_;
  std::map<std::string, AutomationRunRecord> runs_;
  std::vector<std::string> order_;
  AutomationBehaviour behaviour_;
};

AutomationStore& AutomationsOf(TestServer& server);

bool IsFinishedRunStatus(const std::string& status);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_AUTOMATION_MODEL_H_
