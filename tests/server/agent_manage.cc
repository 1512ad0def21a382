// The daemon registry seen by its owners: ListDaemons, RenameDaemon,
// ExposeDaemon, UnexposeDaemon, and seeded daemons.
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "base/text.h"
#include "proto/core/v1/agent.pb.h"
#include "server/agent_model.h"
#include "server/auth_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;

// An inclusive limit compared with RuneCount, not with the byte length: 64 characters pass and 65
// are refused, even when 64 of them take more than 64 bytes.
constexpr size_t kMaxDisplayName = 64;


// Gives an empty string when the subject has no personal account. The result serves both as the
// account shown to clients and as the scope in which renameDaemon keeps names apart.
std::string accountOf(Model& m, const AgentDaemonRecord& d) {
  Account* a = m.PersonalAccountOf(d.subject);
  return a == nullptr ? std::string() : a->name;
}

// The name a daemon shows: its display name, else its registered one.
std::string shown(const AgentDaemonRecord& d) { return d.displayName.empty() ? d.name : d.displayName; }

// The one ownership rule of this code: it picks the rows of listDaemons, guards every change
// through managedDaemon, and decides in toProto whether exposures are shown.
bool manageable(TestServer& server, const AgentDaemonRecord& d, const std::string& caller) {
  return d.subject == caller || AuthModelOf(server).Owns(caller, d.subject);
}

// Fills one answer as the caller may see it, so the same record can look different to two callers.
// It takes the model's lock itself while the handlers already hold AgentModel::mu; keep that
// order, since taking the two locks the other way round elsewhere could deadlock.
void toProto(TestServer& server, const AgentDaemonRecord& d, const std::string& caller, api::AgentDaemon* out) {
  Model& m = server.model();
  auto lock = m.Acquire();
  out->set_id(d.id);
  out->set_account(accountOf(m, d));
  out->set_name(d.name);
  out->set_runtime(d.registered.runtime());
  out->set_version(d.registered.version());
  out->set_status(d.state);
  out->set_last_seen_at(d.lastSeen);
  out->set_created_at(d.createdAt);
  out->set_display_name(d.displayName);
  // CI use is stored on the slice, not on the daemon, so finding it means scanning all slices.
  // These entries go to whoever can see the daemon, unlike the exposures below.
  for (Slice* s : m.AllSlices()) {
    if (std::find(s->ciDaemonIds.begin(), s->ciDaemonIds.end(), d.id) == s->ciDaemonIds.end()) continue;
    auto* ref = out->add_ci_slices();
    ref->set_account(s->account);
    ref->set_slice(s->name);
  }
  bool manages = manageable(server, d, caller);
  out->set_mine(d.subject == caller);
  out->set_manageable(manages);
  // Exposures are the owner's business; others only see that it is offered.
  if (manages) {
    for (const auto& id : d.exposedTo) {
      Slice* s = m.FindSliceByID(id);
      // An id that no longer resolves to a slice is left out, so a stale exposure doesn't fail the
      // whole answer.
      if (s == nullptr) continue;
      auto* ref = out->add_exposed_to();
      ref->set_account(s->account);
      ref->set_slice(s->name);
    }
  }
  // The pools of the owner's accounts that hold it.
  AuthModel& auth = AuthModelOf(server);
  // Walks the memberships of the daemon's subject, not the caller's. A daemon held by the pools of
  // two of those accounts gets two entries.
  for (const auto& mem : m.MembershipsOf(d.subject)) {
    const auto& pool = auth.CIPool(mem.account);
    if (std::find(pool.begin(), pool.end(), d.id) != pool.end()) out->add_ci_accounts(mem.account);
  }
}

