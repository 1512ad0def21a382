// Automation runs as JSON records and text; log chunks; template details.
#include "automation/records.h"

#include <ostream>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/line_summary.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/model.h"
#include "proto/core/v1/automation.pb.h"

namespace tw::automation {
namespace {

namespace api = tarnwick::core::v1;

// Copies an automation run message into a plain record, renders that record as JSON or labelled
// text, and writes log chunks and template details to a runner's streams. automationRunToOutput
// leaves Steps empty, so a caller that wants step runs shown must fill Steps before it calls
// ToJSON or printAutomationRunDetails. The text printers escape run and template strings whether
// or not the output is a terminal, while log chunks are escaped for a console only.
Json mapJSON(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// "#2 build" or "#2".
std::string stepLabel(int32_t index, const std::string& id) {
  // The index is written even when it is 0, so a run without one gives "#0".
  std::string label = fmt::format("#{}", index);
  if (!id.empty()) label += " " + id;
  return label;
}

}  // namespace

// Add keeps a key even when its value is empty or zero, while AddOmitEmpty drops it. Keys come out
// in the order of these calls, so moving a call changes the output.
Json automationRunOutput::ToJSON() const {
  JSONObject o;
  o.Add("id", ID);
  o.Add("automation", Automation);
  o.Add("status", Status);
  o.Add("event", Event);
  o.Add("event_id", EventID);
  o.Add("action", Action);
  o.AddOmitEmpty("triggered_by", TriggeredBy);
  o.AddOmitEmpty("triggered_by_kind", TriggeredByKind);
  o.AddOmitEmpty("inputs", mapJSON(Inputs));
  o.AddOmitEmpty("outputs", mapJSON(Outputs));
  o.AddOmitEmpty("changeset", Changeset);
  o.Add("attempt", Attempt);
  o.Add("max_attempts", MaxAttempts);
  o.AddOmitEmpty("error", Error);
  o.Add("created_at", CreatedAt);
  o.AddOmitEmpty("finished_at", FinishedAt);
  o.AddOmitEmpty("definition_commit", Definition);
  o.AddOmitEmpty("details_url", DetailsURL);
  o.AddOmitEmpty("template_id", TemplateID);
  o.AddOmitEmpty("template_commit_id", TemplateCommitID);
  o.AddOmitEmpty("parent_run_id", ParentRunID);
  // Zero counts as empty, so a step index has to start at 1 to be seen.
  o.AddOmitEmpty("step_index", StepIndex);
  o.AddOmitEmpty("step_id", StepID);
  // Steps are rendered by this same method, so a step with its own Steps would nest further.
  // Without steps the key is left out instead of holding an empty array.
  if (!Steps.empty()) {
    Json steps = Json::array();
    for (const auto& s : Steps) steps.push_back(s.ToJSON());
    o.Add("steps", std::move(steps));
  }
  return std::move(o).Build();
}

automationRunOutput automationRunToOutput(const api::AutomationRun& run) {
  automationRunOutput o;
  o.ID = run.id();
  o.Automation = run.automation_id();
  o.Status = run.status();
  o.Event = run.event_kind();
  o.EventID = run.event_id();
  o.Action = run.action();
  o.TriggeredBy = run.triggered_by();
  o.TriggeredByKind = run.triggered_by_kind();
  // Protobuf maps have no defined iteration order; the copy into std::map sorts by key, which
  // keeps JSON and text output stable.
  o.Inputs = {run.inputs().begin(), run.inputs().end()};
  o.Outputs = {run.outputs().begin(), run.outputs().end()};
  // Only the short handle is kept, so code that needs the full changeset id must read it from the
  // message.
  o.Changeset = ShortChangesetID(run.changeset_id());
  o.Attempt = run.attempt();
  o.MaxAttempts = run.max_attempts();
  o.Error = run.error();
  o.CreatedAt = run.created_at();
  o.FinishedAt = run.finished_at();
  o.Definition = run.definition_commit_id();
  o.DetailsURL = run.details_url();
  o.TemplateID = run.template_id();
  o.TemplateCommitID = run.template_commit_id();
  o.ParentRunID = run.parent_run_id();
  o.StepIndex = run.step_index();
  o.StepID = run.step_id();
  return o;
}

// Nothing is quoted: a value "two words" under key a prints as a=two words, so the line cannot be
// split back reliably.
std::string formatKVMap(const std::map<std::string, std::string>& m) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : m) parts.push_back(k + "=" + v);
  return Join(parts, " ");
}

