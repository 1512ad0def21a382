// AutomationService over the main line's automations.yaml files (read by
// the project's parser) and the run store:
//
// - ListAutomations: the automations of the folder and of each folder above
//   it up to the account, ids relative to the account; broken files and
//   entries are problems; the ref is the main line, a tag of the account's
//   slices or a commit (else NotFound).
// - RunAutomation: the definition at the ref, or in the changeset's latest
//   patchset; refuses an unknown id (NotFound), no manual trigger
//   (FailedPrecondition), bad or missing inputs (InvalidArgument), callers
//   outside manual.roles and agents under require_human (PermissionDenied).
//   A steps action gets one step run per step.
// - ListAutomationRuns, GetAutomationRun (moves a scripted run one step on),
//   ListAutomationRunLogs (paged), RerunAutomationRun (finished runs),
//   CancelAutomationRun (unfinished runs), InspectAutomationTemplate.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "automationspec/parse.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/text.h"
#include "proto/core/v1/automation.pb.h"
#include "server/automation_defs.h"
#include "server/automation_model.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/services.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::Status;
using grpc::StatusCode;

// "/acme/services" from a path; empty when it names no account.
std::string cleanFolder(std::string path) {
  // The slash goes in before the path is cleaned, so "acme" and "/acme" name the same account. A
  // non-empty result starts with a slash, which accountOf and automationID count on.
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  path = CleanPath(path);
  return path == "/" ? std::string() : path;
}

// Needs a non-empty folder, since substr(1) of an empty string throws; listAutomations refuses
// that first. For "/acme/services" the second slash is at 5 and the result is "acme"; "/acme" has
// no second slash and gives the rest of the string.
std::string accountOf(const std::string& folder) {
  size_t slash = folder.find('/', 1);
  return folder.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
}

// The id of an automation named `name` in `folder`: the folders below the
// account and the name, or the bare name at the account's root.
std::string automationID(const std::string& folder, const std::string& name) {
  // "/acme/services/api" with "nightly" gives "services/api/nightly", and "/acme" gives "nightly".
  // runAutomation takes ids apart the opposite way, so the two must change together.
  size_t slash = folder.find('/', 1);
  return slash == std::string::npos ? name : folder.substr(slash + 1) + "/" + name;
}

// The tag of one of the account's slices with that name.
const SliceTagRecord* findTag(TestServer& server, const std::string& account, const std::string& name) {
  // If two slices have a tag of that name, the first in the order of SlicesOf wins. The pointer
  // leads into the slice state, so it is for use while the caller holds the model's lock.
  Model& m = server.model();
  SliceState& st = SliceStateOf(server);
  for (Slice* s : m.SlicesOf(account)) {
    for (const auto& t : st.Of(*s).tags) {
      if (t.name == name) return &t;
    }
  }
  return nullptr;
}

std::vector<std::string> tagsOf(TestServer& server, const std::string& account) {
  std::set<std::string> names;
  SliceState& st = SliceStateOf(server);
  for (Slice* s : server.model().SlicesOf(account)) {
    for (const auto& t : st.Of(*s).tags) names.insert(t.name);
  }
  return {names.begin(), names.end()};
}

// The commit a ref names within the account: the main line, a tag
// ("refs/tags/NAME" or the bare name) or a commit.
std::optional<ContentCommit> commitAt(TestServer& server, const std::string& account, const std::string& ref) {
  ContentModel& cm = Content(server);
  if (ref.empty() || ref == kMainRef) {
    // With no head yet, an empty commit is returned instead of nullopt, so a listing on an empty
    // server has no automations rather than failing with NotFound.
    if (auto c = cm.FindCommit(cm.Head())) return c;
    return ContentCommit{};
  }
  // The prefix is ten characters long, so "refs/tags/v1" gives "v1". Tags are tried before
  // commits, and a tag whose commit cannot be found ends the search without a try as a commit.
  std::string tagName = HasPrefix(ref, "refs/tags/") ? ref.substr(10) : ref;
  if (const SliceTagRecord* t = findTag(server, account, tagName)) return cm.FindCommit(t->commitId);
  return CommitForRef(cm, ref);
}

