// Reading JSON objects member by member without a document tree: the raw
// text of each member, then typed reads of one member. Requests keep their
// id as it came, and a large file content is copied once, not parsed twice.
#ifndef TW_MCPSERVER_JSON_MEMBERS_H_
#define TW_MCPSERVER_JSON_MEMBERS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tw::mcpserver {

// The raw JSON text of each top-level member of an object (the last one of
// a repeated name); an error saying why the text is no object.
Result<std::map<std::string, std::string>> objectMembers(std::string_view text);

// Typed reads of a member's raw text; absent (empty) and null read as
// nothing. Errors name the member: "path: want a string, got number".
Result<std::optional<std::string>> memberString(std::string_view name, std::string_view raw);
Result<int64_t> memberInt(std::string_view name, std::string_view raw);
Result<bool> memberBool(std::string_view name, std::string_view raw);

// A member's raw text by name, empty when missing.
std::string_view member(const std::map<std::string, std::string>& m, const std::string& name);

}  // namespace tw::mcpserver

#endif  // TW_MCPSERVER_JSON_MEMBERS_H_
