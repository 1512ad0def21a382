// Main: runs the command line and reports a failure.
#include "root/main.h"

#include <iostream>

#include "base/terminal_text.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "root/run.h"

namespace tw::root {

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  cli::Runner r;
  r.Stdout = &out;
  r.Stderr = &err;
  Err e = Run(r, Context::Background(), args);
  if (!e) return 0;
  int code = cli::ExitCodeForError(e);
  if (cli::WantsJSON(args)) {
    auto body = cli::classifyErrorBody(e, cli::ErrorForm::kCommand);
    if (!cli::WriteJSON(err, cli::ErrorResponse(body))) {
      err.flush();
      return code;
    }
  }
  // An error carries the server's words and other people's names: shown
  // escaped, while the JSON document keeps them as they are.
  err << TerminalSafe(e.Text()) << "\n";
  err.flush();
  return code;
}

}  // namespace tw::root