// A file's content as the files map holds it.
using fileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The commit is copied into the reader, so the caller's own may go. The content model is held by
// reference, and the model's lock must still be held when the reader runs.
fileReader commitReader(ContentModel& cm, const ContentCommit& commit) {
  return [&cm, commit](const std::string& path) { return CommitFileData(cm, commit, path); };
}

// The head with the changeset's latest patchset applied, as far as files
// written or deleted go.
fileReader patchsetReader(ContentModel& cm, const api::Patchset& ps) {
  auto head = cm.FindCommit(cm.Head());
  ContentCommit base = head ? *head : ContentCommit{};
  return [&cm, base, ps](const std::string& path) -> std::optional<std::string> {
    std::optional<std::string> data = CommitFileData(cm, base, path);
    // Edits apply in their listed order, and the last one that touches the path decides: an upsert
    // after a delete of its folder brings the file back, the reverse removes it. An upsert whose
    // blob is missing reads as no file.
    for (const auto& e : ps.file_edits()) {
      if (e.op() == "upsert" && e.path() == path) {
        auto blob = cm.FindBlob(e.content_hash());
        data = blob ? std::optional<std::string>(blob->data) : std::nullopt;
      } else if (e.op() == "delete" && PathWithin(path, e.path())) {
        data = std::nullopt;
      }
    }
    return data;
  };
}

// There are three outcomes: present is false when the folder has no file; present without file
// means that nothing could be parsed, and err says why; with file set, problems may still name
// faulty entries.
struct folderFile {
  std::optional<automationspec::File> file;
  std::vector<automationspec::AutomationProblem> problems;
  Err err;
  bool present = false;
};

folderFile readFolder(const fileReader& read, const std::string& folder) {
  folderFile out;
  auto data = read(ConfigFilePath(folder, "automations.yaml"));
  if (!data) return out;
  out.present = true;
  automationspec::PartialParse p = automationspec::ParsePartial(*data);
  out.file = std::move(p.file);
  out.problems = std::move(p.problems);
  out.err = p.err;
  return out;
}

Status listAutomations(CallCtx& ctx, const api::ListAutomationsRequest& req, api::ListAutomationsResponse* resp) {
  std::string folder = cleanFolder(req.path());
  if (folder.empty()) return Status(StatusCode::INVALID_ARGUMENT, "path must name a folder of an account");
  std::string account = accountOf(folder);
  Model& m = ctx.model();
  auto lock = m.Acquire();
  // Access is checked before the ref is resolved, so a caller without it gets the same answer for
  // a ref that exists and one that does not.
  if (!MayReadFolder(ctx.server(), ctx.subjectId(), account, folder)) {
    return Status(StatusCode::PERMISSION_DENIED, "no access to " + folder);
  }
  std::optional<ContentCommit> commit = commitAt(ctx.server(), account, req.ref());
  if (!commit) return Status(StatusCode::NOT_FOUND, "ref " + req.ref() + " not found");
  resp->set_commit_id(commit->id);
  fileReader read = commitReader(Content(ctx.server()), *commit);
  // The root lies above the accounts and is skipped. Two folders on the way may define the same
  // name; their ids differ by the folder part, so both are listed.
  for (const std::string& f : FoldersDownTo(folder)) {
    if (f == "/") continue;
    folderFile ff = readFolder(read, f);
    if (!ff.present) continue;
    std::string path = ConfigFilePath(f, "automations.yaml");
    auto problem = [&](const std::string& message) {
      api::AutomationFileProblem* p = resp->add_problems();
      p->set_folder(f);
      p->set_file(path);
      p->set_message(message);
    };
    // A file that cannot be parsed at all gives one problem and the walk goes on, so it does not
    // hide the automations of other folders.
    if (!ff.file) {
      problem(ff.err.Text());
      continue;
    }
    for (const auto& p : ff.problems) problem(p.Message);
    for (const auto& [name, a] : ff.file->Automations) {
      AutomationToProto(automationID(f, name), f, name, a, resp->add_automations());
    }
  }
  return Status::OK;
}

