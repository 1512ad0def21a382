// The account group: its table of subcommands, the shared records and hints,
// and create-org, use, current, profile, set-profile and choose-username.
#include "auth/account_cmd.h"

#include <ostream>

#include "auth/account_internal.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/schema_meta.h"
#include "cli/text_args.h"
#include "cli/validators.h"

namespace tw::auth::account {
namespace {

using Args = std::vector<std::string>;

// The slug is trimmed, while the owner names go out exactly as given. With no owners the list is
// left empty, and the help text says the caller then becomes the owner.
Err runCreateOrg(cli::AppPtr app, const Context& ctx, const std::string& slugArg,
                 const std::vector<std::string>& owners, const cli::Options& opts) {
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::CreateOrganizationRequest req;
    req.set_slug(TrimSpace(slugArg));
    for (const auto& o : owners) req.add_owner_usernames(o);
    auto resp = sessionCall<api::AuthService>(s, "AuthService/CreateOrganization", req,
                                              &api::AuthService::Stub::CreateOrganization);
    if (!resp) return resp.error();
    membersOutput out{resp->account(), "organization", membersFromProto(resp->members())};
    // JSON is tested before Quiet, so asking for both still writes the record; Quiet silences just
    // the text.
    if (opts.JSONOutput()) return app->WriteJSONOutput(opts, out.ToJSON());
    if (opts.Quiet) return {};
    app->Stdout() << "created organization " << out.Account << "\n";
    printMembers(app->Stdout(), out.Members);
    return {};
  });
}

// Stores the account that commands default to, or resets it. Setting one first asks the server for
// the caller's accounts; clearing skips that question, though it still runs inside a session.
Err runUse(cli::AppPtr app, const Context& ctx, const std::string& accountArg, bool clear,
           const cli::Options& opts) {
  std::string account = TrimSpace(accountArg);
  // True when both or neither were given. An account with --clear compares true == true, and no
  // account without --clear compares false == false; both are refused. A blank argument counts as
  // none, because it was trimmed first.
  if (clear == !account.empty()) {
    return Error("invalid_arguments", "pass an account or --clear",
                 "Run tw account use <account>, or tw account use --clear.");
  }
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    if (!clear) {
      api::GetAuthStatusRequest req;
      // The final false turns off the group's hints, which talk about members and invitations and
      // would not fit a failed status call.
      auto status = sessionCall<api::AuthService>(s, "AuthService/GetAuthStatus", req,
                                                  &api::AuthService::Stub::GetAuthStatus, false);
      if (!status) return status.error();
      std::vector<std::string> accounts(status->accounts().begin(), status->accounts().end());
      // The list only decides whether to go on. What is stored below is the account as typed and
      // trimmed, not the matching entry.
      if (!cli::containsFold(accounts, account)) {
        return Error("not_found", "you do not belong to " + account, "Run tw auth status to see your accounts.");
      }
    }
    // The config is read, changed in one field and written back, so the other settings it holds
    // are carried over. With --clear `account` is empty here, and that empty string is what gets
    // stored.
    auto cfg = app->ReadPartialUserConfig();
    if (!cfg) return cfg.error();
    cfg->ActiveAccount = account;
    if (Err e = app->WriteUserConfig(*cfg)) return e;
    Json out = Json::object();
    out["active_account"] = account;
    return writeResult(app, opts, out,
                       clear ? "commands default to your personal account again\n"
                             : "commands now default to " + account + "\n");
  });
}

// Reports the active account, or the personal one when none is set, and says in `source` which of
// the two it was.
Err runCurrent(cli::AppPtr app, const Context& ctx, const cli::Options& opts) {
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    std::string source = "active";
    auto account = s.ActiveAccount();
    if (!account) return account.error();
    // An empty value is not an error: it means no account was chosen. The same variable then takes
    // the personal slug, so its error has to be checked again.
    if (account->empty()) {
      account = s.PersonalAccountSlug();
      if (!account) return account.error();
      source = "personal";
    }
    Json out = Json::object();
    out["account"] = *account;
    out["source"] = source;
    return writeResult(app, opts, out,
                       source == "active" ? *account + "\n" : *account + " (your personal account, the default)\n");
  });
}

// Shared by profile and set-profile, so a change prints the profile just as a later look at it
// would.
Err writeProfile(cli::AppPtr app, const cli::Options& opts, const profileOutput& p) {
  std::string text = p.Account + " (" + p.Kind + ")\n";
  // Pointers into `p`, used only within this call. The order of the table is the order of the
  // printed lines, and a field with an empty value gets no line: an account with just a website
  // prints its heading and "website: ...".
  const std::pair<const char*, const std::string*> kLines[] = {
      {"name", &p.DisplayName}, {"description", &p.Description}, {"website", &p.Website}, {"created", &p.CreatedAt}};
  for (const auto& [label, value] : kLines) {
    if (!value->empty()) text += std::string(label) + ": " + *value + "\n";
  }
  return writeResult(app, opts, p.ToJSON(), text);
}

