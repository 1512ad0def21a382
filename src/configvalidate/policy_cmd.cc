// `tw policy [folder]`: what governs a repository folder, as the server
// computes it from the main line (owners, inherited checks and automations,
// effective secrets, the account's CI runners) with the problems it found in
// those files. The command reads no configuration file itself.
#include "configvalidate/policy_cmd.h"

#include <ostream>

#include "automationspec/output.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/errors.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "proto/core/v1/automation.grpc.pb.h"
#include "rpc/call.h"

namespace tw::configvalidate {
namespace {

namespace api = tarnwick::core::v1;
using cli::Command;
using Args = std::vector<std::string>;

// Copies a repeated protobuf field into a vector, so the output structs do not depend on the
// response staying alive.
template <class T>
std::vector<std::string> list(const T& repeated) {
  return {repeated.begin(), repeated.end()};
}

// Each item is cleaned before joining, so the separator itself is not touched by the cleaning.
std::string safeJoin(const std::vector<std::string>& items, const char* sep) {
  std::vector<std::string> safe;
  for (const auto& s : items) safe.push_back(TerminalSafeLine(s));
  return Join(safe, sep);
}

// The table is built once, on the first call, and shared afterwards. It has an entry for
// Unimplemented only, the status a gRPC server gives for a method it does not offer.
const cli::DomainErrorOverrides& policyOverrides() {
  static const cli::DomainErrorOverrides kTable = [] {
    cli::DomainErrorOverrides t;
    t[StatusCode::Unimplemented].Message = "this server does not run automations";
    t[StatusCode::Unimplemented].Hint = "Upgrade the server.";
    return t;
  }();
  return kTable;
}

}  // namespace

Json folderOwnerRuleOutput::ToJSON() const {
  JSONObject o;
  // Paths and Owners are optionals, which folderPolicyFromProto leaves unset for an empty list.
  // They are handed over as they are, so being unset is not lost on the way.
  o.AddList("paths", Paths);
  o.AddList("owners", Owners);
  o.Add("require", Require);
  o.AddOmitEmpty("require_human", RequireHuman);
  return std::move(o).Build();
}

Json folderCheckOutput::ToJSON() const {
  JSONObject o;
  o.Add("id", ID);
  o.Add("name", Name);
  o.Add("folder", Folder);
  o.Add("config_path", ConfigPath);
  o.Add("run", Run);
  o.AddOmitEmpty("paths", Paths);
  o.AddOmitEmpty("started_by", StartedBy);
  // Written even when false, so a reader of the JSON need not treat a missing key as "not
  // required".
  o.Add("required", Required);
  return std::move(o).Build();
}

Json folderSecretOutput::ToJSON() const {
  JSONObject o;
  o.Add("name", Name);
  o.AddOmitEmpty("secret_id", SecretID);
  o.AddOmitEmpty("source_folder", SourceFolder);
  o.AddOmitEmpty("paths", Paths);
  return std::move(o).Build();
}

Json folderPolicyProblemOutput::ToJSON() const {
  JSONObject o;
  o.Add("kind", Kind);
  o.Add("folder", Folder);
  o.Add("file", File);
  o.Add("message", Message);
  return std::move(o).Build();
}

Json folderPolicyOutput::ToJSON() const {
  // Serves the five lists of structs below. It starts from an explicit array, so an empty list is
  // an empty array and not a null value.
  auto arr = [](const auto& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(i.ToJSON());
    return a;
  };
  JSONObject o;
  o.Add("folder", Folder);
  o.Add("account", Account);
  o.Add("commit_id", CommitID);
  o.AddOmitEmpty("owner_config_path", OwnerConfigPath);
  o.AddOmitEmpty("owner_source_folder", OwnerSourceFolder);
  o.AddOmitEmpty("owner_rules", arr(OwnerRules));
  o.AddOmitEmpty("checks", arr(Checks));
  o.AddOmitEmpty("automations", arr(Automations));
  o.AddOmitEmpty("secrets", arr(Secrets));
  o.AddOmitEmpty("can_manage_secrets", CanManageSecrets);
  o.AddOmitEmpty("ci_daemon_ids", CIDaemonIDs);
  o.AddOmitEmpty("ci_daemon_names", CIDaemonNames);
  o.AddOmitEmpty("problems", arr(Problems));
  return std::move(o).Build();
}

// A null response gives an output with nothing filled in. Otherwise everything is copied, and the
// result can outlive the response.
folderPolicyOutput folderPolicyFromProto(const api::FolderPolicyResponse* resp) {
  folderPolicyOutput o;
  if (resp == nullptr) return o;
  const api::FolderPolicyResponse& r = *resp;
  o.Folder = r.folder();
  o.Account = r.account();
  o.CommitID = r.commit_id();
  o.OwnerConfigPath = r.owner_config_path();
  o.OwnerSourceFolder = r.owner_source_folder();
  for (const auto& rule : r.owner_rules()) {
    folderOwnerRuleOutput out;
    // The test keeps the optional unset for an empty list; assigning without it would store an
    // empty vector instead.
    if (!rule.paths().empty()) out.Paths = list(rule.paths());
    if (!rule.owners().empty()) out.Owners = list(rule.owners());
    out.Require = rule.require();
    out.RequireHuman = rule.require_human();
    o.OwnerRules.push_back(std::move(out));
  }
  for (const auto& c : r.checks()) {
    // The fields are filled by position, in the order the struct declares them. Several neighbours
    // are strings, so a swapped pair would still compile and only show up as wrong output.
    o.Checks.push_back({c.id(), c.name(), c.folder(), c.config_path(), c.run(), list(c.paths()), c.started_by(),
                        c.required()});
  }
  for (const auto& a : r.automations()) o.Automations.push_back(automationspec::automationDefToOutput(&a));
  for (const auto& s : r.secrets()) {
    // Filled by position too. Only the name, id, source folder and paths are taken over; no secret
    // value passes through here.
    o.Secrets.push_back({s.name(), s.secret_id(), s.source_folder(), list(s.paths())});
  }
  o.CanManageSecrets = r.can_manage_secrets();
  // Ids and names are parallel lists matched by index, so neither may be sorted or filtered on its
  // own.
  o.CIDaemonIDs = list(r.ci_daemon_ids());
  o.CIDaemonNames = list(r.ci_daemon_names());
  for (const auto& p : r.problems()) o.Problems.push_back({p.kind(), p.folder(), p.file(), p.message()});
  return o;
}

// Writes the policy to out and the problems to err, so redirected output holds the policy alone.
// Text from the response goes through TerminalSafeLine or safeJoin, because control characters in
// it could otherwise act on the terminal. An empty section prints a "none" line instead of
// disappearing.
void printFolderPolicy(std::ostream& out, std::ostream& err, const folderPolicyOutput& p) {
  out << "folder: " << TerminalSafeLine(p.Folder) << "\n";
  if (!p.CommitID.empty()) out << "commit: " << TerminalSafeLine(p.CommitID) << "\n";

  out << "\nOwners:\n";
  if (p.OwnerRules.empty()) {
    out << "  (none)\n";
  } else {
    if (!p.OwnerConfigPath.empty()) out << "  source: " << TerminalSafeLine(p.OwnerConfigPath) << "\n";
    for (const auto& rule : p.OwnerRules) {
      // An unset list prints as nothing between the tabs, which keeps the columns in place.
      out << "  " << safeJoin(rule.Paths.value_or(std::vector<std::string>{}), ",") << "\t"
          << safeJoin(rule.Owners.value_or(std::vector<std::string>{}), ",") << "\t(require=" << rule.Require;
      // Shown only from 1 upwards, since 0 asks for no human approval.
      if (rule.RequireHuman >= 1) out << " require_human=" << rule.RequireHuman;
      out << ")\n";
    }
  }

  out << "\nChecks:\n";
  if (p.Checks.empty()) out << "  (none)\n";
  for (const auto& c : p.Checks) {
    std::vector<std::string> tags;
    if (c.Required) tags.push_back("required");
    // Both words lead to the same tag; any other value adds none.
    if (c.StartedBy == "trigger" || c.StartedBy == "automation") tags.push_back("automation-started");
    // Marks a check that comes from another folder. For folder /acme/services, a required check
    // defined in /acme gets the suffix " [required, from /acme]".
    if (!c.Folder.empty() && c.Folder != p.Folder) tags.push_back("from " + TerminalSafeLine(c.Folder));
    std::string suffix = tags.empty() ? "" : " [" + Join(tags, ", ") + "]";
    out << "  " << TerminalSafeLine(c.ID) << suffix << "\t" << TerminalSafeLine(c.Run) << "\n";
  }

  out << "\nAutomations:\n";
  if (p.Automations.empty()) out << "  (none)\n";
  for (const auto& a : p.Automations) {
    out << "  " << TerminalSafeLine(a.ID) << "\ton " << safeJoin(a.On, ",") << "\t" << TerminalSafeLine(a.Action)
        << " " << TerminalSafeLine(automationspec::automationActionSummary(a)) << "\n";
  }

  out << "\nSecrets:\n";
  if (p.Secrets.empty()) out << "  (none)\n";
  for (const auto& s : p.Secrets) {
    // With no source folder the name stands alone, since nothing can be said about where the
    // secret is defined. Otherwise an exact match with the shown folder decides between "defined
    // here" and "inherited".
    if (s.SourceFolder.empty()) {
      out << "  " << TerminalSafeLine(s.Name) << "\n";
    } else if (s.SourceFolder == p.Folder) {
      out << "  " << TerminalSafeLine(s.Name) << "\t(defined here)\n";
    } else {
      out << "  " << TerminalSafeLine(s.Name) << "\t(inherited from " << TerminalSafeLine(s.SourceFolder) << ")\n";
    }
  }

  out << "\nCI Runners:\n";
  if (p.CIDaemonIDs.empty()) out << "  (none configured on account)\n";
  for (size_t i = 0; i < p.CIDaemonIDs.size(); ++i) {
    const std::string& id = p.CIDaemonIDs[i];
    // The list of names may be shorter than the list of ids. With two ids and one name, the second
    // runner is printed by its id alone.
    std::string name = i < p.CIDaemonNames.size() ? p.CIDaemonNames[i] : "";
    out << "  " << i + 1 << ". ";
    // A name equal to the id is not printed twice.
    if (!name.empty() && name != id) {
      out << TerminalSafeLine(name) << " (" << TerminalSafeLine(id) << ")\n";
    } else {
      out << TerminalSafeLine(id) << "\n";
    }
  }

  for (const auto& pr : p.Problems) {
    err << "problem (" << TerminalSafeLine(pr.Kind) << ") " << TerminalSafeLine(pr.File) << ": "
        << TerminalSafeLine(pr.Message) << "\n";
  }
}

// The folder is resolved before a session is opened, so a bad argument fails without contacting
// the server. One request follows, and its response is converted once for both the JSON and the
// text form.
Err runFolderPolicy(const Context& ctx, const std::string& folderArg, const std::string& ref, const cli::Runner& r,
                    const cli::Options& opts) {
  auto folder = cli::WorkspaceFolder(r.cwd(), folderArg);
  if (!folder) return folder.error();
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::GetFolderPolicyRequest req;
    req.set_path(*folder);
    // A ref made up of blanks is sent as empty, the same as when the flag is not given.
    req.set_ref(TrimSpace(ref));
    auto& stub = s.Client<api::AutomationService>();
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "AutomationService/GetFolderPolicy",
                          [&](grpc::ClientContext& c, api::FolderPolicyResponse* out) {
                            return stub.GetFolderPolicy(&c, req, out);
                          });
    // The overrides replace the wording for a server without this method, so the user is told to
    // upgrade.
    if (!resp) return cli::WithDomainErrorHints(resp.error(), policyOverrides());
    folderPolicyOutput out = folderPolicyFromProto(&*resp);
    // The text form is passed as a callback, so it is printed only if the writer calls for it.
    return cli::WriteSchemaOutput(r.out(), opts, out.ToJSON(), [&]() -> Err {
      printFolderPolicy(r.out(), r.errOut(), out);
      return {};
    });
  });
}

