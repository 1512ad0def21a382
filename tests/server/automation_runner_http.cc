// The automation runner's HTTP endpoints: the claim of queued runs_on bash
// runs, the checkout archive (a real tar.gz of the run's commit), the
// AutomationRunService methods as JSON, and artifact and cache storage per
// account; the control ops runner.http (faults, archive bytes, count-only
// logs) and runner.state.
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "automationspec/parse.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/text.h"
#include "server/auth_model.h"
#include "server/automation_defs.h"
#include "server/automation_model.h"
#include "server/content_model.h"
#include "server/release_build.h"
#include "server/secret_model.h"
#include "server/services.h"
#include "server/tar_gz.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// takeFault works on the front of a route's queue until that fault's count is used up. A count of
// zero is not decremented either, so like a negative one it stays in front and hides what is
// queued behind it until runner.http clears the queues.
struct routeFault {
  int status = 503;
  std::string body;
  int count = 1;  // requests it answers; negative: all
  int delayMs = 0;
};

// runID ties a check to the run that made it, and UpdateCheck passes over checks of other runs.
// annotations stays last because CreateCheck fills the members before it by position and leaves
// this one at its empty array.
struct checkRecord {
  std::string id, runID, name, status, summary, detailsUrl;
  Json annotations = Json::array();
};

// The handlers and control ops share one instance, and mu guards its members. Code that needs both
// locks takes the model's lock first and mu second; the other order could deadlock. mu is not
// recursive, so takeFault and runOfToken, which lock it themselves, must be called without it
// held.
struct runnerState {
  std::mutex mu;
  std::map<std::string, std::deque<routeFault>> faults;  // by route path
  bool claimNotJSON = false;
  bool cutArchive = false;
  std::string archiveFile, archiveText;
  bool hasArchiveText = false;
  bool countOnlyLogs = false;
  Json jobTimeout;  // replaces the claimed job's timeout_ms when set
  int64_t logLines = 0, logBytes = 0, claims = 0;
  // Entries are added by claim and not removed, so a token stays usable after its run has
  // finished.
  std::map<std::string, std::string> tokens;  // run token -> run id
  std::map<std::string, std::string> stateByAutomation;
  std::vector<checkRecord> checks;
  std::map<std::string, std::map<std::string, std::string>> artifacts;  // account -> name -> bytes
  std::map<std::string, std::map<std::string, std::string>> caches;     // account -> key -> bytes
};

HttpReply textReply(int status, std::string body) { return HttpReply{status, "text/plain", std::move(body) + "\n"}; }

// A scripted answer for the route, when one is left.
std::optional<HttpReply> takeFault(runnerState& st, const std::string& route) {
  routeFault f;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.faults.find(route);
    if (it == st.faults.end() || it->second.empty()) return std::nullopt;
    f = it->second.front();
    // A count of 2 drops to 1 on the first request; the second brings it to 0 and pops the fault,
    // so the third sees the next in the queue. f was copied before that, so the last request still
    // gets its answer.
    if (f.count > 0 && --it->second.front().count == 0) it->second.pop_front();
  }
  // Sleeping with mu released keeps a slow route from holding up the others. Handlers call
  // takeFault before they take the model's lock, so the delay does not block that either.
  if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
  if (f.status == 0) return std::nullopt;  // a delay alone
  return textReply(f.status, f.body);
}

// The scheme is matched without case and the rest is trimmed: "BEARER  rtok_1 " gives "rtok_1". A
// missing header or another scheme gives an empty string, which is no key in tokens since those
// start with "rtok_", so the request ends in a 401.
std::string bearer(const HttpCall& call) {
  std::string h = call.Header("authorization");
  if (h.size() < 7 || ToLowerASCII(h.substr(0, 7)) != "bearer ") return "";
  return TrimSpace(h.substr(7));
}

struct definition {
  automationspec::Automation a;
  std::optional<ContentCommit> commit;
};

