// Scoped API keys in force during a call (key_scope.h).
#include "server/key_scope.h"

#include <algorithm>
#include <functional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "server/changeset_model.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace pb = google::protobuf;
namespace {
thread_local const KeyScope* current = nullptr;
}  // namespace

bool KeyScope::Allows(std::string_view sliceID) const {
  return sliceIds.empty() || std::find(sliceIds.begin(), sliceIds.end(), sliceID) != sliceIds.end();
}

const KeyScope* CurrentKeyScope() { return current; }

KeyScopeGuard::KeyScopeGuard(const KeyScope* scope) : prev_(current) { current = scope; }
KeyScopeGuard::~KeyScopeGuard() { current = prev_; }

bool IsChangingMethod(std::string_view shortMethod) {
  auto slash = shortMethod.find('/');
  std::string_view name = slash == std::string_view::npos ? shortMethod : shortMethod.substr(slash + 1);
  static const char* const kReadPrefixes[] = {"Get",    "List",   "Read",     "Diff",    "Blame",
                                              "Stream", "Render", "Validate", "Inspect", "CheckUsername"};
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

std::vector<NamedSlice> SlicesNamedBy(TestServer& server, const google::protobuf::Message& req) {
  std::vector<NamedSlice> out;
  Model& m = server.model();
  auto lock = m.Acquire();
  auto sliceOfChangeset = [&](const std::string& selector) {
    if (const auto* cs = ChangesetsOf(server).Find(selector)) {
      std::string id = ChangesetsOf(server).SliceIDOf(cs->id());
      out.push_back({selector, m.FindSliceByID(id) ? id : std::string()});
    }
  };
  std::function<void(const pb::Message&)> walk = [&](const pb::Message& msg) {
    const pb::Descriptor* d = msg.GetDescriptor();
    const pb::Reflection* r = msg.GetReflection();
    if (d->full_name() == "tarnwick.core.v1.SliceRef") {
      std::string account = r->GetString(msg, d->FindFieldByName("account"));
      std::string name = r->GetString(msg, d->FindFieldByName("slice"));
      if (account.empty() && name.empty()) return;
      const Slice* s = m.FindSlice(account, name);
      out.push_back({account + "/" + name, s ? s->id : std::string()});
      return;
    }
    std::vector<const pb::FieldDescriptor*> fields;
    r->ListFields(msg, &fields);
    for (const auto* f : fields) {
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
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
        out.push_back({v, m.FindSliceByID(v) ? v : std::string()});
      } else if (name == "changeset_id" || name.ends_with("_changeset_id")) {
        sliceOfChangeset(v);
      } else if (name == "stack_id") {
        if (const auto* st = FindStack(m, v)) {
          const Slice* s = m.FindSlice(st->authoring_slice().account(), st->authoring_slice().slice());
          out.push_back({v, s ? s->id : std::string()});
        }
      } else if (name == "run_id" && d->full_name().starts_with("tarnwick.core.v1.") &&
                 d->name().find("Check") != std::string::npos) {
        if (const auto* run = FindCheckRun(server, v)) sliceOfChangeset(run->changeset_id());
      }
    }
  };
  walk(req);
  return out;
}

grpc::Status CheckKeyScope(TestServer& server, const KeyScope& scope, std::string_view shortMethod,
                           const pb::Message* request) {
  if (!IsChangingMethod(shortMethod)) return grpc::Status::OK;
  if (scope.maxRole == "reader") return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "this API key may only read");
  if (scope.sliceIds.empty() || request == nullptr) return grpc::Status::OK;
  for (const auto& named : SlicesNamedBy(server, *request)) {
    if (named.id.empty() || !scope.Allows(named.id)) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          "this API key may not change " + named.what + ": it is scoped to other slices");
    }
  }
  return grpc::Status::OK;
}

}  // namespace tw::testserver
