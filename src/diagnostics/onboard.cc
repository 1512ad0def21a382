// tw onboard.
#include "diagnostics/onboard.h"

#include <unistd.h>

#include <grpcpp/channel.h>

#include "auth/auth_invites.h"
#include "auth/auth_register_agent.h"
#include "auth/credentials.h"
#include "auth/usernames.h"
#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/command.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "diagnostics/commands.h"
#include "diagnostics/skill.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"
#include "rpc/target_policy.h"
#include "workspace/init_cmd.h"

namespace tw::diagnostics {
namespace {

namespace api = tarnwick::core::v1;

// Takes a coding agent from no credentials to a usable setup, and can be run again. onboardCommand
// binds the flags to a shared onboardOptions and hands it to runOnboard, which fills one
// onboardOutput step by step. Sign-in comes first, by invite, by the saved token that
// checkExistingAuth tries, or by registration. Skill installation, the slice access check and
// workspace creation follow in that order, each depending on what was asked for and what is known
// by then. Nothing goes to standard output from here until the end, when the result is written as
// JSON or text.
const char* const kOnboardUsage =
    "tw onboard [--email OWNER_EMAIL | --join TOKEN] [--username NAME] [--slice account/slice] [--role writer] "
    "[--install-skill] [--dir DIR] [--json]";

// Whether the saved sign-in can read the slice; any failure, the session's
// own included, means the access is still pending.
std::string checkSliceAccess(const Context& ctx, const cli::Runner& r, const std::string& slice) {
  // The lambda's error and a failure to open the session both come back as one Err, so the caller
  // cannot tell a missing slice from an unreachable server.
  Err err = cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto ref = cli::resolveSliceRefInput(r, s.Ctx(), &s.Conn(), slice, s.Config());
    if (!ref) return ref.error();
    auto& stub = s.Client<api::SliceService>();
    api::ResolveSliceRequest req;
    *req.mutable_ref() = *ref;
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "SliceService/ResolveSlice",
                          [&](grpc::ClientContext& c, api::Slice* out) { return stub.ResolveSlice(&c, req, out); });
    // The resolved slice itself is dropped; only whether the call succeeded matters.
    return resp ? Err() : resp.error();
  });
  return err ? "pending_access" : "accessible";
}

// Values that come from the server or the user pass through the TerminalSafe helpers before
// printing. Status is printed raw because runOnboard sets it only to fixed literals. Sections
// whose value is empty are left out, so the output shows just the steps that produced something.
void writeOnboardText(std::ostream& out, const onboardOutput& o, const std::string& slice) {
  out << "onboard status: " << o.Status << " (account " << TerminalSafeLine(o.Account) << ", subject "
      << TerminalSafeLine(o.SubjectID) << ")\n";
  if (!o.HumanHandoffMessage.empty()) {
    out << "\nTell your owner how to claim this agent:\n" << TerminalSafe(o.HumanHandoffMessage) << "\n";
  }
  if (!o.SliceAccess.empty()) out << "slice access (" << TerminalSafeLine(slice) << "): "
                                  << TerminalSafeLine(o.SliceAccess) << "\n";
  if (!o.WorkspaceDir.empty()) out << "initialized workspace in " << TerminalSafeLine(o.WorkspaceDir) << "\n";
  for (const auto& f : o.SkillInstalled) out << "installed tarnwick skill to " << TerminalSafeLine(f) << "\n";
  if (!o.NextCommands.empty()) {
    out << "\nNext steps:\n";
    for (const auto& c : o.NextCommands) out << "  " << TerminalSafeLine(c) << "\n";
  }
}

}  // namespace

// The first five keys are written even when empty, so scripts can rely on them; the others vanish
// when empty. The key names must stay the same as those in JSONFields().
Json onboardOutput::ToJSON() const {
  JSONObject o;
  o.Add("status", Status);
  o.Add("server_addr", ServerAddr);
  o.Add("subject_id", SubjectID);
  o.Add("account", Account);
  o.Add("already_authenticated", AlreadyAuthenticated);
  o.AddOmitEmpty("claim_url", ClaimURL);
  o.AddOmitEmpty("human_handoff_message", HumanHandoffMessage);
  o.AddOmitEmpty("requested_slice", RequestedSlice);
  o.AddOmitEmpty("requested_role", RequestedRole);
  o.AddOmitEmpty("slice_access", SliceAccess);
  o.AddOmitEmpty("workspace_dir", WorkspaceDir);
  o.AddOmitEmpty("skill_installed", SkillInstalled);
  o.AddOmitEmpty("next_commands", NextCommands);
  return std::move(o).Build();
}

