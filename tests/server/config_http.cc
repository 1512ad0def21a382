// The HTTP endpoints of configuration validation: POST /config/validate
// answers with the project's own validator run on the posted files, and the
// older POST /automation-validate with the names of a file's automations;
// the control op config.http scripts what a real server might do instead.
#include <algorithm>
#include <mutex>

#include "api/proto_json.h"
#include "base/yaml.h"
#include "configschema/schema.h"
#include "configvalidate/validate.h"
#include "proto/config/v1/validate.pb.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace cfg = tarnwick::config::v1;

// What the control op scripts; empty means a normal server.
struct configHTTPScript {
  Json validate = Json::object();            // see README: status, body, extra_issue, ...
  Json automationValidate = Json::object();  // status, body, rules
};

// Shared by both handlers and the control op. mu guards script; a handler copies its part under
// the lock and works on the copy, so a script set in the middle of a request does not alter that
// request.
struct configHTTPState {
  std::mutex mu;
  configHTTPScript script;
};

// Both handlers check for this before they read the script, so no scripted reply can hide a
// missing login.
HttpReply unauthenticated() { return {401, "text/plain", "unauthenticated\n"}; }

// A fixed status and body, when the script asks for one.
std::optional<HttpReply> scriptedStatus(const Json& s) {
  // Status 200 counts as nothing scripted, and a body given with it is ignored here: {"status":
  // 503, "body": "busy"} answers 503 with "busy", while {"body": "busy"} alone gives nullopt.
  int status = s.value("status", 200);
  if (status == 200) return std::nullopt;
  return HttpReply{status, "text/plain", s.value("body", std::string())};
}

// Takes the document by value, so the caller's own is not changed. A response with no files entry
// gets only the top-level member.
Json withUnknownMembers(Json doc) {
  doc["server_build"] = "testserver";
  if (doc.contains("files")) {
    for (auto& f : doc["files"]) f["x_review"] = Json::object({{"seen", true}});
  }
  return doc;
}

// The steps run from the bluntest to the finest: login, scripted status, broken or huge body, then
// the real validation, whose response the script may still adjust before it is encoded.
HttpReply validateConfig(configHTTPState& st, HttpCall& call) {
  if (call.subjectId.empty()) return unauthenticated();
  Json s;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    s = st.script.validate;
  }
  if (auto r = scriptedStatus(s)) return *r;
  if (s.value("not_json", false)) return {200, "application/json", "<html>not json</html>"};
  if (s.value("oversize", false)) {
    // 9 << 20 is 9,437,184 bytes of padding, so the body is well-formed JSON of a little over 9
    // MiB.
    return {200, "application/json", R"({"valid": true, "padding": ")" + std::string(9 << 20, 'x') + R"("})"};
  }

  configschema::RegisterConfigSchema();
  cfg::ValidateConfigRequest req;
  // Fields the proto does not know are skipped; a body that cannot be read as the request gets a
  // 400 with the parser's text.
  if (Err err = tw::api::FromProtoJSON(call.body, &req, {.ignoreUnknownFields = true})) {
    return {400, "text/plain", "bad request: " + err.Text()};
  }
  // The pointers refer into req, which has to stay alive and unchanged until ValidateFiles
  // returns.
  std::vector<const cfg::ConfigFileInput*> inputs;
  for (const auto& f : req.files()) inputs.push_back(&f);
  cfg::ValidateConfigResponse resp = configvalidate::ValidateFiles(inputs, req.severity(), true);

  // The extra issue is added to each file with the given path, and the file's flag, the response's
  // flag and the error count follow it, so the totals agree with the issues. If no file matches,
  // the response stays as it was.
  if (s.contains("extra_issue")) {
    const Json& x = s["extra_issue"];
    for (auto& f : *resp.mutable_files()) {
      if (f.path() != x.value("path", std::string())) continue;
      cfg::ValidationIssue* is = f.add_issues();
      is->set_path(f.path());
      is->set_kind(f.kind());
      is->set_entry(x.value("entry", std::string()));
      is->set_code(x.value("code", std::string("server_rule")));
      is->set_severity(cfg::VALIDATION_SEVERITY_ERROR);
      is->set_message(x.value("message", std::string("rejected by the server")));
      is->set_line(x.value("line", 0));
      *resp.add_issues() = *is;
      f.set_valid(false);
      resp.set_valid(false);
      resp.set_error_count(resp.error_count() + 1);
    }
  }
  if (s.contains("omit_paths")) {
    auto* files = resp.mutable_files();
    for (const auto& p : s["omit_paths"]) {
      // Runs backwards because a deletion shifts the later entries down. Only the file entries go;
      // the top-level issues, flag and error count stay as computed.
      for (int i = files->size() - 1; i >= 0; --i) {
        if (files->Get(i).path() == p.get<std::string>()) files->DeleteSubrange(i, 1);
      }
    }
  }
  // A field such as error_count keeps that spelling by default and becomes errorCount with
  // camel_case.
  auto text = tw::api::ToProtoJSON(resp, {.protoNames = !s.value("camel_case", false), .indent = -1});
  if (!text.ok()) return {500, "text/plain", text.error().Text()};
  // The members are added to the encoded JSON because the response message has no fields for them.
  // If the text does not parse back, the plain reply below is sent.
  if (s.value("unknown_members", false)) {
    auto doc = ParseJSON(*text);
    if (doc.ok()) return {200, "application/json", EncodeJSON(withUnknownMembers(*doc), {.indent = -1})};
  }
  return {200, "application/json", *text};
}

