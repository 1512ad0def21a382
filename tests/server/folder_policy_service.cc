// AutomationService/GetFolderPolicy over the content model, at the head of
// the main line or the commit `ref` names: the owner rules of the nearest
// owners.yaml (the folder's own or an ancestor's), the checks and the
// automations of every checks.yaml and automations.yaml from the root down to
// the folder, each read by the project's own parser (a rejected file, a
// set-aside check or automation becomes a problem of its kind), the account
// secrets in effect at the folder (the closest folder wins), and the
// account's CI daemon pool. Members of the folder's account, and readers of
// a slice that includes the folder, may ask; others get PermissionDenied.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "automationspec/parse.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "checks/parse.h"
#include "folderconfig/owners.h"
#include "proto/core/v1/automation.pb.h"
#include "server/auth_model.h"
#include "server/content_model.h"
#include "server/secret_model.h"
#include "server/services.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

constexpr std::string_view kMainRef = "refs/global/main";

// "/", "/acct", "/acct/a", ... down to the folder.
std::vector<std::string> foldersDownTo(const std::string& folder) {
  std::vector<std::string> out{"/"};
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') out.push_back(folder.substr(0, i));
  }
  return out;
}

std::string configFile(const std::string& folder, const char* name) {
  return (folder == "/" ? std::string() : folder) + "/.tarnwick/" + name;
}

// "acct/a/" for "/acct/a", "" for the root: the prefix of qualified names.
std::string logicalPrefix(const std::string& folder) { return folder == "/" ? "" : folder.substr(1) + "/"; }

void addProblem(api::FolderPolicyResponse* resp, const char* kind, const std::string& folder, const std::string& file,
                const std::string& message) {
  api::FolderPolicyProblem* p = resp->add_problems();
  p->set_kind(kind);
  p->set_folder(folder);
  p->set_file(file);
  p->set_message(message);
}

// The content of a regular file of the commit, if there is one.
std::optional<std::string> fileData(const ContentModel& cm, const ContentCommit& commit, const std::string& path) {
  auto it = commit.files.find(path);
  if (it == commit.files.end() || it->second.directory || it->second.symlink) return std::nullopt;
  auto blob = cm.FindBlob(it->second.hash);
  if (blob == nullptr) return std::nullopt;
  return blob->data;
}

void addOwners(const ContentModel& cm, const ContentCommit& commit, const std::string& folder,
               api::FolderPolicyResponse* resp) {
  std::vector<std::string> folders = foldersDownTo(folder);
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    std::string file = configFile(*f, "owners.yaml");
    auto data = fileData(cm, commit, file);
    if (!data) continue;
    // The nearest file governs, also when it is broken.
    Result<owners::File> parsed = owners::Parse(*f, *data);
    if (!parsed.ok()) return addProblem(resp, "owners", *f, file, parsed.error().Text());
    resp->set_owner_config_path(file);
    resp->set_owner_source_folder(*f);
    for (const owners::Rule& r : parsed->Rules) {
      api::FolderOwnerRule* rule = resp->add_owner_rules();
      for (const auto& p : r.Paths) rule->add_paths(p);
      for (const auto& o : r.Owners) rule->add_owners(o);
      rule->set_require(static_cast<int32_t>(r.Require));
      rule->set_require_human(static_cast<int32_t>(r.RequireHuman));
    }
    return;
  }
}

void addChecksOf(const ContentModel& cm, const ContentCommit& commit, const std::string& folder,
                 api::FolderPolicyResponse* resp) {
  std::string file = configFile(folder, "checks.yaml");
  auto data = fileData(cm, commit, file);
  if (!data) return;
  Result<checks::File> parsed = checks::ParsePartial(*data);
  if (!parsed.ok()) return addProblem(resp, "checks", folder, file, parsed.error().Text());
  for (const checks::CheckProblem& p : parsed->Problems) addProblem(resp, "checks", folder, file, p.Message);
  for (const auto& [name, c] : parsed->Checks) {
    api::FolderCheckDefinition* d = resp->add_checks();
    d->set_id(logicalPrefix(folder) + name);
    d->set_name(name);
    d->set_folder(folder);
    d->set_config_path(file);
    d->set_run(c.Run);
    for (const std::string& p : c.Paths) d->add_paths(p);
    d->set_started_by(c.StartedBy);
    d->set_required(c.Required);
  }
}

template <class T>
void copyList(const std::vector<std::string>& from, T* to) {
  for (const auto& s : from) to->Add(std::string(s));
}

