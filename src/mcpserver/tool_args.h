// Decoding a tool call's arguments member by member.
#ifndef TW_MCPSERVER_TOOL_ARGS_H_
#define TW_MCPSERVER_TOOL_ARGS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/coded_error.h"
#include "mcpserver/json_members.h"

namespace tw::mcpserver {

// Splits a call's raw arguments into members once, then decodes each one when it is asked for. A
// getter that fails returns an empty or zero value and notes the error, so a caller can read
// everything it needs and check error() once, before acting on the values.
inline Err invalidArguments(const Err& e) { return UserError("invalid_arguments", "arguments: " + e.Text()); }

// Decoded members of a call's arguments; the first decoding error wins and
// becomes invalid_arguments.
class args {
 public:
  explicit args(std::string_view raw) {
    auto m = objectMembers(raw);
    if (m) members_ = std::move(*m);
    else err_ = m.error();
  }
  std::string str(const std::string& name) {
    auto v = memberString(name, member(members_, name));
    if (!v) keep(v.error());
    return v && *v ? **v : std::string();
  }
  int64_t integer(const std::string& name) {
    auto v = memberInt(name, member(members_, name));
    if (!v) keep(v.error());
    return v ? *v : 0;
  }
  bool boolean(const std::string& name) {
    auto v = memberBool(name, member(members_, name));
    if (!v) keep(v.error());
    return v && *v;
  }
  std::string_view raw(const std::string& name) const { return member(members_, name); }
  Err error() const { return err_ ? invalidArguments(err_) : Err(); }
  // A caller that decodes raw() text itself can pass its failure here, under the same first-wins
  // rule.
  void keep(const Err& e) {
    if (!err_) err_ = e;
  }

 private:
  std::map<std::string, std::string> members_;
  Err err_;
};

}  // namespace tw::mcpserver

#endif  // TW_MCPSERVER_TOOL_ARGS_H_