// The run's automation as its definition commit has it.
std::optional<definition> definitionOf(TestServer& server, const api::AutomationRun& run) {
  // A missing commit, a missing file, a file that cannot be parsed at all and an unknown name all
  // give nullopt. claim then passes the run over, and archive answers 404.
  ContentModel& cm = Content(server);
  std::optional<ContentCommit> commit = CommitForRef(cm, run.definition_commit_id());
  if (!commit) return std::nullopt;
  auto data = CommitFileData(cm, *commit, ConfigFilePath(run.folder(), "automations.yaml"));
  if (!data) return std::nullopt;
  automationspec::PartialParse p = automationspec::ParsePartial(*data);
  if (!p.file) return std::nullopt;
  std::string id = run.automation_id();
  // The name follows the last slash: "services/nightly" gives "nightly", and an id without a slash
  // is the name itself. The folder part is not needed, as run.folder() has already chosen the
  // file.
  std::string name = id.substr(id.rfind('/') == std::string::npos ? 0 : id.rfind('/') + 1);
  auto it = p.file->Automations.find(name);
  if (it == p.file->Automations.end()) return std::nullopt;
  return definition{it->second, commit};
}

bool inGroup(TestServer& server, const std::string& subject, const std::string& target) {
  // "@account/group"
  auto slash = target.find('/');
  if (slash == std::string::npos) return false;
  std::string account = target.substr(1, slash - 1), name = target.substr(slash + 1);
  for (const GroupRecord& g : AuthModelOf(server).groups()) {
    if (!EqualFoldASCII(g.account, account) || !EqualFoldASCII(g.name, name)) continue;
    for (const auto& m : g.members) {
      if (m.subjectId == subject) return true;
    }
  }
  return false;
}

// One matching target is enough, and a target that does not parse is passed over rather than
// failing the claim. An automation without runs_on targets matches nobody, so claim leaves its
// runs queued.
bool targets(TestServer& server, const automationspec::Automation& a, const std::string& subject,
             const std::string& username, const std::string& daemonID, const std::vector<std::string>& labels) {
  if (!a.Action.Bash) return false;
  for (const std::string& raw : a.Action.Bash->RunsOn) {
    auto t = automationspec::ParseRunsOnTarget(raw);
    if (!t) continue;
    if (t->kind == "agent" && (EqualFoldASCII(t->value, subject) || EqualFoldASCII(t->value, daemonID))) return true;
    if (t->kind == "group" && inGroup(server, subject, t->value)) return true;
    if (t->kind == "label") {
      // A runner's own username works as a label it need not send, which matters because claim
      // accepts sent labels from owners and admins alone.
      if (EqualFoldASCII(t->value, username)) return true;
      for (const auto& l : labels) {
        if (EqualFoldASCII(TrimSpace(l), t->value)) return true;
      }
    }
  }
  return false;
}

Json jobRecord(TestServer& server, const api::AutomationRun& run, const definition& d, const std::string& token) {
  const automationspec::BashAction& b = *d.a.Action.Bash;
  std::string script = b.Run;
  // An inline script wins over a script file. The file is read from the definition commit, and one
  // that is missing leaves the script empty instead of failing the claim.
  if (script.empty() && !b.Script.empty() && d.commit) {
    script = CommitFileData(Content(server), *d.commit, run.folder() + "/.tarnwick/" + b.Script).value_or("");
  }
  Json secrets = Json::object();
  for (const std::string& name : d.a.Secrets) {
    if (AccountSecret* s = SecretModelOf(server).At(run.folder(), name)) secrets[name] = s->value;
  }
  Json inputs = Json::object();
  // Defaults go in first so that the run's own values, written next under the same keys, replace
  // them: a default of "eu" and a run input of "us" send "us".
  for (const auto& [name, spec] : d.a.Inputs) {
    if (spec.HasDefault) inputs[name] = spec.Default;
  }
  for (const auto& [k, v] : run.inputs()) inputs[k] = v;
  Json env = Json::object();
  for (const auto& [k, v] : b.Env) env[k] = v;
  Json event = {{"kind", run.event_kind()}, {"event_id", run.event_id()}, {"automation_id", run.automation_id()},
                {"triggered_by", run.triggered_by()}};
  return Json{{"run_id", run.id()},
              {"run_token", token},
              {"account", run.account()},
              {"automation_id", run.automation_id()},
              {"folder", run.folder()},
              {"event_kind", run.event_kind()},
              {"commit_id", run.commit_id()},
              {"definition_commit_id", run.definition_commit_id()},
              {"target_ref", run.target_ref()},
              {"event_json", event.dump()},
              {"script", script},
              {"checkout", b.Checkout},
              {"working_dir", b.WorkingDir},
              {"env", env},
              {"secrets", secrets},
              {"inputs", inputs},
              {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(d.a.Timeout).count()}};
}

