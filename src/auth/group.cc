// The group command family.
#include "auth/group.h"

#include <ostream>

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

// Runs the group commands: create, list, show, delete, and adding or removing a member. A command
// taking a group reference resolves it with resolveCLIGroupTarget into an account and a name, then
// sends one request through groupCall, which attaches the group hints to a failure. Replies that
// carry a group are copied by groupFromProto into a groupOutput, the one record behind both the
// JSON and the text. Listing and deleting write shapes of their own. Everything that talks to the
// server happens inside withSession.
const char* kGroupHint = "Use @account/name, for example @acme/api.";

// One place for the code and the hint, so every malformed reference gives the same error shape and
// only the message differs.
Err invalidGroup(const std::string& message) { return Error("invalid_group", message, kGroupHint); }

// The username of add and rm: trimmed, one leading "@" dropped.
Result<std::string> memberUsername(const std::string& arg, const char* hint) {
  // Trimming comes first so that " @bob " also loses its "@" and becomes "bob". Just one "@" is
  // dropped: "@@bob" stays "@bob" and is left for the server to judge. A lone "@" ends up empty
  // and is refused.
  std::string u = TrimSpace(arg);
  if (!u.empty() && u[0] == '@') u.erase(0, 1);
  if (u.empty()) return Err(Error("invalid_username", "username is required", hint));
  return u;
}

// Fn is a pointer to a member function of the stub, which lets one template serve each RPC.
// Callers name Req and Resp explicitly because Resp appears only in the return type and inside the
// body, where it can't be deduced.
template <class Req, class Resp, class Fn>
Result<Resp> groupCall(cli::Session& s, const char* method, const Req& req, Fn fn) {
  auto& stub = s.Client<api::AuthService>();
  // The method string is separate from fn, and nothing ties the two together: a new caller must
  // make sure both name the same RPC.
  auto resp = rpc::Call(s.Conn(), s.Ctx(), method,
                        [&](grpc::ClientContext& c, Resp* out) -> grpc::Status { return (stub.*fn)(&c, req, out); });
  // The overrides are applied here once, so callers return resp.error() as it is and should not
  // add the hints again.
  if (!resp) return cli::WithDomainErrorHints(resp.error(), groupErrorOverrides());
  return resp;
}

// Supplies both forms, the JSON record and a callback for the text, and leaves the choice to
// WriteSchemaOutput. That is why its callers don't test JSONOutput or Quiet themselves.
Err writeGroup(const cli::Runner& r, const cli::Options& opts, const groupOutput& g, const std::string& text) {
  return cli::WriteSchemaOutput(r.out(), opts, g.ToJSON(), [&]() -> Err {
    r.out() << text;
    return {};
  });
}

std::string showText(const groupOutput& g) {
  std::string out = g.Handle + "\n";
  if (!g.Description.empty()) out += "description: " + g.Description + "\n";
  // The count comes from MemberCount and the rows from Members. The two can differ when the reply
  // carries a count larger than the members it lists.
  out += "members (" + std::to_string(g.MemberCount) + "):\n";
  if (g.Members.empty()) return out + "  (none)\n";
  for (const auto& m : g.Members) {
    // A member without a username is shown by subject ID, so no row has a blank name.
    std::string name = m.Username.empty() ? m.SubjectID : m.Username;
    std::vector<std::string> details;
    if (!m.DisplayName.empty()) details.push_back(m.DisplayName);
    if (!m.Kind.empty()) details.push_back(m.Kind);
    // The details are joined only when present: a name "bob" with kind "agent" gives "bob", a tab
    // and "(agent)", while a member with neither detail gets no empty brackets.
    out += details.empty() ? "  " + name + "\n" : "  " + name + "\t(" + Join(details, ", ") + ")\n";
  }
  return out;
}

Err runGroupCreate(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& ref,
                   const std::string& description) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto t = resolveCLIGroupTarget(s, ref);
    if (!t) return t.error();
    api::CreateGroupRequest req;
    req.set_account(t->account);
    req.set_name(t->name);
    req.set_description(description);
    auto resp = groupCall<api::CreateGroupRequest, api::AccountGroup>(s, "AuthService/CreateGroup", req,
                                                                      &api::AuthService::Stub::CreateGroup);
    if (!resp) return resp.error();
    // The printed handle is taken from the server's reply, so the user sees the group as it was
    // stored, which may be spelled differently from the typed reference.
    groupOutput g = groupFromProto(&*resp);
    return writeGroup(r, opts, g, "created group " + g.Handle + "\n");
  });
}

