// The listings around changesets: ChangesetService/ListChangesets over the
// changeset store and AgentService/GetConversationEvents over seeded agent
// conversations; and the seeding of check runs, which
// CheckService/ListCheckRuns (changeset_service.cc) lists.
//
// Control ops:
//   conversation.events  {"conversation_id", "events": [{"role", "type", "text"}]}
//                        appends the events with the next sequence numbers
//                        -> {"conversation_id", "last_seq"}
//   check.put_runs       {"runs": [CheckRun in ProtoJSON]} (changeset_id
//                        required); a run without id gets one, without
//                        attempt 1 -> {"count"}
#include <algorithm>

#include <google/protobuf/util/json_util.h>

#include "proto/core/v1/agent.pb.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/check.pb.h"
#include "server/agent_conversations.h"
#include "server/changeset_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;

// Stands in for a request limit of zero or below; a positive limit is taken as it is, with no
// upper cap.
constexpr int kDefaultListLimit = 50;

// Walks the slice's changesets from the back, filters each, and copies the matches into the
// response until the limit is reached. Skipped changesets do not count towards the limit: with
// limit 2 and the newest three filtered out, the next two matches are still returned. The lock is
// held throughout because the walk reads the stored changesets in place.
grpc::Status listChangesets(CallCtx& ctx, const api::ListChangesetsRequest& req, api::ListChangesetsResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const auto& ref = req.authoring_slice();
  Slice* s = ReadableSlice(m, ctx.subjectId(), ref.account(), ref.slice());
  if (s == nullptr) {
    return grpc::Status(StatusCode::NOT_FOUND, "slice " + ref.account() + ":" + ref.slice() + " not found");
  }
  int limit = req.limit() > 0 ? req.limit() : kDefaultListLimit;
  // Newest first comes only from walking this list backwards, so it relies on AuthoredOn giving
  // the oldest first.
  auto all = ChangesetsOf(ctx.server()).AuthoredOn(*s);
  // Newest first.
  for (auto it = all.rbegin(); it != all.rend() && resp->changesets_size() < limit; ++it) {
    const api::Changeset& cs = **it;
    // The two filters combine: a changeset must equal status, if one is given, and be among
    // statuses, if there are some. A status outside a non-empty statuses list therefore matches
    // nothing.
    if (!req.status().empty() && cs.status() != req.status()) continue;
    if (!req.statuses().empty() &&
        std::find(req.statuses().begin(), req.statuses().end(), cs.status()) == req.statuses().end()) {
      continue;
    }
    // The response gets its own copy, so filling in paths and clearing fields below leaves the
    // stored changeset as it was.
    api::Changeset* out = resp->add_changesets();
    *out = cs;
    // The paths the current patchset touches.
    if (out->affected_paths().empty()) {
      // Reached only when the changeset carries no affected paths of its own. If no patchset has
      // the current id, the list stays empty.
      for (const auto& ps : cs.patchsets()) {
        if (ps.id() != cs.current_patchset_id()) continue;
        for (const auto& p : ps.changed_paths()) out->add_affected_paths(p);
      }
    }
    // The summary form leaves out what a listing line never shows.
    if (req.summary()) {
      // Clearing comes after the paths are filled in and drops only the description and the edits;
      // the patchsets themselves and their changed paths stay.
      out->clear_description();
      for (auto& ps : *out->mutable_patchsets()) ps.clear_file_edits();
    }
  }
  return grpc::Status::OK;
}

// Returns the events strictly between after_seq and before_seq, in stored order: after_seq 3 and
// before_seq 7 give events 4, 5 and 6. An unknown conversation is NOT_FOUND, while a known one
// with nothing in the window is an OK response with no events.
grpc::Status conversationEvents(CallCtx& ctx, const api::GetConversationEventsRequest& req,
                                api::GetConversationEventsResponse* resp) {
  auto lock = ctx.model().Acquire();
  auto& convs = ChangesetsOf(ctx.server()).conversations();
  auto it = convs.find(req.conversation_id());
  if (it == convs.end()) {
    return grpc::Status(StatusCode::NOT_FOUND, "conversation " + req.conversation_id() + " not found");
  }
  FillConversation(ctx.server(), it->first, resp->mutable_conversation());
  for (const auto& e : it->second) {
    // Sequence numbers given by appendEvents start at 1, so an after_seq of 0 leaves none of them
    // out.
    if (e.seq() <= req.after_seq()) continue;
    // A before_seq of 0 means no upper bound.
    if (req.before_seq() > 0 && e.seq() >= req.before_seq()) continue;
    // The limit keeps the earliest events of the window, not the latest: of events 1 to 10,
    // before_seq 8 with limit 3 gives 1, 2 and 3.
    if (req.limit() > 0 && resp->events_size() >= req.limit()) break;
    *resp->add_events() = e;
  }
  return grpc::Status::OK;
}

