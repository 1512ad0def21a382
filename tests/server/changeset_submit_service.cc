// What stands between a changeset and the main line, and how it lands:
// SubmitChangeset is refused while the current patchset records conflicts,
// a required check of it has no result or fails, or approvals are missing
// (the reasons SubmitBlockedReason gives); ChangesetService/ReportCheckResult records a
// passing or failing run; scripted checks move one step per submission attempt, so
// a test sees a check go from queued through running to its result while
// the client retries; CI daemons go on- and offline. A changeset whose base
// changesets have not landed, or whose changes do not merge with the main
// line's since its base, is refused too (changeset_landing.cc lands it).
//
// Control ops:
//   check.script  {"changeset_id", "check_name", "steps": [{"status",
//                 "summary", "log", "duration_ms", "new_attempt"}, ...],
//                 "daemon_id", "daemon_name", "daemon_online",
//                 "daemon_last_seen_at"}: each SubmitChangeset of the
//                 changeset first applies the next step to the check's
//                 latest run on the current patchset (a new run for the
//                 first step or a step with "new_attempt") -> {"steps": N}
#include <deque>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/check.pb.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;

struct scriptStep {
  std::string status, summary, log;
  int64_t durationMs = 0;
  bool newAttempt = false;
};

struct checkScript {
  std::deque<scriptStep> steps;
  std::string daemonID, daemonName, daemonLastSeen;
  bool daemonOnline = true;
};

// Scripts of check runs, beside the changeset store.
struct CheckScriptState {
  explicit CheckScriptState(Model&) {}
  // changeset id -> check name -> script
  std::map<std::string, std::map<std::string, checkScript>> scripts;
};

// The latest run of the check on the patchset (highest attempt, then the
// later one), or null.
api::CheckRun* latestRun(std::vector<api::CheckRun>& runs, const std::string& patchsetID, const std::string& name) {
  api::CheckRun* best = nullptr;
  for (auto& r : runs) {
    if (r.patchset_id() != patchsetID || r.check_name() != name) continue;
    if (best == nullptr || r.attempt() >= best->attempt()) best = &r;
  }
  return best;
}

api::CheckRun newRun(Model& m, const api::Changeset& cs, const std::string& patchsetID, const std::string& name,
                     int attempt) {
  api::CheckRun run;
  run.set_id(m.NewID("run"));
  run.set_changeset_id(cs.id());
  run.set_patchset_id(patchsetID);
  run.set_check_name(name);
  run.set_attempt(attempt);
  run.set_created_at(m.NowText());
  return run;
}

// One step of every script of the changeset.
void advanceScripts(TestServer& server, const api::Changeset& cs) {
  Model& m = server.model();
  auto& scripts = m.Ext<CheckScriptState>().scripts;
  auto it = scripts.find(cs.id());
  const api::Patchset* ps = CurrentPatchset(cs);
  if (it == scripts.end() || ps == nullptr) return;
  auto& runs = ChangesetsOf(server).checkRuns()[cs.id()];
  for (auto& [name, script] : it->second) {
    if (script.steps.empty()) continue;
    scriptStep step = std::move(script.steps.front());
    script.steps.pop_front();
    api::CheckRun* run = latestRun(runs, ps->id(), name);
    if (run == nullptr || step.newAttempt) {
      runs.push_back(newRun(m, cs, ps->id(), name, run ? run->attempt() + 1 : 1));
      run = &runs.back();
      run->set_provenance("ci");
      run->set_daemon_id(script.daemonID);
      run->set_daemon_name(script.daemonName);
      run->set_daemon_online(script.daemonOnline);
      run->set_daemon_last_seen_at(script.daemonLastSeen);
    }
    run->set_status(step.status);
    run->set_summary(step.summary);
    run->set_duration_ms(step.durationMs);
    if (!step.log.empty()) AppendCheckRunLog(m, run->id(), step.log);
  }
}

bool isResult(const std::string& status) {
  return status == "passed" || status == "skipped" || status == "failed" || status == "errored" ||
         status == "canceled";
}

grpc::Status reportCheckResult(CallCtx& ctx, const api::ReportCheckResultRequest& req,
                               api::ReportCheckResultResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::Changeset* cs = nullptr;
  Slice* s = nullptr;
  if (auto st = ReadableChangeset(ctx, req.changeset_id(), &cs, &s); !st.ok()) return st;
  std::string status = ToLowerASCII(TrimSpace(req.status()));
  if (status != "pass" && status != "fail") {
    return grpc::Status(StatusCode::INVALID_ARGUMENT, "check status must be pass or fail");
  }
  if (TrimSpace(req.check_name()).empty()) return grpc::Status(StatusCode::INVALID_ARGUMENT, "check_name is required");
  const api::Patchset* ps = CurrentPatchset(*cs);
  if (ps == nullptr) return grpc::Status(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " has no patchset");
  auto& runs = ChangesetsOf(ctx.server()).checkRuns()[cs->id()];
  api::CheckRun* prev = latestRun(runs, ps->id(), req.check_name());
  api::CheckRun run = newRun(m, *cs, ps->id(), req.check_name(), prev ? prev->attempt() + 1 : 1);
  run.set_provenance("reported");
  run.set_status(status == "pass" ? "passed" : "failed");
  run.set_finished_at(m.NowText());
  runs.push_back(std::move(run));
  resp->set_changeset_id(cs->id());
  resp->set_patchset_id(ps->id());
  resp->set_check_name(req.check_name());
  resp->set_status(req.status());
  return grpc::Status::OK;
}

