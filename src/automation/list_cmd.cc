// automation ls, runs, show and inspect: the read-only views.
#include <ostream>

#include "automation/internal.h"
#include "automation/records.h"
#include "automation/resolve.h"
#include "automationspec/output.h"
#include "base/line_summary.h"
#include "base/strings.h"
#include "base/terminal_text.h"

namespace tw::automation {
namespace {

// Fetches automations, runs and templates in a session and prints them without changing anything.
// The views share one shape: build the request, convert the response to output records, then write
// JSON, or nothing under Quiet, or text. JSON is tested before Quiet, so Quiet does not silence
// it. Failed service calls get the group's hints through withAutomationHints, while errors from
// resolving a folder, account or changeset are returned as they are. The tables pass server text
// through TerminalSafeLine; show and inspect leave their text to print helpers.
std::vector<std::string> list(const google::protobuf::RepeatedPtrField<std::string>& r) { return {r.begin(), r.end()}; }

}  // namespace

Err runAutomationList(const Context& ctx, const std::string& folderArg, const std::string& ref, const cli::Runner& r,
                      const cli::Options& opts) {
  // Resolved before the session is requested, so a bad folder argument fails first.
  auto folder = automationFolder(r, folderArg);
  if (!folder) return folder.error();
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::ListAutomationsResponse resp;
    if (Err err = sessionAutomationLister(s)(*folder, ref, &resp)) return withAutomationHints(err);
    std::vector<automationspec::automationOutput> defs;
    for (const auto& d : resp.automations()) defs.push_back(automationspec::automationDefToOutput(&d));
    if (opts.JSONOutput()) {
      // Both start as arrays, so an empty result is written as [] and not null.
      Json automations = Json::array(), problems = Json::array();
      for (const auto& d : defs) automations.push_back(d.ToJSON());
      for (const auto& p : resp.problems()) problems.push_back(Json{{"file", p.file()}, {"message", p.message()}});
      return cli::WriteJSONOutput(r.out(), opts,
                                  Json{{"folder", *folder},
                                       {"commit", resp.commit_id()},
                                       {"automations", std::move(automations)},
                                       {"problems", std::move(problems)}});
    }
    // Quiet drops the problems as well, and the command still succeeds.
    if (opts.Quiet) return {};
    // Both must be empty: a folder with problems but no usable automation goes on to print the
    // problems instead of claiming that nothing applies.
    if (defs.empty() && resp.problems_size() == 0) {
      r.out() << "no automations apply at " << TerminalSafeLine(*folder) << "\n";
      return {};
    }
    auto L = [](const std::string& t) { return TerminalSafeLine(t); };
    for (const auto& d : defs) {
      r.out() << L(d.ID) << "\ton " << L(Join(d.On, ",")) << "\t" << L(d.Action) << " "
              << L(automationspec::automationActionSummary(d));
      if (!d.Paths.empty()) r.out() << "\tpaths " << L(Join(d.Paths, ","));
      if (d.Action != "check" && !d.Checks.empty()) r.out() << "\tchecks " << L(Join(d.Checks, ","));
      r.out() << "\n";
    }
    // Flushing first keeps the problems below the listing when both streams go to the same
    // terminal. Problems do not make the command fail.
    r.out().flush();
    for (const auto& p : resp.problems()) r.errOut() << L(p.file()) << ": " << TerminalSafeLine(p.message()) << "\n";
    return {};
  });
}

