// AutomationService/GetFolderPolicy over the content model: the checks a
// folder inherits from the checks.yaml files of the folder and its ancestors
// on the main line (or at the commit `ref` names), read by the project's own
// checks parser; a rejected file or a set-aside check becomes a problem.
#include <string>
#include <vector>

#include "base/filepath.h"
#include "checks/parse.h"
#include "proto/core/v1/automation.pb.h"
#include "server/content_model.h"
#include "server/services.h"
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

void addProblem(api::FolderPolicyResponse* resp, const std::string& folder, const std::string& file,
                const std::string& message) {
  api::FolderPolicyProblem* p = resp->add_problems();
  p->set_kind("checks");
  p->set_folder(folder);
  p->set_file(file);
  p->set_message(message);
}

void addChecksOf(const ContentModel& cm, const ContentCommit& commit, const std::string& folder,
                 api::FolderPolicyResponse* resp) {
  std::string file = (folder == "/" ? std::string() : folder) + "/.tarnwick/checks.yaml";
  auto it = commit.files.find(file);
  if (it == commit.files.end() || it->second.directory || it->second.symlink) return;
  auto blob = cm.FindBlob(it->second.hash);
  if (blob == nullptr) return;
  Result<checks::File> parsed = checks::ParsePartial(blob->data);
  if (!parsed.ok()) return addProblem(resp, folder, file, parsed.error().Text());
  for (const checks::CheckProblem& p : parsed->Problems) addProblem(resp, folder, file, p.Message);
  for (const auto& [name, c] : parsed->Checks) {
    api::FolderCheckDefinition* d = resp->add_checks();
    std::string logical = folder == "/" ? "" : folder.substr(1) + "/";
    d->set_id(logical + name);
    d->set_name(name);
    d->set_folder(folder);
    d->set_config_path(file);
    d->set_run(c.Run);
    for (const std::string& p : c.Paths) d->add_paths(p);
    d->set_started_by(c.StartedBy);
    d->set_required(c.Required);
  }
}

grpc::Status getFolderPolicy(CallCtx& ctx, const api::GetFolderPolicyRequest& req, api::FolderPolicyResponse* resp) {
  std::string folder = req.path();
  if (folder.empty() || folder[0] != '/') folder.insert(folder.begin(), '/');
  folder = CleanPath(folder);
  if (folder == "/") return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "path must name a folder of an account");
  ContentModel& cm = Content(ctx.server());
  std::string commitID = req.ref().empty() || req.ref() == kMainRef ? cm.Head() : req.ref();
  std::optional<ContentCommit> commit = cm.FindCommit(commitID);
  if (!commit && !req.ref().empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "ref " + req.ref() + " not found");
  if (!commit) commit = ContentCommit{};  // nothing committed yet
  resp->set_folder(folder);
  resp->set_account(folder.substr(1, folder.find('/', 1) == std::string::npos ? std::string::npos : folder.find('/', 1) - 1));
  resp->set_commit_id(commit->id);
  for (const std::string& f : foldersDownTo(folder)) addChecksOf(cm, *commit, f, resp);
  return grpc::Status::OK;
}

}  // namespace

void RegisterFolderPolicyService(TestServer& server) {
  server.Handle<api::GetFolderPolicyRequest, api::FolderPolicyResponse>("AutomationService/GetFolderPolicy",
                                                                        getFolderPolicy);
}

}  // namespace tw::testserver
