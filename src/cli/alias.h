// User command aliases: expansion of the command word and the alias
// commands.
#ifndef TW_CLI_ALIAS_H_
#define TW_CLI_ALIAS_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cli/runner.h"

namespace tw::cli {

class Command;
struct Options;

// Where the command word stands, or none.
std::optional<size_t> aliasExpansionIndex(const std::vector<std::string>& args);
Result<std::vector<std::string>> splitAliasExpansion(const std::string& text);
Err validateAliasName(const std::string& name);

// The names of the top-level commands (and their aliases) of the root
// command; installed by the root at start-up so the frame can refuse them as
// alias names without depending on every family.
void SetTopLevelCommandNames(std::function<std::vector<std::string>()> names);
// Whether a name is a command word of the frame or of the root, and so can
// never be an alias.
bool IsReservedAliasName(std::string_view name);

Result<std::vector<std::string>> expandAliasArgs(const Runner& r, const std::vector<std::string>& args);

struct aliasEntryOutput {
  std::string name;
  std::string expansion;
  Json ToJSON() const;
};
std::vector<aliasEntryOutput> aliasEntries(const std::map<std::string, std::string>& aliases);

std::unique_ptr<Command> aliasCommand(const Runner& r, Options* opts);

}  // namespace tw::cli

#endif  // TW_CLI_ALIAS_H_
