// account members, set-member, remove-member and the invitation commands.
#include <ostream>

#include "auth/account_internal.h"
#include "cli/slice_records.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/text_args.h"
#include "cli/validators.h"

namespace tw::auth::account {
namespace {

using Args = std::vector<std::string>;
using cli::Command;

// Used both for a missing role and for an unknown one. The roles are spelled out by hand here and
// in the help texts below, so a change to memberRoles() has to be repeated in them.
const char* kRoleHint = "Pass --role owner, admin, writer, member, contributor or reader.";

// Returns the role in the spelling the server is sent: " Owner " comes back as "owner". A blank
// value matches no entry and fails as invalid_role.
Result<std::string> checkRole(const std::string& flag) {
  std::string role = ToLowerASCII(TrimSpace(flag));
  for (const auto& r : memberRoles()) {
    if (r == role) return role;
  }
  return Err(Error("invalid_role", "role must be one of " + Join(memberRoles(), ", "), kRoleHint));
}

// Lists the members and adds two notes worked out on this side: which row is the caller, and who
// claimed an agent. Hints are switched off for the call, because a not_found gets its own
// treatment.
Err runMembers(cli::AppPtr app, const Context& ctx, const std::string& arg, const cli::Options& opts) {
  std::string account = TrimSpace(arg);
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::ListAccountMembersRequest req;
    req.set_account(account);
    auto resp = sessionCall<api::AuthService>(s, "AuthService/ListAccountMembers", req,
                                              &api::AuthService::Stub::ListAccountMembers, false);
    if (!resp) {
      // Tests the error as it came from the call, and passes it on so that its message can be
      // kept. Other failures get the group's hints on the next line, as sessionCall would have
      // given them.
      if (StatusCodeOf(resp.error()) == StatusCode::NotFound) return accountNotFoundError(s, account, resp.error());
      return cli::WithDomainErrorHints(resp.error(), accountErrorOverrides());
    }
    membersOutput out{resp->account(), resp->kind(), membersFromProto(resp->members())};
    // An agent's own account: its people are the ones who claimed it.
    bool agentAccount = false;
    // Needs a pass of its own: the agent's row may come after its people, so nobody can be marked
    // until all rows were seen. For account "helper" with members ann (person) and helper (agent)
    // this becomes true, and ann is then marked as having claimed it.
    for (const auto& m : out.Members) agentAccount |= m.Kind == "agent" && m.Username == out.Account;
    std::string me = s.Config().SubjectID;
    for (auto& m : out.Members) {
      if (agentAccount && m.Kind == "person") m.ClaimedAgent = true;
      // Without the check for an empty id, a config that holds no subject id would mark each
      // member whose own id is empty as the caller.
      if (!me.empty() && m.SubjectID == me) m.You = true;
    }
    if (opts.JSONOutput()) return app->WriteJSONOutput(opts, out.ToJSON());
    printMembers(app->Stdout(), out.Members);  // also under --quiet
    return {};
  });
}

// Both role checks run before a session is opened, so a mistyped role never reaches the server.
Err runSetMember(cli::AppPtr app, const Context& ctx, const std::string& accountArg, const std::string& userArg,
                 const std::string& roleFlag, const cli::Options& opts) {
  // Caught ahead of checkRole, which would call a missing role invalid. The flag defaults to "",
  // so leaving it out and passing a blank look the same here.
  if (TrimSpace(roleFlag).empty()) return Error("role_required", "--role is required", kRoleHint);
  auto role = checkRole(roleFlag);
  if (!role) return role.error();
  std::string account = TrimSpace(accountArg);
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::SetAccountMemberRequest req;
    req.set_account(account);
    req.set_username(TrimSpace(userArg));
    req.set_role(*role);
    auto resp = sessionCall<api::AuthService>(s, "AuthService/SetAccountMember", req,
                                              &api::AuthService::Stub::SetAccountMember);
    if (!resp) return resp.error();
    // Only the first three fields are filled, and the others keep their defaults. The name and
    // role shown are those the server answered with, while the account is the one typed.
    memberOutput m{resp->member().username(), resp->member().subject_id(), resp->member().role()};
    return writeResult(app, opts, m.ToJSON(), m.Username + " is now " + m.Role + " of " + account + "\n");
  });
}

