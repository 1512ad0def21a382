// automation run (inputs, prompts, confirmation, following), rerun and
// cancel.
#include <istream>
#include <map>
#include <ostream>

#include "automation/inputs.h"
#include "automation/internal.h"
#include "automation/records.h"
#include "automation/resolve.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"

namespace tw::automation {
namespace {

// One answer line; the end of input ends it.
Result<std::string> readAnswer(const cli::Runner& r) {
  // A read at end of input leaves the line empty, and that comes back as an empty answer rather
  // than an error. Callers decide what it means: a required input is refused as empty, and a
  // confirmation counts as no.
  std::string line;
  std::istream& in = r.in();
  std::getline(in, line);
  if (in.bad()) return UserError("stdin_read_failed", "reading standard input failed");
  return TrimSpace(line);
}

// Asks for the required inputs the flags left out and for the manual
// confirmation; without a person at a terminal, says which flag to pass.
Err promptMissingInputsAndConfirm(const api::AutomationDefinition& def, inputMap& inputs, bool yes,
                                  const cli::Options& opts, const cli::Runner& r) {
  // Either condition alone rules out prompting, so --non-interactive also holds when a person sits
  // at a terminal.
  const bool interactive = !opts.NonInteractive && r.stdinIsConsole();
  for (const auto& in : def.inputs()) {
    // An input with a default is neither asked for nor added to the map, so the request goes out
    // without it.
    if (inputs.count(in.name()) || !in.required() || !in.default_value().empty()) continue;
    if (!interactive) {
      return UserError("invalid_argument", "required input " + GoQuote(in.name()) + " is missing",
                       "Pass --input " + in.name() + "=<value>.");
    }
    // Names, options and descriptions come from the automation's file.
    std::string prompt = TerminalSafeLine(in.name());
    if (in.options_size() > 0) {
      std::vector<std::string> options(in.options().begin(), in.options().end());
      prompt += " (" + TerminalSafeLine(Join(options, "|")) + ")";
    }
    if (!in.description().empty()) prompt += " - " + TerminalSafeLine(in.description());
    // Earlier standard output is flushed first so that it appears before the prompt, which goes to
    // standard error.
    r.out().flush();
    r.errOut() << prompt << ": " << std::flush;
    auto answer = readAnswer(r);
    if (!answer) return answer.error();
    // The answer is already trimmed, so a line of blanks counts as empty too.
    if (answer->empty()) return UserError("invalid_argument", "required input " + GoQuote(in.name()) + " is empty");
    if (Err err = checkInputText(in.name(), *answer)) return err;
    // The caller's map is changed in place, and only with answers that passed the check.
    inputs[in.name()] = *answer;
  }
  // The yes flag skips only this confirmation; missing inputs were still asked for or refused
  // above.
  if (!def.has_manual() || def.manual().confirm().empty() || yes) return {};
  if (!interactive) {
    return UserError("confirmation_required", def.manual().confirm(), "Pass --yes to confirm non-interactively.");
  }
  r.errOut() << TerminalSafeLine(def.manual().confirm()) << " [y/N]: " << std::flush;
  auto answer = readAnswer(r);
  if (!answer) return answer.error();
  // Case is ignored, so "Y" and " Yes " both confirm. An empty answer or other text cancels, as
  // the [y/N] prompt announces.
  std::string a = ToLowerASCII(*answer);
  if (a == "y" || a == "yes") return {};
  return UserError("canceled", "automation run canceled");
}

}  // namespace

Err runAutomationRun(const Context& ctx, const runRequest& in, const cli::Runner& r, const cli::Options& opts,
                     const followSleepFunc& sleep) {
  // Inputs are parsed before the session opens, so a malformed flag fails without one.
  auto inputs = parseRunInputs(in.inputs);
  if (!inputs) return inputs.error();
  const std::string reference = TrimSpace(in.automation);
  const bool fromChangeset = !in.fromChangeset.empty();
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto account = resolveAutomationAccount(r, s, in.account);
    if (!account) return account.error();
    resolvedAutomation target =
        resolveAutomationIDAndDef(r, sessionAutomationLister(s), *account, reference, in.ref, fromChangeset);
    // When both changesets are given, fromChangeset wins.
    const std::string about = fromChangeset ? in.fromChangeset : in.changeset;
    // The prompts need the resolved definition. With fromChangeset, or when no definition came
    // back, they are skipped and the request carries just the inputs from the flags.
    if (!fromChangeset && target.def) {
      if (Err err = promptMissingInputsAndConfirm(*target.def, *inputs, in.yes, opts, r)) return err;
    }
    api::RunAutomationRequest req;
    req.set_account(*account);
    req.set_automation_id(target.id);
    req.set_ref(in.ref);
    for (const auto& [k, v] : *inputs) (*req.mutable_inputs())[k] = v;
    req.set_definition_from_changeset(fromChangeset);
    // The changeset id stays unset when neither flag names one.
    if (!about.empty()) {
      auto id = fullAutomationChangesetID(s, about);
      if (!id) return id.error();
      req.set_changeset_id(*id);
    }
    auto run = automationCall(s, "AutomationService/RunAutomation", req, &api::AutomationService::Stub::RunAutomation);
    if (!run) return withAutomationHints(run.error());
    // JSON output takes precedence over following: the queued run is printed as a record instead.
    if (in.follow && !opts.JSONOutput()) {
      if (!opts.Quiet) {
        r.errOut() << "started run " << TerminalSafeLine(run->id()) << " of " << TerminalSafeLine(run->automation_id())
                   << "\n";
      }
      // The follower's result is reduced to its error, which becomes the outcome of the whole
      // command.
      return followAutomationRun(s, run->id(), r, sleep).error();
    }
    return printAutomationRun(r, "queued", *run, opts);
  });
}

// Only "rerun" is compared; another action text leads to a cancel, so callers must pass the exact
// word.
Err runAutomationRunAction(const Context& ctx, const std::string& runID, const std::string& action,
                           const cli::Runner& r, const cli::Options& opts) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    // Both requests yield the same run type, so the lambda lets one error path and one print serve
    // them.
    auto call = [&]() -> Result<api::AutomationRun> {
      if (action == "rerun") {
        api::RerunAutomationRunRequest req;
        req.set_run_id(TrimSpace(runID));
        return automationCall(s, "AutomationService/RerunAutomationRun", req,
                              &api::AutomationService::Stub::RerunAutomationRun);
      }
      api::CancelAutomationRunRequest req;
      req.set_run_id(TrimSpace(runID));
      return automationCall(s, "AutomationService/CancelAutomationRun", req,
                            &api::AutomationService::Stub::CancelAutomationRun);
    };
    auto run = call();
    if (!run) return withAutomationHints(run.error());
    return printAutomationRun(r, action == "rerun" ? "queued" : "canceled", *run, opts);
  });
}

}  // namespace tw::automation
