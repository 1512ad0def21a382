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
#include "server/automation_defs.h"
#include "server/content_model.h"
#include "server/secret_model.h"
#include "server/services.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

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

void addOwners(const ContentModel& cm, const ContentCommit& commit, const std::string& folder,
               api::FolderPolicyResponse* resp) {
  std::vector<std::string> folders = FoldersDownTo(folder);
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    std::string file = ConfigFilePath(*f, "owners.yaml");
    auto data = CommitFileData(cm, commit, file);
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
  std::string file = ConfigFilePath(folder, "checks.yaml");
  auto data = CommitFileData(cm, commit, file);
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

void addAutomationsOf(const ContentModel& cm, const ContentCommit& commit, const std::string& folder,
                      api::FolderPolicyResponse* resp) {
  std::string file = ConfigFilePath(folder, "automations.yaml");
  auto data = CommitFileData(cm, commit, file);
  if (!data) return;
  automationspec::PartialParse parsed = automationspec::ParsePartial(*data);
  if (!parsed.file) return addProblem(resp, "automations", folder, file, parsed.err.Text());
  for (const auto& p : parsed.problems) addProblem(resp, "automations", folder, file, p.Message);
  for (const auto& [name, a] : parsed.file->Automations) AutomationToProto(logicalPrefix(folder) + name, folder, name, a, resp->add_automations());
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

grpc::Status getFolderPolicy(CallCtx& ctx, const api::GetFolderPolicyRequest& req, api::FolderPolicyResponse* resp) {
  std::string folder = req.path();
  if (folder.empty() || folder[0] != '/') folder.insert(folder.begin(), '/');
  folder = CleanPath(folder);
  if (folder == "/") return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "path must name a folder of an account");
  std::string account = folder.substr(1, folder.find('/', 1) == std::string::npos ? std::string::npos
                                                                                  : folder.find('/', 1) - 1);
  Model& m = ctx.model();
  auto lock = m.Acquire();
  if (!MayReadFolder(ctx.server(), ctx.subjectId(), account, folder)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no access to " + folder);
  }
  ContentModel& cm = Content(ctx.server());
  std::optional<ContentCommit> commit = CommitForRef(cm, req.ref());
  if (!commit && !req.ref().empty() && req.ref() != kMainRef) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "ref " + req.ref() + " not found");
  }
  if (!commit) commit = ContentCommit{};  // nothing committed yet
  resp->set_folder(folder);
  resp->set_account(account);
  resp->set_commit_id(commit->id);
  addOwners(cm, *commit, folder, resp);
  for (const std::string& f : FoldersDownTo(folder)) addChecksOf(cm, *commit, f, resp);
  for (const std::string& f : FoldersDownTo(folder)) addAutomationsOf(cm, *commit, f, resp);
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