// Filled by position, so the order must follow the fields of profileOutput. All six are strings,
// and the compiler would accept two of them swapped.
profileOutput profileFromProto(const api::AccountProfile& p) {
  return {p.account(), p.kind(), p.display_name(), p.description(), p.website(), p.created_at()};
}

Err runProfile(cli::AppPtr app, const Context& ctx, const std::string& accountArg, const cli::Options& opts) {
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::GetAccountProfileRequest req;
    req.set_account(TrimSpace(accountArg));
    auto resp = sessionCall<api::AuthService>(s, "AuthService/GetAccountProfile", req,
                                              &api::AuthService::Stub::GetAccountProfile);
    if (!resp) return resp.error();
    return writeProfile(app, opts, profileFromProto(*resp));
  });
}

// What the user asked to change. Each text counts only when its flag is set, because an empty text
// is a real value: --name "" clears the name, while leaving --name out keeps it.
struct profileChange {
  bool nameGiven = false, descriptionGiven = false, websiteGiven = false;
  std::string name, description, website;
};

// Reads the profile, puts the given texts over it and sends the whole back. A failed read returns
// before anything is changed.
Err runSetProfile(cli::AppPtr app, const Context& ctx, const std::string& accountArg, const profileChange& c,
                  const cli::Options& opts) {
  // Looks at the flags and not at the texts, so --description "" is accepted as a change. A call
  // without any of the three options ends here, before a session is opened.
  if (!c.nameGiven && !c.descriptionGiven && !c.websiteGiven) {
    return Error("nothing_to_change", "nothing to change", "Pass --name, --description or --website.");
  }
  std::string account = TrimSpace(accountArg);
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::GetAccountProfileRequest get;
    get.set_account(account);
    auto current = sessionCall<api::AuthService>(s, "AuthService/GetAccountProfile", get,
                                                 &api::AuthService::Stub::GetAccountProfile);
    if (!current) return current.error();
    // The update replaces all three texts: the ones not given stay as read.
    api::UpdateAccountProfileRequest req;
    req.set_account(account);
    // With only --website given, the name and description sent are the ones from `current`.
    // Sending empty strings for them would wipe both.
    req.set_display_name(c.nameGiven ? c.name : current->display_name());
    req.set_description(c.descriptionGiven ? c.description : current->description());
    req.set_website(c.websiteGiven ? c.website : current->website());
    auto resp = sessionCall<api::AuthService>(s, "AuthService/UpdateAccountProfile", req,
                                              &api::AuthService::Stub::UpdateAccountProfile);
    if (!resp) return resp.error();
    return writeProfile(app, opts, profileFromProto(*resp));
  });
}

Err runChooseUsername(cli::AppPtr app, const Context& ctx, const std::string& arg, const cli::Options& opts) {
  // Trimming must come first, since stripAt looks only at the first character: " @ann " becomes
  // "@ann" and then "ann". A lone "@" ends up empty and is refused below.
  std::string username = stripAt(TrimSpace(arg));
  if (username.empty()) {
    return Error("invalid_args", "username is required", "Usage: tw account choose-username <username>");
  }
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::ChooseUsernameRequest req;
    req.set_username(username);
    auto resp = sessionCall<api::AuthService>(s, "AuthService/ChooseUsername", req,
                                              &api::AuthService::Stub::ChooseUsername);
    if (!resp) return resp.error();
    // The output is built from the server's answer, not from the name that was typed.
    chooseUsernameOutput out{resp->subject_id(), resp->account()};
    return cli::WriteSchemaOutput(app->Stdout(), opts, out.ToJSON(), [&]() -> Err {
      app->Stdout() << "created personal account " << out.Account << " (home slice " << out.Account << "/home)\n";
      return {};
    });
  });
}

}  // namespace

// The roles checkRole accepts, also joined in this order for its error message. Entries must be
// lower case, because checkRole lowers the input before comparing. The list is built on first use
// and lives until the program ends, so the reference stays valid.
const std::vector<std::string>& memberRoles() {
  static const std::vector<std::string> kRoles = {"owner", "admin", "writer", "member", "contributor", "reader"};
  return kRoles;
}

