// Path intents: advisory, expiring reservations of a path or glob on a
// slice. ChangesetService/CreatePathIntent checks the caller's rights
// (contributor or above), the pattern against the slice's included paths,
// the lifetime (1 s to 7 days) and a linked changeset (it must exist, be
// open and belong to the slice); ListPathIntents answers the active ones in
// the order they were made; DeletePathIntent lets the creator, the agent's
// controller or a slice admin remove one. An intent ends at its expiry
// (model clock), and a linked one when its changeset lands or is abandoned.
//
// Control ops:
//   intent.put     {"slice": "acct:slice", "pattern", "username" (or
//                  "subject"), "message", "ttl_seconds" (default 7200),
//                  "changeset_id"}: an intent declared as that user, with
//                  no checks but the slice's existence -> {"id", "expires_at"}
//   clock.advance  {"seconds": N}: the model clock moves N seconds ahead
//                  of real time (it keeps running) -> {"now"}
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/time_format.h"
#include "pathintent/patterns.h"
#include "proto/core/v1/changeset.pb.h"
#include "server/auth_model.h"
#include "server/changeset_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;
using SystemTime = std::chrono::system_clock::time_point;

// 604800 seconds. The error text in createPathIntent spells the number out, so the two must change
// together.
constexpr int64_t kMaxTTLSeconds = 7 * 24 * 3600;

struct intentRecord {
  api::PathIntent msg;
  // The instant prune compares with the clock; msg.expires_at holds the same instant as text for
  // clients. addIntent sets both, and a change to one must be made to the other.
  SystemTime expires;
};

// The intents beside the model, in the order they were made.
struct IntentState {
  explicit IntentState(Model&) {}
  std::vector<intentRecord> intents;
  // The sum of all clock.advance calls so far, added to the real time.
  std::chrono::seconds clockOffset{0};
};


// An unknown subject gives an empty name, not an error, so callers can put the result straight
// into a message.
std::string usernameOrEmpty(Model& m, const std::string& subjectId) {
  const Subject* s = m.FindSubject(subjectId);
  return s ? s->username : "";
}

