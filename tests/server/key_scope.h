// The reach of a scoped API key (its slices and highest role), in force for
// the handler of a call made with it: slices outside it read as missing,
// and a reader key makes no changes.
#ifndef TW_TESTS_SERVER_KEY_SCOPE_H_
#define TW_TESTS_SERVER_KEY_SCOPE_H_

#include <string>
#include <string_view>
#include <vector>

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
// reader-scoped key may not call it.
bool IsChangingMethod(std::string_view shortMethod);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_KEY_SCOPE_H_