// Members of the account may use a run, and so may whoever started it. The comparison works
// because runAutomation and rerunRun write triggered_by with the same UsernameOrID; a change on
// one side would hide runs from a starter who is not a member.
bool mayRun(Model& m, const std::string& subject, const api::AutomationRun& run) {
  return m.RoleIn(run.account(), subject).has_value() || run.triggered_by() == UsernameOrID(m, subject);
}

// The inputs a run gets: given values checked, defaults filled in.
Status checkInputs(const automationspec::Automation& a, const api::RunAutomationRequest& req,
                   std::map<std::string, std::string>* out) {
  for (const auto& [name, value] : req.inputs()) {
    if (!a.Inputs.count(name)) return Status(StatusCode::INVALID_ARGUMENT, "unknown input " + name);
  }
  for (const auto& [name, spec] : a.Inputs) {
    auto given = req.inputs().find(name);
    if (given == req.inputs().end()) {
      // A required input with a default is not missing. An empty default counts as none: an
      // optional input is then left out of the map instead of being set to an empty string.
      if (spec.Required && spec.Default.empty()) {
        return Status(StatusCode::INVALID_ARGUMENT, "required input " + name + " is missing");
      }
      if (!spec.Default.empty()) (*out)[name] = spec.Default;
      continue;
    }
    auto v = automationspec::validateInputValue(name, given->second, spec);
    if (!v) return Status(StatusCode::INVALID_ARGUMENT, v.error().Text());
    (*out)[name] = *v;
  }
  return Status::OK;
}

// A run the client made takes the next scripted polls, if any.
void takeNextScript(AutomationStore& store, AutomationRunRecord& rec) {
  // The queue holds one list of polls per run: with lists A and B waiting, the next run gets A and
  // the one after it B. The polls are moved out, so the front list is spent and has to be popped.
  auto& next = store.behaviour().nextRunPolls;
  if (next.empty()) return;
  for (Json& p : next.front()) rec.script.push_back(std::move(p));
  next.pop_front();
}

// parent is a record of the store that this loop adds to, so the store must keep its records in
// place as it grows. Steps count from 1 and are added in order, which listRuns relies on when it
// reverses them.
void addStepRuns(AutomationStore& store, const automationspec::Automation& a, const api::AutomationRun& parent) {
  int index = 0;
  for (const auto& step : a.Action.Steps) {
    api::AutomationRun r;
    r.set_account(parent.account());
    r.set_automation_id(parent.automation_id());
    r.set_folder(parent.folder());
    r.set_action(step.Action.Kind);
    r.set_event_id(parent.event_id());
    r.set_event_kind(parent.event_kind());
    r.set_changeset_id(parent.changeset_id());
    r.set_triggered_by(parent.triggered_by());
    r.set_triggered_by_kind(parent.triggered_by_kind());
    r.set_parent_run_id(parent.id());
    r.set_step_index(++index);
    r.set_step_id(step.ID);
    store.Add(std::move(r));
  }
}