// The table sessionCall applies to a failed call unless told not to. It is keyed by status, so one
// hint has to suit every command that can receive that status, which is why the wording is
// general.
const cli::DomainErrorOverrides& accountErrorOverrides() {
  static const cli::DomainErrorOverrides kOverrides = {
      {StatusCode::NotFound, {"", "", "Check the account and username, and that you are a member.", nullptr}},
      {StatusCode::AlreadyExists,
       {"", "", "Pick another name, or change an existing member's role with tw account set-member.", nullptr}},
      {StatusCode::PermissionDenied,
       {"", "", "Members, invitations and organization profiles are managed by owners and admins.", nullptr}},
      {StatusCode::ResourceExhausted, {"limit_reached", "", "", nullptr}},
      {StatusCode::FailedPrecondition,
       {"", "", "",
        [](const std::string& message) -> std::string {
          // A failed precondition can have many causes, and this one is told apart by the words of
          // the server's message. If that wording changes the hint disappears, but the error
          // itself is still reported.
          if (message.find("invite them") == std::string::npos) return "";
          return "Run tw account invite <org> <username> --role <role>; they join when they accept.";
        }}},
  };
  return kOverrides;
}

// The three identifying fields are added without condition. The rest go through AddOmitEmpty,
// because some callers do not fill them: set-member sets only username, subject id and role.
Json memberOutput::ToJSON() const {
  JSONObject o;
  o.Add("username", Username);
  o.Add("subject_id", SubjectID);
  o.Add("role", Role);
  o.AddOmitEmpty("display_name", DisplayName);
  o.AddOmitEmpty("kind", Kind);
  o.AddOmitEmpty("you", You);
  o.AddOmitEmpty("claimed_agent", ClaimedAgent);
  return std::move(o).Build();
}

// Members keep the order the server sent, as nothing sorts them on the way from membersFromProto.
Json membersOutput::ToJSON() const {
  JSONObject o;
  o.Add("account", Account);
  o.AddOmitEmpty("kind", Kind);
  Json list = Json::array();  // never null
  for (const auto& m : Members) list.push_back(m.ToJSON());
  o.Add("members", std::move(list));
  return std::move(o).Build();
}

Json profileOutput::ToJSON() const {
  JSONObject o;
  o.Add("account", Account);
  o.Add("kind", Kind);
  o.AddOmitEmpty("display_name", DisplayName);
  o.AddOmitEmpty("description", Description);
  o.AddOmitEmpty("website", Website);
  o.AddOmitEmpty("created_at", CreatedAt);
  return std::move(o).Build();
}

Json chooseUsernameOutput::ToJSON() const {
  JSONObject o;
  o.Add("subject_id", SubjectID);
  o.Add("account", Account);
  return std::move(o).Build();
}

// Fills the first five fields by position, in the order memberOutput declares them. You and
// ClaimedAgent stay false; runMembers sets them afterwards, and create-org leaves them so.
std::vector<memberOutput> membersFromProto(const google::protobuf::RepeatedPtrField<api::AccountMember>& members) {
  std::vector<memberOutput> out;
  for (const auto& m : members) out.push_back({m.username(), m.subject_id(), m.role(), m.display_name(), m.kind()});
  return out;
}

void printMembers(std::ostream& w, const std::vector<memberOutput>& members) {
  for (const auto& m : members) {
    // Falls back to the subject id, so that a member without a username can still be identified.
    w << (m.Username.empty() ? m.SubjectID : m.Username) << "\t" << m.Role;
    std::vector<std::string> notes;
    if (!m.DisplayName.empty()) notes.push_back(m.DisplayName);
    if (!m.Kind.empty()) notes.push_back(m.Kind);
    if (m.ClaimedAgent) notes.push_back("claimed this agent");
    if (m.You) notes.push_back("you");
    // The second tab is written only when there are notes. A full line reads
    // "ann<tab>owner<tab>(Ann, person, you)", and one without notes ends after the role.
    if (!notes.empty()) w << "\t(" << Join(notes, ", ") << ")";
    w << "\n";
  }
}