// The account is optional and may be written with or without "@", so "@acme" and "acme" ask for
// the same thing. Blank input, or a lone "@", falls back to the default account.
Err runGroupList(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& accountArg) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    std::string account = TrimSpace(accountArg);
    if (!account.empty() && account[0] == '@') account.erase(0, 1);
    if (account.empty()) {
      // The lookup needs the open session's context, connection and config, so the argument is
      // handled inside the session callback.
      auto def = cli::defaultSliceAccount(s.Ctx(), &s.Conn(), s.Config());
      if (!def) return def.error();
      account = *def;
    }
    api::ListGroupsRequest req;
    req.set_account(account);
    auto resp = groupCall<api::ListGroupsRequest, api::ListGroupsResponse>(s, "AuthService/ListGroups", req,
                                                                           &api::AuthService::Stub::ListGroups);
    if (!resp) return resp.error();
    std::vector<groupOutput> groups;
    for (const auto& g : resp->groups()) groups.push_back(groupFromProto(&g));
    // JSON is an object holding the account and the groups, not a bare array. The account is the
    // one in the reply, so the caller learns which account was used when none was given.
    if (opts.JSONOutput()) {
      Json list = Json::array();
      for (const auto& g : groups) list.push_back(g.ToJSON());
      Json o = Json::object();
      o["account"] = resp->account();
      o["groups"] = std::move(list);
      return writeJSON(r, opts, o);
    }
    if (opts.Quiet) return {};
    std::ostream& w = r.out();
    if (groups.empty()) {
      w << "no groups in " << resp->account() << "\n";
      return {};
    }
    for (const auto& g : groups) {
      // Only a count of 1 takes the singular: "1 member", but "0 members" and "2 members".
      w << g.Handle << "\t" << g.MemberCount << " " << (g.MemberCount == 1 ? "member" : "members");
      if (!g.Description.empty()) w << "\t" << g.Description;
      w << "\n";
    }
    return {};
  });
}

Err runGroupShow(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& ref) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto t = resolveCLIGroupTarget(s, ref);
    if (!t) return t.error();
    api::GetGroupRequest req;
    req.set_account(t->account);
    req.set_name(t->name);
    auto resp = groupCall<api::GetGroupRequest, api::AccountGroup>(s, "AuthService/GetGroup", req,
                                                                   &api::AuthService::Stub::GetGroup);
    if (!resp) return resp.error();
    groupOutput g = groupFromProto(&*resp);
    // showText is built before the output form is known, so the text is also composed when JSON is
    // wanted.
    return writeGroup(r, opts, g, showText(g));
  });
}

Err runGroupDelete(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& ref) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto t = resolveCLIGroupTarget(s, ref);
    if (!t) return t.error();
    api::DeleteGroupRequest req;
    req.set_account(t->account);
    req.set_name(t->name);
    auto resp = groupCall<api::DeleteGroupRequest, api::Empty>(s, "AuthService/DeleteGroup", req,
                                                               &api::AuthService::Stub::DeleteGroup);
    if (!resp) return resp.error();
    // The delete reply is empty and has no handle to copy, so it is formatted from the resolved
    // target. For a short reference such as "api" this shows the full handle, including the
    // default account.
    std::string handle = model::FormatGroupHandle(t->account, t->name);
    if (opts.JSONOutput()) {
      Json o = Json::object();  // keys in alphabetical order
      o["account"] = t->account;
      o["deleted"] = true;
      o["handle"] = handle;
      o["name"] = t->name;
      return writeJSON(r, opts, o);
    }
    if (!opts.Quiet) r.out() << "deleted group " << handle << "\n";
    return {};
  });
}