Status runAutomation(CallCtx& ctx, const api::RunAutomationRequest& req, api::AutomationRun* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  std::string account = Lowercase(TrimSpace(req.account()));
  std::string id = req.automation_id();
  if (account.empty() || id.empty()) return Status(StatusCode::INVALID_ARGUMENT, "account and automation are required");
  if (!m.FindAccount(account)) return Status(StatusCode::NOT_FOUND, "account " + account + " not found");
  if (!m.RoleIn(account, ctx.subjectId())) return Status(StatusCode::PERMISSION_DENIED, "not a member of " + account);
  size_t slash = id.rfind('/');
  // For "services/api/nightly" in acme the last slash is at 12: the folder is "/acme/services/api"
  // and the name "nightly". An id without a slash is looked up in "/acme".
  std::string folder = "/" + account + (slash == std::string::npos ? "" : "/" + id.substr(0, slash));
  std::string name = slash == std::string::npos ? id : id.substr(slash + 1);
  ContentModel& cm = Content(ctx.server());
  fileReader read;
  std::string definitionCommit, changesetID;
  // A changeset alone just marks the run as belonging to it; its patchset supplies the definition
  // when definition_from_changeset is set as well. Without that flag the reader stays empty, and
  // the ref decides further down.
  if (!req.changeset_id().empty()) {
    api::Changeset* cs = ChangesetsOf(ctx.server()).Find(req.changeset_id());
    if (cs == nullptr) return Status(StatusCode::NOT_FOUND, "changeset " + req.changeset_id() + " not found");
    changesetID = cs->id();
    if (req.definition_from_changeset()) {
      if (cs->patchsets_size() == 0) {
        return Status(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " has no patchset");
      }
      const api::Patchset& ps = cs->patchsets(cs->patchsets_size() - 1);
      read = patchsetReader(cm, ps);
      // The patchset's id ends up in the run's definition_commit_id, so that field does not always
      // hold a commit id.
      definitionCommit = ps.id();
    }
  } else if (req.definition_from_changeset()) {
    return Status(StatusCode::INVALID_ARGUMENT, "definition_from_changeset needs a changeset");
  }
  if (!read) {
    std::optional<ContentCommit> commit = commitAt(ctx.server(), account, req.ref());
    if (!commit) return Status(StatusCode::NOT_FOUND, "ref " + req.ref() + " not found");
    read = commitReader(cm, *commit);
    definitionCommit = commit->id;
  }
  folderFile ff = readFolder(read, folder);
  // A missing file, a file that cannot be parsed and an unknown name get the same NotFound. The
  // parse error is not passed on here; ListAutomations reports it.
  if (!ff.file || !ff.file->Automations.count(name)) {
    return Status(StatusCode::NOT_FOUND, "automation " + id + " not found in " + account);
  }
  const automationspec::Automation& a = ff.file->Automations.at(name);
  if (std::find(a.On.begin(), a.On.end(), "manual") == a.On.end()) {
    return Status(StatusCode::FAILED_PRECONDITION, "automation " + id + " does not listen for manual");
  }
  const Subject* caller = m.FindSubject(ctx.subjectId());
  // Without a manual block, membership of the account is enough. An empty role list sets no limit
  // either, and require_human refuses callers of kind "agent" alone.
  if (a.Manual) {
    auto role = m.RoleIn(account, ctx.subjectId());
    if (!a.Manual->Roles.empty() &&
        std::find(a.Manual->Roles.begin(), a.Manual->Roles.end(), role.value_or("")) == a.Manual->Roles.end()) {
      return Status(StatusCode::PERMISSION_DENIED, "running " + id + " needs one of the roles " +
                                                       Join(a.Manual->Roles, ", "));
    }
    if (a.Manual->RequireHuman && caller && caller->kind == "agent") {
      return Status(StatusCode::PERMISSION_DENIED, "running " + id + " needs a person");
    }
  }
  std::map<std::string, std::string> inputs;
  // The last check before anything is created: a refused request leaves no run and no event id,
  // and the waiting scripts are untouched.
  if (Status st = checkInputs(a, req, &inputs); !st.ok()) return st;

  api::AutomationRun run;
  run.set_account(account);
  run.set_automation_id(id);
  run.set_folder(folder);
  run.set_action(a.Action.Kind);
  run.set_event_id(m.NewID("evt"));
  run.set_event_kind("manual");
  run.set_changeset_id(changesetID);
  // The target is the main line even when the definition comes from a tag, a commit or a patchset.
  run.set_target_ref(std::string(kMainRef));
  run.set_definition_commit_id(definitionCommit);
  // Retries come on top of the first attempt: a retry of 2 gives 3 attempts.
  run.set_max_attempts(static_cast<int32_t>(a.Retry) + 1);
  run.set_triggered_by(UsernameOrID(m, ctx.subjectId()));
  run.set_triggered_by_kind(caller ? caller->kind : "");
  for (const auto& [k, v] : inputs) (*run.mutable_inputs())[k] = v;
  AutomationStore& store = AutomationsOf(ctx.server());
  // The parent is added before its step runs because they need the id it has in the store. rec
  // refers to the stored run, so the response copied from it at the end has that id too.
  AutomationRunRecord& rec = store.Add(std::move(run));
  if (a.Action.Kind == "steps") addStepRuns(store, a, rec.run);
  takeNextScript(store, rec);
  *resp = rec.run;
  return Status::OK;
}

