// Folder, account, automation id and changeset resolution of the automation
// commands.
#include "automation/resolve.h"

#include "automation/internal.h"
#include "base/strings.h"
#include "cli/session.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.pb.h"

namespace tw::automation {
namespace {

// Turns what a user typed into an exact folder, account, automation id or changeset id, filling
// gaps from the workspace. Automation lookups go through a listing callback, which
// sessionAutomationLister binds to a session, so they work with any other listing too. The folder,
// account and changeset resolvers return errors, whereas id resolution falls back to the name it
// was given with a null definition.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> triggerFolder(const cli::Runner& r, const std::string& arg) {
  return cli::WorkspaceFolder(r.cwd(), arg);
}

Result<std::string> automationFolder(const cli::Runner& r, const std::string& arg) {
  Result<std::string> folder = triggerFolder(r, arg);
  // Only a blank argument gets the fallback; a named folder that fails keeps its own error.
  if (folder || !TrimSpace(arg).empty()) return folder;
  auto ws = cli::readWorkspaceConfig(r);
  // With two or more included paths the choice would be ambiguous, so the first error stands.
  if (ws && ws->IncludedPaths && ws->IncludedPaths->size() == 1) {
    if (auto c = cli::CanonicalRepositoryPath(ws->IncludedPaths->front())) return *c;
  }
  return folder;
}

Result<std::string> resolveAutomationAccount(const cli::Runner& r, cli::Session& s, const std::string& flag) {
  if (!TrimSpace(flag).empty()) return s.ResolveAccount(flag);
  auto ws = cli::readWorkspaceConfig(r);
  if (!ws || TrimSpace(ws->Account).empty()) return s.ResolveAccount("");
  // A workspace account that fails this check is returned as an error, not replaced by the
  // session's default.
  return cli::NormalizeSlug(ws->Account, "account");
}

std::string resolveWorkspaceAutomationFolder(const cli::Runner& r, const std::string& account) {
  auto folder = automationFolder(r, "");
  if (!folder) return "";
  std::string prefix = "/" + trimSlashes(account);
  // The added slash keeps account acm from matching /acme/services.
  if (*folder == prefix || HasPrefix(*folder, prefix + "/")) return *folder;
  return "";
}

std::string bareAutomationID(const std::string& id) { return trimSlashes(TrimSpace(id)); }

std::string automationFolderOf(const std::string& account, const std::string& id) {
  std::string rest = bareAutomationID(id);
  std::string base = "/" + trimSlashes(account);
  size_t slash = rest.rfind('/');
  // An id without a slash, or an empty one, belongs to the account's root folder.
  if (slash == std::string::npos) return base;
  return base + "/" + rest.substr(0, slash);
}

listAutomationsFunc sessionAutomationLister(cli::Session& s) {
  // The session is captured by reference and must outlive the returned function; out is written
  // only on success.
  return [&s](const std::string& path, const std::string& ref, api::ListAutomationsResponse* out) -> Err {
    api::ListAutomationsRequest req;
    req.set_path(path);
    req.set_ref(ref);
    auto resp =
        automationCall(s, "AutomationService/ListAutomations", req, &api::AutomationService::Stub::ListAutomations);
    if (!resp) return resp.error();
    *out = std::move(*resp);
    return {};
  };
}

definitionPtr lookupAutomationDef(const listAutomationsFunc& list, const std::string& account, const std::string& id,
                                  const std::string& ref) {
  api::ListAutomationsResponse resp;
  // A failed listing and an unlisted id both give null, so callers cannot tell them apart.
  if (list(automationFolderOf(account, id), ref, &resp)) return nullptr;
  for (const auto& d : resp.automations()) {
    if (d.id() == id) return std::make_shared<const api::AutomationDefinition>(d);
  }
  return nullptr;
}

resolvedAutomation resolveAutomationIDAndDef(const cli::Runner& r, const listAutomationsFunc& list,
                                             const std::string& account, const std::string& reference,
                                             const std::string& ref, bool fromChangeset) {
  std::string name = TrimSpace(reference);
  auto byID = [&](const std::string& id) {
    return resolvedAutomation{id, fromChangeset ? nullptr : lookupAutomationDef(list, account, id, ref)};
  };
  // A slash marks a full id, which is looked up in its own folder whatever the workspace folder
  // is.
  if (name.find('/') != std::string::npos) return byID(name);
  std::string folder = resolveWorkspaceAutomationFolder(r, account);
  if (folder.empty()) return byID(name);
  if (fromChangeset) {
    // The folder is known to start with "/" and the account, so the cut is in range: for acme,
    // /acme/services/billing loses 5 characters and deploy becomes services/billing/deploy.
    std::string rest = trimSlashes(folder.substr(1 + trimSlashes(account).size()));
    return {rest.empty() ? name : rest + "/" + name, nullptr};
  }
  api::ListAutomationsResponse resp;
  if (list(folder, ref, &resp)) return {name, nullptr};
  const api::AutomationDefinition* best = nullptr;
  for (const auto& d : resp.automations()) {
    if (d.id() != name && d.name() != name) continue;
    // The longest folder is the nearest, so /acme/services beats /acme; the strict comparison
    // keeps the first listed on a tie. best points into resp, which must stay unchanged until the
    // copy below.
    if (best == nullptr || d.folder().size() > best->folder().size()) best = &d;
  }
  if (best == nullptr) return {name, nullptr};
  return {best->id(), std::make_shared<const api::AutomationDefinition>(*best)};
}

Result<std::string> fullAutomationChangesetID(cli::Session& s, const std::string& reference) {
  api::Changeset cs;
  if (Err err = s.GetChangeset(TrimSpace(reference), &cs)) return withAutomationHints(err);
  // The id comes from the changeset that was fetched, not from the reference.
  return cs.id();
}

}  // namespace tw::automation
