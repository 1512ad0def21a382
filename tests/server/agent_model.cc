/*
 * Keeps the registry of agent daemons and the logs of what they send, and passes server messages
 * towards a live stream. Register finds or makes a record by subject and name; StoreEvent and
 * StoreCheckUpdate log an arrival and return the acknowledgement to send, if one is due. The
 * registry methods take no lock and rely on the caller holding AgentModel::mu, while
 * AgentStreamLink guards its queue and flags with its own mutex. The JSON helpers turn control
 * input into protobuf messages and a record into JSON.
 */
#include "server/agent_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include <google/protobuf/util/json_util.h>

#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {

namespace {

// False when the JSON is anything but {"user_message": {...}} with string
// conversation_id and text and an integer seq: the generic parser decides.
bool plainUserMessage(const Json& j, agentapi::ServerMessage* out) {
  if (!j.is_object() || j.size() != 1) return false;
  auto it = j.find("user_message");
  if (it == j.end() || !it->is_object()) return false;
  // Marks the field as present even when the object is empty, so {"user_message": {}} is accepted
  // as a user message without content. From here on a false return can leave out half filled.
  auto* um = out->mutable_user_message();
  for (const auto& [k, v] : it->items()) {
    if (k == "conversation_id" && v.is_string()) {
      um->set_conversation_id(v.get<std::string>());
    } else if (k == "text" && v.is_string()) {
      um->set_text(v.get<std::string>());
    } else if (k == "seq" && v.is_number_integer() &&
               !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t{INT64_MAX})) {
      um->set_seq(v.get<int64_t>());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<agentapi::ServerMessage> ServerMessageFromJSON(const Json& j) {
  agentapi::ServerMessage m;
  if (plainUserMessage(j, &m)) return m;
  // Drops the fields the quick path may have set before it gave up; the parser must start from an
  // empty message.
  m.Clear();
  auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &m);
  if (!st.ok()) return Errorf("agent.send: {}", std::string(st.message()));
  return m;
}

void AgentStreamLink::Push(agentapi::ServerMessage m) {
  std::lock_guard<std::mutex> lock(mu);
  out.push_back(std::move(m));
  cv.notify_all();
}

void AgentStreamLink::PushNow(agentapi::ServerMessage m) {
  std::unique_lock<std::mutex> lock(mu);
  // Writing directly is allowed only when nothing could be overtaken: with a message queued or a
  // write under way, this one must go behind it. Before the stream has set write, and after it has
  // cleared it, messages are queued too.
  if (end || writing || writeFailed || !out.empty() || !write) {
    out.push_back(std::move(m));
    cv.notify_all();
    return;
  }
  writing = true;
  // Copied under the lock, because the stream may clear write as soon as the lock is released. The
  // lock is dropped for the write itself, so a slow client doesn't block Push or End.
  auto w = write;
  lock.unlock();
  bool ok = w(m);
  lock.lock();
  writing = false;
  if (!ok) writeFailed = true;
  // The stream's writer waits only for work or for the end: woken for
  // nothing it would take the CPU from the daemon the message just reached.
  bool wake = !out.empty() || end || writeFailed || readDone || !write;
  lock.unlock();
  // Besides new work, a cleared write needs the wake: the ending stream is then waiting for
  // writing to become false.
  if (wake) cv.notify_all();
}

void AgentStreamLink::End(grpc::Status st) {
  std::lock_guard<std::mutex> lock(mu);
  // The first end wins. A stream already replaced with ABORTED keeps that status when a later
  // detach asks for OK.
  if (!end) {
    end = true;
    endStatus = std::move(st);
  }
  cv.notify_all();
}

std::string AgentModel::Now() const { return model_.NowText(); }

// A known name keeps its id, creation time, display name and exposures when it registers again;
// only the registration data and the live state are renewed.
AgentDaemonRecord& AgentModel::Register(const std::string& subject, const agentapi::RegisterDaemon& reg) {
  AgentDaemonRecord* d = FindByName(subject, reg.name());
  if (d == nullptr) {
    // The width is a minimum: the counter gives agd_0001, and 10000 gives agd_10000. It has
    // already advanced when the doorbell token below uses it.
    std::string id = fmt::format("agd_{:04d}", nextID_++);
    AgentDaemonRecord rec;
    rec.id = id;
    rec.subject = subject;
    rec.name = reg.name();
    rec.createdAt = Now();
    rec.doorbellToken = fmt::format("bell-{}-{}", id, nextID_ * 7919);
    d = &daemons.emplace(id, std::move(rec)).first->second;
  }
  d->registered = reg;
  d->state = "online";
  d->lastSeen = Now();
  d->streams++;
  // A registration takes the daemon's queued work over the stream.
  d->pending = false;
  return *d;
}

// The pointer stays valid while other daemons are added, as std::map doesn't move its entries, but
// not once the record itself is erased.
AgentDaemonRecord* AgentModel::Find(const std::string& id) {
  auto it = daemons.find(id);
  return it == daemons.end() ? nullptr : &it->second;
}

AgentDaemonRecord* AgentModel::FindByName(const std::string& subject, const std::string& name) {
  for (auto& [id, d] : daemons) {
    if (d.subject == subject && d.name == name) return &d;
  }
  return nullptr;
}

AgentDaemonRecord* AgentModel::FindByDoorbellToken(const std::string& token) {
  // Without this an empty token would match a record whose own token is empty.
  if (token.empty()) return nullptr;
  for (auto& [id, d] : daemons) {
    if (d.doorbellToken == token) return &d;
  }
  return nullptr;
}

// Reads autoAck and ackEvery at each event, so changing them affects streams that are already
// open.
std::optional<agentapi::EventAck> AgentModel::StoreEvent(const agentapi::AgentEvent& ev) {
  ConversationLog& log = conversations[ev.conversation_id()];
  int64_t seq = ev.client_seq();
  log.arrivals.emplace_back(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), std::max<int64_t>(seq, 0));
  // Events without a positive client_seq can't be told apart from repeats, so each one is kept and
  // none is acknowledged.
  if (seq <= 0) {
    auto bytes = static_cast<int64_t>(ev.text().size());
    log.unsequencedCount++;
    log.unsequencedBytes += bytes;
    log.unsequenced.push_back(ev);
    log.unsequencedKeptBytes += bytes;
    // Drops the oldest until the kept text fits, but the newest stays even if it alone is over the
    // limit. The count and byte totals above still include what is dropped.
    while (log.unsequencedKeptBytes > kUnsequencedKeptBytes && log.unsequenced.size() > 1) {
      log.unsequencedKeptBytes -= static_cast<int64_t>(log.unsequenced.front().text().size());
      log.unsequenced.pop_front();
    }
    eventsCv.notify_all();
    return std::nullopt;
  }
  if (log.events.count(seq) != 0) {
    log.notes.push_back(fmt::format("duplicate {}", seq));
  } else {
    // With 1 and 2 stored, event 4 notes "gap before 4" and raises highest to 4. Event 3 then
    // notes "reorder: 3 after 4", and contiguous goes from 2 straight to 4.
    if (seq < log.highest) log.notes.push_back(fmt::format("reorder: {} after {}", seq, log.highest));
    if (seq > log.highest + 1) log.notes.push_back(fmt::format("gap before {}", seq));
    log.events.emplace(seq, ev);
    log.highest = std::max(log.highest, seq);
    while (log.events.count(log.contiguous + 1) != 0) ++log.contiguous;
  }
  eventsCv.notify_all();
  if (!behaviour.autoAck) return std::nullopt;
  // Duplicates count here as well. With ackEvery at 3 the first two events return nothing and the
  // third returns an acknowledgement up to contiguous, never past a gap.
  if (++log.sinceAck < std::max(1, behaviour.ackEvery)) return std::nullopt;
  log.sinceAck = 0;
  agentapi::EventAck ack;
  ack.set_conversation_id(ev.conversation_id());
  ack.set_acked_client_seq(log.contiguous);
  log.acked = std::max(log.acked, log.contiguous);
  return ack;
}

std::optional<agentapi::CheckRunAck> AgentModel::StoreCheckUpdate(const std::string& daemonID,
                                                                  const agentapi::CheckRunUpdate& u, bool ack) {
  CheckRunLog& log = checkRuns[u.run_id()];
  log.daemonID = daemonID;
  log.updates.push_back(u);
  int64_t seq = u.client_seq();
  // Every update is kept above, repeats included; the set only decides on the note. With highest
  // at 2, update 5 notes "gap before 5", and a late 3 then adds no note.
  if (!log.seqs.insert(seq).second) {
    log.notes.push_back(fmt::format("duplicate {}", seq));
  } else if (seq > log.highest + 1) {
    log.notes.push_back(fmt::format("gap before {}", seq));
  }
  log.highest = std::max(log.highest, seq);
  if (u.final()) {
    // Sticky: a later update that isn't final leaves both the flag and the final status alone.
    log.final = true;
    log.status = u.status();
  }
  if (!ack) return std::nullopt;
  agentapi::CheckRunAck a;
  a.set_run_id(u.run_id());
  a.set_acked_client_seq(log.highest);
  log.acked = std::max(log.acked, log.highest);
  return a;
}

// Takes no lock, so the caller must hold mu. Open doorbells are reported as a number, and the
// doorbell token is left out.
Json AgentModel::DaemonJSON(const AgentDaemonRecord& d) const {
  Json j = Json::object();
  j["id"] = d.id;
  j["subject"] = d.subject;
  j["name"] = d.name;
  j["display_name"] = d.displayName;
  j["exposed_to"] = d.exposedTo;
  j["runtime"] = d.registered.runtime();
  j["version"] = d.registered.version();
  Json cr = Json::array();
  for (const auto& c : d.registered.container_runtimes()) cr.push_back(c);
  j["container_runtimes"] = cr;
  j["allow_host_exec"] = d.registered.allow_host_exec();
  j["instance_id"] = d.registered.instance_id();
  j["check_concurrency"] = d.registered.check_concurrency();
  j["state"] = d.state;
  j["last_seen"] = d.lastSeen;
  j["streams"] = d.streams;
  j["polls"] = d.polls;
  j["pending"] = d.pending;
  j["doorbell_connections"] = static_cast<int>(d.doorbells.size());
  j["doorbell_origins"] = d.doorbellOrigins;
  j["doorbell_pings"] = d.doorbellPings;
  return j;
}

AgentModel& Agents(TestServer& server) { return server.model().Ext<AgentModel>(); }

}  // namespace tw::testserver