Status listRuns(CallCtx& ctx, const api::ListAutomationRunsRequest& req, api::ListAutomationRunsResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  std::string changeset;
  if (!req.changeset_id().empty()) {
    api::Changeset* cs = ChangesetsOf(ctx.server()).Find(req.changeset_id());
    // An id that matches no changeset is kept as the filter instead of being refused, which still
    // finds runs that were put with such an id.
    changeset = cs ? cs->id() : req.changeset_id();
  }
  for (AutomationRunRecord* rec : AutomationsOf(ctx.server()).NewestFirst()) {
    const api::AutomationRun& r = rec->run;
    // The limit counts the runs already let through, not those looked at, and zero or less means
    // no limit.
    if (req.limit() > 0 && resp->runs_size() >= req.limit()) break;
    if (!mayRun(m, ctx.subjectId(), r)) continue;
    // An empty parent_run_id is compared too, so a plain listing leaves step runs out and gives
    // top-level runs alone.
    if (r.parent_run_id() != req.parent_run_id()) continue;
    if (!req.account().empty() && !EqualFoldASCII(r.account(), req.account())) continue;
    if (!req.automation_id().empty() && r.automation_id() != req.automation_id()) continue;
    if (!changeset.empty() && r.changeset_id() != changeset) continue;
    *resp->add_runs() = r;
  }
  // Step runs are listed in step order.
  if (!req.parent_run_id().empty()) {
    // A limit has cut the newest-first list before this point: of five steps with a limit of 2,
    // steps 4 and 5 come back, in that order.
    std::reverse(resp->mutable_runs()->begin(), resp->mutable_runs()->end());
  }
  return Status::OK;
}

// A run the caller may not use gives the same error as one that does not exist. The pointer leads
// into the store, so callers take the model's lock first and keep it while they work with the run.
Result<AutomationRunRecord*> findRun(CallCtx& ctx, const std::string& id) {
  AutomationRunRecord* rec = AutomationsOf(ctx.server()).Find(id);
  if (rec == nullptr || !mayRun(ctx.model(), ctx.subjectId(), rec->run)) {
    return Errorf("automation run {} not found", id);
  }
  return rec;
}

Status getRun(CallCtx& ctx, const api::GetAutomationRunRequest& req, api::AutomationRun* resp) {
  auto lock = ctx.model().Acquire();
  auto rec = findRun(ctx, req.run_id());
  if (!rec) return Status(StatusCode::NOT_FOUND, rec.error().Text());
  // A call takes one poll, so reading a run changes it. When the script is used up, the run stays
  // as the last poll left it.
  if (!(*rec)->script.empty()) {
    Json next = (*rec)->script.front();
    (*rec)->script.pop_front();
    // A poll may also move the step runs on.
    for (const Json& step : next.value("step_runs", Json::array())) {
      // Unknown step ids and refused step updates are passed over, whereas a refused update of the
      // run itself fails the call. The poll has been taken off the script by then in either case.
      AutomationRunRecord* s = AutomationsOf(ctx.server()).Find(step.value("run_id", std::string()));
      if (s != nullptr) (void)AutomationsOf(ctx.server()).Apply(*s, step);
    }
    next.erase("step_runs");
    if (Err err = AutomationsOf(ctx.server()).Apply(**rec, next)) return Status(StatusCode::INTERNAL, err.Text());
  }
  *resp = (*rec)->run;
  return Status::OK;
}