HttpReply claim(TestServer& server, runnerState& st, HttpCall& call) {
  if (auto f = takeFault(st, "/automation-runner/claim")) return *f;
  if (call.subjectId.empty()) return textReply(401, "unauthenticated");
  auto doc = ParseJSON(call.body);
  if (!doc || !doc->is_object()) return textReply(400, "invalid claim request");
  std::string account = Lowercase(TrimSpace(doc->value("account", std::string())));
  std::string daemonID = doc->value("daemon_id", std::string());
  std::vector<std::string> labels;
  if (doc->contains("labels") && (*doc)["labels"].is_array()) {
    // A label that is not a string becomes an empty one instead of being dropped, so the list
    // stays non-empty and the admin check below still applies.
    for (const auto& l : (*doc)["labels"]) labels.push_back(l.is_string() ? l.get<std::string>() : "");
  }
  Model& m = server.model();
  // Held until the reply is built. Finding a queued run and marking it running must be one step,
  // or two runners could claim the same run.
  auto lock = m.Acquire();
  {
    std::lock_guard<std::mutex> l(st.mu);
    // Counted before the account and role checks, so claims refused there are in the total; those
    // answered by a fault, without a caller or with a bad body are not.
    ++st.claims;
    if (st.claimNotJSON) return HttpReply{200, "application/json", "<html>maintenance</html>"};
  }
  if (account.empty()) return textReply(400, "account is required");
  auto role = m.RoleIn(account, call.subjectId);
  if (!role) return textReply(403, "not a member of " + account);
  if (!labels.empty() && *role != "owner" && *role != "admin") return textReply(403, "runner labels need an account admin");
  const Subject* who = m.FindSubject(call.subjectId);
  std::string username = who ? who->username : "";
  AutomationStore& store = AutomationsOf(server);
  std::vector<AutomationRunRecord*> runs = store.NewestFirst();
  // The store lists the newest first; reversed, the run that has waited longest is offered first.
  std::reverse(runs.begin(), runs.end());
  for (AutomationRunRecord* rec : runs) {
    api::AutomationRun& run = rec->run;
    if (run.status() != "queued" || run.action() != "bash" || !EqualFoldASCII(run.account(), account)) continue;
    auto d = definitionOf(server, run);
    if (!d || !targets(server, d->a, call.subjectId, username, daemonID, labels)) continue;
    std::string token = "rtok_" + RandomHex(16).value_or("0");
    {
      std::lock_guard<std::mutex> l(st.mu);
      st.tokens[token] = run.id();
    }
    run.set_status("running");
    run.set_started_at(m.NowText());
    Json job = jobRecord(server, run, *d, token);
    {
      std::lock_guard<std::mutex> l(st.mu);
      if (!st.jobTimeout.is_null()) job["timeout_ms"] = st.jobTimeout;
    }
    return HttpReply{200, "application/json", job.dump()};
  }
  return HttpReply{204, "application/json", ""};
}

// The run a run token names, or null.
AutomationRunRecord* runOfToken(TestServer& server, runnerState& st, const std::string& token) {
  // The caller holds the model's lock, since the returned pointer leads into the run store, and
  // must not hold st.mu, which is locked here. The id is copied out so that mu is free again
  // before the store is searched.
  std::string id;
  {
    std::lock_guard<std::mutex> l(st.mu);
    auto it = st.tokens.find(token);
    if (it == st.tokens.end()) return nullptr;
    id = it->second;
  }
  return AutomationsOf(server).Find(id);
}