// Builds six subcommands in place and takes the others from the functions in the members and CI
// files. Each Run closure keeps the `opts` pointer, so the options must outlive the returned
// command.
std::unique_ptr<cli::Command> NewCommand(cli::AppPtr app, cli::Options* opts) {
  using cli::Command;
  auto account = std::make_unique<Command>(
      "account", "Manage accounts: organizations, members, invitations, profiles and the active account");
  account->Annotations[std::string(cli::kSchemaGroup)] = "true";
  account->Run = cli::RequireSubcommand("account");

  auto choose = std::make_unique<Command>("choose-username <username>",
                                          "Create your personal account and home slice by choosing a username");
  choose->Aliases = {"claim-username"};
  choose->Args = cli::ExactArgs(1, "tw account choose-username <username>");
  cli::WithSchemaOutput<chooseUsernameOutput>(choose.get());
  cli::SendsText(choose.get());
  choose->Run = [app, opts](const Context& ctx, Command&, const Args& a) -> Err {
    return runChooseUsername(app, ctx, a[0], cli::Options(*opts));
  };

  auto createOrg = std::make_unique<Command>("create-org <slug>", "Create an organization account; you become its owner");
  createOrg->Args = cli::ExactArgs(1, "tw account create-org <slug> [--owner <username>]...");
  // Each --owner adds one entry to the list, so "--owner ann --owner bob" arrives in runCreateOrg
  // as two names. The default is an empty list.
  createOrg->Flags().StringArray("owner", "", {},
                                 "username of an initial owner; repeat for several (operators only; default: you)");
  cli::SendsText(createOrg.get());
  createOrg->Run = [app, opts](const Context& ctx, Command& c, const Args& a) -> Err {
    return runCreateOrg(app, ctx, a[0], c.Flags().GetStringArray("owner"), cli::Options(*opts));
  };

  auto use = std::make_unique<Command>("use [<account>]",
                                       "Make an account you belong to the default for commands (like tw slice list)");
  // No argument is allowed at this stage because of --clear; runUse decides whether the
  // combination makes sense.
  use->Args = cli::MaxArgs(1, "tw account use <account> | tw account use --clear");
  use->Flags().Bool("clear", "", false, "go back to your personal account");
  cli::SendsText(use.get());
  use->Run = [app, opts](const Context& ctx, Command& c, const Args& a) -> Err {
    return runUse(app, ctx, a.empty() ? "" : a[0], c.Flags().GetBool("clear"), cli::Options(*opts));
  };

  auto current = std::make_unique<Command>("current", "Show the account commands default to");
  current->Args = cli::ExactArgs(0, "tw account current");
  current->Run = [app, opts](const Context& ctx, Command&, const Args&) -> Err {
    return runCurrent(app, ctx, cli::Options(*opts));
  };

  auto profile = std::make_unique<Command>("profile <account>", "Show an account's public profile");
  profile->Args = cli::ExactArgs(1, "tw account profile <account>");
  cli::SendsText(profile.get());
  profile->Run = [app, opts](const Context& ctx, Command&, const Args& a) -> Err {
    return runProfile(app, ctx, a[0], cli::Options(*opts));
  };

  auto setProfile = std::make_unique<Command>("set-profile <account>",
                                              "Change an account's display name, description or website");
  setProfile->Args = cli::ExactArgs(1, "tw account set-profile <account> [--name ...] [--description ...] [--website ...]");
  auto& pf = setProfile->Flags();
  // The limits in these help texts are not checked by runSetProfile, which sends the texts as
  // typed.
  pf.String("name", "", "", "display name (at most 64 characters; empty clears it)");
  pf.String("description", "", "", "description (at most 280 characters)");
  pf.String("website", "", "", "an http or https URL");
  cli::SendsText(setProfile.get());
  setProfile->Run = [app, opts](const Context& ctx, Command& c, const Args& a) -> Err {
    const auto& f = c.Flags();
    // Positional again: three flags, then three texts, both in the order name, description,
    // website. Changed is asked as well as GetString, because the default "" looks the same as an
    // explicit empty value.
    profileChange ch{f.Changed("name"),      f.Changed("description"),      f.Changed("website"),
                     f.GetString("name"),    f.GetString("description"),    f.GetString("website")};
    return runSetProfile(app, ctx, a[0], ch, cli::Options(*opts));
  };

  // Ownership moves into the group here and the local pointers are null afterwards, so each
  // command must be fully set up before this point.
  account->AddCommand(std::move(choose));
  account->AddCommand(std::move(createOrg));
  account->AddCommand(membersCommand(app, opts));
  account->AddCommand(setMemberCommand(app, opts));
  account->AddCommand(removeMemberCommand(app, opts));
  account->AddCommand(inviteCommand(app, opts));
  account->AddCommand(invitationsCommand(app, opts));
  // One function makes both commands: true gives accept, false gives decline.
  account->AddCommand(respondCommand(app, opts, true));
  account->AddCommand(respondCommand(app, opts, false));
  account->AddCommand(cancelInviteCommand(app, opts));
  account->AddCommand(std::move(use));
  account->AddCommand(std::move(current));
  account->AddCommand(std::move(profile));
  account->AddCommand(std::move(setProfile));
  account->AddCommand(ciRunnersCommand(app, opts));
  account->AddCommand(setCIDaemonCommand(app, opts));
  return account;
}

}  // namespace tw::auth::account