// Naming a slice widens the answer instead of narrowing it: the caller gets the daemons it may
// manage plus those exposed to that slice. Without a slice only the manageable ones are listed.
grpc::Status listDaemons(CallCtx& ctx, const api::ListDaemonsRequest& req, api::ListDaemonsResponse* resp) {
  AgentModel& am = Agents(ctx.server());
  std::lock_guard<std::mutex> lock(am.mu);
  const std::string& caller = ctx.subjectId();
  std::string sliceID;
  if (req.has_for_slice()) {
    Slice* s = ReadableSlice(ctx.model(), caller, req.for_slice().account(), req.for_slice().slice());
    if (s == nullptr) {
      return Fail(StatusCode::NOT_FOUND,
                  "slice " + req.for_slice().account() + ":" + req.for_slice().slice() + " not found");
    }
    // exposedTo holds slice ids, so the account and slice names are resolved once here and
    // compared as an id in the loop.
    sliceID = s->id;
  }
  for (const auto& [id, d] : am.daemons) {
    // An empty sliceID means that no slice was asked for, and then nothing counts as exposed.
    bool exposed = !sliceID.empty() &&
                   std::find(d.exposedTo.begin(), d.exposedTo.end(), sliceID) != d.exposedTo.end();
    if (!manageable(ctx.server(), d, caller) && !exposed) continue;
    toProto(ctx.server(), d, caller, resp->add_daemons());
  }
  return grpc::Status::OK;
}

// The daemon the caller may manage, or the status refusing it.
grpc::Status managedDaemon(CallCtx& ctx, AgentModel& am, const std::string& id, AgentDaemonRecord** out) {
  // The pointer handed out leads into am.daemons, so the caller must hold am.mu before this call
  // and for as long as it uses the record. On a refusal *out is left untouched.
  AgentDaemonRecord* d = am.Find(id);
  if (d == nullptr) return Fail(StatusCode::NOT_FOUND, "daemon not found: " + id);
  if (!manageable(ctx.server(), *d, ctx.subjectId())) {
    return Fail(StatusCode::PERMISSION_DENIED, "daemon " + id + " belongs to someone else");
  }
  *out = d;
  return grpc::Status::OK;
}

// Sets or clears the display name. All checks come before the first write, so a refused rename
// leaves the record as it was.
grpc::Status renameDaemon(CallCtx& ctx, const api::RenameDaemonRequest& req, api::AgentDaemon* resp) {
  AgentModel& am = Agents(ctx.server());
  std::lock_guard<std::mutex> lock(am.mu);
  AgentDaemonRecord* d = nullptr;
  if (auto st = managedDaemon(ctx, am, req.daemon_id(), &d); !st.ok()) return st;
  // Trimming comes before the length and emptiness checks: a name of blanks only becomes empty and
  // clears the display name, and outer blanks don't count towards the limit.
  std::string name = TrimSpace(req.display_name());
  if (RuneCount(name) > kMaxDisplayName) {
    return Fail(StatusCode::INVALID_ARGUMENT, fmt::format("display name is longer than {} characters", kMaxDisplayName));
  }
  if (!name.empty()) {
    std::string account = accountOf(ctx.model(), *d);
    // Compares with what the account's other daemons show, ignoring case. If another daemon is
    // registered as "build" and displays "Mac", then "mac" is refused but "build" is free. The
    // daemon itself is skipped, so it can change just the case of its own name.
    for (const auto& [id, other] : am.daemons) {
      if (id == d->id || accountOf(ctx.model(), other) != account) continue;
      if (EqualFold(shown(other), name)) {
        return Fail(StatusCode::ALREADY_EXISTS,
                    fmt::format("display name {:?} is already used by daemon {}", name, other.id));
      }
    }
  }
  d->displayName = name;
  // The auth model gets the shown name, so clearing the display name hands it the registered one
  // and not an empty string.
  AuthModelOf(ctx.server()).SetDaemonName(d->id, shown(*d));
  toProto(ctx.server(), *d, ctx.subjectId(), resp);
  return grpc::Status::OK;
}

// The shared body of ExposeDaemon and UnexposeDaemon. The caller must manage the daemon and be
// able to read the slice in both directions, and repeating a call changes nothing.
grpc::Status exposure(CallCtx& ctx, const std::string& daemonID, const api::SliceRef& ref, bool expose,
                      api::AgentDaemon* resp) {
  AgentModel& am = Agents(ctx.server());
  std::lock_guard<std::mutex> lock(am.mu);
  AgentDaemonRecord* d = nullptr;
  if (auto st = managedDaemon(ctx, am, daemonID, &d); !st.ok()) return st;
  Slice* s = ReadableSlice(ctx.model(), ctx.subjectId(), ref.account(), ref.slice());
  if (s == nullptr) return Fail(StatusCode::NOT_FOUND, "slice " + ref.account() + ":" + ref.slice() + " not found");
  auto& to = d->exposedTo;
  if (expose) {
    // Keeps each slice id at most once when exposing. Unexposing a slice that isn't in the list is
    // no error either.
    if (std::find(to.begin(), to.end(), s->id) == to.end()) to.push_back(s->id);
  } else {
    std::erase(to, s->id);
  }
  toProto(ctx.server(), *d, ctx.subjectId(), resp);
  return grpc::Status::OK;
}

}  // namespace