void bashToProto(const automationspec::BashAction& b, api::AutomationBashAction* out) {
  out->set_run(b.Run);
  out->set_script(b.Script);
  out->set_runtime(b.Runtime);
  out->set_size(b.Size);
  out->set_checkout(b.Checkout);
  copyList(b.Include, out->mutable_include());
  out->set_working_dir(b.WorkingDir);
  for (const auto& [k, v] : b.Env) (*out->mutable_env())[k] = v;
}

void usesToProto(const automationspec::UsesAction& u, api::AutomationUsesAction* out) {
  out->set_ref(u.Ref);
  for (const auto& [k, v] : u.With) (*out->mutable_with())[k] = v;
}

void automationToProto(const std::string& folder, const std::string& name, const automationspec::Automation& a,
                       api::AutomationDefinition* d) {
  d->set_id(logicalPrefix(folder) + name);
  d->set_name(name);
  d->set_folder(folder);
  d->set_description(a.Description);
  copyList(a.On, d->mutable_on());
  copyList(a.Paths, d->mutable_paths());
  copyList(a.Changes, d->mutable_changes());
  copyList(a.Refs, d->mutable_refs());
  copyList(a.Secrets, d->mutable_secrets());
  for (const auto& [slot, secret] : a.SecretBindings) (*d->mutable_secret_bindings())[slot] = secret;
  copyList(a.Reveal, d->mutable_reveal());
  copyList(a.Network, d->mutable_network());
  d->set_egress(a.Egress);
  copyList(a.Checks, d->mutable_checks());
  d->set_concurrency(a.Concurrency);
  d->set_timeout_ms(std::chrono::duration_cast<std::chrono::milliseconds>(a.Timeout).count());
  d->set_retry(static_cast<int32_t>(a.Retry));
  const automationspec::Action& act = a.Action;
  d->set_action(act.Kind);
  if (act.HTTP) d->set_http_url(act.HTTP->URL);
  d->set_worker(act.Worker);
  for (const auto& c : act.Check) {
    if (std::find(a.Checks.begin(), a.Checks.end(), c) == a.Checks.end()) d->add_checks(c);
  }
  if (act.Bash) bashToProto(*act.Bash, d->mutable_bash());
  if (act.Uses) usesToProto(*act.Uses, d->mutable_uses());
  for (const auto& s : act.Steps) {
    api::AutomationStepDefinition* step = d->add_steps();
    step->set_id(s.ID);
    step->set_name(s.Name);
    step->set_condition(s.If);
    step->set_action(s.Action.Kind);
    if (s.Action.Uses) usesToProto(*s.Action.Uses, step->mutable_uses());
    if (s.Action.Bash) bashToProto(*s.Action.Bash, step->mutable_bash());
    step->set_worker(s.Action.Worker);
    if (s.Action.HTTP) step->set_http_url(s.Action.HTTP->URL);
    copyList(s.Action.Check, step->mutable_checks());
    step->set_timeout_ms(std::chrono::duration_cast<std::chrono::milliseconds>(s.Timeout).count());
  }
  for (const auto& [inputName, in] : a.Inputs) {
    api::AutomationInputSpec* spec = d->add_inputs();
    spec->set_name(inputName);
    spec->set_type(in.Type);
    spec->set_description(in.Description);
    spec->set_required(in.Required);
    spec->set_default_value(in.Default);
    copyList(in.Options, spec->mutable_options());
    spec->set_pattern(in.Pattern);
  }
  if (a.Manual) {
    copyList(a.Manual->Roles, d->mutable_manual()->mutable_roles());
    d->mutable_manual()->set_require_human(a.Manual->RequireHuman);
    d->mutable_manual()->set_confirm(a.Manual->Confirm);
  }
}

void addAutomationsOf(const ContentModel& cm, const ContentCommit& commit, const std::string& folder,
                      api::FolderPolicyResponse* resp) {
  std::string file = configFile(folder, "automations.yaml");
  auto data = fileData(cm, commit, file);
  if (!data) return;
  automationspec::PartialParse parsed = automationspec::ParsePartial(*data);
  if (!parsed.file) return addProblem(resp, "automations", folder, file, parsed.err.Text());
  for (const auto& p : parsed.problems) addProblem(resp, "automations", folder, file, p.Message);
  for (const auto& [name, a] : parsed.file->Automations) automationToProto(folder, name, a, resp->add_automations());
}