HttpReply archive(TestServer& server, runnerState& st, HttpCall& call) {
  if (auto f = takeFault(st, "/automation-archive")) return *f;
  auto lock = server.model().Acquire();
  AutomationRunRecord* rec = runOfToken(server, st, bearer(call));
  if (rec == nullptr) return textReply(401, "invalid run token");
  HttpReply out{200, "application/gzip", ""};
  bool cut = false;
  {
    std::lock_guard<std::mutex> l(st.mu);
    cut = st.cutArchive;
    if (!st.archiveFile.empty()) out.bodyFile = st.archiveFile;
    if (st.hasArchiveText) out.body = st.archiveText;
  }
  if (out.bodyFile.empty() && out.body.empty()) {
    const api::AutomationRun& run = rec->run;
    auto d = definitionOf(server, run);
    if (!d || !d->commit) return textReply(404, "no definition for run " + run.id());
    // The action can be dereferenced because claim hands out tokens for a run after targets has
    // found a bash action in the same definition.
    const automationspec::BashAction& b = *d->a.Action.Bash;
    std::string accountRoot = "/" + run.account();
    std::vector<std::string> roots = {b.Checkout == "account" ? accountRoot : run.folder()};
    for (const std::string& inc : b.Include) {
      // An include without a leading slash counts from the account: in acme, "libs/" becomes
      // "/acme/libs/". The trailing slash is then cut, since the match below adds its own.
      std::string p = inc.empty() || inc[0] != '/' ? accountRoot + "/" + inc : inc;
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      roots.push_back(p);
    }
    ContentModel& cm = Content(server);
    TarGzWriter tar;
    for (const auto& entry : d->commit->files) {
      const std::string& path = entry.first;
      const TreeFile& f = entry.second;
      // The account prefix also bounds the includes: an absolute one that points into another
      // account matches no file that gets past this line.
      if (f.symlink || f.directory || !HasPrefix(path, accountRoot + "/")) continue;
      bool wanted = false;
      // Comparing with r + "/" keeps siblings out: root "/acme/lib" takes "/acme/lib/a.c" but not
      // "/acme/library/a.c". The plain equality lets an include name a single file.
      for (const auto& r : roots) wanted = wanted || path == r || HasPrefix(path, r + "/");
      if (!wanted) continue;
      auto blob = cm.FindBlob(f.hash);
      // Names in the archive are relative to the account: with root "/acme", five characters,
      // "/acme/services/a.txt" is cut at 6 to "services/a.txt". A blob that is not found gives an
      // empty file rather than a missing one.
      tar.File(path.substr(accountRoot.size() + 1), blob ? blob->data : "", f.mode);
    }
    out.body = tar.Finish();
  }
  if (cut) {
    // A built body of 1000 bytes gets a cut after 500. The size of a file on disk is not looked
    // up; 1 MiB is assumed for it, so the cut falls at 524288 bytes.
    int64_t size = out.bodyFile.empty() ? static_cast<int64_t>(out.body.size()) : 1 << 20;
    out.cutAfter = size / 2;
  }
  return out;
}