// Builds the record through Register, so a seeded daemon gets its id and doorbell token the same
// way as a connecting one, then overwrites what Register set for a live stream.
Result<AgentDaemonRecord*> AgentModel::SeedDaemon(const Json& spec) {
  std::string owner = spec.value("owner", std::string());
  Subject* subject = model_.FindSubjectByUsername(owner);
  if (subject == nullptr) return Errorf("daemon owner {:?} is no user", owner);
  agentapi::RegisterDaemon reg;
  reg.set_name(spec.value("name", std::string()));
  reg.set_runtime(spec.value("runtime", std::string("automation")));
  reg.set_version(spec.value("version", std::string()));
  // Checked before Register, which would otherwise create a record without a name.
  if (reg.name().empty()) return Errorf("a seeded daemon needs a name");
  AgentDaemonRecord& d = Register(subject->id, reg);
  // Register has just counted a stream and marked the daemon online, but no stream exists here.
  // Without a last_seen_at in the spec, the time Register stored stays.
  d.streams = 0;
  d.state = spec.value("status", std::string("offline"));
  d.lastSeen = spec.value("last_seen_at", d.lastSeen);
  d.displayName = spec.value("display_name", std::string());
  for (const auto& label : spec.value("exposed_to", std::vector<std::string>())) {
    // Splits at the first colon: "acme:a:b" means slice "a:b" of account "acme". A label without a
    // colon fails like an unknown slice.
    auto colon = label.find(':');
    Slice* s = colon == std::string::npos ? nullptr : model_.FindSlice(label.substr(0, colon), label.substr(colon + 1));
    if (s == nullptr) return Errorf("daemon {}: no slice {:?}", d.name, label);
    d.exposedTo.push_back(s->id);
  }
  std::string wanted = spec.value("id", std::string());
  if (!wanted.empty() && wanted != d.id) {
    if (daemons.count(wanted) != 0) return Errorf("daemon id {} is taken", wanted);
    // The id is also the map key, so a wanted id means moving the record to a new entry. After the
    // erase d refers to nothing, which is why the old key is read from the moved copy and the new
    // entry's address is returned.
    AgentDaemonRecord moved = std::move(d);
    daemons.erase(moved.id);
    moved.id = wanted;
    return &daemons.emplace(wanted, std::move(moved)).first->second;
  }
  return &d;
}

void RegisterAgentManagement(TestServer& server) {
  server.Handle<api::ListDaemonsRequest, api::ListDaemonsResponse>("AgentService/ListDaemons", listDaemons);
  server.Handle<api::RenameDaemonRequest, api::AgentDaemon>("AgentService/RenameDaemon", renameDaemon);
  server.Handle<api::ExposeDaemonRequest, api::AgentDaemon>(
      "AgentService/ExposeDaemon", [](CallCtx& ctx, const api::ExposeDaemonRequest& req, api::AgentDaemon* resp) {
        return exposure(ctx, req.daemon_id(), req.slice(), true, resp);
      });
  server.Handle<api::UnexposeDaemonRequest, api::AgentDaemon>(
      "AgentService/UnexposeDaemon", [](CallCtx& ctx, const api::UnexposeDaemonRequest& req, api::AgentDaemon* resp) {
        return exposure(ctx, req.daemon_id(), req.slice(), false, resp);
      });
  AgentModel& am = Agents(server);
  TestServer* srv = &server;
  server.model().AddSeedPart("daemons", [&am, srv](const Json& list) -> Err {
    std::lock_guard<std::mutex> lock(am.mu);
    for (const Json& spec : list) {
      auto d = am.SeedDaemon(spec);
      if (!d) return d.error();
      // Runs after SeedDaemon has settled the id, so the auth model learns the wanted id and not
      // the generated one.
      AuthModelOf(*srv).SetDaemonName((*d)->id, shown(**d));
    }
    return {};
  });
}

}  // namespace tw::testserver
