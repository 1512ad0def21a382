// Scoped API keys in force during a call (key_scope.h).
#include "server/key_scope.h"

#include <algorithm>

namespace tw::testserver {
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
  static const char* const kVerbs[] = {"Create", "Update", "Delete", "Upload", "Submit", "Add",     "Remove",
                                       "Set",    "Revoke", "Rename", "Abandon", "Approve", "Rerun", "Import",
                                       "Begin",  "Complete", "Move",  "Reorder", "Restack", "Expose", "Unexpose"};
  for (const char* v : kVerbs) {
    if (name.substr(0, std::char_traits<char>::length(v)) == v) return true;
  }
  return false;
}

}  // namespace tw::testserver