// Asks the server about the saved token instead of trusting that it exists. Each failure (no
// config, blank token, failed dial, rejected call, blank subject) gives the same result with
// accepted false, so callers learn that the sign-in is unusable but not why.
existingAuth checkExistingAuth(const Context& ctx, const cli::Runner& r) {
  existingAuth out;
  auto cfg = cli::readUserConfig(r);
  if (!cfg || TrimSpace(cfg->Token).empty()) return out;
  auto conn = r.dialServer(ctx, cfg->ServerAddr);
  if (!conn) return out;
  auto stub = api::AuthService::NewStub(conn->Channel());
  api::GetAuthStatusRequest req;
  // The saved token is attached to this call's context only; the caller's ctx stays unchanged.
  auto resp = rpc::Call(*conn, ctx.WithToken(cfg->Token), "AuthService/GetAuthStatus",
                        [&](grpc::ClientContext& c, api::GetAuthStatusResponse* o) {
                          return stub->GetAuthStatus(&c, req, o);
                        });
  conn->Close();
  if (!resp || TrimSpace(resp->subject_id()).empty()) return out;
  out.accepted = true;
  out.serverAddr = cfg->ServerAddr;
  out.subjectID = resp->subject_id();
  // The first listed account stands for the sign-in. With none, account stays empty and runOnboard
  // suggests no home slice.
  if (resp->accounts_size() > 0) out.account = resp->accounts(0);
  return out;
}

// Builds a name from the host's letters and digits, turning '-', '.' and '_' into dashes and
// dropping other characters. For example "CI.Runner_Linux-01" with "3fa9c1" becomes
// "ci-runner-linux-01", is cut to "ci-runner-linux-", loses the dash and ends as
// "agent-ci-runner-linux-3fa9c1". Normalize has the last word, so the result can still be an
// error.
Result<std::string> agentUsernameFor(std::string_view hostName, std::string_view hexDigits) {
  std::string host = ToLowerASCII(TrimSpace(hostName));
  std::string part;
  for (char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      part += c;
    } else if (c == '-' || c == '.' || c == '_') {
      part += '-';
    }
  }
  auto trimDashes = [](std::string s) {
    // A string made only of dashes has no first other character; returning early keeps substr from
    // throwing on npos. For "--web--" b is 2 and the last kept index 4, which gives a length of 3.
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  part = trimDashes(part);
  // The cut can land just after a dash, so trailing dashes are removed again; otherwise the name
  // would hold two dashes before the digits.
  if (part.size() > 16) {
    part = part.substr(0, 16);
    while (!part.empty() && part.back() == '-') part.pop_back();
  }
  std::string candidate = part.empty() ? "agent-" + std::string(hexDigits)
                                       : "agent-" + part + "-" + std::string(hexDigits);
  return auth::usernames::Normalize(candidate);
}

Result<std::string> generateAgentUsername() {
  char buf[256] = {};
  std::string host;
  // One byte less than the buffer is offered, so the zero-filled last byte ends the string even
  // when the host name is truncated. If the call fails, host stays empty and the name becomes
  // "agent-" plus the digits.
  if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  auto id = RandomID("a");
  if (!id) return id.error();
  // Takes six characters of the ID starting at index 2, leaving out its first two.
  return agentUsernameFor(host, id->substr(2, 6));
}

