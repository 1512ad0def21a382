// Machine output: the global output options, the raw-argument test for JSON
// error reports, field lists and selection, and the one writer through which
// every command's machine output passes (JSON, jq or a template).
#ifndef TW_CLI_OUTPUT_H_
#define TW_CLI_OUTPUT_H_

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "base/result.h"
#include "textout/forked_frames.h"

namespace tw::cli {

// The global output options, one record per process, filled by the root
// command's flags and pre-run hook.
struct Options {
  std::string Format = "text";
  std::vector<std::string> JSONFields;
  std::string JQ;
  std::string Template;
  bool Quiet = false;
  bool NonInteractive = false;
  bool NoColor = false;
  bool Verbose = false;
  bool Debug = false;
  bool Trace = false;
  bool Insecure = false;
  // How long a --jq filter or a --template may run (shortened for test runs
  // by TW_TEST_WAIT_SCALE).
  std::chrono::milliseconds UserCodeTimeLimit = textout::kUserCodeTimeLimit;

  // Whether machine output is wanted: --format json, --json (with or
  // without fields), --jq or --template.
  bool JSONOutput() const;
};

// Whether the raw command line (as typed, before -C and alias expansion) asks
// for machine output, so a failure is reported as a JSON error document.
bool WantsJSON(const std::vector<std::string>& args);

// Parses the value of --json: "" and "*" select everything (empty list).
Result<std::vector<std::string>> ParseJSONFields(std::string_view value);

// Plain JSON: two-space indentation, no HTML escaping, one trailing newline.
Err WriteJSON(std::ostream& w, const Json& value);

// The machine-output writer: field selection, then jq or a template, else
// plain JSON. The caller has already decided that machine output is wanted.
Err WriteJSONOutput(std::ostream& w, const Options& opts, const Json& value);

// Writes {"<member>": [item, …]} exactly as WriteJSON writes it, one item at
// a time, for a list too long to hold whole (a run's log). Nothing is
// written before the first Add or Close.
class JSONListWriter {
 public:
  JSONListWriter(std::ostream& w, std::string_view member);
  Err Add(const Json& item);
  // Ends the list and the object (an empty list reads "[]").
  Err Close();
  // Whether the options ask for that document as it is: plain JSON, with no
  // jq, no template and no field selection but the member itself.
  static bool Streams(const Options& opts, std::string_view member);

 private:
  std::ostream& w_;
  std::string member_;
  size_t count_ = 0;
};

// Checks the machine-output options before a command makes something it can
// show only once (a key, an invite token): every selected member must be one
// of `fields`, the jq expression must compile and the template must parse.
// The errors are those the writer would give after the fact.
Err CheckOutputOptions(const Options& opts, const std::vector<std::string>& fields);

// The rule for text output, applied once when a command has run: standard
// output is flushed, and a failed write on it (a full disk, a closed pipe)
// is the command's error. Commands write text with <<, which keeps no error
// of its own beyond the stream's state.
Err CheckOutputWritten(std::ostream& out);

// The requested top-level members of the value's JSON form, as an object with
// its members sorted by name.
Result<Json> SelectJSONFields(const Json& value, const std::vector<std::string>& fields);

// Renders the value through the template text (name "tw", missing keys are
// errors, one added function `json`), writing as it goes; a template still
// running after `timeLimit` fails with template_failed.
Err WriteTemplateOutput(std::ostream& w, std::string_view text, const Json& value,
                        std::chrono::milliseconds timeLimit = textout::kUserCodeTimeLimit);

// The number of unchanged context lines asked for with -U/--unified.
struct DiffContext {
  int Value = 0;
  bool Given = false;

  // The number when the option was given, else 3. Negative means the whole
  // file.
  int Lines() const { return Given ? Value : 3; }
};

}  // namespace tw::cli

#endif  // TW_CLI_OUTPUT_H_
