// The strict reader of automations.yaml and the rules it shares with the
// commands and the runner. Messages are plain texts without codes; the
// configuration validator classifies them by their wording.
#ifndef TW_AUTOMATIONSPEC_PARSE_H_
#define TW_AUTOMATIONSPEC_PARSE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automationspec/automation_file.h"
#include "base/err.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::automationspec {

// What ParsePartial gives: a File with the problems of the automations that
// failed (in byte order of their names), or, when the file as a whole is
// unusable, no File, no problems and a ParseError.
struct PartialParse {
  std::optional<File> file;
  std::vector<AutomationProblem> problems;
  Err err;
};
// Reads one automations.yaml. One broken automation never hides the others.
PartialParse ParsePartial(std::string_view bytes);

// A reference to a reusable automation: /<account>[/<folder>...]/<name>[@pin].
struct UsesRef {
  std::string Raw;      // trimmed, pin included
  std::string Account;  // first segment
  std::string Folder;   // "/" + account and folder segments
  std::string Name;     // last segment
  std::string Path;     // segments after the account
  std::string Pin;
  std::string PinKind;  // commit, tag or empty
};
Result<UsesRef> ParseUsesRef(std::string_view ref);

// Whether the host patterns cover `pattern`: an equal entry, or "*.d" for a
// name one or more labels below d (never d itself nor another wildcard).
bool HostCoveredBy(std::string_view pattern, const std::vector<std::string>& list);
// The text with every ${{ secrets.SLOT }} of a bound slot naming the slot's
// caller secret instead, written as "${{ secrets.NAME }}".
std::string RemapSecretRefs(const std::string& text, const std::map<std::string, std::string>& bindings);

// A run input's value checked against its spec; the normalised value.
Result<std::string> validateInputValue(std::string_view name, const std::string& value, const InputSpec& spec);
// INPUT_ and the name trimmed, "-" as "_", upper-cased.
std::string InputEnvName(std::string_view name);

// The patterns of one hashFiles(...) argument text.
Result<std::vector<std::string>> ParseHashFilesPatterns(std::string_view args);
// One runs_on target: its kind (agent, group or label) and normal form.
struct RunsOnTarget {
  std::string kind;
  std::string value;
};
Result<RunsOnTarget> ParseRunsOnTarget(std::string_view target);

// The JSON forms of the records: keys left out when empty, durations in
// nanoseconds.
Json ToJSON(const Automation& a);
Json ToJSON(const Action& a);
Json ToJSON(const StepSpec& s);

}  // namespace tw::automationspec

#endif  // TW_AUTOMATIONSPEC_PARSE_H_