Err runRemoveMember(cli::AppPtr app, const Context& ctx, const std::string& accountArg, const std::string& userArg,
                    bool yes, const cli::Options& opts) {
  // Refuses before a session is opened: without --yes nothing is sent. There is no prompt, so
  // scripts get the same answer as a person at a terminal.
  if (!yes) {
    return Error("confirmation_required", "remove-member requires --yes",
                 "Run tw account remove-member <account> <username> --yes.");
  }
  std::string account = TrimSpace(accountArg);
  std::string username = TrimSpace(userArg);
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::RemoveAccountMemberRequest req;
    req.set_account(account);
    req.set_username(username);
    auto resp = sessionCall<api::AuthService>(s, "AuthService/RemoveAccountMember", req,
                                              &api::AuthService::Stub::RemoveAccountMember);
    if (!resp) return resp.error();
    Json out = Json::object();  // keys in alphabetical order
    // The record repeats the trimmed arguments, since nothing is read from the response.
    out["account"] = account;
    out["removed"] = true;
    out["username"] = username;
    return writeResult(app, opts, out, "removed " + username + " from " + account + "\n");
  });
}

// By position, in the order invitationOutput declares its fields; all are strings, so a swap would
// compile unnoticed.
invitationOutput invitationFromProto(const api::AccountInvitation& i) {
  return {i.account(), i.username(), i.role(), i.invited_by(), i.created_at()};
}

Err runInvite(cli::AppPtr app, const Context& ctx, const std::string& orgArg, const std::string& userArg,
              const std::string& roleFlag, const cli::Options& opts) {
  // There is no separate test for a missing role as in runSetMember, because the flag defaults to
  // "writer". Only an explicit blank or unknown role fails here.
  auto role = checkRole(roleFlag);
  if (!role) return role.error();
  std::string account = TrimSpace(orgArg);
  // Trim first, then drop the "@", so "@ann" and " ann " both invite "ann".
  std::string username = stripAt(TrimSpace(userArg));
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::InviteAccountMemberRequest req;
    req.set_account(account);
    req.set_username(username);
    req.set_role(*role);
    auto resp = sessionCall<api::AuthService>(s, "AuthService/InviteAccountMember", req,
                                              &api::AuthService::Stub::InviteAccountMember);
    if (!resp) return resp.error();
    // The message and the record come from the invitation the server returned, so they show the
    // names and role as it holds them.
    invitationOutput inv = invitationFromProto(resp->invitation());
    return writeResult(app, opts, inv.ToJSON(),
                       "invited " + inv.Username + " to " + inv.Account + " as " + inv.Role +
                           "; they join when they run tw account accept " + inv.Account + " or accept in the web app\n");
  });
}

// One command with two questions: with an organization it lists that organization's invitations,
// without one it lists the caller's own. A blank argument counts as none.
Err runInvitations(cli::AppPtr app, const Context& ctx, const std::string& orgArg, const cli::Options& opts) {
  std::string org = TrimSpace(orgArg);
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    // Declared outside the branches because each response is local to its branch. Copying the list
    // out lets one loop below serve both.
    google::protobuf::RepeatedPtrField<api::AccountInvitation> list;
    if (!org.empty()) {
      api::ListAccountInvitationsRequest req;
      req.set_account(org);
      auto resp = sessionCall<api::AuthService>(s, "AuthService/ListAccountInvitations", req,
                                                &api::AuthService::Stub::ListAccountInvitations);
      if (!resp) return resp.error();
      list = resp->invitations();
    } else {
      api::ListMyInvitationsRequest req;
      auto resp = sessionCall<api::AuthService>(s, "AuthService/ListMyInvitations", req,
                                                &api::AuthService::Stub::ListMyInvitations);
      if (!resp) return resp.error();
      list = resp->invitations();
    }
    Json records = Json::array();  // never null
    std::string text;
    for (const auto& i : list) {
      invitationOutput inv = invitationFromProto(i);
      records.push_back(inv.ToJSON());
      // The first column shows what the reader does not know yet: the invited user when an
      // organization was named, the inviting account when listing one's own. The latter reads
      // "acme<tab>writer<tab>invited by ann".
      text += (org.empty() ? inv.Account : inv.Username) + "\t" + inv.Role + "\tinvited by " + inv.InvitedBy + "\n";
    }
    // Replaces the text alone; the JSON still carries "invitations" with an empty array.
    if (list.empty()) text = "no pending invitations\n";
    Json out = Json::object();
    out["invitations"] = std::move(records);
    return writeResult(app, opts, out, text);
  });
}

