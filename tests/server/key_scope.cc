// Scoped API keys in force during a call (key_scope.h).
#include "server/key_scope.h"

#include <algorithm>
#include <functional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/repo_path.h"
#include "base/strings.h"
#include "server/agent_conversations.h"
#include "server/automation_model.h"
#include "server/changeset_model.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace pb = google::protobuf;
namespace {
// Tracks which API key scope applies to the call on each thread, and decides whether a request
// stays within a scope. KeyScopeGuard sets this thread-local pointer and later puts the former
// value back; CurrentKeyScope and RoleUnderKeyScope read it, while CheckKeyScope and
// CheckStreamedRequest take their scope as an argument. Both checks rest on SlicesNamedBy, which
// walks a request by reflection and looks its ids up in the server's state, and on firstOutside,
// which compares the result with the key's slices. The pointer owns nothing, so a scope must
// outlive the guard that holds it.
thread_local const KeyScope* current = nullptr;
}  // namespace

bool KeyScope::Allows(std::string_view sliceID) const {
  // An empty list allows every id, so code that narrows a key must not use an empty list to mean
  // no slices.
  return sliceIds.empty() || std::find(sliceIds.begin(), sliceIds.end(), sliceID) != sliceIds.end();
}

const KeyScope* CurrentKeyScope() { return current; }

namespace {

// Only the order of the numbers matters. Writer and member tie, so neither caps the other, and 0
// marks a name that is not a known role.
int keyRoleRank(std::string_view role) {
  if (role == "owner") return 5;
  if (role == "admin") return 4;
  if (role == "writer" || role == "member") return 3;
  if (role == "contributor") return 2;
  if (role == "reader") return 1;
  return 0;
}

// Methods whose handlers keep a scoped key's reach themselves: a key makes
// keys only within its own reach and revokes only itself and the keys it
// made; feedback changes no account state.
bool keepsItsOwnReach(std::string_view shortMethod) {
  return shortMethod == "AuthService/CreateApiKey" || shortMethod == "AuthService/RevokeApiKey" ||
         shortMethod == "FeedbackService/SubmitFeedback";
}

}  // namespace

std::string CappedRole(const std::string& role, std::string_view cap) {
  int capRank = keyRoleRank(cap);
  // Admin (4) under a writer cap (3) becomes writer, while member (3) under the same cap stays
  // member. An unknown role ranks 0 and so passes through unchanged.
  if (capRank == 0 || keyRoleRank(role) <= capRank) return role;
  return std::string(cap);
}

std::optional<std::string> RoleUnderKeyScope(std::optional<std::string> role, std::string_view subjectId) {
  const KeyScope* scope = current;
  // The cap concerns only the key's own subject, so roles looked up for other subjects during the
  // call come back as they are. A missing role stays missing: a cap never grants one.
  if (!role || scope == nullptr || scope->maxRole.empty() || scope->subjectId != subjectId) return role;
  return CappedRole(*role, scope->maxRole);
}

// prev_ is initialized before the body overwrites current, which lets guards nest. They must end
// in reverse order and on the thread that made them. A null scope lifts the restriction while its
// guard lives.
KeyScopeGuard::KeyScopeGuard(const KeyScope* scope) : prev_(current) { current = scope; }
KeyScopeGuard::~KeyScopeGuard() { current = prev_; }

bool IsChangingMethod(std::string_view shortMethod) {
  auto slash = shortMethod.find('/');
  std::string_view name = slash == std::string_view::npos ? shortMethod : shortMethod.substr(slash + 1);
  // These match by prefix, so "AuthService/GetAuthStatus" is a read through "Get". A method that
  // changes state must not be given a name starting with one of them, or reader keys could call
  // it.
  static const char* const kReadPrefixes[] = {"Get",    "List",   "Read",     "Diff",    "Blame",
                                              "Stream", "Render", "Validate", "Inspect", "CheckUsername"};
  // These must match the whole name: "Check" covers only itself, and a longer name starting with
  // it counts as changing unless a prefix above covers it.
  static const char* const kReads[] = {"Checkout",      "ResolveCommit",      "ResolvePath",  "ResolveSlice",
                                       "RevealSecrets", "RevealSliceSecrets", "StandbyPoll",  "Connect",
                                       "PollCliLogin",  "StartCliLogin",      "HydratePaths", "Check"};
  for (const char* p : kReadPrefixes) {
    if (name.starts_with(p)) return false;
  }
  for (const char* r : kReads) {
    if (name == r) return false;
  }
  return true;
}

namespace {

// The slices whose included paths hold the folder.
std::vector<std::string> slicesHoldingFolder(Model& m, const std::string& folder) {
  std::vector<std::string> ids;
  for (const Slice* s : m.AllSlices()) {
    for (const auto& p : s->includedPaths) {
      if (Contains(p, folder)) {
        ids.push_back(s->id);
        // One included path is enough; going on could list the same slice twice.
        break;
      }
    }
  }
  return ids;
}

// The folder of an automation id ("<folder under the account>/<name>").
std::string automationFolderOf(const std::string& account, const std::string& automationID) {
  // Account "acme" with id "ops/nightly/build" gives "/acme/ops/nightly", and with id "build",
  // which has no folder part, just "/acme".
  auto slash = automationID.rfind('/');
  std::string acct = Lowercase(TrimSpace(account));
  return "/" + acct + (slash == std::string::npos ? "" : "/" + automationID.substr(0, slash));
}

}  // namespace