Err runAutomationRuns(const Context& ctx, const std::string& account, const std::string& automation,
                      const std::string& changeset, int limit, const cli::Runner& r, const cli::Options& opts) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::ListAutomationRunsRequest req;
    req.set_automation_id(TrimSpace(automation));
    req.set_limit(limit);
    // A changeset takes precedence: the account argument is then neither resolved nor sent, and
    // the automation id goes out trimmed but otherwise as typed.
    if (!changeset.empty()) {
      auto id = fullAutomationChangesetID(s, changeset);
      if (!id) return id.error();
      req.set_changeset_id(*id);
    } else {
      auto acct = resolveAutomationAccount(r, s, account);
      if (!acct) return acct.error();
      req.set_account(*acct);
      // Only an id without a slash is resolved against the account: "deploy" is looked up, while
      // "tools/deploy" is sent unchanged. An empty id stays empty and skips the lookup.
      if (!req.automation_id().empty() && req.automation_id().find('/') == std::string::npos) {
        req.set_automation_id(
            resolveAutomationIDAndDef(r, sessionAutomationLister(s), *acct, req.automation_id(), "", false).id);
      }
    }
    auto resp = automationCall(s, "AutomationService/ListAutomationRuns", req,
                               &api::AutomationService::Stub::ListAutomationRuns);
    if (!resp) return withAutomationHints(resp.error());
    std::vector<automationRunOutput> runs;
    for (const auto& run : resp->runs()) runs.push_back(automationRunToOutput(run));
    if (opts.JSONOutput()) {
      Json list = Json::array();
      for (const auto& run : runs) list.push_back(run.ToJSON());
      return cli::WriteJSONOutput(r.out(), opts, Json{{"runs", std::move(list)}});
    }
    if (opts.Quiet) return {};
    if (runs.empty()) {
      r.out() << "no automation runs\n";
      return {};
    }
    auto L = [](const std::string& t) { return TerminalSafeLine(t); };
    for (const auto& run : runs) {
      r.out() << L(run.ID) << "\t" << L(run.Status) << "\t" << L(run.Automation) << "\t" << L(run.Event) << "\t"
              << L(run.CreatedAt);
      // Five columns are fixed and the rest optional, so a run without a trigger name has its
      // error in the sixth column; the "by " prefix tells the two apart.
      if (!run.TriggeredBy.empty()) r.out() << "\tby " << L(run.TriggeredBy);
      // An error can span several lines, and the summary keeps each run on one row.
      if (!run.Error.empty()) r.out() << "\t" << L(oneLineSummary(run.Error));
      r.out() << "\n";
    }
    return {};
  });
}

Err runAutomationShow(const Context& ctx, const std::string& runID, const cli::Runner& r, const cli::Options& opts) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::GetAutomationRunRequest req;
    req.set_run_id(TrimSpace(runID));
    auto run = automationCall(s, "AutomationService/GetAutomationRun", req,
                              &api::AutomationService::Stub::GetAutomationRun);
    if (!run) return withAutomationHints(run.error());
    automationRunOutput out = automationRunToOutput(*run);
    // Only a run with the action "steps" costs this second call. It asks by the id in the server's
    // answer, not by the argument, and for at most 200 steps.
    if (run->action() == "steps") {
      api::ListAutomationRunsRequest steps;
      steps.set_parent_run_id(run->id());
      steps.set_limit(200);
      // Without the step listing the run is still shown.
      auto listed = automationCall(s, "AutomationService/ListAutomationRuns", steps,
                                   &api::AutomationService::Stub::ListAutomationRuns);
      if (listed) {
        for (const auto& step : listed->runs()) out.Steps.push_back(automationRunToOutput(step));
      }
    }
    if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
    if (!opts.Quiet) printAutomationRunDetails(r, out);
    return {};
  });
}

Err runAutomationInspect(const Context& ctx, const std::string& refArg, const std::string& account,
                         const cli::Runner& r, const cli::Options& opts) {
  std::string ref = TrimSpace(refArg);
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    std::string caller;
    auto acct = resolveAutomationAccount(r, s, account);
    if (acct) {
      caller = *acct;
    } else if (!TrimSpace(account).empty()) {
      return acct.error();
    }
    api::InspectAutomationTemplateRequest req;
    req.set_ref(ref);
    req.set_caller_account(caller);
    auto resp = automationCall(s, "AutomationService/InspectAutomationTemplate", req,
                               &api::AutomationService::Stub::InspectAutomationTemplate);
    if (!resp) return withAutomationHints(resp.error());
    automationspec::automationOutput tmpl =
        automationspec::automationDefToOutput(resp->has_template_() ? &resp->template_() : nullptr);
    if (opts.JSONOutput()) {
      // No tags are written as null, not as an empty array, so readers of the JSON have to accept
      // both forms.
      Json tags = resp->available_tags_size() == 0 ? Json(nullptr) : Json(list(resp->available_tags()));
      return cli::WriteJSONOutput(r.out(), opts,
                                  Json{{"template", tmpl.ToJSON()},
                                       {"account", resp->account()},
                                       {"folder", resp->folder()},
                                       {"commit_id", resp->commit_id()},
                                       {"resolved_ref", resp->resolved_ref()},
                                       {"available_tags", std::move(tags)}});
    }
    if (!opts.Quiet) printAutomationTemplateInspect(r, *resp, tmpl);
    return {};
  });
}

}  // namespace tw::automation