// Accepting and declining are the same request with a different `accept` value, so the two
// commands differ only in that flag and in the wording of the result.
Err runRespond(cli::AppPtr app, const Context& ctx, const std::string& orgArg, bool accept,
               const cli::Options& opts) {
  std::string org = TrimSpace(orgArg);
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::RespondToInvitationRequest req;
    req.set_account(org);
    req.set_accept(accept);
    auto resp = sessionCall<api::AuthService>(s, "AuthService/RespondToInvitation", req,
                                              &api::AuthService::Stub::RespondToInvitation);
    if (!resp) return resp.error();
    // The membership is optional in the answer. When it is absent the role stays empty here, and
    // the JSON leaves the key out instead of showing an empty role.
    std::string role = resp->has_membership() ? resp->membership().role() : "";
    Json out = Json::object();  // keys in alphabetical order
    out["accepted"] = accept;
    out["account"] = org;
    if (resp->has_membership()) out["role"] = role;
    return writeResult(app, opts, out,
                       accept ? "joined " + org + " as " + role + "\n" : "declined the invitation to " + org + "\n");
  });
}

Err runCancelInvite(cli::AppPtr app, const Context& ctx, const std::string& orgArg, const std::string& userArg,
                    const cli::Options& opts) {
  std::string org = TrimSpace(orgArg);
  // Kept as typed for the output, while the request gets it without the "@". For "@ann" the server
  // is asked about "ann" and the message says "cancelled the invitation of @ann to ...".
  std::string typed = TrimSpace(userArg);
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::CancelAccountInvitationRequest req;
    req.set_account(org);
    req.set_username(stripAt(typed));
    auto resp = sessionCall<api::AuthService>(s, "AuthService/CancelAccountInvitation", req,
                                              &api::AuthService::Stub::CancelAccountInvitation);
    if (!resp) return resp.error();
    Json out = Json::object();  // keys in alphabetical order
    out["account"] = org;
    out["cancelled"] = true;
    out["username"] = typed;
    return writeResult(app, opts, out, "cancelled the invitation of " + typed + " to " + org + "\n");
  });
}

}  // namespace

// Serves as the whole record for invite and as one array element for invitations, so a change of
// keys shows up in both.
Json invitationOutput::ToJSON() const {
  JSONObject o;
  o.Add("account", Account);
  o.Add("username", Username);
  o.Add("role", Role);
  o.AddOmitEmpty("invited_by", InvitedBy);
  o.AddOmitEmpty("created_at", CreatedAt);
  return std::move(o).Build();
}

// Turns a bare not_found into something the caller can act on. It asks for the slices shared with
// the caller and, if some belong to this account, says so in place of the server's message.
Err accountNotFoundError(cli::Session& s, const std::string& account, const Err& notFound) {
  const StatusError* st = StatusOf(notFound);
  // StatusOf can give null for an error that carries no status; the error's own text is used then.
  std::string fallback = st ? st->message : notFound.Text();
  // This second call only improves the message. If it fails, its error is dropped and the general
  // not_found below is returned.
  auto shared = cli::listSharedSlices(s.Ctx(), s.Conn());
  std::vector<std::string> refs, texts;
  if (shared) {
    for (const auto& sl : *shared) {
      // The colon is part of the match so that account "acme" finds "acme:main" but not
      // "acme-labs:main".
      if (HasPrefix(sl.Slice.Ref, account + ":")) {
        refs.push_back(sl.Slice.Ref);
        texts.push_back(sl.Slice.Ref + " (" + sl.Role + ")");
      }
    }
  }
  // From here refs[0] exists, which the hint below relies on when it names a slice to look at.
  if (!refs.empty()) {
    return Error("not_found",
                 "you are not a member of account " + account + ", but it shares " + Join(texts, ", ") + " with you",
                 "tw slice members " + refs[0] + " shows who else has it; tw slice list --shared lists every slice "
                 "shared with you.");
  }
  return Error("not_found", fallback,
               "Check the account and username, and that you are a member. Slices shared with you from accounts you "
               "are not in: tw slice list --shared.");
}