// AutomationRunService/<Method> as JSON.
HttpReply runService(TestServer& server, runnerState& st, HttpCall& call) {
  const std::string prefix = "/tarnwick.core.v1.AutomationRunService/";
  std::string method = call.path.substr(prefix.size());
  if (auto f = takeFault(st, call.path)) return *f;
  bool countOnly = false;
  {
    std::lock_guard<std::mutex> l(st.mu);
    countOnly = st.countOnlyLogs && method == "AppendRunLog";
  }
  if (countOnly) {
    // Counting alone: the lines by their members (a quote inside a text is
    // escaped, so the key's form never occurs there), the token by its key.
    HttpReply ok{200, "application/json", "{}"};
    ok.journal = false;
    // The scan depends on compact JSON with "stream" as the first member of a line. A body with
    // two such lines counts 2, while a space after the runToken colon would hide the token and end
    // in a 401. The run itself is not looked up, so this path does without the model's lock.
    std::string_view body = call.body;
    const std::string_view tokenKey = "\"runToken\":\"";
    auto at = body.rfind(tokenKey);
    std::string token;
    if (at != std::string_view::npos) {
      auto start = at + tokenKey.size();
      token = std::string(body.substr(start, body.find('"', start) - start));
    }
    int64_t lines = 0;
    for (size_t p = body.find("{\"stream\":"); p != std::string_view::npos; p = body.find("{\"stream\":", p + 1)) ++lines;
    std::lock_guard<std::mutex> l(st.mu);
    // The token is checked before the totals move, so an unknown one counts nothing. The bytes are
    // those of the whole request body, not of the log texts.
    if (!st.tokens.count(token)) return textReply(401, "invalid run token");
    st.logLines += lines;
    st.logBytes += static_cast<int64_t>(body.size());
    return ok;
  }
  auto doc = ParseJSON(call.body);
  if (!doc || !doc->is_object()) return textReply(400, "invalid JSON");
  std::string token = doc->value("runToken", std::string());
  auto lock = server.model().Acquire();
  AutomationRunRecord* rec = runOfToken(server, st, token);
  if (rec == nullptr) return textReply(401, "invalid run token");
  AutomationStore& store = AutomationsOf(server);
  api::AutomationRun& run = rec->run;
  auto text = [&](const char* k) { return (*doc).value(k, std::string()); };
  std::string stateKey = run.account() + "/" + run.automation_id();
  if (method == "AppendRunLog") {
    for (const auto& line : doc->value("lines", Json::array())) {
      store.AppendLog(*rec, line.value("stream", std::string("stdout")), line.value("text", std::string()) + "\n");
    }
    return HttpReply{200, "application/json", "{}"};
  }
  if (method == "FinishRun") {
    Json u = {{"status", text("outcome")}, {"error", text("error")}};
    if (Err e = store.Apply(*rec, u)) return textReply(400, e.Text());
    return HttpReply{200, "application/json", Json{{"id", run.id()}, {"status", run.status()}}.dump()};
  }
  if (method == "SetRunOutput") {
    // Indexing a missing member of the mutable document creates it as null, so an absent value is
    // refused like any other non-string. An empty string is accepted.
    if (!(*doc)["value"].is_string()) return textReply(400, "value must be a string");
    (*run.mutable_outputs())[text("key")] = text("value");
    return HttpReply{200, "application/json", "{}"};
  }
  if (method == "SetRunDetailsUrl") {
    run.set_details_url(text("detailsUrl"));
    return HttpReply{200, "application/json", "{}"};
  }
  // Taken this late because runOfToken locks mu itself. The model's lock is still held, which
  // keeps to the order of the two locks.
  std::lock_guard<std::mutex> l(st.mu);
  if (method == "GetRunState") {
    // Indexing creates the entry, so reading a state that was not set returns an empty stateJson
    // and leaves an empty entry that runner.state then shows.
    return HttpReply{200, "application/json", Json{{"stateJson", st.stateByAutomation[stateKey]}}.dump()};
  }
  if (method == "SetRunState") {
    st.stateByAutomation[stateKey] = text("stateJson");
    return HttpReply{200, "application/json", "{}"};
  }
  auto checkJSON = [](const checkRecord& c) {
    return Json{{"id", c.id},           {"name", c.name},
                {"status", c.status},   {"summary", c.summary},
                {"detailsUrl", c.detailsUrl}, {"annotations", c.annotations}};
  };
  if (method == "CreateCheck") {
    // Checks are not removed, so the size of the list gives ids that are unique over all runs: the
    // first is chk_1, the fourth chk_4.
    checkRecord c{"chk_" + std::to_string(st.checks.size() + 1), run.id(), text("name"), text("status"),
                  text("summary"), text("detailsUrl")};
    if (doc->contains("annotations")) c.annotations = (*doc)["annotations"];
    st.checks.push_back(c);
    return HttpReply{200, "application/json", checkJSON(c).dump()};
  }
  if (method == "UpdateCheck") {
    for (auto& c : st.checks) {
      // Another run's check is passed over, so a known id sent with the wrong run's token ends in
      // the same 404 as an unknown one.
      if (c.id != text("checkRunId") || c.runID != run.id()) continue;
      if (!text("status").empty()) c.status = text("status");
      if (!text("summary").empty()) c.summary = text("summary");
      if (!text("detailsUrl").empty()) c.detailsUrl = text("detailsUrl");
      // Annotations are replaced as a whole when sent, even by an empty list, so unlike the texts
      // above they can be cleared.
      if (doc->contains("annotations")) c.annotations = (*doc)["annotations"];
      return HttpReply{200, "application/json", checkJSON(c).dump()};
    }
    return textReply(404, "check run " + text("checkRunId") + " not found");
  }
  return textReply(404, "unknown method " + method);
}

// The first part with the key wins, and its value is returned as it stands, with no decoding here.
// The split is at the first "=", so "key=a=b" gives "a=b"; "key" alone gives an empty string, the
// same as an absent key.
std::string queryValue(const std::string& query, const std::string& key) {
  for (const auto& part : Split(query, "&")) {
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) return eq == std::string::npos ? "" : part.substr(eq + 1);
  }
  return "";
}