Status listLogs(CallCtx& ctx, const api::ListAutomationRunLogsRequest& req, api::ListAutomationRunLogsResponse* resp) {
  auto lock = ctx.model().Acquire();
  auto rec = findRun(ctx, req.run_id());
  if (!rec) return Status(StatusCode::NOT_FOUND, rec.error().Text());
  const AutomationBehaviour& b = AutomationsOf(ctx.server()).behaviour();
  // Ignoring the cursor serves the first page again, whatever after_seq asks for. A page has room
  // for at least one line, so a size of 0 or less still lets a client move on.
  int64_t after = b.logPagesIgnoreCursor ? 0 : req.after_seq();
  for (auto& l : (*rec)->LogsAfter(after, std::max(1, b.logPageSize))) *resp->add_logs() = std::move(l);
  return Status::OK;
}

Status rerunRun(CallCtx& ctx, const api::RerunAutomationRunRequest& req, api::AutomationRun* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  auto rec = findRun(ctx, req.run_id());
  if (!rec) return Status(StatusCode::NOT_FOUND, rec.error().Text());
  const api::AutomationRun& old = (*rec)->run;
  if (!IsFinishedRunStatus(old.status())) {
    return Status(StatusCode::FAILED_PRECONDITION, "run " + old.id() + " has not finished");
  }
  // Inputs, folder, changeset and definition commit come along from the old run, and a rerun step
  // stays under its parent; results and times are cleared. The message alone is copied, so polls
  // left on the old record stay there.
  api::AutomationRun run = old;
  run.clear_id();
  run.clear_created_at();
  run.clear_started_at();
  run.clear_finished_at();
  run.clear_error();
  run.clear_outputs();
  run.clear_details_url();
  run.set_status("queued");
  run.set_attempt(1);
  run.set_triggered_by(UsernameOrID(m, ctx.subjectId()));
  AutomationRunRecord& added = AutomationsOf(ctx.server()).Add(std::move(run));
  takeNextScript(AutomationsOf(ctx.server()), added);
  *resp = added.run;
  return Status::OK;
}

Status cancelRun(CallCtx& ctx, const api::CancelAutomationRunRequest& req, api::AutomationRun* resp) {
  auto lock = ctx.model().Acquire();
  auto rec = findRun(ctx, req.run_id());
  if (!rec) return Status(StatusCode::NOT_FOUND, rec.error().Text());
  if (IsFinishedRunStatus((*rec)->run.status())) {
    return Status(StatusCode::FAILED_PRECONDITION,
                  "run " + (*rec)->run.id() + " has already finished (" + (*rec)->run.status() + ")");
  }
  (void)AutomationsOf(ctx.server()).Apply(**rec, Json{{"status", "canceled"}});
  *resp = (*rec)->run;
  return Status::OK;
}

