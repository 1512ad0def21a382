// The reach of a scoped API key (its slices and highest role), in force for
// the handler of a call made with it: slices outside it read as missing, a
// reader key makes no changes, and a slice-scoped key changes only its own
// slices. The change rule (CheckKeyScope) is applied by the dispatcher to
// every call before its handler runs, so no handler has to remember it.
#ifndef TW_TESTS_SERVER_KEY_SCOPE_H_
#define TW_TESTS_SERVER_KEY_SCOPE_H_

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
  bool Allows(std::string_view sliceID) const;
};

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

// A slice a request names: its id, or empty when the name or id matches no
// slice (a slice still to be made, a deleted one).
struct NamedSlice {
  std::string what;  // "account/slice", or the id the request carried
  std::string id;
};
// The slices a request names, at any depth: every SliceRef, and the slices
// of the slice, changeset, dependency-tree and check-run ids it carries.
// Unknown changeset, tree and run ids are left out (the handler answers
// NotFound for them).
std::vector<NamedSlice> SlicesNamedBy(TestServer& server, const google::protobuf::Message& req);

// The rule for a call made with a scoped key, before the handler: a reader
// key calls no changing method; a slice-scoped key's changing call may name
// no slice outside its scope (PermissionDenied). `request` is the call's
// single request message, or null for streaming calls.
grpc::Status CheckKeyScope(TestServer& server, const KeyScope& scope, std::string_view shortMethod,
                           const google::protobuf::Message* request);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_KEY_SCOPE_H_