// add and rm differ in the request type, the RPC and the wording, and share the rest. Both replies
// carry the group, so the output describes it after the change.
Err runGroupMember(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& ref,
                   const std::string& usernameArg, bool add) {
  // Checked before the session is opened, so a missing username fails without contacting the
  // server. The hint depends on the direction because only an existing member can be removed.
  auto username = memberUsername(usernameArg, add ? "Pass the username of an existing user or agent."
                                                  : "Pass the username of the group member to remove.");
  if (!username) return username.error();
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto t = resolveCLIGroupTarget(s, ref);
    if (!t) return t.error();
    // A starting value is needed to declare the result outside the branches. Both branches
    // overwrite it, so this cancelled state is never what the user sees.
    Result<api::AccountGroup> resp = Err(Canceled());
    if (add) {
      api::AddGroupMemberRequest req;
      req.set_account(t->account);
      req.set_name(t->name);
      req.set_username(*username);
      resp = groupCall<api::AddGroupMemberRequest, api::AccountGroup>(s, "AuthService/AddGroupMember", req,
                                                                      &api::AuthService::Stub::AddGroupMember);
    } else {
      api::RemoveGroupMemberRequest req;
      req.set_account(t->account);
      req.set_name(t->name);
      req.set_username(*username);
      resp = groupCall<api::RemoveGroupMemberRequest, api::AccountGroup>(s, "AuthService/RemoveGroupMember", req,
                                                                         &api::AuthService::Stub::RemoveGroupMember);
    }
    if (!resp) return resp.error();
    groupOutput g = groupFromProto(&*resp);
    // The message uses the cleaned username: "@bob" is reported as "added bob to" followed by the
    // handle.
    return writeGroup(r, opts, g,
                      add ? "added " + *username + " to " + g.Handle + "\n"
                          : "removed " + *username + " from " + g.Handle + "\n");
  });
}

}  // namespace

// The username and the subject ID are written even when empty, so both keys can be relied on; the
// remaining ones may be absent.
Json groupMemberOutput::ToJSON() const {
  JSONObject o;
  o.Add("username", Username);
  o.Add("subject_id", SubjectID);
  o.AddOmitEmpty("display_name", DisplayName);
  o.AddOmitEmpty("kind", Kind);
  o.AddOmitEmpty("added_by", AddedBy);
  o.AddOmitEmpty("created_at", CreatedAt);
  return std::move(o).Build();
}

Json groupOutput::ToJSON() const {
  JSONObject o;
  o.AddOmitEmpty("id", ID);
  o.Add("account", Account);
  o.Add("name", Name);
  o.Add("handle", Handle);
  o.AddOmitEmpty("description", Description);
  o.AddOmitEmpty("created_by", CreatedBy);
  o.AddOmitEmpty("created_at", CreatedAt);
  o.AddOmitEmpty("updated_at", UpdatedAt);
  // Written even when zero, so a reader need not treat a missing count as an empty group.
  o.Add("member_count", MemberCount);
  Json members = Json::array();  // never null
  for (const auto& m : Members) members.push_back(m.ToJSON());
  o.Add("members", std::move(members));
  return std::move(o).Build();
}

// Copies the message into plain fields, so the result doesn't depend on the reply's lifetime. A
// null pointer gives a default record, not an error.
groupOutput groupFromProto(const api::AccountGroup* g) {
  groupOutput out;
  if (g == nullptr) return out;
  out.ID = g->id();
  out.Account = g->account();
  out.Name = g->name();
  out.Handle = g->handle();
  out.Description = g->description();
  out.CreatedBy = g->created_by();
  out.CreatedAt = g->created_at();
  out.UpdatedAt = g->updated_at();
  for (const auto& m : g->members()) {
    // Positional, so the order must follow the fields of groupMemberOutput; the values are all
    // text, and a swap would go unnoticed by the compiler.
    out.Members.push_back({m.username(), m.subject_id(), m.display_name(), m.kind(), m.added_by(), m.created_at()});
  }
  out.MemberCount = g->member_count();
  // Fills in a count the reply left at zero: 0 with three listed members becomes 3. A count that
  // is set wins, so 10 with three listed members stays 10.
  if (out.MemberCount == 0 && !out.Members.empty()) out.MemberCount = static_cast<int32_t>(out.Members.size());
  return out;
}

// The table is built once, on first use, and lives until the program ends, so callers may keep the
// returned reference. Status codes that are not listed get no group-specific hint from here.
const cli::DomainErrorOverrides& groupErrorOverrides() {
  static const cli::DomainErrorOverrides kOverrides = {
      {StatusCode::PermissionDenied, {"", "", "Account groups are managed by account owners and admins.", nullptr}},
      {StatusCode::NotFound, {"", "", "Check the @account/name group handle and username.", nullptr}},
      {StatusCode::AlreadyExists, {"", "", "Pick another group name.", nullptr}},
  };
  return kOverrides;
}