std::vector<NamedSlice> SlicesNamedBy(TestServer& server, const google::protobuf::Message& req) {
  std::vector<NamedSlice> out;
  Model& m = server.model();
  // Held until the function returns, because the walk follows pointers into the model.
  auto lock = m.Acquire();
  auto known = [&](const std::string& what, const std::string& sliceID) {
    // A slice that no longer exists yields an empty id list, which firstOutside treats as outside
    // the key. That differs from unknown() below, whose entries firstOutside passes over.
    out.push_back({what, m.FindSliceByID(sliceID) ? std::vector<std::string>{sliceID} : std::vector<std::string>{}});
  };
  auto unknown = [&](const std::string& what) { out.push_back({what, {}, true}); };
  auto sliceOfChangeset = [&](const std::string& selector) {
    if (const auto* cs = ChangesetsOf(server).Find(selector)) {
      known(selector, ChangesetsOf(server).SliceIDOf(cs->id()));
    } else {
      unknown(selector);
    }
  };
  // A std::function, so that the lambda can call itself for nested messages.
  std::function<void(const pb::Message&)> walk = [&](const pb::Message& msg) {
    const pb::Descriptor* d = msg.GetDescriptor();
    const pb::Reflection* r = msg.GetReflection();
    const std::string& type = d->full_name();
    if (type == "tarnwick.core.v1.SliceRef") {
      // The field names given here must match the message definition, as FindFieldByName returns
      // null for a name it does not have.
      std::string account = r->GetString(msg, d->FindFieldByName("account"));
      std::string name = r->GetString(msg, d->FindFieldByName("slice"));
      // An empty reference names nothing, so it does not satisfy CheckKeyScope's demand that a
      // changing call name a slice.
      if (account.empty() && name.empty()) return;
      const Slice* s = m.FindSlice(account, name);
      out.push_back({account + "/" + name, s ? std::vector<std::string>{s->id} : std::vector<std::string>{}});
      return;
    }
    if (type == "tarnwick.core.v1.RevealSecretsRequest") {
      std::string folder = r->GetString(msg, d->FindFieldByName("path"));
      // There is no return here, unlike for SliceRef, so other ids in the same message are still
      // collected below.
      if (!folder.empty()) out.push_back({folder, slicesHoldingFolder(m, folder)});
    }
    if (type == "tarnwick.core.v1.RunAutomationRequest") {
      std::string account = r->GetString(msg, d->FindFieldByName("account"));
      std::string id = r->GetString(msg, d->FindFieldByName("automation_id"));
      if (!account.empty() && !id.empty()) {
        std::string folder = automationFolderOf(account, id);
        out.push_back({folder, slicesHoldingFolder(m, folder)});
      }
    }
    // A run_id says nothing about which kind of run it means, so the name of the enclosing message
    // type decides. If both words occur, the check run wins, as it is tested first.
    bool checkRuns = type.find("Check") != std::string::npos;
    bool automationRuns = type.find("Automation") != std::string::npos;
    std::vector<const pb::FieldDescriptor*> fields;
    // Lists only fields that are set, so the recursion follows the data present and ends even for
    // message types that contain themselves.
    r->ListFields(msg, &fields);
    for (const auto* f : fields) {
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        if (f->is_map()) continue;
        if (f->is_repeated()) {
          for (int i = 0; i < r->FieldSize(msg, f); ++i) walk(r->GetRepeatedMessage(msg, f, i));
        } else {
          walk(r->GetMessage(msg, f));
        }
        continue;
      }
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING || f->is_repeated()) continue;
      std::string v = r->GetString(msg, f);
      const std::string& name = f->name();
      if (v.empty()) continue;
      if (name == "slice_id") {
        known(v, v);
      } else if (name == "changeset_id" || name.ends_with("_changeset_id")) {
        sliceOfChangeset(v);
      } else if (name == "stack_id") {
        if (const auto* st = FindStack(m, v)) {
          const Slice* s = m.FindSlice(st->authoring_slice().account(), st->authoring_slice().slice());
          out.push_back({v, s ? std::vector<std::string>{s->id} : std::vector<std::string>{}});
        } else {
          unknown(v);
        }
      } else if (name == "run_id" && checkRuns) {
        if (const auto* run = FindCheckRun(server, v)) {
          sliceOfChangeset(run->changeset_id());
        } else {
          unknown(v);
        }
      } else if (name == "run_id" && automationRuns) {
        // A run of a changeset lies in the changeset's slice, any other in
        // the slices that hold its automation's folder.
        if (const auto* rec = AutomationsOf(server).Find(v)) {
          if (!rec->run.changeset_id().empty()) {
            sliceOfChangeset(rec->run.changeset_id());
          } else {
            // The folder recorded with the run is preferred; the one derived from the automation
            // id is the fallback.
            std::string folder = rec->run.folder().empty()
                                     ? automationFolderOf(rec->run.account(), rec->run.automation_id())
                                     : rec->run.folder();
            out.push_back({v, slicesHoldingFolder(m, folder)});
          }
        } else {
          unknown(v);
        }
      } else if (name == "intent_id") {
        if (const std::string* sliceID = PathIntentSliceID(server, v)) {
          known(v, *sliceID);
        } else {
          unknown(v);
        }
      } else if (name == "conversation_id") {
        auto& convs = ConversationsOf(server).byID;
        auto it = convs.find(v);
        if (it == convs.end()) {
          unknown(v);
        } else if (!it->second.sliceID.empty()) {
          known(v, it->second.sliceID);
        } else {
          // Without a stored slice id, the conversation's account and slice name are looked up
          // instead; if no slice has that name now, the id list stays empty.
          const Slice* s = m.FindSlice(it->second.account, it->second.slice);
          out.push_back({v, s ? std::vector<std::string>{s->id} : std::vector<std::string>{}});
        }
      }
    }
  };
  walk(req);
  return out;
}

