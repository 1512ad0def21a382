// AgentService/Connect and StandbyPoll over the daemon registry of
// agent_model.h, and the agent.* control ops.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <google/protobuf/util/json_util.h>

#include "base/strings.h"
#include "server/agent_conversations.h"
#include "server/agent_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using SteadyClock = std::chrono::steady_clock;

// An acknowledgement held back until due. The steady clock keeps the delay right when the system
// time is changed.
struct DelayedAck {
  SteadyClock::time_point due;
  api::ServerMessage ack;
};

grpc::StatusCode codeFromName(const std::string& name) {
  static const std::map<std::string, grpc::StatusCode> kCodes = {
      {"cancelled", grpc::StatusCode::CANCELLED},
      {"unknown", grpc::StatusCode::UNKNOWN},
      {"invalid_argument", grpc::StatusCode::INVALID_ARGUMENT},
      {"deadline_exceeded", grpc::StatusCode::DEADLINE_EXCEEDED},
      {"not_found", grpc::StatusCode::NOT_FOUND},
      {"permission_denied", grpc::StatusCode::PERMISSION_DENIED},
      {"resource_exhausted", grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"failed_precondition", grpc::StatusCode::FAILED_PRECONDITION},
      {"aborted", grpc::StatusCode::ABORTED},
      {"unimplemented", grpc::StatusCode::UNIMPLEMENTED},
      {"internal", grpc::StatusCode::INTERNAL},
      {"unavailable", grpc::StatusCode::UNAVAILABLE},
      {"unauthenticated", grpc::StatusCode::UNAUTHENTICATED},
  };
  auto it = kCodes.find(ToLowerASCII(name));
  return it == kCodes.end() ? grpc::StatusCode::UNKNOWN : it->second;
}