// Accepts a full handle or a bare name. "@acme/api" and "acme/api" name the account themselves;
// "api" belongs to the default account. Parse failures become invalid_group errors, while a failed
// account lookup keeps its own error.
Result<groupTarget> resolveCLIGroupTarget(cli::Session& s, const std::string& reference) {
  std::string t = TrimSpace(reference);
  if (t.empty()) return invalidGroup("group reference is required");
  // Either sign marks a full reference. "acme/api" gets its "@" added because the strict parser is
  // given the complete form, and "@api" goes to that parser too rather than being taken as a bare
  // name.
  if (t[0] == '@' || t.find('/') != std::string::npos) {
    if (t[0] != '@') t = "@" + t;
    auto ref = model::ParseGroupRefStrict(t);
    if (!ref) return invalidGroup(ref.error().Text());
    return groupTarget{ref->account, ref->name};
  }
  // The name is normalised before the account is looked up, so a malformed name is reported
  // without that extra step.
  auto name = model::NormalizeGroupName(t);
  if (!name) return invalidGroup(name.error().Text());
  auto account = cli::defaultSliceAccount(s.Ctx(), &s.Conn(), s.Config());
  if (!account) return account.error();
  return groupTarget{*account, *name};
}

// Builds the subcommands first and attaches them at the end, since the shared schema call needs
// them while the local pointers still own them. The closures hold opts by pointer, so it must
// outlive the group.
std::unique_ptr<cli::Command> groupCommand(const cli::Runner& r, cli::Options* opts) {
  auto group = std::make_unique<cli::Command>("group", "Create and manage account groups (@account/name)");
  group->Annotations[std::string(cli::kSchemaGroup)] = "true";
  group->Run = cli::RequireSubcommand("group");

  auto create = std::make_unique<cli::Command>("create <@account/name>", "Create an account group (account owner or admin only)");
  create->Args = cli::ExactArgs(1, "tw group create <@account/name> [--description text]");
  create->Flags().String("description", "", "", "optional group description (up to 500 characters)");
  cli::SendsText(create.get());
  create->Run = [r, opts](const Context& ctx, cli::Command& cmd, const std::vector<std::string>& args) -> Err {
    return runGroupCreate(ctx, r, *opts, args[0], cmd.Flags().GetString("description"));
  };

  auto list = std::make_unique<cli::Command>("list [account]", "List groups in an account");
  list->Args = cli::MaxArgs(1, "tw group list [account]");
  cli::SendsText(list.get());
  list->Run = [r, opts](const Context& ctx, cli::Command&, const std::vector<std::string>& args) -> Err {
    // The account may be omitted, so args can be empty; reading args[0] without this test would go
    // past the end. The empty string stands for the default account.
    return runGroupList(ctx, r, *opts, args.empty() ? "" : args[0]);
  };

  auto show = std::make_unique<cli::Command>("show <@account/name>", "Show a group and its members");
  show->Args = cli::ExactArgs(1, "tw group show <@account/name>");
  cli::SendsText(show.get());
  show->Run = [r, opts](const Context& ctx, cli::Command&, const std::vector<std::string>& args) -> Err {
    return runGroupShow(ctx, r, *opts, args[0]);
  };

  auto del = std::make_unique<cli::Command>("delete <@account/name>", "Delete an account group (account owner or admin only)");
  del->Args = cli::ExactArgs(1, "tw group delete <@account/name>");
  cli::SendsText(del.get());
  del->Run = [r, opts](const Context& ctx, cli::Command&, const std::vector<std::string>& args) -> Err {
    return runGroupDelete(ctx, r, *opts, args[0]);
  };

  auto add = std::make_unique<cli::Command>("add <@account/name> <username>",
                                            "Add a user or agent to a group (account owner or admin only)");
  add->Args = cli::ExactArgs(2, "tw group add <@account/name> <username>");
  cli::SendsText(add.get());
  add->Run = [r, opts](const Context& ctx, cli::Command&, const std::vector<std::string>& args) -> Err {
    // The final true selects adding; rm passes false to the same function.
    return runGroupMember(ctx, r, *opts, args[0], args[1], true);
  };

  auto rm = std::make_unique<cli::Command>("rm <@account/name> <username>",
                                           "Remove a user or agent from a group (account owner or admin only)");
  rm->Aliases = {"remove"};
  rm->Args = cli::ExactArgs(2, "tw group rm <@account/name> <username>");
  cli::SendsText(rm.get());
  rm->Run = [r, opts](const Context& ctx, cli::Command&, const std::vector<std::string>& args) -> Err {
    return runGroupMember(ctx, r, *opts, args[0], args[1], false);
  };

  // Covers the four commands that write a groupOutput; list and delete are left out because their
  // JSON has another shape. This must come before the moves below, after which the local pointers
  // are null.
  cli::WithSchemaOutput<groupOutput>(create.get(), show.get(), add.get(), rm.get());
  group->AddCommand(std::move(create));
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(show));
  group->AddCommand(std::move(del));
  group->AddCommand(std::move(add));
  group->AddCommand(std::move(rm));
  return group;
}

}  // namespace tw::auth