namespace {

// Families a slice-scoped key never changes, whatever a request names: the
// accounts, their members, groups, agents and invites, account secrets and
// the daemons an account runs.
bool isAccountWide(std::string_view shortMethod) {
  static const char* const kPrefixes[] = {"AuthService/", "SecretService/"};
  static const char* const kMethods[] = {"SliceService/SetAccountCIDaemon", "AgentService/RenameDaemon", "AgentService/ExposeDaemon",
                                         "AgentService/UnexposeDaemon"};
  for (const char* p : kPrefixes) {
    // A matching family decides at once: AuthService/CreateApiKey gives false here, other
    // AuthService methods true except RevokeApiKey. SecretService reads do not get this far,
    // because CheckKeyScope lets reading methods go before it asks.
    if (shortMethod.starts_with(p)) return !keepsItsOwnReach(shortMethod);
  }
  for (const char* m : kMethods) {
    if (shortMethod == m) return true;
  }
  return false;
}

grpc::Status outsideTheKey(const std::string& what) {
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                      "this API key may not change " + what + ": it is scoped to other slices");
}

// The first thing the request names that lies outside the key, if any
// (unknown ids are left to the handler); `named`: whether it named anything.
std::optional<std::string> firstOutside(TestServer& server, const KeyScope& scope, const pb::Message& request,
                                        bool* named) {
  *named = false;
  for (const auto& n : SlicesNamedBy(server, request)) {
    *named = true;
    if (n.unknown) continue;
    // One allowed slice is enough: a folder held by slices a and b is open to a key for b. An
    // empty list makes none_of true, so a thing that lies in no slice counts as outside.
    if (std::none_of(n.ids.begin(), n.ids.end(), [&](const std::string& id) { return scope.Allows(id); })) {
      return n.what;
    }
  }
  return std::nullopt;
}

}  // namespace

grpc::Status CheckKeyScope(TestServer& server, const KeyScope& scope, std::string_view shortMethod,
                           const pb::Message* request) {
  bool named = false;
  // Secret values are read by folder, not by slice: a slice-scoped key
  // reads only those of folders its slices hold.
  if (shortMethod == "SecretService/RevealSecrets" && !scope.sliceIds.empty() && request != nullptr) {
    if (auto outside = firstOutside(server, scope, *request, &named)) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          "this API key may not read the secrets of " + *outside + ": it is scoped to other slices");
    }
  }
  if (!IsChangingMethod(shortMethod)) return grpc::Status::OK;
  if (scope.maxRole == "reader") return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "this API key may only read");
  if (scope.sliceIds.empty()) return grpc::Status::OK;
  // Tested before the null request below, so that client-streaming calls of these families are
  // refused as well.
  if (isAccountWide(shortMethod)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "this API key may not call " + std::string(shortMethod) + ": it is scoped to slices");
  }
  if (request == nullptr) return grpc::Status::OK;  // each streamed message is checked as it comes
  if (auto outside = firstOutside(server, scope, *request, &named)) return outsideTheKey(*outside);
  // firstOutside has filled `named` by now. A call that names no slice is refused unless its
  // handler limits the key itself, as with AuthService/CreateApiKey.
  if (!named && !keepsItsOwnReach(shortMethod)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "this API key may not call " + std::string(shortMethod) +
                            " without naming one of its slices: it is scoped to slices");
  }
  return grpc::Status::OK;
}

grpc::Status CheckStreamedRequest(TestServer& server, const KeyScope& scope, const pb::Message& message) {
  if (scope.sliceIds.empty()) return grpc::Status::OK;
  bool named = false;
  // `named` is not consulted here: a streamed message may name nothing, as when it only carries on
  // from an earlier one.
  if (auto outside = firstOutside(server, scope, message, &named)) return outsideTheKey(*outside);
  return grpc::Status::OK;
}

}  // namespace tw::testserver