HttpReply artifacts(TestServer& server, runnerState& st, HttpCall& call) {
  const std::string route = "/automation-artifacts";
  // Requests that name an artifact share one fault queue: "/automation-artifacts/log.txt" looks
  // under "/automation-artifacts/", the listing under the path without the last slash.
  if (auto f = takeFault(st, HasPrefix(call.path, route + "/") ? route + "/" : route)) return *f;
  std::string account;
  {
    // The model's lock is needed just to find the run's account. It is released at the end of the
    // block, so hashing large artifacts under mu does not block the model.
    auto lock = server.model().Acquire();
    AutomationRunRecord* rec = runOfToken(server, st, bearer(call));
    if (rec == nullptr) return textReply(401, "invalid run token");
    account = rec->run.account();
  }
  std::lock_guard<std::mutex> l(st.mu);
  auto& store = st.artifacts[account];
  if (call.path == route) {
    Json list = Json::array();
    for (const auto& [name, data] : store) {
      list.push_back({{"name", name}, {"size", data.size()}, {"sha256", Sha256Hex(data)}});
    }
    return HttpReply{200, "application/json", Json{{"artifacts", list}, {"query", call.query}}.dump()};
  }
  std::string name = call.path.substr(route.size() + 1);
  if (call.method == "PUT" || call.method == "POST") {
    store[name] = call.body;
    HttpReply r{201, "application/json", Json{{"name", name}, {"size", call.body.size()}}.dump()};
    r.headers.emplace_back("X-Artifact-SHA256", Sha256Hex(call.body));
    return r;
  }
  // Methods other than PUT and POST end here as reads; none of them removes an entry.
  auto it = store.find(name);
  if (it == store.end()) return textReply(404, "artifact " + name + " not found");
  HttpReply r{200, "application/octet-stream", it->second};
  r.headers.emplace_back("X-Artifact-SHA256", Sha256Hex(it->second));
  return r;
}

HttpReply cache(TestServer& server, runnerState& st, HttpCall& call) {
  if (auto f = takeFault(st, call.path)) return *f;
  std::string account;
  {
    auto lock = server.model().Acquire();
    AutomationRunRecord* rec = runOfToken(server, st, bearer(call));
    if (rec == nullptr) return textReply(401, "invalid run token");
    account = rec->run.account();
  }
  std::lock_guard<std::mutex> l(st.mu);
  auto& store = st.caches[account];
  if (call.path == "/automation-cache/plan") {
    auto doc = ParseJSON(call.body);
    if (!doc || !doc->is_object()) return textReply(400, "invalid JSON");
    // The main key is tried first and then the restore keys in their order, by exact match. With
    // just "deps-1" stored, key "deps-2" and restore_keys ["deps-1"] give a hit on "deps-1"; a
    // miss names the main key again.
    std::vector<std::string> keys = {doc->value("key", std::string())};
    for (const auto& k : doc->value("restore_keys", Json::array())) keys.push_back(k.is_string() ? k.get<std::string>() : "");
    for (const auto& k : keys) {
      if (store.count(k)) return HttpReply{200, "application/json", Json{{"hit", true}, {"key", k}}.dump()};
    }
    return HttpReply{200, "application/json", Json{{"hit", false}, {"key", keys[0]}}.dump()};
  }
  std::string key = queryValue(call.query, "key");
  if (key.empty()) return textReply(400, "key is required");
  if (call.method == "PUT" || call.method == "POST") {
    store[key] = call.body;
    HttpReply r{201, "application/json", Json{{"key", key}, {"size", call.body.size()}}.dump()};
    r.headers.emplace_back("X-Cache-Key", key);
    return r;
  }
  auto it = store.find(key);
  HttpReply r{200, "application/octet-stream", it == store.end() ? "" : it->second};
  // The 404 replaces the reply before the headers are added, as the assignment would drop them. A
  // miss therefore still carries both cache headers.
  if (it == store.end()) r = textReply(404, "cache miss");
  r.headers.emplace_back("X-Cache-Hit", it == store.end() ? "false" : "true");
  r.headers.emplace_back("X-Cache-Key", key);
  return r;
}