// The match is exact and case-sensitive. Any other status, an empty one included, counts as
// unfinished, so a new final status has to be added here.
bool isTerminalRunStatus(const std::string& status) {
  return status == "succeeded" || status == "failed" || status == "errored" || status == "canceled" ||
         status == "timed_out";
}

// The sink keeps a reference, so the runner must outlive it. Redirecting the runner's streams
// later does not update the two flags.
runLogSink::runLogSink(const cli::Runner& r)
    : r_(r), outConsole_(r.stdoutIsConsole()), errConsole_(r.stderrIsConsole()) {}

void printRunLogChunk(const cli::Runner& r, const api::AutomationRunLog& chunk) { runLogSink(r).write(chunk); }

void runLogSink::write(const api::AutomationRunLog& chunk) const {
  const bool toErr = chunk.stream() == "stderr";
  std::ostream& w = toErr ? r_.errOut() : r_.out();
  // Other people's scripts wrote these bytes: a terminal gets them escaped,
  // a file or pipe gets them unchanged.
  if (toErr ? errConsole_ : outConsole_) {
    w << TerminalSafe(chunk.chunk());
  } else {
    // Unformatted output with an explicit length: NUL bytes pass through and no field width set on
    // the stream can pad the chunk.
    w.write(chunk.chunk().data(), static_cast<std::streamsize>(chunk.chunk().size()));
  }
}

Err printAutomationRun(const cli::Runner& r, const std::string& verb, const api::AutomationRun& run,
                       const cli::Options& opts) {
  // JSON is tested before Quiet, so with both set the record is still written. It is built from
  // the message alone and therefore has no steps.
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, automationRunToOutput(run).ToJSON());
  if (opts.Quiet) return {};
  r.out() << verb << " run " << TerminalSafeLine(run.id()) << " of " << TerminalSafeLine(run.automation_id())
          << "\n";
  return {};
}

