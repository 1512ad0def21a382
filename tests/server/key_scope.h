// The reach of a scoped API key (its slices and highest role), in force for
// the handler of a call made with it: slices outside it read as missing, the
// key's subject acts with at most the key's role (CappedRole), a reader key
// makes no changes, and a slice-scoped key changes only its own slices and
// nothing account-wide. The change rule (CheckKeyScope, and
// CheckStreamedRequest for each message a client streams) is applied by the
// dispatcher before and while the handler runs, so no handler has to
// remember it.
#ifndef TW_TESTS_SERVER_KEY_SCOPE_H_
#define TW_TESTS_SERVER_KEY_SCOPE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tw::testserver {

struct KeyScope {
  std::vector<std::string> sliceIds;  // empty: any slice
  std::string maxRole;                // empty: any role
  std::string subjectId;              // whose key it is
  bool Allows(std::string_view sliceID) const;
};

// A role (of an account or a slice share) held back to a key's cap: the
// lower of the two (owner > admin > writer = member > contributor > reader);
// an empty cap or an unknown role leaves the role as it is.
std::string CappedRole(const std::string& role, std::string_view cap);
// The role the subject acts with in the call running on this thread: capped
// when a scoped key of that subject is in force.
std::optional<std::string> RoleUnderKeyScope(std::optional<std::string> role, std::string_view subjectId);

// The scope of the call running on this thread, or null.
const KeyScope* CurrentKeyScope();

// Puts a scope in force on this thread while it lives.
class KeyScopeGuard {
 public:
  explicit KeyScopeGuard(const KeyScope* scope);
  ~KeyScopeGuard();
  KeyScopeGuard(const KeyScopeGuard&) = delete;
  KeyScopeGuard& operator=(const KeyScopeGuard&) = delete;

 private:
  const KeyScope* prev_;
};

// Whether a method (its short name, "Service/Method") changes state: a
// reader-scoped key may not call it. Only the reading methods are listed;
// any other method counts as changing.
bool IsChangingMethod(std::string_view shortMethod);

class TestServer;

// A slice, or a thing that lies in slices, that a request names.
struct NamedSlice {
  std::string what;             // "account/slice", or the id or folder the request carried
  std::vector<std::string> ids;  // the slices it lies in; empty: none (a slice still to be
                                 // made, a deleted one, an account folder no slice includes)
  bool unknown = false;         // an id that names nothing: the handler answers NotFound
};
// What a request names, at any depth: every SliceRef, and the slices of the
// slice, changeset, dependency-tree, check-run, automation-run, path-intent
// and conversation ids it carries, and of the folder of an automation it
// runs (the slices that include the folder).
std::vector<NamedSlice> SlicesNamedBy(TestServer& server, const google::protobuf::Message& req);

// The rule for a call made with a scoped key, before the handler: a reader
// key calls no changing method; a slice-scoped key's changing call may name
// nothing outside its slices, and must name something inside them unless
// its handler keeps the key's reach itself (API keys, feedback); account-wide
// families (accounts, members, groups, agents and invites, account secrets,
// daemons) are refused whatever they name (PermissionDenied). `request` is
// the call's single request message, or null for client-streaming calls.
grpc::Status CheckKeyScope(TestServer& server, const KeyScope& scope, std::string_view shortMethod,
                           const google::protobuf::Message* request);
// The rule for each message a client streams (uploads, the daemon stream)
// with a slice-scoped key: it may name nothing outside the key's slices.
grpc::Status CheckStreamedRequest(TestServer& server, const KeyScope& scope, const google::protobuf::Message& message);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_KEY_SCOPE_H_
