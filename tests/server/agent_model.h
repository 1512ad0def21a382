// Agent daemons as the server keeps them: one record per account and
// registered name, its live stream (if any), every message it sent, the
// conversation events it delivered (once per client_seq, with gaps and
// reorders noted), its standby state and its doorbell connections.
#ifndef TW_TESTS_SERVER_AGENT_MODEL_H_
#define TW_TESTS_SERVER_AGENT_MODEL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/json.h"
#include "base/result.h"
#include "proto/core/v1/agent.pb.h"

namespace tw::testserver {

class Model;

namespace agentapi = tarnwick::core::v1;

// How the server behaves on Connect (agent.behaviour).
struct AgentBehaviour {
  int pingIntervalMs = 1000;       // 0: never ping
  bool autoAck = true;             // "ack": "auto" or "off"
  int ackDelayMs = 0;              // acknowledgements go out this late
  int ackEvery = 1;                // acknowledge every N-th event of a conversation
  std::string firstReply = "registered";  // "registered", "blank_id" or "ping"
  int stopReadingMs = 0;           // after registering, read nothing for this long
  std::string checkAck = "auto";   // check updates: "auto" (acknowledged) or "off" (never)
  int checkAckDelayMs = 0;         // check acknowledgements go out this late
};

// What StandbyPoll answers (agent.standby).
struct StandbySettings {
  bool supported = true;           // false: Unimplemented
  int64_t pollAfterMs = 30000;
  int64_t safetyPollAfterMs = 0;
  bool doorbell = true;            // offer the doorbell
  bool doorbellSilent = false;     // accept doorbell sockets but never write on them
};

// The server's side of one live Connect stream. The stream's writer thread
// sends what is queued in `out`; PushNow writes on the caller's thread.
struct AgentStreamLink {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<agentapi::ServerMessage> out;
  bool end = false;
  grpc::Status endStatus;
  // Set by the stream while it runs: writes one message (false: the call
  // ended). One write at a time: `writing` is held by whoever writes.
  std::function<bool(const agentapi::ServerMessage&)> write;
  bool writing = false;
  bool writeFailed = false;
  bool readDone = false;  // the daemon's side of the stream has ended
  void Push(agentapi::ServerMessage m);
  // Writes the message at once when nothing is queued or being written (a
  // message pushed by a control op reaches the daemon without waking the
  // writer thread), else queues it behind the others. Blocks while the
  // write lasts: never call it holding a model lock.
  void PushNow(agentapi::ServerMessage m);
  void End(grpc::Status st);
};

// One open doorbell socket (agent_doorbell.cc writes on it).
struct DoorbellSocket {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> out;
  bool drop = false;
  std::string origin;
  int pings = 0;
};

inline constexpr int64_t kUnsequencedKeptBytes = 64 << 20;

struct ConversationLog {
  std::map<int64_t, agentapi::AgentEvent> events;   // by client_seq
  // client_seq 0 (ephemeral, or unknown conversation): the newest ones, up to
  // kUnsequencedKeptBytes of text (each streaming update holds its item's
  // whole text, so keeping all of a long turn's would grow without end), and
  // how many arrived and their text bytes.
  std::deque<agentapi::AgentEvent> unsequenced;
  int64_t unsequencedKeptBytes = 0;
  int64_t unsequencedCount = 0;
  int64_t unsequencedBytes = 0;
  std::vector<std::string> notes;                   // "gap before 5", "reorder: 3 after 4", "duplicate 2"
  int64_t highest = 0;
  int64_t contiguous = 0;                           // 1..contiguous all stored
  int64_t acked = 0;
  int64_t sinceAck = 0;
  // When each event arrived (unix seconds) and its client_seq (0:
  // unsequenced), in arrival order: benchmarks time the way back with it.
  std::vector<std::pair<double, int64_t>> arrivals;
};

// The updates of one check run as they arrived (duplicates included), with
// duplicates and gaps noted.
struct CheckRunLog {
  std::string daemonID;
  std::vector<agentapi::CheckRunUpdate> updates;
  std::set<int64_t> seqs;
  std::vector<std::string> notes;  // "duplicate 2", "gap before 5"
  int64_t highest = 0;
  int64_t acked = 0;
  // The highest acknowledgement the stream has written: a test that breaks
  // the stream waits for it, as an unwritten one dies with the stream.
  int64_t ackWritten = 0;
  bool final = false;
  std::string status;
};

struct AgentDaemonRecord {
  std::string id;
  std::string subject;
  std::string name;
  std::string displayName;             // set by RenameDaemon ("" shows the name)
  std::vector<std::string> exposedTo;  // ids of the slices it is exposed to
  std::string createdAt;
  agentapi::RegisterDaemon registered;
  std::string state = "offline";  // online, detached, offline
  std::string lastSeen;
  int streams = 0;
  int polls = 0;
  bool pending = false;
  std::string doorbellToken;
  std::vector<agentapi::DaemonMessage> received;
  // run_checks sent while no stream was up: delivered on the next one.
  std::vector<agentapi::ServerMessage> queued;
  std::shared_ptr<AgentStreamLink> link;
  std::vector<std::shared_ptr<DoorbellSocket>> doorbells;
  std::vector<std::string> doorbellOrigins;
  int doorbellPings = 0;
};

class AgentModel {
 public:
  explicit AgentModel(Model& m) : model_(m) {}

  std::mutex mu;
  AgentBehaviour behaviour;
  StandbySettings standby;
  std::map<std::string, AgentDaemonRecord> daemons;        // by id
  std::map<std::string, ConversationLog> conversations;     // by conversation id
  std::condition_variable eventsCv;                         // a conversation event was stored
  std::map<std::string, CheckRunLog> checkRuns;             // by run id

  // Finds or makes the daemon of (subject, name). Caller holds mu.
  AgentDaemonRecord& Register(const std::string& subject, const agentapi::RegisterDaemon& reg);
  AgentDaemonRecord* Find(const std::string& id);
  AgentDaemonRecord* FindByName(const std::string& subject, const std::string& name);
  AgentDaemonRecord* FindByDoorbellToken(const std::string& token);
  // Stores an event once per client_seq; the acknowledgement to send, if any.
  std::optional<agentapi::EventAck> StoreEvent(const agentapi::AgentEvent& ev);
  // Stores a check update; the acknowledgement (of the highest client_seq
  // seen) when `ack` is set. Caller holds mu.
  std::optional<agentapi::CheckRunAck> StoreCheckUpdate(const std::string& daemonID,
                                                        const agentapi::CheckRunUpdate& u, bool ack);
  // A seeded daemon ({"owner", "name", ...}, README); caller holds mu.
  Result<AgentDaemonRecord*> SeedDaemon(const Json& spec);
  Json DaemonJSON(const AgentDaemonRecord& d) const;
  std::string Now() const;

 private:
  Model& model_;
  int nextID_ = 1;
};

// The server message agent.send's JSON names (protobuf's JSON form). A user
// message in the plain form the tests and benchmarks send is built directly;
// protobuf's JSON parser cost a tenth of a millisecond on the way of each.
Result<agentapi::ServerMessage> ServerMessageFromJSON(const Json& j);

class TestServer;
AgentModel& Agents(TestServer& server);
// ListDaemons, RenameDaemon, ExposeDaemon, UnexposeDaemon and the
// "daemons" seed part (agent_manage.cc).
void RegisterAgentManagement(TestServer& server);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_AGENT_MODEL_H_
