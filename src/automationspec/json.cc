// The JSON forms of the parsed records.
#include "automationspec/parse.h"

namespace tw::automationspec {
namespace {

// Renders the parsed records as JSON by walking them from the automation down to its action and
// steps. The overloads call each other: an automation renders its action, an action its steps, and
// a step its own action, which ends there because a step's action is never of kind steps. Most
// empty fields are left out, while a few keys are written regardless so that readers can count on
// them. Nothing is validated or changed here, so the records must already have their defaults
// applied.
Json list(const std::vector<std::string>& v) { return Json(v); }
Json stringMap(const std::map<std::string, std::string>& m) {
  // Starting from an object keeps an empty map an object.
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

Json httpJSON(const HTTPAction& h) {
  JSONObject o;
  o.Add("url", h.URL);
  if (!h.Headers.empty()) o.Add("headers", stringMap(h.Headers));
  o.AddOmitEmpty("sign", h.Sign);
  if (h.WaitForCallback) o.Add("wait_for_callback", true);
  return std::move(o).Build();
}

// Checkout and working_dir are written even when empty. ScriptText serves messages only and does
// not appear.
Json bashJSON(const BashAction& b) {
  JSONObject o;
  o.AddOmitEmpty("run", b.Run);
  o.AddOmitEmpty("script", b.Script);
  o.AddOmitEmpty("runtime", b.Runtime);
  o.AddOmitEmpty("size", b.Size);
  o.Add("checkout", b.Checkout);
  if (!b.Include.empty()) o.Add("include", list(b.Include));
  o.Add("working_dir", b.WorkingDir);
  if (!b.Env.empty()) o.Add("env", stringMap(b.Env));
  if (!b.Cache.empty()) {
    Json caches = Json::array();
    for (const BashCacheSpec& c : b.Cache) {
      JSONObject co;
      // Key and paths are written for each cache, even when empty; only restore_keys is optional.
      co.Add("key", c.Key);
      if (!c.RestoreKeys.empty()) co.Add("restore_keys", list(c.RestoreKeys));
      co.Add("paths", list(c.Paths));
      caches.push_back(std::move(co).Build());
    }
    o.Add("cache", std::move(caches));
  }
  if (!b.RunsOn.empty()) o.Add("runs_on", list(b.RunsOn));
  return std::move(o).Build();
}

Json inputJSON(const InputSpec& in) {
  JSONObject o;
  o.Add("type", in.Type);
  o.AddOmitEmpty("description", in.Description);
  if (in.Required) o.Add("required", true);
  o.AddOmitEmpty("default", in.Default);
  // This flag tells an explicit empty default from none: Default "" with HasDefault true gives
  // has_default but no default text.
  if (in.HasDefault) o.Add("has_default", true);
  if (!in.Options.empty()) o.Add("options", list(in.Options));
  o.AddOmitEmpty("pattern", in.Pattern);
  return std::move(o).Build();
}

}  // namespace

// The kind is written first and tells readers which other key to expect. WorkerText is kept for
// messages and left out.
Json ToJSON(const Action& a) {
  JSONObject o;
  o.Add("kind", a.Kind);
  if (a.HTTP) o.Add("http", httpJSON(*a.HTTP));
  o.AddOmitEmpty("worker", a.Worker);
  if (!a.Check.empty()) o.Add("check", list(a.Check));
  if (a.Bash) o.Add("bash", bashJSON(*a.Bash));
  if (a.Uses) {
    JSONObject u;
    u.Add("ref", a.Uses->Ref);
    if (!a.Uses->With.empty()) u.Add("with", stringMap(a.Uses->With));
    o.Add("uses", std::move(u).Build());
  }
  if (!a.Steps.empty()) {
    Json steps = Json::array();
    // An array keeps the steps in file order, which an object keyed by id would not promise.
    for (const StepSpec& s : a.Steps) steps.push_back(ToJSON(s));
    o.Add("steps", std::move(steps));
  }
  return std::move(o).Build();
}

Json ToJSON(const StepSpec& s) {
  JSONObject o;
  o.Add("id", s.ID);
  o.AddOmitEmpty("name", s.Name);
  o.AddOmitEmpty("if", s.If);
  if (!s.Secrets.empty()) o.Add("secrets", list(s.Secrets));
  if (!s.SecretBindings.empty()) o.Add("secret_bindings", stringMap(s.SecretBindings));
  if (!s.Reveal.empty()) o.Add("reveal", list(s.Reveal));
  if (!s.Network.empty()) o.Add("network", list(s.Network));
  o.AddOmitEmpty("egress", s.Egress);
  // A step without its own timeout holds zero and gets no key, unlike the automation below, whose
  // timeout is written regardless. A timeout of 90s becomes 90000000000.
  if (s.Timeout.count() != 0) o.Add("timeout", static_cast<int64_t>(s.Timeout.count()));
  if (s.TimeoutExplicit) o.Add("timeout_explicit", true);
  o.Add("action", ToJSON(s.Action));
  return std::move(o).Build();
}

Json ToJSON(const Automation& a) {
  JSONObject o;
  o.AddOmitEmpty("description", a.Description);
  o.Add("on", list(a.On));
  if (!a.Paths.empty()) o.Add("paths", list(a.Paths));
  if (!a.Changes.empty()) o.Add("changes", list(a.Changes));
  if (!a.Refs.empty()) o.Add("refs", list(a.Refs));
  if (!a.Inputs.empty()) {
    Json inputs = Json::object();
    // Inputs are keyed by name, and the name is not repeated inside the entry.
    for (const auto& [name, in] : a.Inputs) inputs[name] = inputJSON(in);
    o.Add("inputs", std::move(inputs));
  }
  // Presence decides here: a manual policy with all fields empty still adds the manual key.
  if (a.Manual) {
    JSONObject m;
    if (!a.Manual->Roles.empty()) m.Add("roles", list(a.Manual->Roles));
    if (a.Manual->RequireHuman) m.Add("require_human", true);
    m.AddOmitEmpty("confirm", a.Manual->Confirm);
    o.Add("manual", std::move(m).Build());
  }
  if (!a.Secrets.empty()) o.Add("secrets", list(a.Secrets));
  if (!a.SecretBindings.empty()) o.Add("secret_bindings", stringMap(a.SecretBindings));
  if (!a.Reveal.empty()) o.Add("reveal", list(a.Reveal));
  if (!a.Network.empty()) o.Add("network", list(a.Network));
  o.AddOmitEmpty("egress", a.Egress);
  if (!a.Checks.empty()) o.Add("checks", list(a.Checks));
  o.Add("concurrency", a.Concurrency);
  o.AddOmitEmpty("concurrency_group", a.ConcurrencyGroup);
  o.Add("timeout", static_cast<int64_t>(a.Timeout.count()));
  if (a.TimeoutExplicit) o.Add("timeout_explicit", true);
  // No retry key means zero retries.
  if (a.Retry != 0) o.Add("retry", a.Retry);
  o.Add("action", ToJSON(a.Action));
  return std::move(o).Build();
}

}  // namespace tw::automationspec
