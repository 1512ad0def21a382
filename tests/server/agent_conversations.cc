// Agent conversations as the server keeps them: the record a pushed `start`
// makes (daemon, slice, role, title, status), the user messages it pushes
// (stored as user/message events with their seq), the daemon's durable
// events (once per client_seq) and `started` reports. Events live in the
// changeset store's conversation lists, which GetConversationEvents reads.
#include "server/agent_conversations.h"

#include <google/protobuf/util/json_util.h>

#include "server/changeset_model.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Turns the traffic between server and daemons into conversation state. Pushed messages and daemon
// reports update a record by conversation id, while user messages and durable daemon events also
// go through appendEvent into the changeset store's lists. Record changes and appends happen under
// the model's lock, taken separately for each step. FillConversation and the control op read the
// records back.
void appendEvent(TestServer& server, api::ConversationEvent ev) {
  auto lock = server.model().Acquire();
  auto& events = ChangesetsOf(server).conversations()[ev.conversation_id()];
  ev.set_id(server.model().NewID("ev"));
  // Numbering is per conversation and follows the last stored event: an empty list gives 1, a last
  // seq of 7 gives 8. The lock is held from here to the push, so two writers cannot get the same
  // number.
  ev.set_seq(events.empty() ? 1 : events.back().seq() + 1);
  ev.set_created_at(server.model().NowText());
  events.push_back(std::move(ev));
}

}  // namespace

// Takes no lock itself; callers hold the model's lock while they use byID.
ConversationRecords& ConversationsOf(TestServer& server) { return server.model().Ext<ConversationRecords>(); }

void RecordPushedMessage(TestServer& server, const std::string& daemonID, const api::ServerMessage& m) {
  ConversationRecords& recs = ConversationsOf(server);
  if (m.has_start()) {
    auto lock = server.model().Acquire();
    // Creates the record or overwrites the named fields of an existing one. The seen user seqs,
    // the workspace folder and the count of started reports are kept.
    ServerConversation& c = recs.byID[m.start().conversation_id()];
    c.id = m.start().conversation_id();
    c.daemonID = daemonID;
    c.account = m.start().slice().account();
    c.slice = m.start().slice().slice();
    c.sliceID = m.start().slice_id();
    c.title = m.start().title();
    c.role = m.start().role();
    c.status = "starting";
  }
  if (m.has_user_message()) {
    const auto& um = m.user_message();
    {
      auto lock = server.model().Acquire();
      // A user message may come before any start; the record then holds little more than its id.
      // In the check below, seq 0 is stored every time, while a second message with seq 3 returns
      // before an event is made.
      ServerConversation& c = recs.byID[um.conversation_id()];
      c.id = um.conversation_id();
      // A repeated seq is delivered again but stored once.
      if (um.seq() > 0 && !c.userSeqs.insert(um.seq()).second) return;
    }
    api::ConversationEvent ev;
    ev.set_conversation_id(um.conversation_id());
    ev.set_role("user");
    ev.set_type("message");
    ev.set_text(um.text());
    // Called outside the block above, so the lock is released before appendEvent takes it.
    appendEvent(server, std::move(ev));
  }
  if (m.has_close()) {
    auto lock = server.model().Acquire();
    // Looked up with find, so closing an unknown conversation makes no record.
    if (auto it = recs.byID.find(m.close().conversation_id()); it != recs.byID.end()) it->second.status = "closed";
  }
}

void RecordDaemonMessage(TestServer& server, const api::DaemonMessage& m, bool freshEvent) {
  ConversationRecords& recs = ConversationsOf(server);
  if (m.has_started()) {
    auto lock = server.model().Acquire();
    // Also creates a record when no start was seen for this id.
    ServerConversation& c = recs.byID[m.started().conversation_id()];
    c.id = m.started().conversation_id();
    c.status = "active";
    c.workspaceSubdir = m.started().workspace_subdir();
    // Counts repeats too, so a test can tell whether a daemon reported the same conversation
    // twice.
    c.startedReports++;
  }
  // A resent event (not fresh) would be stored twice, and ephemeral ones are not kept at all.
  if (m.has_event() && freshEvent && !m.event().ephemeral()) {
    api::ConversationEvent ev;
    ev.set_conversation_id(m.event().conversation_id());
    ev.set_role(m.event().role());
    ev.set_type(m.event().type());
    ev.set_text(m.event().text());
    ev.set_data_json(m.event().data_json());
    ev.set_item_id(m.event().item_id());
    // The daemon's own number is kept beside the seq that appendEvent assigns; the two count
    // independently.
    ev.set_client_seq(m.event().client_seq());
    appendEvent(server, std::move(ev));
  }
}

void FillConversation(TestServer& server, const std::string& id, api::Conversation* out) {
  ConversationRecords& recs = ConversationsOf(server);
  out->set_id(id);
  // A lookup with find leaves the records unchanged when the id is unknown.
  auto it = recs.byID.find(id);
  if (it == recs.byID.end()) return;
  const ServerConversation& c = it->second;
  out->set_daemon_id(c.daemonID);
  out->set_slice_id(c.sliceID);
  out->mutable_slice()->set_account(c.account);
  out->mutable_slice()->set_slice(c.slice);
  out->set_title(c.title);
  out->set_status(c.status);
  out->set_workspace_subdir(c.workspaceSubdir);
  out->set_role(c.role);
}

// Sends everything in the record except the seen user seqs, which serve to detect repeats.
Json ConversationJSON(const ServerConversation& c) {
  return Json{{"id", c.id},           {"daemon_id", c.daemonID}, {"account", c.account},
              {"slice", c.slice},     {"slice_id", c.sliceID},   {"title", c.title},
              {"role", c.role},       {"status", c.status},      {"workspace_subdir", c.workspaceSubdir},
              {"started_reports", c.startedReports}};
}

void RegisterAgentConversations(TestServer& server) {
  server.AddControlOp("agent.conversations", [&server](const Json& args) -> Result<Json> {
    auto lock = server.model().Acquire();
    ConversationRecords& recs = ConversationsOf(server);
    // Arguments that are no object count as no id, which selects the full list.
    std::string id = args.is_object() ? args.value("conversation_id", std::string()) : std::string();
    if (!id.empty()) {
      auto it = recs.byID.find(id);
      // An unknown id answers null rather than an error, so a test can poll until the record
      // appears.
      if (it == recs.byID.end()) return Json(nullptr);
      return ConversationJSON(it->second);
    }
    Json out = Json::array();
    // The map is ordered, so the list comes sorted by conversation id.
    for (const auto& [cid, c] : recs.byID) out.push_back(ConversationJSON(c));
    return out;
  });
}

}  // namespace tw::testserver
