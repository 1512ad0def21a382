// tw context: working directory, configuration, sign-in, workspace and the
// slice commands will act on, as text or JSON.
#include "cli/context_cmd.h"

#include <optional>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/terminal_text.h"
#include "cli/command.h"
#include "cli/model.h"
#include "cli/output.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"

namespace tw::cli {
namespace {

// The workspace part of the answer. root, ref and slice_id are always written, even when empty;
// the other keys are left out when they have no value. Ref has the form account:slice.
struct contextWorkspaceOutput {
  std::string Root, Ref, SliceID, DefinitionHash;
  std::vector<std::string> IncludedPaths;
  std::string BaseCommitID, CurrentChangesetID, CurrentPatchsetID;

  Json ToJSON() const {
    JSONObject o;
    o.Add("root", Root);
    o.Add("ref", Ref);
    o.Add("slice_id", SliceID);
    o.AddOmitEmpty("definition_hash", DefinitionHash);
    o.AddOmitEmpty("included_paths", Json(IncludedPaths));
    o.AddOmitEmpty("base_commit_id", BaseCommitID);
    o.AddOmitEmpty("current_changeset_id", CurrentChangesetID);
    o.AddOmitEmpty("current_patchset_id", CurrentPatchsetID);
    return std::move(o).Build();
  }
};

// Everything the command reports, gathered before any of it is written so that text and JSON draw
// on the same values. A sign-in failure is carried in AuthReason and AuthError and does not stop
// the command.
struct contextOutput {
  std::string CWD, ConfigPath, ServerAddr;
  bool SignedIn = false;
  std::string SubjectID, AuthReason, AuthError;
  std::optional<contextWorkspaceOutput> Workspace;
  std::string ActiveSlice, ActiveSliceSource;