// A call replaces the whole setup: a setting left out goes back to its default, while counters,
// tokens, checks and stored bytes are kept. A wrong type or a fault without a path throws and
// becomes an error, and the settings made before it stay in force.
Result<Json> controlHTTP(runnerState& st, const Json& args) {
  std::lock_guard<std::mutex> l(st.mu);
  try {
    st.faults.clear();
    for (const auto& f : args.value("faults", Json::array())) {
      routeFault rf{f.value("status", 503), f.value("body", std::string()), f.value("count", 1),
                    f.value("delay_ms", 0)};
      st.faults[f.at("path").get<std::string>()].push_back(rf);
    }
    st.claimNotJSON = args.value("claim_not_json", false);
    st.cutArchive = args.value("cut_archive", false);
    st.countOnlyLogs = args.value("count_only_logs", false);
    st.jobTimeout = args.value("job_timeout_ms", Json());
    st.archiveFile.clear();
    st.archiveText.clear();
    st.hasArchiveText = false;
    if (args.contains("archive")) {
      st.archiveFile = args["archive"].value("file", std::string());
      if (args["archive"].contains("text")) {
        st.archiveText = args["archive"]["text"].get<std::string>();
        st.hasArchiveText = true;
      }
    }
  } catch (const std::exception& e) {
    return Errorf("runner.http: {}", e.what());
  }
  return Json::object();
}

// Tokens are turned round to run id and token, so the token of a known run can be looked up.
// Artifacts and caches are given by size, without their bytes.
Json controlState(TestServer& server, runnerState& st) {
  std::lock_guard<std::mutex> l(st.mu);
  Json tokens = Json::object();
  for (const auto& [t, run] : st.tokens) tokens[run] = t;
  Json checks = Json::array();
  for (const auto& c : st.checks) {
    checks.push_back({{"id", c.id}, {"run_id", c.runID}, {"name", c.name}, {"status", c.status},
                      {"summary", c.summary}});
  }
  Json arts = Json::object();
  for (const auto& [acct, names] : st.artifacts) {
    for (const auto& [n, d] : names) arts[acct + "/" + n] = d.size();
  }
  Json caches = Json::object();
  for (const auto& [acct, keys] : st.caches) {
    for (const auto& [k, d] : keys) caches[acct + "/" + k] = d.size();
  }
  Json state = Json::object();
  for (const auto& [k, v] : st.stateByAutomation) state[k] = v;
  return Json{{"http_connections", server.HTTPConnections()}, {"claims", st.claims}, {"log_lines", st.logLines}, {"log_bytes", st.logBytes},
              {"run_tokens", tokens}, {"checks", checks},      {"artifacts", arts},
              {"caches", caches},     {"state", state}};
}

}  // namespace

// The lambdas hold st as a shared_ptr, which keeps the state alive as long as one of them exists.
// The server is held as a plain pointer, so they must not outlive it.
void RegisterAutomationRunnerHTTP(TestServer& server) {
  auto st = std::make_shared<runnerState>();
  TestServer* s = &server;
  server.HandleHTTP("POST", "/automation-runner/claim", [s, st](HttpCall& c) { return claim(*s, *st, c); });
  server.HandleHTTP("GET", "/automation-archive", [s, st](HttpCall& c) { return archive(*s, *st, c); });
  server.HandleHTTP("POST", "/tarnwick.core.v1.AutomationRunService/*",
                    [s, st](HttpCall& c) { return runService(*s, *st, c); });
  for (const char* method : {"GET", "PUT", "POST", "HEAD", "DELETE"}) {
    server.HandleHTTP(method, "/automation-artifacts", [s, st](HttpCall& c) { return artifacts(*s, *st, c); });
    server.HandleHTTP(method, "/automation-artifacts/*", [s, st](HttpCall& c) { return artifacts(*s, *st, c); });
    server.HandleHTTP(method, "/automation-cache", [s, st](HttpCall& c) { return cache(*s, *st, c); });
    server.HandleHTTP(method, "/automation-cache/plan", [s, st](HttpCall& c) { return cache(*s, *st, c); });
  }
  server.AddControlOp("runner.http", [st](const Json& args) { return controlHTTP(*st, args); });
  server.AddControlOp("runner.state", [s, st](const Json&) -> Result<Json> { return controlState(*s, *st); });
}

}  // namespace tw::testserver