// Serves both control op names registered below. Numbering goes on from the last stored event, so
// a conversation can be seeded in several calls and a client can poll with after_seq between them.
Result<Json> appendEvents(TestServer& server, const Json& args) {
  auto lock = server.model().Acquire();
  if (!args.is_object()) return Errorf("conversation.events: want an object");
  std::string id = args.value("conversation_id", std::string());
  if (id.empty()) return Errorf("conversation.events: conversation_id is required");
  ChangesetStore& store = ChangesetsOf(server);
  // Indexing creates the conversation if it is new, so a call without events is enough for
  // conversationEvents to find it.
  auto& events = store.conversations()[id];
  int64_t seq = events.empty() ? 0 : events.back().seq();
  try {
    for (const auto& e : args.value("events", Json::array())) {
      api::ConversationEvent ev;
      ev.set_id(server.model().NewID("ev"));
      ev.set_conversation_id(id);
      ev.set_seq(++seq);
      ev.set_role(e.value("role", std::string()));
      ev.set_type(e.value("type", std::string()));
      ev.set_text(e.value("text", std::string()));
      ev.set_created_at(server.model().NowText());
      events.push_back(std::move(ev));
    }
  } catch (const Json::exception& e) {
    // Events read before the malformed one are already in the store and stay there.
    return Errorf("conversation.events: {}", e.what());
  }
  return Json{{"conversation_id", id}, {"last_seq", seq}};
}

// Appends the runs in the order given. Order matters for runs of the same check, patchset and
// attempt, since latestRun in changeset_submit_service.cc picks the later one.
Result<Json> putRuns(TestServer& server, const Json& args) {
  auto lock = server.model().Acquire();
  if (!args.is_object() || !args.contains("runs") || !args["runs"].is_array()) {
    return MakeError("check.put_runs: want an object with a runs list");
  }
  ChangesetStore& store = ChangesetsOf(server);
  int n = 0;
  for (const auto& j : args["runs"]) {
    api::CheckRun run;
    // The default parse options reject unknown fields, so a misspelt key in a seeded run is an
    // error rather than ignored.
    auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &run, google::protobuf::util::JsonParseOptions());
    if (!st.ok()) return Errorf("check.put_runs: {}", std::string(st.message()));
    if (run.changeset_id().empty()) return MakeError("check.put_runs: a run needs its changeset_id");
    if (run.id().empty()) run.set_id(server.model().NewID("run"));
    // An attempt left out of the JSON reads as 0, the proto3 default; real attempts count from 1.
    if (run.attempt() == 0) run.set_attempt(1);
    if (run.created_at().empty()) run.set_created_at(server.model().NowText());
    // The key is copied out because the run is moved from in the statement that uses it.
    std::string changeset = run.changeset_id();
    store.checkRuns()[changeset].push_back(std::move(run));
    ++n;
  }
  return Json{{"count", n}};
}

}  // namespace

void RegisterChangesetViews(TestServer& server) {
  server.Handle<api::ListChangesetsRequest, api::ListChangesetsResponse>("ChangesetService/ListChangesets",
                                                                         listChangesets);
  server.Handle<api::GetConversationEventsRequest, api::GetConversationEventsResponse>(
      "AgentService/GetConversationEvents", conversationEvents);
  server.AddControlOp("conversation.events", [&server](const Json& args) { return appendEvents(server, args); });
  // A second name for conversation.events, with the same arguments and result.
  server.AddControlOp("agent.conversation_events", [&server](const Json& args) { return appendEvents(server, args); });
  server.AddControlOp("check.put_runs", [&server](const Json& args) { return putRuns(server, args); });
}

}  // namespace tw::testserver