  Json ToJSON() const {
    JSONObject o;
    o.Add("cwd", CWD);
    o.Add("config_path", ConfigPath);
    o.AddOmitEmpty("server_addr", ServerAddr);
    o.Add("signed_in", SignedIn);
    o.AddOmitEmpty("subject_id", SubjectID);
    o.AddOmitEmpty("auth_reason", AuthReason);
    o.AddOmitEmpty("auth_error", AuthError);
    // Outside a workspace the key is missing altogether, not null.
    if (Workspace) o.Add("workspace", Workspace->ToJSON());
    o.AddOmitEmpty("active_slice", ActiveSlice);
    o.AddOmitEmpty("active_slice_source", ActiveSliceSource);
    return std::move(o).Build();
  }
};

// Makes a reason code readable in text output: invalid_token becomes "invalid token". JSON keeps
// the code as it is.
std::string underscoresToSpaces(std::string s) {
  for (char& c : s) {
    if (c == '_') c = ' ';
  }
  return s;
}

// Shows less than the JSON form: slice id, definition hash, included paths and patchset id appear
// only there.
void writeContextText(std::ostream& out, const contextOutput& c) {
  // The values come from files and the server: one line each, escaped.
  auto safe = [](std::string_view v) { return TerminalSafeLine(v); };
  out << "cwd: " << safe(c.CWD) << "\n";
  out << "config: " << safe(c.ConfigPath) << "\n";
  if (!c.ServerAddr.empty()) out << "server: " << safe(c.ServerAddr) << "\n";
  if (c.SignedIn) {
    out << (c.SubjectID.empty() ? std::string("auth: signed in") : "auth: signed in as " + safe(c.SubjectID)) << "\n";
  } else {
    out << "auth: not signed in\n";
    if (!c.AuthReason.empty()) out << "auth_reason: " << safe(underscoresToSpaces(c.AuthReason)) << "\n";
    if (!c.AuthError.empty()) out << "auth_error: " << safe(c.AuthError) << "\n";
  }
  if (c.Workspace) {
    const auto& w = *c.Workspace;
    out << "workspace: " << safe(w.Root) << "\n";
    out << "workspace_slice: " << safe(w.Ref) << "\n";
    if (!w.BaseCommitID.empty()) out << "base_commit: " << safe(w.BaseCommitID) << "\n";
    if (!w.CurrentChangesetID.empty()) out << "current_changeset: " << safe(ChangesetLabel(w.CurrentChangesetID)) << "\n";
  } else {
    out << "workspace: none\n";
  }
  if (!c.ActiveSlice.empty()) {
    // The source in brackets tells why this slice was chosen, for example "acme:home
    // (signed_in_home)".
    out << "active_slice: " << safe(c.ActiveSlice) << " (" << safe(c.ActiveSliceSource) << ")\n";
  }
}

}  // namespace

// Reports what can be found out and fails only on workspace trouble: a root lookup error other
// than not_in_workspace, or an unreadable workspace configuration or state.
Err runContext(const Context& ctx, const Runner& r, const Options& opts, const AuthProbeFunc& probe) {
  // Calling an empty std::function throws, so a missing probe counts as not signed in.
  AuthProbeResult auth = probe ? probe(ctx, r) : AuthProbeResult{};
  contextOutput out;
  out.ServerAddr = auth.serverAddr;
  out.SignedIn = auth.signedIn;
  out.SubjectID = auth.subjectID;
  out.AuthReason = auth.reason;
  if (auth.err) out.AuthError = auth.err.Text();
  out.CWD = r.cwd();
  // If the path cannot be worked out it stays empty and the command goes on.
  if (auto p = userConfigPath(r)) out.ConfigPath = *p;

  auto root = workspaceRoot(r);
  if (!root) {
    auto coded = AsError(root.error());
    // Being outside a workspace is a normal answer here; any other error, coded or not, is passed
    // on.
    if (!coded || coded->Code != "not_in_workspace") return root.error();
    if (auth.signedIn && !auth.accounts.empty()) {
      // Without a workspace the first account's home slice is the active one, so accounts acme and
      // zorn give acme:home. When not signed in, or with no accounts, no active slice is reported.
      out.ActiveSlice = auth.accounts.front() + ":home";
      out.ActiveSliceSource = "signed_in_home";
    }
  } else {
    auto ws = readWorkspaceConfig(r);
    if (!ws) return ws.error();
    auto st = readWorkspaceState(r);
    if (!st) return st.error();
    contextWorkspaceOutput w;
    w.Root = *root;
    w.Ref = ws->Account + ":" + ws->Slice;
    w.SliceID = ws->SliceID;
    w.DefinitionHash = ws->DefinitionHash;
    if (ws->IncludedPaths) w.IncludedPaths = *ws->IncludedPaths;
    // The state's base commit wins; the one in the configuration is used only when the state has
    // none.
    w.BaseCommitID = st->BaseCommitID.empty() ? ws->BaseCommitID : st->BaseCommitID;
    w.CurrentChangesetID = st->CurrentChangesetID;
    w.CurrentPatchsetID = st->CurrentPatchsetID;
    out.ActiveSlice = w.Ref;
    out.ActiveSliceSource = "workspace";
    out.Workspace = w;
  }
  // JSON is tested before Quiet, so --quiet silences only the text form and a program asking for
  // JSON still gets it.
  if (opts.JSONOutput()) return WriteJSONOutput(r.out(), opts, out.ToJSON());
  if (opts.Quiet) return {};
  writeContextText(r.out(), out);
  return {};
}

std::unique_ptr<Command> contextCommand(const Runner& r, Options* opts, AuthProbeFunc probe) {
  auto cmd = std::make_unique<Command>("context", "Show resolved CLI context");
  cmd->Aliases = {"ctx"};
  cmd->Args = NoArgs("tw context [--format text|json] [--json]");
  // The runner and the probe are copied into the closure, but opts stays a pointer that is read
  // when the command runs, after flag parsing. The Options must therefore outlive the command.
  cmd->Run = [r, opts, probe](const Context& ctx, Command&, const std::vector<std::string>&) {
    return runContext(ctx, r, *opts, probe);
  };
  return cmd;
}

}  // namespace tw::cli