Status inspectTemplate(CallCtx& ctx, const api::InspectAutomationTemplateRequest& req,
                       api::InspectAutomationTemplateResponse* resp) {
  auto parsed = automationspec::ParseUsesRef(req.ref());
  if (!parsed) return Status(StatusCode::INVALID_ARGUMENT, parsed.error().Text());
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const std::string account = Lowercase(parsed->Account);
  // An unpinned reference follows the main line, so it is allowed within the caller's own account
  // alone. Account names compare without case.
  if (parsed->Pin.empty() && !EqualFoldASCII(req.caller_account(), account)) {
    return Status(StatusCode::FAILED_PRECONDITION,
                  "an unpinned reference must stay in the caller's account; pin " + parsed->Raw +
                      " to a tag or commit");
  }
  ContentModel& cm = Content(ctx.server());
  std::optional<ContentCommit> commit;
  std::string resolved;
  if (parsed->Pin.empty()) {
    commit = cm.FindCommit(cm.Head());
    resolved = std::string(kMainRef);
  } else if (parsed->PinKind == "commit") {
    commit = CommitForRef(cm, parsed->Pin);
    resolved = parsed->Pin;
  } else {
    const SliceTagRecord* t = findTag(ctx.server(), account, parsed->Pin);
    // A tag that is not found leaves commit empty, and the check after the branches answers
    // NotFound. A main line without a head ends there too, unlike in commitAt, which gives an
    // empty commit.
    if (t != nullptr) commit = cm.FindCommit(t->commitId);
    resolved = "refs/tags/" + parsed->Pin;
  }
  if (!commit) return Status(StatusCode::NOT_FOUND, "ref " + parsed->Raw + " not found");
  folderFile ff = readFolder(commitReader(cm, *commit), parsed->Folder);
  if (!ff.file || !ff.file->Automations.count(parsed->Name)) {
    return Status(StatusCode::NOT_FOUND, "template " + parsed->Raw + " not found");
  }
  const automationspec::Automation& a = ff.file->Automations.at(parsed->Name);
  if (std::find(a.On.begin(), a.On.end(), "call") == a.On.end()) {
    return Status(StatusCode::FAILED_PRECONDITION, parsed->Raw + " is not a reusable template (on: [call])");
  }
  AutomationToProto(automationID(parsed->Folder, parsed->Name), parsed->Folder, parsed->Name, a,
                    resp->mutable_template_());
  resp->set_account(account);
  resp->set_folder(parsed->Folder);
  resp->set_commit_id(commit->id);
  resp->set_resolved_ref(resolved);
  for (const auto& t : tagsOf(ctx.server(), account)) resp->add_available_tags(t);
  return Status::OK;
}

// A run made directly: {account, automation_id, action, status, error, ...}.
Result<Json> putRunOp(TestServer& server, const Json& args) {
  if (!args.is_object()) return Errorf("automation.run.put: want an object");
  api::AutomationRun run;
  // A value of the wrong type throws, and the run is added after the try block, so a failure adds
  // nothing. The account and the automation are not looked up here, so a run can be put for ones
  // that do not exist.
  try {
    run.set_account(args.value("account", ""));
    run.set_automation_id(args.value("automation_id", ""));
    run.set_folder(args.value("folder", ""));
    run.set_action(args.value("action", "worker"));
    run.set_status(args.value("status", "queued"));
    run.set_event_kind(args.value("event_kind", "manual"));
    run.set_event_id(args.value("event_id", server.model().NewID("evt")));
    run.set_changeset_id(args.value("changeset_id", ""));
    run.set_triggered_by(args.value("triggered_by", ""));
    run.set_triggered_by_kind(args.value("triggered_by_kind", ""));
    run.set_parent_run_id(args.value("parent_run_id", ""));
    run.set_step_index(args.value("step_index", 0));
    run.set_step_id(args.value("step_id", ""));
    run.set_error(args.value("error", ""));
    run.set_details_url(args.value("details_url", ""));
    run.set_created_at(args.value("created_at", ""));
    run.set_finished_at(args.value("finished_at", ""));
    run.set_template_id(args.value("template_id", ""));
    run.set_template_commit_id(args.value("template_commit_id", ""));
    run.set_definition_commit_id(args.value("definition_commit_id", ""));
    run.set_attempt(args.value("attempt", 0));
    run.set_max_attempts(args.value("max_attempts", 0));
    for (const char* key : {"inputs", "outputs"}) {
      if (!args.contains(key)) continue;
      auto* map = std::string(key) == "inputs" ? run.mutable_inputs() : run.mutable_outputs();
      for (auto it = args.at(key).begin(); it != args.at(key).end(); ++it) (*map)[it.key()] = it.value().get<std::string>();
    }
  } catch (const std::exception& e) {
    return Errorf("automation.run.put: {}", e.what());
  }
  return Json{{"id", AutomationsOf(server).Add(std::move(run)).run.id()}};
}

