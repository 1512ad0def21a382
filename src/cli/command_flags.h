// Flags of the command tree: typed flag values, flag sets and the flag
// parser that commands run over their arguments (see command.h for the
// whole parser API).
#ifndef TW_CLI_COMMAND_FLAGS_H_
#define TW_CLI_COMMAND_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"
#include "base/text.h"
#include "base/time_format.h"

namespace tw::cli {

// A flag's value: parses the text given on the command line into its target.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The error text is the bare reason (`strconv.ParseBool: parsing "x":
  // invalid syntax`); the parser puts the flag's name around it.
  virtual Err Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // "string", "bool", "int", "int64", "duration" or "stringArray".
  virtual std::string_view Type() const = 0;
};

struct Flag {
  std::string Name;
  std::string Shorthand;  // empty or one character
  std::string Usage;
  std::string DefValue;     // the default, as text
  std::string NoOptDefVal;  // the value taken when written bare (bool: "true")
  // A non-empty Deprecated hides the flag and prints
  // "Flag --NAME has been deprecated, MESSAGE" on standard error when used.
  std::string Deprecated;
  std::string ShorthandDeprecated;
  bool Hidden = false;
  bool Changed = false;  // given on the command line
  std::map<std::string, std::string> Annotations;
  std::unique_ptr<FlagValue> Value;

  // Hidden from help, completion and the schema (hidden or deprecated).
  bool IsHidden() const { return Hidden || !Deprecated.empty(); }
  std::string_view Type() const { return Value->Type(); }
};

// An ordered set of flags. The binding helpers register a flag and return it,
// so further settings chain: `fs.String("json", "", "", "…").NoOptDefVal = "*";`.
// With a target the value is written there; without one the set keeps it
// (read back with GetString and friends). Registering a name twice aborts:
// that is a programming error every test run catches.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  Flag& String(std::string_view name, std::string_view shorthand, std::string def, std::string_view usage,
               std::string* target = nullptr);
  Flag& Bool(std::string_view name, std::string_view shorthand, bool def, std::string_view usage,
             bool* target = nullptr);
  Flag& Int(std::string_view name, std::string_view shorthand, int def, std::string_view usage, int* target = nullptr);
  Flag& Int64(std::string_view name, std::string_view shorthand, int64_t def, std::string_view usage,
              int64_t* target = nullptr);
  Flag& DurationFlag(std::string_view name, std::string_view shorthand, Duration def, std::string_view usage,
                     Duration* target = nullptr);
  // Repeatable: each occurrence adds one value, taken whole (no comma split);
  // the first occurrence replaces the default.
  Flag& StringArray(std::string_view name, std::string_view shorthand, std::vector<std::string> def,
                    std::string_view usage, std::vector<std::string>* target = nullptr);
  // Any other value type.
  Flag& Add(std::string_view name, std::string_view shorthand, std::unique_ptr<FlagValue> value,
            std::string_view usage);

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(char c) const;
  bool Changed(std::string_view name) const;
  // Sets a flag as the parser would (marks it changed).
  Err Set(std::string_view name, std::string_view value);

  // In name order (byte order), hidden flags included.
  void VisitAll(const std::function<void(Flag&)>& fn) const;
  std::vector<Flag*> Sorted() const;
  bool empty() const { return flags_.empty(); }
  size_t size() const { return flags_.size(); }

  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;  // int and int64 flags
  Duration GetDuration(std::string_view name) const;
  std::vector<std::string> GetStringArray(std::string_view name) const;

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Where the parser looks flags up: the sets in priority order (a command's
// own flags, its persistent flags, then its ancestors' persistent flags).
struct FlagScope {
  std::vector<const FlagSet*> sets;
  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(char c) const;
};

struct ParsedArgs {
  std::vector<std::string> args;  // positional arguments, in order
  int argsLenAtDash = -1;         // positionals before "--"; -1 without "--"
  bool help = false;              // --help or -h given (and not defined otherwise)
};

// Parses flags anywhere among the arguments until "--". Unknown flags fail
// with "unknown flag: --NAME" or "unknown shorthand flag: 'X' in -XYZ".
// Deprecation notes are written to `warnings` when it is set.
Err ParseFlags(const FlagScope& scope, const std::vector<std::string>& in, ParsedArgs* out,
               std::ostream* warnings = nullptr);

// The help table of the given flags (hidden ones left out), one line each:
// "  -n, --limit int   help (default 20)", help texts aligned in one column.
std::string FlagUsages(const std::vector<Flag*>& flags);


}  // namespace tw::cli

#endif  // TW_CLI_COMMAND_FLAGS_H_