void printAutomationRunDetails(const cli::Runner& r, const automationRunOutput& run) {
  auto L = [](const std::string& s) { return TerminalSafeLine(s); };
  std::ostream& w = r.out();
  // These six lines are written even when their fields are empty; the ones below depend on their
  // field being set.
  w << "run: " << L(run.ID) << "\nautomation: " << L(run.Automation) << " (" << L(run.Action)
    << ")\nstatus: " << L(run.Status) << "\nevent: " << L(run.Event) << " " << L(run.EventID)
    << "\nattempt: " << run.Attempt << " of " << run.MaxAttempts << "\ncreated: " << L(run.CreatedAt) << "\n";
  if (!run.TemplateID.empty()) {
    w << "template: " << L(run.TemplateID);
    if (!run.TemplateCommitID.empty()) w << " @" << L(run.TemplateCommitID);
    w << "\n";
  }
  if (!run.ParentRunID.empty()) {
    // StepIndex and StepID give this run's place in its parent and have nothing to do with its own
    // Steps.
    w << "parent_run: " << L(run.ParentRunID) << " (step " << L(stepLabel(run.StepIndex, run.StepID)) << ")\n";
  }
  if (!run.TriggeredBy.empty()) {
    w << "triggered_by: " << L(run.TriggeredBy);
    if (!run.TriggeredByKind.empty()) w << " (" << L(run.TriggeredByKind) << ")";
    w << "\n";
  }
  // Escaping the joined line covers the keys as well as the values.
  if (!run.Inputs.empty()) w << "inputs: " << L(formatKVMap(run.Inputs)) << "\n";
  if (!run.Outputs.empty()) w << "outputs: " << L(formatKVMap(run.Outputs)) << "\n";
  if (!run.Changeset.empty()) w << "changeset: " << L(run.Changeset) << "\n";
  if (!run.FinishedAt.empty()) w << "finished: " << L(run.FinishedAt) << "\n";
  if (!run.DetailsURL.empty()) w << "details: " << L(run.DetailsURL) << "\n";
  if (!run.Error.empty()) w << "error: " << TerminalSafeLine(run.Error) << "\n";
  if (run.Steps.empty()) return;
  w << "steps:\n";
  for (size_t i = 0; i < run.Steps.size(); ++i) {
    const automationRunOutput& s = run.Steps[i];
    // A set index wins, otherwise the position counts: at i = 1 with StepIndex 0, n is 2 and a
    // missing step id becomes step_2.
    int n = s.StepIndex >= 1 ? s.StepIndex : static_cast<int>(i + 1);
    std::string label = s.StepID.empty() ? fmt::format("step_{}", n) : s.StepID;
    w << "  " << n << ". " << L(label) << "\t" << L(s.Status) << "\t" << L(s.Action) << "\t" << L(s.ID);
    if (!s.Outputs.empty()) w << "\toutputs " << L(formatKVMap(s.Outputs));
    // Summarising comes before escaping, so the length limit applies to the original text and not
    // to its longer escaped form.
    if (!s.Error.empty()) w << "\t" << L(oneLineSummary(s.Error));
    w << "\n";
  }
}

// The ref, commit, folder and tags come from resp and the rest from tmpl, so the caller must pass
// a tmpl made from the same template.
void printAutomationTemplateInspect(const cli::Runner& r, const api::InspectAutomationTemplateResponse& resp,
                                    const automationspec::automationOutput& tmpl) {
  auto L = [](const std::string& s) { return TerminalSafeLine(s); };
  std::ostream& w = r.out();
  w << "template: " << L(tmpl.ID) << "\nresolved_ref: " << L(resp.resolved_ref()) << "\ncommit: "
    << L(resp.commit_id()) << "\nfolder: " << L(resp.folder()) << "\naction: " << L(tmpl.Action);
  std::string summary = automationspec::automationActionSummary(tmpl);
  if (!summary.empty()) w << " (" << L(summary) << ")";
  w << "\n";
  if (!tmpl.Description.empty()) w << "description: " << L(tmpl.Description) << "\n";
  if (!tmpl.Egress.empty()) w << "egress: " << L(tmpl.Egress) << "\n";
  if (!tmpl.Secrets.empty()) w << "secrets: " << L(Join(tmpl.Secrets, ", ")) << "\n";
  if (!tmpl.Reveal.empty()) w << "reveal: " << L(Join(tmpl.Reveal, ", ")) << "\n";
  if (!tmpl.Network.empty()) w << "network: " << L(Join(tmpl.Network, ", ")) << "\n";
  if (!tmpl.Inputs.empty()) {
    w << "inputs:\n";
    for (const auto& in : tmpl.Inputs) {
      w << "  " << L(in.Name) << " (" << L(in.Type) << ", " << (in.Required ? "required" : "optional");
      // An empty default cannot be told from no default, so neither is shown.
      if (!in.Default.empty()) w << ", default=" << L(in.Default);
      if (!in.Options.empty()) w << ", options=" << L(Join(in.Options, "|"));
      w << ")";
      if (!in.Description.empty()) w << " \u2014 " << L(in.Description);
      w << "\n";
    }
  }
  if (resp.available_tags_size() > 0) {
    // Join takes a vector of strings, hence the copy; tags keep the order of the response.
    std::vector<std::string> tags(resp.available_tags().begin(), resp.available_tags().end());
    w << "tags: " << L(Join(tags, ", ")) << "\n";
  }
}

}  // namespace tw::automation