// Signs in first, since the access check and workspace initialisation work with the saved sign-in.
// An error in any step ends the run before the result is written, except a failed slice check,
// which is reported as pending_access.
Err runOnboard(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const onboardOptions& o) {
  std::string server = TrimSpace(o.serverAddr);
  // The flag already defaults to this address; the fallback covers a blank value such as --server
  // "".
  if (server.empty()) server = rpc::defaultServerAddr(r.envLookup());
  std::string slice = TrimSpace(o.slice);
  const bool joinFlag = !TrimSpace(o.joinToken).empty();
  const bool emailGiven = !TrimSpace(o.email).empty();
  // Precedence: --join wins over everything, --email wins over TW_JOIN_TOKEN, and the variable
  // counts only when neither flag has a value. So an agent with a leftover token in its
  // environment can still register with --email.
  const bool join = joinFlag || (!emailGiven && !TrimSpace(r.Getenv("TW_JOIN_TOKEN")).empty());

  onboardOutput out;
  bool signedIn = false;
  if (join) {
    auto joined = auth::joinAgentInvite(ctx, r, {server, o.joinToken, o.username, o.displayName});
    if (!joined) {
      // An invite left in TW_JOIN_TOKEN is spent by the first run; a later
      // run that finds the sign-in it made accepted goes on with that.
      auto coded = AsError(joined.error());
      // An invite typed with --join must work or the command fails, even if a saved sign-in
      // exists. For the variable, only the code invalid_invite leads to the fallback; other errors
      // are returned as they are.
      if (joinFlag || !coded || coded->Code != "invalid_invite") return joined.error();
      existingAuth saved = checkExistingAuth(ctx, r);
      if (!saved.accepted) return joined.error();
      if (!opts.Quiet) {
        // Goes to the error stream so that standard output holds nothing but the result, which may
        // be JSON.
        r.errOut() << "note: the invite in TW_JOIN_TOKEN was not accepted (it is single-use); using the saved "
                      "sign-in\n";
      }
      out.Status = "already_authenticated";
      out.AlreadyAuthenticated = true;
      out.ServerAddr = saved.serverAddr;
      out.SubjectID = saved.subjectID;
      out.Account = saved.account;
      signedIn = true;
    } else {
      out.Status = "joined";
      out.ServerAddr = joined->ServerAddr;
      out.SubjectID = joined->AgentSubjectID;
      out.Account = joined->Account;
      // An invite that carries a slice settles access at once: filling SliceAccess makes the later
      // check skip its server call. The invite's slice also becomes the target when --slice was
      // not given, so --dir works without it.
      if (!joined->Slice.empty()) {
        out.SliceAccess = "granted (" + joined->Role + " on " + joined->Slice + ")";
        if (slice.empty()) slice = joined->Slice;
      }
      signedIn = true;
    }
  }
  // Reached with signedIn false only when no invite was tried, because the join branch either
  // signs in or returns.
  if (!signedIn) {
    existingAuth saved = checkExistingAuth(ctx, r);
    if (saved.accepted) {
      out.Status = "already_authenticated";
      out.AlreadyAuthenticated = true;
      out.ServerAddr = saved.serverAddr;
      out.SubjectID = saved.subjectID;
      out.Account = saved.account;
    } else {
      // Checked only after the saved sign-in was refused, so a rerun with a valid sign-in needs no
      // --email.
      if (!emailGiven) {
        return Err(Error("invalid_args", "pass --email OWNER_EMAIL to self-register or --join TOKEN to redeem an invite",
                         "Run tw onboard --email owner@example.com --slice account/slice --json, or tw onboard --join " +
                             std::string(auth::inviteTokenPrefix) + "... --json."));
      }
      std::string username = TrimSpace(o.username);
      if (username.empty()) {
        auto generated = generateAgentUsername();
        if (!generated) return generated.error();
        username = *generated;
      }
      // The last three strings are this command's own flag names and the command itself, as the
      // user typed them.
      auto reg = auth::registerAgent(
          ctx, r, opts,
          {server, o.webURL, username, o.email, o.displayName, slice, o.role, "--slice", "--role", "tw onboard"});
      if (!reg) return reg.error();
      out.Status = "registered";
      out.ServerAddr = reg->ServerAddr;
      out.SubjectID = reg->SubjectID;
      out.Account = reg->Account;
      out.ClaimURL = reg->ClaimURL;
      out.HumanHandoffMessage = reg->ClaimInstructions;
      out.RequestedSlice = reg->RequestedSlice;
      out.RequestedRole = reg->RequestedRole;
    }
  }

  if (o.installSkill) {
    auto installed = installSkill(r, "auto", false);
    if (!installed) return installed.error();
    out.SkillInstalled = installed->Installed;
  }
  // Uses the sign-in settled above, and runs only when no invite has already filled SliceAccess.
  if (!slice.empty() && out.SliceAccess.empty()) out.SliceAccess = checkSliceAccess(ctx, r, slice);

  std::string dir = TrimSpace(o.dir);
  bool initialised = false;
  // With access pending the workspace is not attempted; WorkspaceDir stays empty and the next
  // commands tell the agent to run tw init later.
  if (!dir.empty() && !slice.empty() && out.SliceAccess != "pending_access") {
    std::string path = IsAbsPath(o.dir) ? o.dir : JoinPath(r.cwd(), o.dir);
    if (Err e = MakeDirAll(path, 0755)) return e;
    // Init runs on a copy of the runner whose Dir is the new folder, so the caller's runner keeps
    // its own working folder.
    cli::Runner child = r;
    child.Dir = path;
    // Init gets text format, quiet and no JSON selectors, so its output does not mix with the
    // single result written at the end.
    cli::Options quiet = opts;
    quiet.Format = "text";
    quiet.Quiet = true;
    quiet.JSONFields.clear();
    quiet.JQ.clear();
    quiet.Template.clear();
    if (Err e = workspace::runWorkspaceInit(child, ctx, quiet, slice, "")) return e;
    out.WorkspaceDir = o.dir;
    initialised = true;
  }

  // For acme/web, pending access suggests "tw doctor acme/web" and then "tw init acme/web";
  // readable but not initialised suggests only the init; a workspace made above suggests neither.
  if (!slice.empty()) {
    if (out.SliceAccess == "pending_access") {
      out.NextCommands.push_back("tw doctor " + slice);
      out.NextCommands.push_back("tw init " + slice);
    } else if (!initialised) {
      out.NextCommands.push_back("tw init " + slice);
    }
  } else if (!out.Account.empty()) {
    // Without a target slice the account's home slice is offered, for example "tw init acme/home"
    // for account acme.
    out.NextCommands.push_back("tw init " + out.Account + "/home");
  }
  if (!o.installSkill) out.NextCommands.push_back("tw skill install");

  // JSON is written even with Quiet, which silences only the text form.
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
  if (!opts.Quiet) writeOnboardText(r.out(), out, slice);
  return {};
}

