// What a local run hands the harness: the secret values, the event and the
// configuration.

#include "automation/local_run.h"
#include "automation/resolve.h"
#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::automation {

// Prepares what the harness of a local run receives. parseLocalSecrets merges the three secret
// flags into one map, localAutomationEvent builds a manual event, and localAutomationConfig packs
// secret values and an event with the script, the folders and the automation's lists into one JSON
// object, so those two have to be ready before it. The message below travels in that object as
// wholeUrlMessage. Errors about secrets name the flag or the secret, never the value.
const char* const kWholeURLMessage =
    "a secret cannot be the whole URL of a fetch: the gate opens secrets only where they cannot change the "
    "request's origin. Write the scheme and host in the script and put the secret in the path, query or a header, "
    "such as fetch(`https://hooks.example.com/hook?${tw.secret(\"HOOK_QUERY\")}`).";

namespace {

struct namedValue {
  std::string name, rest;
  bool ok = false;
};

// NAME=rest: the name trimmed, the rest as given; no "=" or a blank name is
// not ok.
namedValue cutNamed(const std::string& v, bool restOptional) {
  size_t eq = v.find('=');
  if (eq == std::string::npos) {
    std::string name = TrimSpace(v);
    // With restOptional a bare "TOKEN" gives TOKEN as both name and rest, so --secret-env reads
    // the variable of the same name.
    return {name, name, restOptional && !name.empty()};
  }
  std::string name = TrimSpace(v.substr(0, eq));
  return {name, v.substr(eq + 1), !name.empty()};
}

// Secret values go into the harness's JSON as text.
Err checkSecretText(const std::string& flag, const std::string& name, const std::string& value) {
  if (ValidUTF8(name) && ValidUTF8(value)) return {};
  return UserError("invalid_argument", flag + " " + name + ": the value is not valid UTF-8");
}

// A secret file's contents less one line end.
std::string trimLineEnd(std::string s) {
  // "\r\n" is tested first because it also ends in "\n", and the other branch would leave the "\r"
  // behind. Only one line end goes: "abc\n\n" becomes "abc\n".
  if (HasSuffix(s, "\r\n")) {
    s.resize(s.size() - 2);
  } else if (HasSuffix(s, "\n")) {
    s.pop_back();
  }
  return s;
}

}  // namespace

Result<std::map<std::string, std::string>> parseLocalSecrets(const localRunRequest& req, const cli::Runner& r) {
  std::map<std::string, std::string> out;
  // The three loops fill the same map in a fixed order, so for a repeated name a file beats an
  // environment variable, which beats --secret, whatever their order on the command line.
  for (const std::string& v : req.secrets) {
    namedValue nv = cutNamed(v, false);
    // The argument is left out of the message, as it may itself be the secret.
    if (!nv.ok) return UserError("invalid_argument", "--secret takes NAME=value");
    if (Err err = checkSecretText("--secret", nv.name, nv.rest)) return err;
    out[nv.name] = nv.rest;
  }
  for (const std::string& v : req.secretEnv) {
    namedValue nv = cutNamed(v, true);
    std::string variable = TrimSpace(nv.rest);
    // "NAME=" passes cutNamed with an empty rest, so the variable needs its own check.
    if (!nv.ok || variable.empty()) return UserError("invalid_argument", "--secret-env takes NAME or NAME=VARIABLE");
    std::string value = r.Getenv(variable);
    // A variable set to the empty string is reported as not set too.
    if (value.empty()) {
      return UserError("invalid_argument",
                       "--secret-env " + nv.name + ": the environment variable " + variable + " is not set");
    }
    if (Err err = checkSecretText("--secret-env", nv.name, value)) return err;
    out[nv.name] = value;
  }
  for (const std::string& v : req.secretFiles) {
    namedValue nv = cutNamed(v, false);
    if (!nv.ok || nv.rest.empty()) return UserError("invalid_argument", "--secret-file takes NAME=path");
    auto bytes = ReadFile(nv.rest);
    if (!bytes) return UserError("invalid_argument", "--secret-file " + nv.name + ": " + bytes.error().Text());
    std::string value = trimLineEnd(std::move(*bytes));
    if (Err err = checkSecretText("--secret-file", nv.name, value)) return err;
    out[nv.name] = std::move(value);
  }
  return out;
}

Json localAutomationEvent(const std::string& id, const std::string& name, const std::string& account,
                          const std::map<std::string, std::string>& inputs, SysTime now) {
  std::string bare = bareAutomationID(id);
  size_t slash = bare.rfind('/');
  std::string folder = "/" + account;
  // For account acme, a bare id "tools/deploy" gives the folder "/acme/tools" and "deploy" gives
  // "/acme"; the id member keeps its folder part.
  if (slash != std::string::npos) folder += "/" + bare.substr(0, slash);

  // Members in name order, as the service sends them.
  Json automation = Json::object();
  automation["folder"] = folder;
  automation["id"] = bare;
  automation["name"] = name;
  Json event = Json::object();
  event["automation"] = automation;
  event["created_at"] = FormatRFC3339(now, LocalOffset(now));
  event["definition_commit"] = "local";
  event["event"] = "manual";
  event["id"] = "evt_local";
  // Without inputs the member is absent, not an empty object.
  if (!inputs.empty()) event["inputs"] = Json(inputs);
  event["sender"] = Json{{"kind", "human"}, {"username", "local"}};
  event["trigger"] = automation;
  return event;
}

Json localAutomationConfig(const localHarnessInput& in) {
  // Stands in for a null automation, giving empty lists; being static, it outlives the reference
  // to it.
  static const localAutomation kNone{};
  const localAutomation& a = in.automation != nullptr ? *in.automation : kNone;
  JSONObject o;
  o.Add("script", in.script);
  o.Add("root", in.root);
  o.Add("folderDir", in.folderDir);
  o.Add("event", in.event);
  o.AddList("secrets", a.secrets);
  o.AddList("reveal", a.reveal);
  o.AddList("network", a.network);
  o.Add("secretValues", Json(in.secretValues.empty() ? Json::object() : Json(in.secretValues)));
  // No callbacks become null, whereas no secret values become an empty object.
  o.Add("callbacks", in.callbacks.empty() ? Json(nullptr) : Json(in.callbacks));
  o.Add("wholeUrlMessage", kWholeURLMessage);
  return std::move(o).Build();
}

}  // namespace tw::automation
