// Main: runs the command line and reports a failure.
#include "root/main.h"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <new>
#include <typeinfo>

#include "base/fatal_note.h"
#include "base/terminal_text.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "root/run.h"

namespace tw::root {

namespace {

// What the exception in flight was: its text, or its kind when it has none.
std::string describeException(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    std::string what = e.what();
    return what.empty() ? typeid(e).name() : what;
  } catch (...) {
    return "an unknown exception";
  }
}

Error internalError(const std::string& what) {
  Error e("internal", "tw stopped on an internal error: " + what);
  e.Hint = "If it happens again, tell us with tw feedback \"what you ran and what happened\".";
  return e;
}

// Writes the failure report: the JSON error document when the arguments
// ask for machine output (falling back to text when that write fails),
// otherwise the escaped text.
int report(const Err& e, bool json, std::ostream& err) {
  int code = cli::ExitCodeForError(e);
  if (json) {
    auto body = cli::classifyErrorBody(e, cli::ErrorForm::kCommand);
    if (!cli::WriteJSON(err, cli::ErrorResponse(body))) {
      err.flush();
      return code;
    }
  }
  // An error carries the server's words and other people's names: shown
  // escaped (a server's words on one line, so they cannot pass for a line
  // of tw's), while the JSON document keeps them as they are.
  err << TerminalSafe(e.TerminalText()) << "\n";
  err.flush();
  return code;
}

// Whether the failure report of the process is JSON; read by the
// terminate handler, which has no arguments of its own.
bool gReportJSON = false;

// The last resort for an exception that escapes a thread other than the
// one running Main (or that escapes while unwinding), or for a library that
// stops the program (the fatal note says why): the same coded report on the
// process's standard error, then exit without running destructors that may
// be in the middle of their work.
[[noreturn]] void onTerminate() {
  std::exception_ptr ex = std::current_exception();
  std::string what = ex ? describeException(ex) : FatalNote();
  if (what.empty()) what = "the program was stopped (std::terminate)";
  int code = report(Err(internalError(what)), gReportJSON, std::cerr);
  std::cout.flush();
  _exit(code);
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  gReportJSON = cli::WantsJSON(args);
  std::set_terminate(onTerminate);
  Err e;
  // No input may end in an uncaught exception: one that escapes a command
  // (a library's, an allocation that failed) becomes a coded error.
  try {
    cli::Runner r;
    r.Stdout = &out;
    r.Stderr = &err;
    e = Run(r, Context::Background(), args);
  } catch (...) {
    e = internalError(describeException(std::current_exception()));
  }
  if (!e) return 0;
  e = cli::ExplainDiskFull(std::move(e));
  try {
    return report(e, gReportJSON, err);
  } catch (...) {
    return cli::ExitCodeForError(e);
  }
}

}  // namespace tw::root