// The pointer leads into the store: both callers lock the model before the call and keep the lock
// while they use the run.
Result<AutomationRunRecord*> runArg(TestServer& server, const Json& args) {
  if (!args.is_object()) return Errorf("want an object with run_id");
  AutomationRunRecord* rec = AutomationsOf(server).Find(args.value("run_id", std::string()));
  if (rec == nullptr) return Errorf("no run {}", args.value("run_id", std::string()));
  return rec;
}

}  // namespace

void RegisterAutomationService(TestServer& server) {
  server.Handle<api::ListAutomationsRequest, api::ListAutomationsResponse>("AutomationService/ListAutomations",
                                                                           listAutomations);
  server.Handle<api::RunAutomationRequest, api::AutomationRun>("AutomationService/RunAutomation", runAutomation);
  server.Handle<api::ListAutomationRunsRequest, api::ListAutomationRunsResponse>(
      "AutomationService/ListAutomationRuns", listRuns);
  server.Handle<api::GetAutomationRunRequest, api::AutomationRun>("AutomationService/GetAutomationRun", getRun);
  server.Handle<api::ListAutomationRunLogsRequest, api::ListAutomationRunLogsResponse>(
      "AutomationService/ListAutomationRunLogs", listLogs);
  server.Handle<api::RerunAutomationRunRequest, api::AutomationRun>("AutomationService/RerunAutomationRun", rerunRun);
  server.Handle<api::CancelAutomationRunRequest, api::AutomationRun>("AutomationService/CancelAutomationRun",
                                                                     cancelRun);
  server.Handle<api::InspectAutomationTemplateRequest, api::InspectAutomationTemplateResponse>(
      "AutomationService/InspectAutomationTemplate", inspectTemplate);

  TestServer* srv = &server;
  server.AddControlOp("automation.run.put", [srv](const Json& args) { return putRunOp(*srv, args); });
  server.AddControlOp("automation.run.update", [srv](const Json& args) -> Result<Json> {
    auto lock = srv->model().Acquire();
    auto rec = runArg(*srv, args);
    if (!rec) return rec.error();
    // run_id picks the run and is not part of the update, so it is taken out of a copy before
    // Apply sees the fields.
    Json update = args;
    update.erase("run_id");
    if (Err err = AutomationsOf(*srv).Apply(**rec, update)) return err;
    return Json{{"status", (*rec)->run.status()}, {"last_seq", (*rec)->LastSeq()}};
  });
  server.AddControlOp("automation.run.script", [srv](const Json& args) -> Result<Json> {
    auto lock = srv->model().Acquire();
    auto rec = runArg(*srv, args);
    if (!rec) return rec.error();
    if (!args.contains("polls") || !args.at("polls").is_array()) return Errorf("automation.run.script: polls");
    // New polls go behind the ones still waiting, so several calls add up. Their content is not
    // checked here but when getRun applies them.
    for (const Json& p : args.at("polls")) (*rec)->script.push_back(p);
    return Json::object();
  });
  server.AddControlOp("automation.behaviour", [srv](const Json& args) -> Result<Json> {
    auto lock = srv->model().Acquire();
    AutomationBehaviour& b = AutomationsOf(*srv).behaviour();
    if (!args.is_object()) return Errorf("automation.behaviour: want an object");
    // The current value is the fallback, so a setting left out stays as it is, unlike in
    // runner.http, where it is reset.
    b.logPageSize = args.value("log_page_size", b.logPageSize);
    b.logPagesIgnoreCursor = args.value("log_pages_ignore_cursor", b.logPagesIgnoreCursor);
    if (args.contains("next_run_polls")) {
      if (!args.at("next_run_polls").is_array()) return Errorf("automation.behaviour: next_run_polls is a list");
      // The list is queued as one unit for one later run, and takeNextScript hands it out. An
      // empty list is queued too and lets one run go by without polls.
      b.nextRunPolls.push_back(args.at("next_run_polls").get<std::vector<Json>>());
    }
    return b.ToJSON();
  });
}

}  // namespace tw::testserver