std::string rfc3339Of(SystemTime t) {
  return FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

// A role other than "reader" is enough, either in the account or through a share of the slice.
// Being a reader in the account does not settle it: a share can still grant more.
bool contributes(TestServer& server, const std::string& subject, const Slice& s) {
  auto role = server.model().RoleIn(s.account, subject);
  if (role && *role != "reader") return true;
  auto shared = SliceStateOf(server).ShareRole(subject, s);
  return shared && *shared != "reader";
}

bool sliceAdmin(TestServer& server, const std::string& subject, const Slice& s) {
  SliceState& st = SliceStateOf(server);
  if (st.ManagesAccount(subject, s)) return true;
  auto shared = st.ShareRole(subject, s);
  return shared && *shared == "admin";
}

// Drops expired intents and those whose changeset landed or was abandoned.
void prune(TestServer& server) {
  // The caller must hold the model lock. No timer removes intents: one that has ended stays in the
  // list until the next create, list, delete or intent.put comes through here.
  Model& m = server.model();
  auto& st = m.Ext<IntentState>();
  auto now = m.Now();
  ChangesetStore& store = ChangesetsOf(server);
  std::erase_if(st.intents, [&](const intentRecord& r) {
    // The expiry instant itself counts as expired: an intent made at 12:00:00 for 60 seconds is
    // dropped by a prune at 12:01:00 sharp.
    if (r.expires <= now) return true;
    const std::string& cs = r.msg.changeset_id();
    if (cs.empty()) return false;
    const api::Changeset* c = store.Find(cs);
    // A changeset the store cannot find ends the intent too. As intent.put does not check the id,
    // an intent put with an unknown one is answered normally and then dropped by the next prune.
    return c == nullptr || c->status() == "submitted" || c->status() == "abandoned";
  });
}

// Checks nothing: callers validate what they need and hold the model lock. The returned reference
// points into the vector, so it must be used before the next intent is added or removed.
intentRecord& addIntent(TestServer& server, const Slice& s, const std::string& subject, const std::string& pattern,
                        const std::string& message, int64_t ttl, const std::string& changesetId) {
  Model& m = server.model();
  intentRecord r;
  r.msg.set_id(m.NewID("int"));
  r.msg.mutable_slice()->set_account(s.account);
  r.msg.mutable_slice()->set_slice(s.name);
  r.msg.set_slice_id(s.id);
  r.msg.set_subject_id(subject);
  r.msg.set_username(usernameOrEmpty(m, subject));
  const Subject* who = m.FindSubject(subject);
  // An agent's first owner is recorded once, when the intent is made, and deletePathIntent later
  // compares the caller with that stored id. For other kinds of subject the controller fields stay
  // unset.
  if (who != nullptr && who->kind == "agent") {
    std::string owner = AuthModelOf(server).FirstOwnerOf(subject);
    if (!owner.empty()) {
      r.msg.set_controller_subject_id(owner);
      r.msg.set_controller_username(usernameOrEmpty(m, owner));
    }
  }
  r.msg.set_pattern(pattern);
  r.msg.set_message(message);
  r.msg.set_changeset_id(changesetId);
  // Counted from the model clock, so a clock moved by clock.advance carries over into new intents.
  r.expires = m.Now() + std::chrono::seconds(ttl);
  r.msg.set_expires_at(rfc3339Of(r.expires));
  r.msg.set_created_at(m.NowText());
  auto& st = m.Ext<IntentState>();
  st.intents.push_back(std::move(r));
  return st.intents.back();
}

grpc::Status createPathIntent(CallCtx& ctx, const api::CreatePathIntentRequest& req, api::PathIntent* resp) {
  Model& m = ctx.model();
  // Held to the end of the call, as s and the changeset pointers below refer to shared state. The
  // checks run in order and the first to fail answers; nothing is changed before all have passed.
  auto lock = m.Acquire();
  Slice* s = ReadableSlice(m, ctx.subjectId(), req.slice().account(), req.slice().slice());
  if (s == nullptr) {
    return Fail(StatusCode::NOT_FOUND, "slice " + req.slice().account() + ":" + req.slice().slice() + " not found");
  }
  if (!contributes(ctx.server(), ctx.subjectId(), *s)) {
    return Fail(StatusCode::PERMISSION_DENIED, "declaring intents needs contributor access to the slice");
  }
  // On success this holds the pattern to store; addIntent gets this value and not the request's
  // text.
  auto pattern = intents::ValidateSlicePattern(req.pattern(), s->includedPaths);
  if (!pattern) return Fail(StatusCode::INVALID_ARGUMENT, pattern.error().Text());
  // Both ends are allowed. A request that leaves ttl_seconds out reads as 0 and is refused: the
  // default of 7200 belongs to intent.put only.
  if (req.ttl_seconds() < 1 || req.ttl_seconds() > kMaxTTLSeconds) {
    return Fail(StatusCode::INVALID_ARGUMENT, "ttl_seconds must be between 1 and 604800");
  }
  if (!req.changeset_id().empty()) {
    ChangesetStore& store = ChangesetsOf(ctx.server());
    const api::Changeset* cs = store.Find(req.changeset_id());
    if (cs == nullptr || store.SliceIDOf(cs->id()) != s->id) {
      return Fail(StatusCode::FAILED_PRECONDITION, "changeset " + req.changeset_id() + " is not on this slice");
    }
    if (!IsDraftStatus(cs->status())) {
      return Fail(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " is not open");
    }
  }
  prune(ctx.server());
  std::string linked;
  // Stores the id of the changeset found, not the text the caller sent. The lookup cannot come
  // back empty here: it succeeded above under the same lock, and prune removes only intents.
  if (!req.changeset_id().empty()) linked = ChangesetsOf(ctx.server()).Find(req.changeset_id())->id();
  *resp = addIntent(ctx.server(), *s, ctx.subjectId(), *pattern, req.message(), req.ttl_seconds(), linked).msg;
  return grpc::Status::OK;
}

grpc::Status listPathIntents(CallCtx& ctx, const api::ListPathIntentsRequest& req,
                             api::ListPathIntentsResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  Slice* s = ReadableSlice(m, ctx.subjectId(), req.slice().account(), req.slice().slice());
  if (s == nullptr) {
    return Fail(StatusCode::NOT_FOUND, "slice " + req.slice().account() + ":" + req.slice().slice() + " not found");
  }
  // Must come before the loop, which copies whatever is still in the list without looking at
  // expiry.
  prune(ctx.server());
  resp->mutable_slice()->set_account(s->account);
  resp->mutable_slice()->set_slice(s->name);
  for (const auto& r : m.Ext<IntentState>().intents) {
    // The list holds the intents of every slice, so each is matched by slice id; the vector's
    // order is the order of creation.
    if (r.msg.slice_id() == s->id) *resp->add_intents() = r.msg;
  }
  return grpc::Status::OK;
}

grpc::Status deletePathIntent(CallCtx& ctx, const api::DeletePathIntentRequest& req, api::Empty*) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  // Comes before the search for two reasons: an intent that has ended is answered as not found,
  // and erasing from the vector later would invalidate the iterator.
  prune(ctx.server());
  auto& list = m.Ext<IntentState>().intents;
  auto it = std::find_if(list.begin(), list.end(), [&](const intentRecord& r) { return r.msg.id() == req.intent_id(); });
  if (it == list.end()) return Fail(StatusCode::NOT_FOUND, "intent " + req.intent_id() + " not found");
  const std::string& caller = ctx.subjectId();
  bool allowed = it->msg.subject_id() == caller || it->msg.controller_subject_id() == caller;
  if (!allowed) {
    Slice* s = m.FindSliceByID(it->msg.slice_id());
    // When the slice no longer exists nobody counts as its admin, and the caller gets NOT_FOUND
    // below.
    allowed = s != nullptr && sliceAdmin(ctx.server(), caller, *s);
  }
  if (!allowed) {
    // Someone who cannot read the slice learns nothing of the intent.
    Slice* s = m.FindSliceByID(it->msg.slice_id());
    if (s == nullptr || !m.CanRead(caller, *s)) {
      // The same code and text as for an unknown id above, so the two cases look alike to the
      // caller.
      return Fail(StatusCode::NOT_FOUND, "intent " + req.intent_id() + " not found");
    }
    return Fail(StatusCode::PERMISSION_DENIED, "only the intent's creator or a slice admin can clear it");
  }
  list.erase(it);
  return grpc::Status::OK;
}

