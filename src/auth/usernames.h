// Account usernames: the canonical form, the form rules and the reserved set.
#ifndef TW_AUTH_USERNAMES_H_
#define TW_AUTH_USERNAMES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::auth::usernames {

inline constexpr size_t kMinLength = 4;
inline constexpr size_t kMaxLength = 63;

// Trims, lower-cases (all scripts) and turns "_" into "-", then checks the
// form rules. Plain errors whose text is the refusal.
Result<std::string> NormalizeSyntax(std::string_view text);
// NormalizeSyntax, then refuses reserved names ("username is reserved").
Result<std::string> Normalize(std::string_view text);

// One labelled group of the reserved-name table.
struct ReservedGroup {
  std::string label;
  std::vector<std::string> names;
};
const std::vector<ReservedGroup>& ReservedGroups();
bool IsReserved(std::string_view canonical);

}  // namespace tw::auth::usernames

#endif  // TW_AUTH_USERNAMES_H_
