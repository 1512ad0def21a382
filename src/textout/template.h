// Text templates over JSON data: Go's text/template language with missing map
// keys as errors and the added function `json`.
#ifndef TW_TEXTOUT_TEMPLATE_H_
#define TW_TEXTOUT_TEMPLATE_H_

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::textout {

namespace tmpl {
struct Tree;
}

class Template {
 public:
  // Parse errors read "template: <name>:<line>: <what>".
  static Result<Template> Parse(std::string name, std::string_view text);

  // Executes over the data (used as it is: callers pass the JSON form),
  // writing as it goes, so output before a failure stays written. Execution
  // errors read "template: <name>:<line>:<col>: executing "<name>" at
  // <node>: <what>"; a failed write is returned as its own error.
  Err Execute(std::ostream& w, const Json& data) const;

  // The same in a forked copy of this process, killed when it runs longer
  // than `timeLimit` (a range over a huge number), which is then an
  // execution error. Output the copy had sent (in 32 KiB pieces) stays written.
  Err ExecuteLimited(std::ostream& w, const Json& data, std::chrono::milliseconds timeLimit) const;

 private:
  std::shared_ptr<const tmpl::Tree> tree_;
};

// The failure of a write to the output stream during execution.
struct TemplateWriteError : ErrorNode {
  std::string Text() const override { return "template: write error"; }
};

}  // namespace tw::textout

#endif  // TW_TEXTOUT_TEMPLATE_H_