Result<Json> putIntent(TestServer& server, const Json& args) {
  Model& m = server.model();
  auto lock = m.Acquire();
  if (!args.is_object()) return Errorf("intent.put: want an object");
  std::string ref = args.value("slice", std::string());
  // Splits at the first colon: "acme:web" gives account "acme" and slice "web". A reference
  // without a colon is reported as an unknown slice.
  auto colon = ref.find(':');
  Slice* s = colon == std::string::npos ? nullptr : m.FindSlice(ref.substr(0, colon), ref.substr(colon + 1));
  if (s == nullptr) return Errorf("intent.put: unknown slice {}", ref);
  std::string subject = args.value("subject", std::string());
  // A given subject wins over username and is used as it is, without a lookup; only the username
  // has to belong to a known user.
  if (subject.empty()) {
    const Subject* who = m.FindSubjectByUsername(args.value("username", std::string()));
    if (who == nullptr) return Errorf("intent.put: unknown user");
    subject = who->id;
  }
  prune(server);
  // The lifetime is not bounded here. With ttl_seconds 0 the intent expires at the moment it is
  // made, so the next prune drops it, which gives a test an intent that has already ended.
  const auto& r = addIntent(server, *s, subject, args.value("pattern", std::string()),
                            args.value("message", std::string()), args.value("ttl_seconds", int64_t{7200}),
                            args.value("changeset_id", std::string()));
  return Json{{"id", r.msg.id()}, {"expires_at", r.msg.expires_at()}};
}

Result<Json> advanceClock(TestServer& server, const Json& args) {
  Model& m = server.model();
  auto lock = m.Acquire();
  auto& st = m.Ext<IntentState>();
  // Advances add up: 60 and then 30 leave the clock 90 seconds ahead. Without "seconds" the offset
  // stays as it was and the answer just tells the time.
  st.clockOffset += std::chrono::seconds(args.is_object() ? args.value("seconds", int64_t{0}) : 0);
  auto offset = st.clockOffset;
  // The clock holds its own copy of the offset, so changing clockOffset alone has no effect: a new
  // clock must be set after each change.
  m.SetClock([offset] { return std::chrono::system_clock::now() + offset; });
  return Json{{"now", m.NowText()}};
}

}  // namespace

// Does not prune, so an intent past its expiry is still found until another call drops it. The
// pointer leads into the stored record: copy the id before intents are added or removed. Null
// means no such intent.
const std::string* PathIntentSliceID(TestServer& server, const std::string& intentID) {
  for (const auto& r : server.model().Ext<IntentState>().intents) {
    if (r.msg.id() == intentID) return &r.msg.slice_id();
  }
  return nullptr;
}

void RegisterIntentService(TestServer& server) {
  server.Handle<api::CreatePathIntentRequest, api::PathIntent>("ChangesetService/CreatePathIntent",
                                                               createPathIntent);
  server.Handle<api::ListPathIntentsRequest, api::ListPathIntentsResponse>("ChangesetService/ListPathIntents",
                                                                           listPathIntents);
  server.Handle<api::DeletePathIntentRequest, api::Empty>("ChangesetService/DeletePathIntent", deletePathIntent);
  // Control ops get only their arguments, so the server is captured by reference and must outlive
  // the registered ops.
  server.AddControlOp("intent.put", [&server](const Json& args) { return putIntent(server, args); });
  server.AddControlOp("clock.advance", [&server](const Json& args) { return advanceClock(server, args); });
}

}  // namespace tw::testserver