// The names under the file's top-level `automations` mapping.
std::vector<std::string> automationNames(const std::string& content) {
  std::vector<std::string> names;
  auto doc = yaml::Parse(content);
  // Content that does not parse, has no root or has no automations mapping gives an empty list and
  // not an error.
  if (!doc.ok() || doc->Root() == nullptr) return names;
  const yaml::Node* autos = doc->Root()->Get("automations");
  if (autos == nullptr || autos->kind() != yaml::Kind::Mapping) return names;
  // A mapping's content alternates key and value, so a step of two visits the keys: with b and a
  // as keys, nodes 0 and 2 are read and the sort gives a, b.
  for (size_t i = 0; i < autos->content().size(); i += 2) names.emplace_back(autos->content()[i]->value());
  std::sort(names.begin(), names.end());
  return names;
}

// Here the request body is the file's text itself, not a JSON request. A scripted status comes
// first, then the rules, then the normal answer.
HttpReply automationValidate(configHTTPState& st, HttpCall& call) {
  if (call.subjectId.empty()) return unauthenticated();
  Json s;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    s = st.script.automationValidate;
  }
  if (auto r = scriptedStatus(s)) return *r;
  // The first rule whose text occurs in the file decides.
  for (const auto& rule : s.value("rules", Json::array())) {
    // A rule without "contains" matches every body, since an empty string is found at position 0;
    // rules after it are not reached.
    if (call.body.find(rule.value("contains", std::string())) == std::string::npos) continue;
    if (auto r = scriptedStatus(rule)) return *r;
    if (rule.value("not_json", false)) return {200, "application/json", "[not json"};
    Json reply = Json::object();
    reply["valid"] = rule.value("valid", true);
    if (rule.contains("automations")) reply["automations"] = rule["automations"];
    if (rule.contains("error")) reply["error"] = rule["error"];
    return {200, "application/json", EncodeJSON(reply, {.indent = -1})};
  }
  // With no matching rule the answer is valid whatever the file holds.
  Json reply = Json::object({{"valid", true}, {"automations", automationNames(call.body)}});
  return {200, "application/json", EncodeJSON(reply, {.indent = -1})};
}

}  // namespace

// The lambdas share ownership of the state, so it lives as long as any of them does.
void RegisterConfigHTTP(TestServer& server) {
  auto st = std::make_shared<configHTTPState>();
  server.HandleHTTP("POST", "/config/validate", [st](HttpCall& c) { return validateConfig(*st, c); });
  server.HandleHTTP("POST", "/automation-validate", [st](HttpCall& c) { return automationValidate(*st, c); });
  server.AddControlOp("config.http", [st](const Json& args) -> Result<Json> {
    std::lock_guard<std::mutex> lock(st->mu);
    // Each call replaces both scripts: an argument left out puts that endpoint back to normal, so
    // setting only validate also drops earlier automation rules.
    st->script.validate = args.value("validate", Json::object());
    st->script.automationValidate = args.value("automation_validate", Json::object());
    return Json::object();
  });
}

}  // namespace tw::testserver
