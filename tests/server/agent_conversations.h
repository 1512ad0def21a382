// The server's side of agent conversations (agent_conversations.cc): the
// records a pushed start makes and what the stream reports about them.
#ifndef TW_TESTS_SERVER_AGENT_CONVERSATIONS_H_
#define TW_TESTS_SERVER_AGENT_CONVERSATIONS_H_

#include <map>
#include <set>
#include <string>

#include "base/json.h"
#include "proto/core/v1/agent.pb.h"

namespace tw::testserver {

class Model;
class TestServer;

struct ServerConversation {
  std::string id, daemonID, account, slice, sliceID, title, role;
  std::string status;  // starting, active, closed
  std::string workspaceSubdir;
  int startedReports = 0;
  std::set<int64_t> userSeqs;
};

// Guarded by the model's lock.
struct ConversationRecords {
  explicit ConversationRecords(Model&) {}
  std::map<std::string, ServerConversation> byID;
};

ConversationRecords& ConversationsOf(TestServer& server);
// A message agent.send pushed to a daemon (start, user_message, close).
void RecordPushedMessage(TestServer& server, const std::string& daemonID,
                         const tarnwick::core::v1::ServerMessage& m);
// A message a daemon sent; `freshEvent`: its event's client_seq is new.
void RecordDaemonMessage(TestServer& server, const tarnwick::core::v1::DaemonMessage& m, bool freshEvent);
// The conversation record of GetConversationEvents (the id alone when the
// server has none). Caller holds the model's lock.
void FillConversation(TestServer& server, const std::string& id, tarnwick::core::v1::Conversation* out);
// The agent.conversations control op.
void RegisterAgentConversations(TestServer& server);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_AGENT_CONVERSATIONS_H_