// Runs one daemon stream on two sides. A reader thread registers the daemon and stores what it
// sends, while this thread waits on the link and writes queued messages, due acknowledgements and
// pings. They meet in link, under link->mu. Where both locks are needed, am.mu is taken before
// link->mu, so never take am.mu while holding link->mu.
grpc::Status connect(CallCtx& ctx, MessageStream<api::DaemonMessage, api::ServerMessage>& stream) {
  AgentModel& am = Agents(ctx.server());
  AgentBehaviour b;
  {
    std::lock_guard<std::mutex> lock(am.mu);
    // A copy, so later agent.behaviour calls leave this stream's pings, delays, first reply and
    // check acknowledgements as they were. Event acknowledgements are the exception: StoreEvent
    // reads its settings from the model.
    b = am.behaviour;
  }
  // Shared because the daemon's record and an agent.send in progress may still hold the link when
  // this call returns.
  auto link = std::make_shared<AgentStreamLink>();
  std::string daemonID;
  std::mutex stateMu;
  std::vector<DelayedAck> delayed;

  // Tells the writing side that no more input will come. The call then ends once nothing is left
  // to write, rather than waiting for a message that can't arrive.
  auto finishRead = [&] {
    std::lock_guard<std::mutex> lock(link->mu);
    link->readDone = true;
    link->cv.notify_all();
  };
  // The registration, read on the reader thread (it may stop reading for a
  // while after it).
  auto registerDaemon = [&](const api::DaemonMessage& msg) -> bool {
    if (!msg.has_register_()) {
      link->End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the first message must register the daemon"));
      return false;
    }
    api::ServerMessage reply;
    {
      std::lock_guard<std::mutex> lock(am.mu);
      AgentDaemonRecord& d = am.Register(ctx.subjectId(), msg.register_());
      // One live stream per daemon: a new one replaces the old.
      if (d.link) d.link->End(grpc::Status(grpc::StatusCode::ABORTED, "replaced by a newer stream"));
      d.link = link;
      d.received.push_back(msg);
      daemonID = d.id;
      std::vector<api::ServerMessage> queued;
      // Swapped out so that the checks go to this stream only. They are pushed behind the reply,
      // and all of it happens under am.mu: agent.send can't pick up the new link before the reply
      // is in its queue.
      queued.swap(d.queued);
      if (b.firstReply == "ping") {
        reply.mutable_ping();
      } else {
        reply.mutable_registered()->set_daemon_id(b.firstReply == "blank_id" ? "  " : daemonID);
      }
      // Queued before the daemon shows online, so that a control op
      // that sees it online and ends the stream finds the reply ahead.
      link->Push(std::move(reply));
      for (auto& q : queued) link->Push(std::move(q));
    }
    // Returning false here keeps the reader from entering ReadEach, so a sleep that reports false
    // ends the reading.
    return b.stopReadingMs <= 0 || ctx.Sleep(std::chrono::milliseconds(b.stopReadingMs));
  };
  // Every later message, stored as it arrives (on gRPC's thread: ReadEach);
  // false ends reading.
  auto receive = [&](const api::DaemonMessage& msg) -> bool {
    std::optional<api::ServerMessage> ack;
    bool detach = false;
    bool freshEvent = false;
    {
      std::lock_guard<std::mutex> lock(am.mu);
      // Looked up by id for each message, since the lock is released between messages.
      AgentDaemonRecord* d = am.Find(daemonID);
      if (d != nullptr) {
        d->received.push_back(msg);
        d->lastSeen = am.Now();
      }
      if (msg.has_event()) {
        // Must be worked out before StoreEvent, which adds the event and would make each one look
        // known. Events without a positive client_seq are never fresh.
        auto known = am.conversations.find(msg.event().conversation_id());
        freshEvent = msg.event().client_seq() > 0 &&
                     (known == am.conversations.end() || known->second.events.count(msg.event().client_seq()) == 0);
        if (auto a = am.StoreEvent(msg.event())) {
          ack.emplace();
          *ack->mutable_ack() = *a;
        }
      }
      if (msg.has_check_update()) {
        if (auto a = am.StoreCheckUpdate(daemonID, msg.check_update(), b.checkAck == "auto")) {
          ack.emplace();
          *ack->mutable_check_ack() = *a;
        }
      }
      if (msg.has_detach() && d != nullptr) {
        d->state = "detached";
        detach = true;
      }
    }
    // Called after am.mu has been released, with the freshness found under it, so a repeated event
    // is passed on but marked as not fresh.
    if (msg.has_event() || msg.has_started()) RecordDaemonMessage(ctx.server(), msg, freshEvent);
    if (ack) {
      // Events and check updates have separate delays. A delayed acknowledgement waits in delayed,
      // which link->mu guards because the writing side scans it; one without delay goes straight
      // into the queue.
      int delay = ack->has_check_ack() ? b.checkAckDelayMs : b.ackDelayMs;
      if (delay > 0) {
        std::lock_guard<std::mutex> lock(link->mu);
        delayed.push_back({SteadyClock::now() + std::chrono::milliseconds(delay), *ack});
        link->cv.notify_all();
      } else {
        link->Push(std::move(*ack));
      }
    }
    if (detach) {
      // An OK end lets the writer send what is queued first, and returning false stops the
      // reading.
      link->End(grpc::Status::OK);
      return false;
    }
    return true;
  };
  // Only a successful registration leads on to ReadEach. finishRead runs on each way out, so the
  // writer also learns about a client that closed before sending anything.
  std::thread reader([&] {
    api::DaemonMessage first;
    if (stream.Read(&first) && registerDaemon(first)) {
      stream.ReadEach([&](api::DaemonMessage& msg) { return receive(msg); });
    }
    finishRead();
  });

  {
    std::lock_guard<std::mutex> lock(link->mu);
    // Until this is set PushNow only queues, so a reply or control message that arrives earlier is
    // kept for the loop below.
    link->write = [&stream](const api::ServerMessage& m) { return stream.Write(m); };
  }
  grpc::Status status = grpc::Status::OK;
  auto interval = std::chrono::milliseconds(b.pingIntervalMs);
  auto nextPing = SteadyClock::now() + interval;
  bool endAfterBatch = false;
  for (;;) {
    std::vector<api::ServerMessage> batch;
    {
      std::unique_lock<std::mutex> lock(link->mu);
      // The wait lasts at most 50 ms even without work, because cancellation isn't part of the
      // condition and is only noticed when the loop comes round to ctx.Cancelled().
      auto wake = SteadyClock::now() + std::chrono::milliseconds(50);
      // Pings start only after registration has set daemonID; before that the ping time must not
      // shorten the wait.
      if (b.pingIntervalMs > 0 && !daemonID.empty()) wake = std::min(wake, nextPing);
      for (const auto& d : delayed) wake = std::min(wake, d.due);
      link->cv.wait_until(lock, wake, [&] {
        return !link->writing && (!link->out.empty() || link->end || link->readDone || link->writeFailed);
      });
      // A PushNow is still writing (the wait timed out): its end wakes
      // this loop again.
      if (link->writing) continue;
      // Set by a PushNow whose direct write failed. It ends the call with the same status as a
      // failed write of this loop.
      if (link->writeFailed) {
        status = grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
        break;
      }
      if (link->end) {
        status = link->endStatus;
        // A clean end is the server's own: what it already said (the
        // registration reply among it) goes out first. An error end is a
        // broken stream and loses it.
        if (!status.ok()) break;
        endAfterBatch = true;
      }
      // The order within a batch is queued messages, then acknowledgements that are due, then a
      // ping. Everything is taken under the lock but written after it is released.
      while (!link->out.empty()) {
        batch.push_back(std::move(link->out.front()));
        link->out.pop_front();
      }
      auto now = SteadyClock::now();
      for (auto it = delayed.begin(); it != delayed.end();) {
        if (it->due <= now) {
          batch.push_back(it->ack);
          it = delayed.erase(it);
        } else {
          ++it;
        }
      }
      // The next ping is counted from now and not from the missed time, so a late loop sends one
      // ping instead of catching up: at an interval of 1000 ms, a loop 2500 ms late still sends
      // one.
      if (b.pingIntervalMs > 0 && !daemonID.empty() && now >= nextPing) {
        api::ServerMessage m;
        m.mutable_ping();
        batch.push_back(std::move(m));
        nextPing = now + interval;
      }
      // The daemon has stopped sending and nothing is ready to go out, so the call ends with OK.
      if (batch.empty() && link->readDone) break;
      // Claims the write for a batch before the lock is released, so that a PushNow in the
      // meantime queues its message. An empty batch claims nothing and leaves PushNow free to
      // write.
      link->writing = !batch.empty();
    }
    if (ctx.Cancelled()) {
      // The batch is dropped: the flag set above must not keep the wait
      // below (and so the call) from ending.
      std::lock_guard<std::mutex> lock(link->mu);
      link->writing = false;
      status = grpc::Status(grpc::StatusCode::CANCELLED, "stream cancelled");
      break;
    }
    bool ok = true;
    for (const auto& m : batch) {
      // The first failed write drops the rest of the batch, as the client can't receive it any
      // more.
      if (!stream.Write(m)) {
        ok = false;
        break;
      }
      // Recorded only after Write has succeeded. acked in the same log is set earlier, when the
      // update is stored, so the two can differ while an acknowledgement is delayed or lost.
      if (m.has_check_ack()) {
        std::lock_guard<std::mutex> lock(am.mu);
        CheckRunLog& log = am.checkRuns[m.check_ack().run_id()];
        log.ackWritten = std::max(log.ackWritten, m.check_ack().acked_client_seq());
      }
    }
    {
      std::lock_guard<std::mutex> lock(link->mu);
      link->writing = false;
    }
    if (!ok) {
      status = grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      break;
    }
    // Reached after the batch of a clean end has been written; status still holds the OK that came
    // with the end.
    if (endAfterBatch) break;
  }
  {
    // No PushNow may write once this call returns: wait out one under way.
    std::unique_lock<std::mutex> lock(link->mu);
    link->write = nullptr;
    link->cv.wait(lock, [&] { return !link->writing; });
  }
  // The reader may be blocked waiting for the client, and join would then wait for it. It must be
  // joined before returning because it uses local variables of this call by reference.
  ctx.InterruptReads();
  reader.join();
  {
    std::lock_guard<std::mutex> lock(am.mu);
    // Only the stream that still owns the record may clear it; after a replacement d->link is the
    // newer one. A daemon that detached keeps that state, since only "online" becomes "offline".
    if (AgentDaemonRecord* d = am.Find(daemonID); d != nullptr && d->link == link) {
      d->link.reset();
      if (d->state == "online") d->state = "offline";
      d->lastSeen = am.Now();
    }
  }
  return status;
}

