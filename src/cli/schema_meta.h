// What a command tells the `schema` command about itself: annotations, the
// top-level JSON members of its result, and the writer for declared records.
//
// A record type names its JSON members, in declaration order, with a static
// function; an embedded record's members are spliced in place:
//
//   struct sliceOutput {
//     static std::vector<std::string> JSONFields() {
//       return JoinJSONFields({{"id", "ref"}, StructJSONFields<sliceBase>(), {"web_url"}});
//     }
//     Json ToJSON() const;
//   };
//   WithSchemaOutput<sliceOutput>(create, info, update);
#ifndef TW_CLI_SCHEMA_META_H_
#define TW_CLI_SCHEMA_META_H_

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "cli/command.h"
#include "cli/output.h"

namespace tw::cli {

inline constexpr std::string_view kSchemaUse = "schema-use";
inline constexpr std::string_view kSchemaSummary = "schema-summary";
inline constexpr std::string_view kSchemaCollapsed = "schema-collapsed";
inline constexpr std::string_view kSchemaGroup = "schema-group";
inline constexpr std::string_view kSchemaExcluded = "schema-excluded";
inline constexpr std::string_view kSchemaOutputSet = "schema-output-set";
inline constexpr std::string_view kSchemaOutput = "schema-output";

// A flag-like annotation counts only when its value is exactly "true".
bool AnnotationTrue(const Command& cmd, std::string_view key);

// Declares the command's output members (possibly none).
void WithSchemaOutputFields(Command* cmd, const std::vector<std::string>& names);

// Concatenates member lists, keeping the first occurrence of each name.
std::vector<std::string> JoinJSONFields(const std::vector<std::vector<std::string>>& parts);

// The record's members; a type without JSONFields() (a list, a map, a
// scalar) has none.
template <class T>
std::vector<std::string> StructJSONFields() {
  if constexpr (requires { T::JSONFields(); }) {
    std::vector<std::string> names;
    for (const auto& n : T::JSONFields()) names.emplace_back(n);
    return JoinJSONFields({names});
  } else {
    return {};
  }
}

// One declaration for every command that prints the same record.
template <class T, class... Cmds>
void WithSchemaOutput(Cmds*... cmds) {
  std::vector<std::string> names = StructJSONFields<T>();
  (WithSchemaOutputFields(cmds, names), ...);
}

// Machine output when asked for; otherwise the text renderer unless --quiet
// (or no renderer).
Err WriteSchemaOutput(std::ostream& w, const Options& opts, const Json& value, const std::function<Err()>& text);

// The built-in member lists of commands that assemble their JSON by hand,
// keyed by canonical path ("tw cs list").
const std::map<std::string, std::vector<std::string>, std::less<>>& defaultOutputFields();

// The command's members for the schema: its declaration, else the table
// entry of its canonical path (root name and the names along `path`), else
// none.
std::optional<std::vector<std::string>> resolveSchemaMachineOutput(const Command& root,
                                                                   const std::vector<const Command*>& path,
                                                                   const Command& cmd);

// CheckOutputOptions against the command's own members (as the schema lists
// them; none known: only jq and templates are checked).
Err CheckCommandOutput(const Command& cmd, const Options& opts);

}  // namespace tw::cli

#endif  // TW_CLI_SCHEMA_META_H_
