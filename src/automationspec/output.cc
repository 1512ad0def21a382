// Automation definitions from the server as JSON records, and the action
// summary.
#include "automationspec/output.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "proto/core/v1/automation.pb.h"

namespace tw::automationspec {
namespace {

namespace api = tarnwick::core::v1;

// Turns an automation definition received as a protobuf message into JSON in two stages. The
// conversion function first copies the message into plain records that own their strings, so the
// message may go away afterwards; the ToJSON methods then render those records, nested ones
// included. The action summary works from the same records and never touches the message. A new
// field therefore needs a place in the record, the copy and the rendering.
template <class T>
std::vector<std::string> list(const T& repeated) {
  return {repeated.begin(), repeated.end()};
}

Json mapJSON(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

automationBashOutput bashToOutput(const api::AutomationBashAction& b) {
  automationBashOutput o;
  o.Runtime = b.runtime();
  o.Size = b.size();
  o.Checkout = b.checkout();
  o.Script = b.script();
  o.WorkingDir = b.working_dir();
  o.Include = list(b.include());
  return o;
}

automationUsesOutput usesToOutput(const api::AutomationUsesAction& u) {
  automationUsesOutput o;
  o.Ref = u.ref();
  // Protobuf maps iterate in no fixed order; copying into a std::map sorts the keys, so repeated
  // output stays the same.
  o.With = {u.with().begin(), u.with().end()};
  return o;
}

}  // namespace

Json automationBashOutput::ToJSON() const {
  JSONObject o;
  o.AddOmitEmpty("runtime", Runtime);
  o.AddOmitEmpty("size", Size);
  o.AddOmitEmpty("checkout", Checkout);
  o.AddOmitEmpty("script", Script);
  o.AddOmitEmpty("working_dir", WorkingDir);
  o.AddOmitEmpty("include", Include);
  return std::move(o).Build();
}

Json automationUsesOutput::ToJSON() const {
  JSONObject o;
  o.Add("ref", Ref);
  o.AddOmitEmpty("with", mapJSON(With));
  return std::move(o).Build();
}

// The action kind is the one key written regardless. Condition appears under the key "if", a word
// that cannot name a C++ member.
Json automationStepOutput::ToJSON() const {
  JSONObject o;
  o.AddOmitEmpty("id", ID);
  o.AddOmitEmpty("name", Name);
  o.AddOmitEmpty("if", Condition);
  o.Add("action", Action);
  // The optional decides, not its content: a uses or bash record that is present is written even
  // when its fields are empty.
  if (Uses) o.Add("uses", Uses->ToJSON());
  if (Bash) o.Add("bash", Bash->ToJSON());
  o.AddOmitEmpty("worker", Worker);
  o.AddOmitEmpty("url", URL);
  o.AddOmitEmpty("checks", Checks);
  return std::move(o).Build();
}

// Name and type are written even when empty, so an entry can be identified by them.
Json automationInputOutput::ToJSON() const {
  JSONObject o;
  o.Add("name", Name);
  o.Add("type", Type);
  o.AddOmitEmpty("description", Description);
  o.AddOmitEmpty("required", Required);
  o.AddOmitEmpty("default", Default);
  o.AddOmitEmpty("options", Options);
  o.AddOmitEmpty("pattern", Pattern);
  return std::move(o).Build();
}

Json automationManualOutput::ToJSON() const {
  JSONObject o;
  o.AddOmitEmpty("roles", Roles);
  o.AddOmitEmpty("require_human", RequireHuman);
  o.AddOmitEmpty("confirm", Confirm);
  return std::move(o).Build();
}

// The keys come out in the same order as JSONFields lists them. A key added, renamed or moved here
// needs the same change there.
Json automationOutput::ToJSON() const {
  JSONObject o;
  o.Add("id", ID);
  o.Add("folder", Folder);
  o.AddOmitEmpty("description", Description);
  // An automation without triggers gets "on": null rather than an empty array or a missing key.
  o.Add("on", On.empty() ? Json(nullptr) : Json(On));
  o.AddOmitEmpty("paths", Paths);
  o.AddOmitEmpty("changes", Changes);
  o.Add("action", Action);
  o.AddOmitEmpty("worker", Worker);
  o.AddOmitEmpty("url", URL);
  if (Bash) o.Add("bash", Bash->ToJSON());
  if (Uses) o.Add("uses", Uses->ToJSON());
  if (!Steps.empty()) {
    Json steps = Json::array();
    // Server order is kept, as it is for the inputs below.
    for (const auto& s : Steps) steps.push_back(s.ToJSON());
    o.Add("steps", steps);
  }
  o.AddOmitEmpty("egress", Egress);
  o.AddOmitEmpty("checks", Checks);
  o.AddOmitEmpty("secrets", Secrets);
  o.AddOmitEmpty("secret_bindings", mapJSON(SecretBindings));
  o.AddOmitEmpty("reveal", Reveal);
  o.AddOmitEmpty("network", Network);
  if (!Inputs.empty()) {
    Json inputs = Json::array();
    for (const auto& in : Inputs) inputs.push_back(in.ToJSON());
    o.Add("inputs", inputs);
  }
  if (Manual) o.Add("manual", Manual->ToJSON());
  o.Add("concurrency", Concurrency);
  return std::move(o).Build();
}

automationOutput automationDefToOutput(const api::AutomationDefinition* def) {
  automationOutput o;
  // The fresh record has empty strings and lists and no optional parts, so callers can render it
  // without a null check of their own.
  if (def == nullptr) return o;
  const api::AutomationDefinition& d = *def;
  o.ID = d.id();
  o.Folder = d.folder();
  o.Description = d.description();
  o.On = list(d.on());
  o.Paths = list(d.paths());
  o.Changes = list(d.changes());
  o.Action = d.action();
  o.Worker = d.worker();
  o.URL = d.http_url();
  // Reading an unset protobuf submessage gives a default one, not an error. Without the has_
  // checks each definition would seem to have an empty bash and uses action.
  if (d.has_bash()) o.Bash = bashToOutput(d.bash());
  if (d.has_uses()) o.Uses = usesToOutput(d.uses());
  for (const auto& s : d.steps()) {
    automationStepOutput step;
    step.ID = s.id();
    step.Name = s.name();
    step.Condition = s.condition();
    step.Action = s.action();
    if (s.has_uses()) step.Uses = usesToOutput(s.uses());
    if (s.has_bash()) step.Bash = bashToOutput(s.bash());
    step.Worker = s.worker();
    step.URL = s.http_url();
    step.Checks = list(s.checks());
    o.Steps.push_back(std::move(step));
  }
  o.Egress = d.egress();
  o.Checks = list(d.checks());
  o.Secrets = list(d.secrets());
  // Sorted by slot for the same reason as the uses arguments above.
  o.SecretBindings = {d.secret_bindings().begin(), d.secret_bindings().end()};
  o.Reveal = list(d.reveal());
  o.Network = list(d.network());
  for (const auto& in : d.inputs()) {
    automationInputOutput i;
    i.Name = in.name();
    i.Type = in.type();
    i.Description = in.description();
    i.Required = in.required();
    i.Default = in.default_value();
    i.Options = list(in.options());
    i.Pattern = in.pattern();
    o.Inputs.push_back(std::move(i));
  }
  // Left unset when the server sent no manual policy, which differs from a policy that sets
  // nothing.
  if (d.has_manual()) {
    automationManualOutput m;
    m.Roles = list(d.manual().roles());
    m.RequireHuman = d.manual().require_human();
    m.Confirm = d.manual().confirm();
    o.Manual = std::move(m);
  }
  o.Concurrency = d.concurrency();
  return o;
}

// The action kind itself is not repeated in the text, since listings print it beforehand. Each
// kind picks the field that identifies it best.
std::string automationActionSummary(const automationOutput& a) {
  if (a.Action == "bash") {
    // Parts that are missing leave no gap: runtime "python", egress "direct" and script "a.py"
    // give "python direct a.py", and without an egress "python a.py".
    std::vector<std::string> parts;
    if (a.Bash && !a.Bash->Runtime.empty()) parts.push_back(a.Bash->Runtime);
    if (!a.Egress.empty()) parts.push_back(a.Egress);
    if (a.Bash && !a.Bash->Script.empty()) parts.push_back(a.Bash->Script);
    return Join(parts, " ");
  }
  if (a.Action == "http") return a.URL;
  // A uses action without its record gives an empty text instead of reading an unset optional.
  if (a.Action == "uses") return a.Uses ? a.Uses->Ref : "";
  if (a.Action == "check") return Join(a.Checks, ",");
  // Only a count of one takes the singular: one step gives "1 step", three give "3 steps" and none
  // gives "0 steps".
  if (a.Action == "steps") return a.Steps.size() == 1 ? "1 step" : fmt::format("{} steps", a.Steps.size());
  // The remaining kinds show the worker path, which is empty if the definition has none.
  return a.Worker;
}

}  // namespace tw::automationspec
