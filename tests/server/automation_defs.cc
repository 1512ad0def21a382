// The automation definitions of the main line, shared by the folder policy
// and the automation service.
#include "server/automation_defs.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "proto/core/v1/automation.pb.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Appends without clearing, so the target list should be empty. T is whichever repeated string
// field the caller passes.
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

}  // namespace

// "/", "/acct", "/acct/a", ... down to the folder.
std::vector<std::string> FoldersDownTo(const std::string& folder) {
  std::vector<std::string> out{"/"};
  // Cuts at each '/' and at the end; starting at 1 skips the leading slash. For "/acct/a" it adds
  // "/acct" at i = 5 and "/acct/a" at i = 7.
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') out.push_back(folder.substr(0, i));
  }
  return out;
}

std::string ConfigFilePath(const std::string& folder, const char* name) {
  // The root is turned into an empty string, or its path would begin with two slashes.
  return (folder == "/" ? std::string() : folder) + "/.tarnwick/" + name;
}


// The content of a regular file of the commit, if there is one.
std::optional<std::string> CommitFileData(const ContentModel& cm, const ContentCommit& commit,
                                          const std::string& path) {
  auto it = commit.files.find(path);
  // Directories and symlinks count as no file; a link is not followed. An empty regular file still
  // gives a value, an empty string, so callers must test the optional and not the text.
  if (it == commit.files.end() || it->second.directory || it->second.symlink) return std::nullopt;
  auto blob = cm.FindBlob(it->second.hash);
  if (blob == nullptr) return std::nullopt;
  return blob->data;
}


// Fills `d` by adding to its lists, so it expects a fresh message. Optional parts of the action
// are set only when present, which lets a client tell a missing bash or uses block from an empty
// one.
void AutomationToProto(const std::string& id, const std::string& folder, const std::string& name,
                       const automationspec::Automation& a, api::AutomationDefinition* d) {
  d->set_id(id);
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
  // Anything below a millisecond is cut off, so a timeout under 1 ms is sent as 0.
  d->set_timeout_ms(std::chrono::duration_cast<std::chrono::milliseconds>(a.Timeout).count());
  d->set_retry(static_cast<int32_t>(a.Retry));
  const automationspec::Action& act = a.Action;
  d->set_action(act.Kind);
  if (act.HTTP) d->set_http_url(act.HTTP->URL);
  d->set_worker(act.Worker);
  // The action's checks join the automation's own, without repeating those already listed there:
  // Checks [lint] and Check [lint, test] give lint, test.
  for (const auto& c : act.Check) {
    if (std::find(a.Checks.begin(), a.Checks.end(), c) == a.Checks.end()) d->add_checks(c);
  }
  if (act.Bash) bashToProto(*act.Bash, d->mutable_bash());
  if (act.Uses) usesToProto(*act.Uses, d->mutable_uses());
  // A step carries its own action and its checks stay with it; they are not merged into the
  // definition's list.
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
  // mutable_manual() creates the message even when the roles are empty and both flags are false,
  // so its presence alone says that the automation can be started by hand.
  if (a.Manual) {
    copyList(a.Manual->Roles, d->mutable_manual()->mutable_roles());
    d->mutable_manual()->set_require_human(a.Manual->RequireHuman);
    d->mutable_manual()->set_confirm(a.Manual->Confirm);
  }
}


// Any role in the account is enough. Otherwise the subject needs a readable slice with an included
// path that holds the folder, as /acct/a holds /acct/a/b.
bool MayReadFolder(TestServer& server, const std::string& subject, const std::string& account,
                   const std::string& folder) {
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

// Tries the main line's name, then an exact id, then a prefix. The order matters: an exact id is
// found even if it is not on the main line, while prefixes are matched against the main line only.
std::optional<ContentCommit> CommitForRef(const ContentModel& cm, const std::string& ref) {
  if (ref.empty() || ref == kMainRef) return cm.FindCommit(cm.Head());
  if (auto c = cm.FindCommit(ref)) return c;
  std::string prefix = HasPrefix(ref, "sha256:") ? ref.substr(7) : ref;
  // At least four characters are needed after "sha256:" is taken off, so "sha256:abc" names
  // nothing.
  if (prefix.size() < 4) return std::nullopt;
  std::string found;
  for (const auto& id : cm.MainLine()) {
    // Both sides lose "sha256:" before comparing, so a prefix works whether or not it was written
    // with it.
    std::string bare = HasPrefix(id, "sha256:") ? id.substr(7) : id;
    if (!HasPrefix(bare, prefix)) continue;
    // A second, different match makes the prefix ambiguous, and the result is empty instead of the
    // first commit found.
    if (!found.empty() && found != id) return std::nullopt;
    found = id;
  }
  return found.empty() ? std::nullopt : cm.FindCommit(found);
}

}  // namespace tw::testserver