// Answers a daemon that has no stream open. It is found by the caller's subject and its name, so
// it must have been registered before. Polling counts and updates lastSeen, but doesn't change the
// daemon's state.
grpc::Status standbyPoll(CallCtx& ctx, const api::StandbyPollRequest& req, api::StandbyPollResponse* resp) {
  AgentModel& am = Agents(ctx.server());
  std::lock_guard<std::mutex> lock(am.mu);
  if (!am.standby.supported) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "standby is not offered by this server");
  }
  AgentDaemonRecord* d = am.FindByName(ctx.subjectId(), req.name());
  if (d == nullptr) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no such daemon: register it on a stream first");
  }
  d->polls++;
  d->lastSeen = am.Now();
  resp->set_daemon_id(d->id);
  // Reported without being cleared: each poll says true until Register resets it or agent.standby
  // sets it to false.
  resp->set_pending(d->pending);
  resp->set_poll_after_ms(am.standby.pollAfterMs);
  resp->set_safety_poll_after_ms(am.standby.safetyPollAfterMs);
  if (am.standby.doorbell && !ctx.server().tls()) {
    resp->set_doorbell_url("ws://" + ctx.server().address() + "/agent/doorbell");
    resp->set_doorbell_token(d->doorbellToken);
  }
  return grpc::Status::OK;
}