// The command keeps the opts pointer and reads through it only when it runs, so values set by
// later flag parsing are seen. The Options object must therefore outlive the command.
std::unique_ptr<cli::Command> policyCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>(
      "policy [folder]",
      "Show effective owners, checks, automations, secrets, and CI runners for a folder (default: current directory)");
  cmd->Long =
      "Inspect the effective policy of a canonical folder (such as /acme/services/billing) or the current\n"
      "directory inside a workspace: nearest .tarnwick/owners.yaml rules, inherited .tarnwick/checks.yaml\n"
      "checks (including required gates), inherited .tarnwick/automations.yaml automations, effective secrets,\n"
      "and the account's default CI runner pool.";
  cmd->Args = cli::MaxArgs(1, "tw policy [folder] [--ref <ref>]");
  // The flag parser writes through the raw pointer given below, and Run reads the value later,
  // after this function has returned. The shared pointer captured by Run keeps that string alive
  // as long as the command.
  auto ref = std::make_shared<std::string>();
  cmd->Flags().String("ref", "", "", "read policy definitions at this ref (default refs/global/main)", ref.get());
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, ref](const Context& ctx, Command&, const Args& a) -> Err {
    // MaxArgs lets at most one argument through, so a[0] is the folder; an empty string stands for
    // no argument.
    return runFolderPolicy(ctx, a.empty() ? "" : a[0], *ref, r, *opts);
  };
  cli::WithSchemaOutput<folderPolicyOutput>(cmd.get());
  return cmd;
}

}  // namespace tw::configvalidate