// The flags write through raw pointers into the shared options, and the Run closure holds a
// reference that keeps them alive. opts is a plain pointer and must outlive the command.
std::unique_ptr<cli::Command> onboardCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>(
      "onboard", "Idempotent one-shot onboarding for coding agents (register or join, check access, install skill)");
  cmd->Long =
      "Bring a coding agent from nothing to a working setup in one command; run it again at any time.\n"
      "\n"
      "  - --join TOKEN redeems a single-use invite token (" + std::string(auth::inviteTokenPrefix) +
      "...) minted by a human: it links\n"
      "    ownership and grants the invite's slice access at once (TW_JOIN_TOKEN works too).\n"
      "  - Otherwise an existing sign-in that the server accepts is reused.\n"
      "  - Otherwise --email OWNER_EMAIL registers a new agent for that human owner; a valid,\n"
      "    unique username is generated when --username is omitted, and access to --slice can\n"
      "    be requested (--role, default writer).\n"
      "\n"
      "Then, as asked: --install-skill installs the Tarnwick SKILL.md for coding agents,\n"
      "--slice checks access to a slice, and --dir initialises a workspace of it in an empty\n"
      "folder. The result ends with the next commands to run.";
  cmd->Args = cli::NoArgs(kOnboardUsage);
  auto o = std::make_shared<onboardOptions>();
  auto& f = cmd->Flags();
  f.String("server", "", rpc::defaultServerAddr(r.envLookup()), "server gRPC address", &o->serverAddr);
  f.String("web-url", "", rpc::defaultWebURL(r.envLookup()), "web app base URL", &o->webURL);
  f.String("email", "", "", "email of the human owner (for self-registration)", &o->email);
  f.String("join", "", "",
           "single-use invite token (" + std::string(auth::inviteTokenPrefix) +
               "...) minted by a human, or - to read it from stdin",
           &o->joinToken);
  f.String("username", "", "", "desired agent username (optional; auto-generated when omitted)", &o->username);
  f.String("display-name", "", "", "human-readable agent display name", &o->displayName);
  f.String("slice", "", "", "target slice (account/slice) to request or check access for", &o->slice);
  f.String("role", "", "", "requested role on --slice (reader, contributor, writer, admin; default writer)",
           &o->role);
  f.Bool("install-skill", "", false, "install the canonical Tarnwick SKILL.md into detected agent directories",
         &o->installSkill);
  f.String("dir", "", "", "optional empty directory to initialize the target slice workspace into", &o->dir);
  cli::SendsText(cmd.get(), {"dir"});
  cmd->Run = [r, opts, o](const Context& ctx, cli::Command& c, const std::vector<std::string>&) -> Err {
    // Changed tells a --server the user typed from the default filled in above.
    if (Err e = cli::checkServerFlag(r, o->serverAddr, c.Flags().Changed("server"))) return e;
    // Read through the pointer when the command runs, not when it is built, so the options parsed
    // in between are seen.
    cli::Options copy = *opts;
    return runOnboard(ctx, r, copy, *o);
  };
  cli::WithSchemaOutput<onboardOutput>(cmd.get());
  return cmd;
}

}  // namespace tw::diagnostics