// The caller must hold am.mu while it uses the result, which points into the registry. A missing
// daemon_id is looked up as an empty id and ends in the same error as an unknown one.
Result<AgentDaemonRecord*> daemonArg(AgentModel& am, const Json& args) {
  std::string id = args.value("daemon_id", std::string());
  AgentDaemonRecord* d = am.Find(id);
  if (d == nullptr) return Errorf("agent: unknown daemon {:?}", id);
  return d;
}

// Goes through protobuf's JSON form and back into Json. Field names stay as in the proto
// definition, while 64-bit integers come out as strings and plain fields with default values are
// left out, so a client_seq of 3 reads "3".
Json messageJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return Json::parse(out);
}

}  // namespace

// The control ops keep references to the server and its AgentModel, so both must live as long as
// the ops can be called.
void RegisterAgentService(TestServer& server) {
  server.HandleBidi<api::DaemonMessage, api::ServerMessage>("AgentService/Connect", connect);
  server.Handle<api::StandbyPollRequest, api::StandbyPollResponse>("AgentService/StandbyPoll", standbyPoll);
  RegisterAgentManagement(server);
  AgentModel& am = Agents(server);

  // Lists the daemons in order of id, as the map is sorted by it.
  server.AddControlOp("agent.daemons", [&am](const Json&) -> Result<Json> {
    std::lock_guard<std::mutex> lock(am.mu);
    Json out = Json::array();
    for (const auto& [id, d] : am.daemons) out.push_back(am.DaemonJSON(d));
    return out;
  });
  RegisterAgentConversations(server);
  server.AddControlOp("agent.send", [&am, &server](const Json& args) -> Result<Json> {
    auto parsed = ServerMessageFromJSON(args.value("message", Json::object()));
    if (!parsed) return parsed.error();
    api::ServerMessage m = std::move(*parsed);
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(am.mu);
      known = am.Find(args.value("daemon_id", std::string())) != nullptr;
    }
    // Recorded before the message is sent, so the record comes ahead of anything the daemon does
    // in response. This runs without am.mu, which is why the daemon is looked up again under a new
    // lock below.
    if (known) RecordPushedMessage(server, args.value("daemon_id", std::string()), m);
    std::shared_ptr<AgentStreamLink> link;
    {
      std::lock_guard<std::mutex> lock(am.mu);
      auto d = daemonArg(am, args);
      if (!d) return d.error();
      if (!(*d)->link) {
        // Checks wait on the server for the daemon's next stream; its polls
        // say so.
        if (!m.has_run_checks()) return Errorf("agent.send: daemon {} has no open stream", (*d)->id);
        (*d)->queued.push_back(std::move(m));
        (*d)->pending = true;
        return Json{{"queued", true}};
      }
      // The copied pointer keeps the link alive after am.mu is released, even if the stream ends
      // and clears the record meanwhile.
      link = (*d)->link;
    }
    // Written from this thread, outside the model's lock.
    link->PushNow(std::move(m));
    return Json::object();
  });
  // Returns everything the daemon has sent in order of arrival, the registration included. The
  // list belongs to the record, so it spans all the daemon's streams.
  server.AddControlOp("agent.received", [&am](const Json& args) -> Result<Json> {
    std::lock_guard<std::mutex> lock(am.mu);
    auto d = daemonArg(am, args);
    if (!d) return d.error();
    Json out = Json::array();
    for (const auto& m : (*d)->received) out.push_back(messageJSON(m));
    return out;
  });
  // Only asks for the end: the op returns at once, and the record loses its link when connect gets
  // to its cleanup. Without a code the stream ends cleanly and the message argument is ignored.
  server.AddControlOp("agent.end_stream", [&am](const Json& args) -> Result<Json> {
    std::lock_guard<std::mutex> lock(am.mu);
    auto d = daemonArg(am, args);
    if (!d) return d.error();
    if (!(*d)->link) return Errorf("agent.end_stream: daemon {} has no open stream", (*d)->id);
    std::string code = args.value("code", std::string());
    grpc::Status st = code.empty() ? grpc::Status::OK
                                   : grpc::Status(codeFromName(code), args.value("message", std::string("ended by the test")));
    (*d)->link->End(st);
    return Json::object();
  });
  // Changes only the settings that are named and returns all of them, so a call without arguments
  // just reads them. A value of the wrong JSON type makes get throw, which is caught below and
  // becomes an error of the op.
  server.AddControlOp("agent.behaviour", [&am](const Json& args) -> Result<Json> {
    std::lock_guard<std::mutex> lock(am.mu);
    AgentBehaviour& b = am.behaviour;
    try {
      if (args.contains("ping_interval_ms")) b.pingIntervalMs = args["ping_interval_ms"].get<int>();
      if (args.contains("ack")) {
        std::string a = args["ack"].get<std::string>();
        if (a != "auto" && a != "off") return Errorf("agent.behaviour: ack must be auto or off");
        b.autoAck = a == "auto";
      }
      if (args.contains("ack_delay_ms")) b.ackDelayMs = args["ack_delay_ms"].get<int>();
      if (args.contains("ack_every")) b.ackEvery = args["ack_every"].get<int>();
      if (args.contains("first_reply")) {
        std::string f = args["first_reply"].get<std::string>();
        if (f != "registered" && f != "blank_id" && f != "ping") {
          return Errorf("agent.behaviour: first_reply must be registered, blank_id or ping");
        }
        b.firstReply = f;
      }
      if (args.contains("stop_reading_ms")) b.stopReadingMs = args["stop_reading_ms"].get<int>();
      if (args.contains("check_ack")) {
        std::string a = args["check_ack"].get<std::string>();
        if (a != "auto" && a != "off") return Errorf("agent.behaviour: check_ack must be auto or off");
        b.checkAck = a;
      }
      if (args.contains("check_ack_delay_ms")) b.checkAckDelayMs = args["check_ack_delay_ms"].get<int>();
    } catch (const Json::exception& e) {
      return Errorf("agent.behaviour: {}", e.what());
    }
    return Json{{"ping_interval_ms", b.pingIntervalMs}, {"ack", b.autoAck ? "auto" : "off"},
                {"ack_delay_ms", b.ackDelayMs}, {"ack_every", b.ackEvery}, {"first_reply", b.firstReply},
                {"stop_reading_ms", b.stopReadingMs}, {"check_ack", b.checkAck},
                {"check_ack_delay_ms", b.checkAckDelayMs}};
  });
  server.AddControlOp("agent.check_runs", [&am](const Json& args) -> Result<Json> {
    std::lock_guard<std::mutex> lock(am.mu);
    // Without a run_id the op only names the runs seen so far.
    if (!args.contains("run_id")) {
      Json ids = Json::array();
      for (const auto& [id, log] : am.checkRuns) ids.push_back(id);
      return Json{{"run_ids", ids}};
    }
    // The answer for an unknown run has the same keys with zero or empty values, so a test can
    // poll before the first update arrives.
    Json out = {{"updates", Json::array()}, {"notes", Json::array()}, {"highest", 0}, {"acked", 0},
                {"ack_written", 0}, {"final", false}, {"status", ""}, {"daemon_id", ""}};
    auto it = am.checkRuns.find(args.value("run_id", std::string()));
    if (it == am.checkRuns.end()) return out;
    for (const auto& u : it->second.updates) out["updates"].push_back(messageJSON(u));
    out["notes"] = it->second.notes;
    out["highest"] = it->second.highest;
    out["acked"] = it->second.acked;
    out["ack_written"] = it->second.ackWritten;
    out["final"] = it->second.final;
    out["status"] = it->second.status;
    out["daemon_id"] = it->second.daemonID;
    return out;
  });
  server.AddControlOp("agent.events", [&am](const Json& args) -> Result<Json> {
    std::unique_lock<std::mutex> lock(am.mu);
    std::string id = args.value("conversation_id", std::string());
    // A waiting caller (benchmarks) blocks here instead of asking again and
    // again, which would load the machine it measures.
    int64_t want = 0, timeoutMs = 10000;
    std::optional<double> arrivalsSince;
    try {
      // 0, the default, means don't wait. The count is compared with contiguous, not with highest:
      // with 1, 2 and 4 stored, waiting for 4 goes on until 3 arrives.
      want = args.value("wait_contiguous", int64_t{0});
      timeoutMs = args.value("timeout_ms", timeoutMs);
      if (args.contains("arrivals_since")) arrivalsSince = args["arrivals_since"].get<double>();
    } catch (const Json::exception& e) {
      return Errorf("agent.events: {}", e.what());
    }
    if (want > 0) {
      // Releases am.mu while waiting, without which StoreEvent could never store the event waited
      // for. A timeout is no error; the caller gets what is there and has to check contiguous.
      am.eventsCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        auto c = am.conversations.find(id);
        return c != am.conversations.end() && c->second.contiguous >= want;
      });
    }
    // Looked up again, as the conversation may have appeared during the wait. find, unlike [],
    // doesn't create a log just because someone asked.
    auto it = am.conversations.find(id);
    Json out = {{"events", Json::array()}, {"unsequenced", Json::array()}, {"notes", Json::array()},
                {"contiguous", 0}, {"acked", 0}, {"unsequenced_count", 0}, {"unsequenced_bytes", 0}};
    if (it == am.conversations.end()) return out;
    // Leaves out the event bodies, which can be large, while counts, notes and positions are still
    // filled in.
    bool countOnly = args.value("count_only", false);
    for (const auto& [seq, ev] : it->second.events) {
      if (!countOnly) out["events"].push_back(messageJSON(ev));
    }
    if (!countOnly) {
      for (const auto& ev : it->second.unsequenced) out["unsequenced"].push_back(messageJSON(ev));
    }
    out["unsequenced_count"] = it->second.unsequencedCount;
    out["unsequenced_bytes"] = it->second.unsequencedBytes;
    out["notes"] = it->second.notes;
    out["contiguous"] = it->second.contiguous;
    out["acked"] = it->second.acked;
    if (arrivalsSince) {
      Json arrivals = Json::array();
      for (const auto& [at, seq] : it->second.arrivals) {
        // The limit is inclusive and in unix seconds, the same clock StoreEvent uses for arrivals.
        // Each entry is a pair of time and client_seq, with 0 for an unsequenced event.
        if (at >= *arrivalsSince) arrivals.push_back(Json::array({at, seq}));
      }
      out["arrivals"] = std::move(arrivals);
    }
    return out;
  });
  // The settings apply to all daemons and are read at each StandbyPoll, so a change shows in the
  // next poll.
  server.AddControlOp("agent.standby", [&am](const Json& args) -> Result<Json> {
    std::lock_guard<std::mutex> lock(am.mu);
    StandbySettings& s = am.standby;
    try {
      if (args.contains("supported")) s.supported = args["supported"].get<bool>();
      if (args.contains("poll_after_ms")) s.pollAfterMs = args["poll_after_ms"].get<int64_t>();
      if (args.contains("safety_poll_after_ms")) s.safetyPollAfterMs = args["safety_poll_after_ms"].get<int64_t>();
      if (args.contains("doorbell")) s.doorbell = args["doorbell"].get<bool>();
      if (args.contains("doorbell_silent")) s.doorbellSilent = args["doorbell_silent"].get<bool>();
      // Unlike the other keys this one belongs to a single daemon, so it needs a daemon_id. It
      // sets the flag without queueing any work.
      if (args.contains("pending")) {
        auto d = daemonArg(am, args);
        if (!d) return d.error();
        (*d)->pending = args["pending"].get<bool>();
      }
    } catch (const Json::exception& e) {
      return Errorf("agent.standby: {}", e.what());
    }
    return Json{{"supported", s.supported}, {"poll_after_ms", s.pollAfterMs},
                {"safety_poll_after_ms", s.safetyPollAfterMs}, {"doorbell", s.doorbell},
                {"doorbell_silent", s.doorbellSilent}};
  });
}

}  // namespace tw::testserver