// One entry per secret name of the account: the secret that applies at the
// folder, from the closest of its folders.
void addSecrets(TestServer& server, const std::string& account, const std::string& folder,
                api::FolderPolicyResponse* resp) {
  SecretModel& sm = SecretModelOf(server);
  std::set<std::string> names;
  for (AccountSecret* s : sm.OfAccount(account)) names.insert(s->name);
  for (const auto& name : names) {
    AccountSecret* s = sm.At(folder, name);
    if (s == nullptr) continue;
    std::vector<std::string> folders = sm.Folders(*s);
    std::string source;
    for (const auto& f : folders) {
      if (PathWithin(folder, f) && f.size() > source.size()) source = f;
    }
    api::FolderSecretEntry* e = resp->add_secrets();
    e->set_name(name);
    e->set_secret_id(s->id);
    e->set_source_folder(source);
    for (const auto& f : folders) e->add_paths(f);
  }
}

bool mayRead(TestServer& server, const std::string& subject, const std::string& account, const std::string& folder) {
  Model& m = server.model();
  if (m.RoleIn(account, subject)) return true;
  for (Slice* s : m.SlicesOf(account)) {
    if (!m.CanRead(subject, *s)) continue;
    for (const auto& inc : s->includedPaths) {
      if (PathWithin(folder, inc)) return true;
    }
  }
  return false;
}

// The commit a ref names: the head for none or the main line's name, else a
// commit id or an unambiguous prefix of one (with or without "sha256:").
std::optional<ContentCommit> commitFor(const ContentModel& cm, const std::string& ref) {
  if (ref.empty() || ref == kMainRef) return cm.FindCommit(cm.Head());
  if (auto c = cm.FindCommit(ref)) return c;
  std::string prefix = HasPrefix(ref, "sha256:") ? ref.substr(7) : ref;
  if (prefix.size() < 4) return std::nullopt;
  std::string found;
  for (const auto& id : cm.MainLine()) {
    std::string bare = HasPrefix(id, "sha256:") ? id.substr(7) : id;
    if (!HasPrefix(bare, prefix)) continue;
    if (!found.empty() && found != id) return std::nullopt;
    found = id;
  }
  return found.empty() ? std::nullopt : cm.FindCommit(found);
}

grpc::Status getFolderPolicy(CallCtx& ctx, const api::GetFolderPolicyRequest& req, api::FolderPolicyResponse* resp) {
  std::string folder = req.path();
  if (folder.empty() || folder[0] != '/') folder.insert(folder.begin(), '/');
  folder = CleanPath(folder);
  if (folder == "/") return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "path must name a folder of an account");
  std::string account = folder.substr(1, folder.find('/', 1) == std::string::npos ? std::string::npos
                                                                                  : folder.find('/', 1) - 1);
  Model& m = ctx.model();
  auto lock = m.Acquire();
  if (!mayRead(ctx.server(), ctx.subjectId(), account, folder)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no access to " + folder);
  }
  ContentModel& cm = Content(ctx.server());
  std::optional<ContentCommit> commit = commitFor(cm, req.ref());
  if (!commit && !req.ref().empty() && req.ref() != kMainRef) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "ref " + req.ref() + " not found");
  }
  if (!commit) commit = ContentCommit{};  // nothing committed yet
  resp->set_folder(folder);
  resp->set_account(account);
  resp->set_commit_id(commit->id);
  addOwners(cm, *commit, folder, resp);
  for (const std::string& f : foldersDownTo(folder)) addChecksOf(cm, *commit, f, resp);
  for (const std::string& f : foldersDownTo(folder)) addAutomationsOf(cm, *commit, f, resp);
  addSecrets(ctx.server(), account, folder, resp);
  Account* acct = m.FindAccount(account);
  resp->set_can_manage_secrets(acct != nullptr && [&] {
    auto role = m.RoleIn(account, ctx.subjectId());
    return role && (*role == "owner" || *role == "admin");
  }());
  AuthModel& am = AuthModelOf(ctx.server());
  for (const auto& id : am.CIPool(account)) {
    resp->add_ci_daemon_ids(id);
    resp->add_ci_daemon_names(am.DaemonName(id));
  }
  return grpc::Status::OK;
}

}  // namespace

void RegisterFolderPolicyService(TestServer& server) {
  server.Handle<api::GetFolderPolicyRequest, api::FolderPolicyResponse>("AutomationService/GetFolderPolicy",
                                                                        getFolderPolicy);
}

}  // namespace tw::testserver
