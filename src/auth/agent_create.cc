// agent create: a delegated agent account owned by the caller, with its
// first API key printed once.
#include "auth/agent_create.h"

#include <ostream>

#include "auth/api_keys.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/model.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "rpc/call.h"

namespace tw::auth {
namespace {

// Serves as the hint of the blank-name refusal; the argument check in agentCreateCommand carries
// its own usage text, which also lists --json, so a new flag has to be added in both places.
const char* kUsage =
    "tw agent create <name> [--slice account/slice] [--role reader|contributor|writer|admin] [--display-name text]";

}  // namespace

// Checks the options locally first, then opens a session for a single create call, so a bad name
// or role never reaches the server. The secret goes to standard output and the notes to standard
// error; JSON mode writes one document instead.
Err runAgentCreate(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& nameArg,
                   const agentCreateOptions& o) {
  std::string name = TrimSpace(nameArg);
  if (name.empty()) return Error("agent_name_required", "agent name is required", std::string("Usage: ") + kUsage);
  std::string slice = TrimSpace(o.Slice);
  std::string role = TrimSpace(o.Role);
  // A role has meaning only on a slice, so a role alone is refused. A slice alone passes: the
  // normalizer receives the empty role and yields contributor. Given "Admin" it yields "admin".
  if (!slice.empty() || !role.empty()) {
    if (slice.empty()) {
      return Error("slice_required", "--role requires --slice", "Pass --slice <account/slice> together with --role.");
    }
    auto normalized = model::NormalizeDelegatedAgentSliceRole(slice, role);
    if (!normalized) return Error("invalid_role", normalized.error().Text(), "Use reader, contributor, writer, or admin.");
    role = *normalized;
  }
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::CreateDelegatedAgentRequest req;
    req.set_username(name);
    req.set_display_name(TrimSpace(o.DisplayName));
    // Without a slice the field stays unset rather than empty, and role is then empty too, since
    // the check above refused a role alone.
    if (!slice.empty()) {
      // Resolving comes before the create call, so a slice that cannot be resolved ends the
      // command with no agent made.
      auto ref = s.ResolveSliceRefWithOptions(slice, {});
      if (!ref) return ref.error();
      *req.mutable_slice() = *ref;
    }
    req.set_role(role);
    auto& stub = s.Client<api::AuthService>();
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "AuthService/CreateDelegatedAgent",
                          [&](grpc::ClientContext& c, api::CreateDelegatedAgentResponse* out) -> grpc::Status {
                            return stub.CreateDelegatedAgent(&c, req, out);
                          });
    if (!resp) return resp.error();
    // A response without a key message gives a blank record instead of a failure.
    apiKeyOutput key = apiKeyToOutput(resp->has_key() ? &resp->key() : nullptr);
    bool hasSlice = resp->has_slice();
    std::string sliceText = hasSlice ? resp->slice().account() + ":" + resp->slice().slice() : "";
    if (opts.JSONOutput()) {
      Json out = Json::object();  // keys in alphabetical order
      out["account"] = resp->account();
      out["agent_subject_id"] = resp->agent_subject_id();
      out["key"] = key.ToJSON();
      // Role and slice appear only when the response names a slice, so a reader of the JSON must
      // treat both as optional.
      if (hasSlice) out["role"] = resp->role();
      out["secret"] = resp->secret();
      if (hasSlice) out["slice"] = sliceText;
      return writeSecretJSON(r, opts, out, resp->secret(), "the agent's API key");
    }
    // Quiet drops these notes only; the secret below is still printed, as it cannot be shown
    // again.
    if (!opts.Quiet) {
      std::ostream& e = r.errOut();
      e << "created delegated agent " << resp->account() << " (" << resp->agent_subject_id()
        << ") with initial API key " << key.ID << ". The secret is shown once; the server keeps only a hash.\n";
      if (hasSlice) e << "Added to " << sliceText << " as " << resp->role() << ".\n";
      e << "Use with TW_TOKEN or tw auth use-key.\n";
      e << "Manage keys: tw auth keys list --agent " << resp->account() << "\n";
      // Flushed before the secret is written, so the notes come first where both streams share a
      // terminal.
      e.flush();
    }
    // The secret stands alone on its line, so a shell can capture it with command substitution.
    r.out() << resp->secret() << "\n";
    return {};
  });
}

std::unique_ptr<cli::Command> agentCreateCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("create <name>", "Create a delegated agent owned by you and print its API key once");
  cmd->Long =
      "Create a delegated agent owned and controlled by you, optionally add it to a\n"
      "slice with a role (reader, contributor, writer, or admin; default contributor),\n"
      "and print its initial API key once to stdout (with everything else on stderr).\n"
      "With --json the output carries \"secret\".";
  cmd->Args = cli::ExactArgs(
      1,
      "tw agent create <name> [--slice account/slice] [--role reader|contributor|writer|admin] [--display-name text] "
      "[--json]");
  auto& f = cmd->Flags();
  f.String("slice", "", "", "add the new agent to a slice (<account>/<slice>)");
  f.String("role", "", "", "role on --slice: reader, contributor (default when --slice is set), writer, or admin");
  f.String("display-name", "", "", "human-readable display name for the agent");
  cli::SendsText(cmd.get());
  // The closure copies the Runner but keeps only the pointer to the options, so opts must outlive
  // the command. It is read when the command runs, not when it is built.
  cmd->Run = [r, opts](const Context& ctx, cli::Command& c, const std::vector<std::string>& args) -> Err {
    // The key is shown once: output options that cannot work fail first.
    if (Err e = cli::CheckCommandOutput(c, *opts)) return e;
    const auto& fl = c.Flags();
    // Filled by position with three strings: swapping two of them would still compile, so keep the
    // order Slice, Role, DisplayName.
    agentCreateOptions o{fl.GetString("slice"), fl.GetString("role"), fl.GetString("display-name")};
    return runAgentCreate(ctx, r, *opts, args[0], o);
  };
  return cmd;
}

}  // namespace tw::auth