Result<Json> scriptControl(TestServer& server, const Json& args) {
  Model& m = server.model();
  auto lock = m.Acquire();
  try {
    std::string id = args.at("changeset_id").get<std::string>();
    api::Changeset* cs = ChangesetsOf(server).Find(id);
    if (cs == nullptr) return Errorf("check.script: unknown changeset {}", id);
    checkScript script;
    for (const auto& j : args.at("steps")) {
      scriptStep st;
      st.status = j.at("status").get<std::string>();
      st.summary = j.value("summary", std::string());
      st.log = j.value("log", std::string());
      st.durationMs = j.value("duration_ms", int64_t{0});
      st.newAttempt = j.value("new_attempt", false);
      script.steps.push_back(std::move(st));
    }
    script.daemonID = args.value("daemon_id", std::string());
    script.daemonName = args.value("daemon_name", std::string());
    script.daemonOnline = args.value("daemon_online", true);
    script.daemonLastSeen = args.value("daemon_last_seen_at", std::string());
    size_t n = script.steps.size();
    m.Ext<CheckScriptState>().scripts[cs->id()][args.at("check_name").get<std::string>()] = std::move(script);
    return Json{{"steps", n}};
  } catch (const Json::exception& e) {
    return Errorf("check.script: {}", e.what());
  }
}

}  // namespace

std::string SubmitBlockedReason(TestServer& server, api::Changeset& cs) {
  Model& m = server.model();
  auto lock = m.Acquire();
  // An archived slice is read-only: nothing lands from it.
  if (const Slice* s = m.FindSlice(cs.authoring_slice().account(), cs.authoring_slice().slice());
      s != nullptr && s->archived) {
    return fmt::format("slice {}:{} is archived", s->account, s->name);
  }
  // A patchset that records conflicts holds one side of them only: landing
  // it would drop the other.
  if (const api::Patchset* ps = CurrentPatchset(cs); ps != nullptr && ps->conflicts_size() > 0) {
    std::string paths;
    for (const auto& c : ps->conflicts()) paths += (paths.empty() ? "" : ", ") + c.path();
    return fmt::format("patchset {} of {} records unresolved conflicts: {}", ps->number(), cs.id(), paths);
  }
  // Its patchset holds its base changesets' edits as its base: landing it
  // before them would bring theirs in under its commit, or lose them.
  if (auto unlanded = UnlandedBaseChangesets(server, cs); !unlanded.empty()) {
    return fmt::format("changeset {} stacks on {}, which {} not landed", cs.id(), Join(unlanded, ", "),
                       unlanded.size() == 1 ? "has" : "have");
  }
  advanceScripts(server, cs);
  const api::Patchset* ps = CurrentPatchset(cs);
  if (ps == nullptr) return {};
  // Landed on today's head, the edits would leave a tree no checkout holds.
  if (auto clash = LandingClash(m, *ps)) return "landing it would break the tree: " + *clash;
  auto& runs = ChangesetsOf(server).checkRuns()[cs.id()];
  for (const auto& name : ps->submit_requirements().required_checks()) {
    api::CheckRun* run = latestRun(runs, ps->id(), name);
    std::string status = run ? run->status() : std::string();
    if (!isResult(status)) return fmt::format("required check \"{}\" has no result", name);
    if (status == "failed" || status == "errored" || status == "canceled") {
      return fmt::format("required check \"{}\" is failing", name);
    }
  }
  int have = 0;
  for (const auto& a : cs.approvals()) {
    if (a.patchset_id().empty() || a.patchset_id() == ps->id()) ++have;
  }
  int need = ps->submit_requirements().required_approvals();
  if (have < need) return fmt::format("changeset needs {} approval(s), has {}", need, have);
  // What a base changeset waiting for publication lands is not on the main
  // line yet: the merge is tried when it is.
  if (BaseChangesetPending(server, cs)) return {};
  auto conflicts = LandingConflicts(server, cs);
  if (!conflicts) return conflicts.error().Text();
  if (!conflicts->empty()) return LandingConflictReason(*conflicts);
  return {};
}

void RegisterChangesetSubmitHandlers(TestServer& server) {
  server.Handle<api::ReportCheckResultRequest, api::ReportCheckResultResponse>("ChangesetService/ReportCheckResult",
                                                                               reportCheckResult);
  server.AddControlOp("check.script", [&server](const Json& args) { return scriptControl(server, args); });
}

}  // namespace tw::testserver