std::unique_ptr<Command> membersCommand(cli::AppPtr app, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("members <account>", "List an account's members and their roles");
  cmd->Args = cli::ExactArgs(1, "tw account members <account>");
  cli::SendsText(cmd.get());
  cmd->Run = [app, opts](const Context& ctx, Command&, const Args& a) -> Err {
    return runMembers(app, ctx, a[0], cli::Options(*opts));
  };
  return cmd;
}

std::unique_ptr<Command> setMemberCommand(cli::AppPtr app, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("set-member <account> <username>",
                                       "Change a member's role (operators may also add members directly)");
  cmd->Args = cli::ExactArgs(2, "tw account set-member <account> <username> --role owner|admin|writer|member|contributor|reader");
  // The default is empty and not a role, so that runSetMember can insist on one; changing a role
  // by default would be a surprise.
  cmd->Flags().String("role", "", "", "role: owner, admin, writer, member, contributor or reader");
  cli::SendsText(cmd.get());
  cmd->Run = [app, opts](const Context& ctx, Command& c, const Args& a) -> Err {
    return runSetMember(app, ctx, a[0], a[1], c.Flags().GetString("role"), cli::Options(*opts));
  };
  return cmd;
}

std::unique_ptr<Command> removeMemberCommand(cli::AppPtr app, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("remove-member <account> <username>", "Remove a member from an organization");
  cmd->Args = cli::ExactArgs(2, "tw account remove-member <account> <username> --yes");
  // Only declared here. runRemoveMember is what refuses to go on without it.
  cmd->Flags().Bool("yes", "", false, "confirm removing the member");
  cli::SendsText(cmd.get());
  cmd->Run = [app, opts](const Context& ctx, Command& c, const Args& a) -> Err {
    return runRemoveMember(app, ctx, a[0], a[1], c.Flags().GetBool("yes"), cli::Options(*opts));
  };
  return cmd;
}

std::unique_ptr<Command> inviteCommand(cli::AppPtr app, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("invite <org> <username>",
                                       "Invite a user to an organization; they join when they accept");
  cmd->Args = cli::ExactArgs(2, "tw account invite <org> <username> [--role writer]");
  // Here the default is a real role, unlike in set-member, so "tw account invite acme ann" invites
  // ann as a writer.
  cmd->Flags().String("role", "", "writer", "role: owner, admin, writer, member, contributor or reader");
  cli::SendsText(cmd.get());
  cmd->Run = [app, opts](const Context& ctx, Command& c, const Args& a) -> Err {
    return runInvite(app, ctx, a[0], a[1], c.Flags().GetString("role"), cli::Options(*opts));
  };
  return cmd;
}

std::unique_ptr<Command> invitationsCommand(cli::AppPtr app, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("invitations [<org>]", "List your pending invitations, or an organization's");
  cmd->Args = cli::MaxArgs(1, "tw account invitations [<org>]");
  cli::SendsText(cmd.get());
  // A missing argument is passed as "", which runInvitations takes as a request for the caller's
  // own list.
  cmd->Run = [app, opts](const Context& ctx, Command&, const Args& a) -> Err {
    return runInvitations(app, ctx, a.empty() ? "" : a[0], cli::Options(*opts));
  };
  return cmd;
}

std::unique_ptr<Command> respondCommand(cli::AppPtr app, cli::Options* opts, bool accept) {
  auto cmd = accept ? std::make_unique<Command>("accept <org>", "Accept your invitation to an organization")
                    : std::make_unique<Command>("decline <org>", "Decline your invitation to an organization");
  cmd->Args = cli::ExactArgs(1, accept ? "tw account accept <org>" : "tw account decline <org>");
  cli::SendsText(cmd.get());
  // `accept` is captured by value because the closure runs long after this function has returned.
  cmd->Run = [app, opts, accept](const Context& ctx, Command&, const Args& a) -> Err {
    return runRespond(app, ctx, a[0], accept, cli::Options(*opts));
  };
  return cmd;
}

std::unique_ptr<Command> cancelInviteCommand(cli::AppPtr app, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("cancel-invite <org> <username>", "Withdraw a pending invitation");
  cmd->Args = cli::ExactArgs(2, "tw account cancel-invite <org> <username>");
  cli::SendsText(cmd.get());
  // Needs no --yes, unlike remove-member.
  cmd->Run = [app, opts](const Context& ctx, Command&, const Args& a) -> Err {
    return runCancelInvite(app, ctx, a[0], a[1], cli::Options(*opts));
  };
  return cmd;
}

}  // namespace tw::auth::account
