// account ci-runners and account set-ci-daemon: the account's default CI
// runner pool.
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
using cli::Command;

// The two lists stay parallel: the name at index i belongs to the id at index i, which is how
// printCIRunners pairs them up.
ciRunnersOutput poolFromProto(const api::AccountCIDaemonsResponse& r) {
  return {r.account(), {r.daemon_ids().begin(), r.daemon_ids().end()},
          {r.daemon_names().begin(), r.daemon_names().end()}};
}

// Both commands end here, so listing the pool and changing it report the result in the same shape.
// The JSON is built up front, and the text form is passed along as a callback.
Err writePool(cli::AppPtr app, const cli::Options& opts, const ciRunnersOutput& pool) {
  return cli::WriteSchemaOutput(app->Stdout(), opts, pool.ToJSON(), [&]() -> Err {
    printCIRunners(app->Stdout(), pool.Account, pool.DaemonIDs, pool.DaemonNames);
    return {};
  });
}

// `arg` is empty when no account was typed, and ResolveAccount is then left to settle which one is
// meant. Its error ends the command before any request is sent.
Err runCIRunners(cli::AppPtr app, const Context& ctx, const std::string& arg, const cli::Options& opts) {
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    auto account = s.ResolveAccount(arg);
    if (!account) return account.error();
    api::GetAccountCIDaemonsRequest req;
    req.set_account(*account);
    auto resp = sessionCall<api::SliceService>(s, "SliceService/GetAccountCIDaemons", req,
                                               &api::SliceService::Stub::GetAccountCIDaemons);
    if (!resp) return resp.error();
    return writePool(app, opts, poolFromProto(*resp));
  });
}

Err runSetCIDaemon(cli::AppPtr app, const Context& ctx, const std::string& accountArg,
                   const std::string& daemonArg, bool add, bool remove, const cli::Options& opts) {
  // Checked before a session is opened, so the contradiction costs no server call. With neither
  // flag both fields go out false, which is the plain "set the default" form.
  if (add && remove) {
    return Error("invalid_args", "--add and --remove cannot be used together", "Run the command once for each.");
  }
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::SetAccountCIDaemonRequest req;
    req.set_account(TrimSpace(accountArg));
    // An empty id is passed on and not rejected here, because \"\" is the documented way to clear
    // the pool.
    req.set_daemon_id(TrimSpace(daemonArg));
    req.set_add(add);
    req.set_remove(remove);
    auto resp = sessionCall<api::SliceService>(s, "SliceService/SetAccountCIDaemon", req,
                                               &api::SliceService::Stub::SetAccountCIDaemon);
    if (!resp) return resp.error();
    return writePool(app, opts, poolFromProto(*resp));
  });
}

}  // namespace

// The keys repeat those of ciRunnersOutput::JSONFields() in the same order, so a change to one
// needs the same change in the other.
Json ciRunnersOutput::ToJSON() const {
  JSONObject o;
  o.Add("account", Account);
  o.Add("daemon_ids", DaemonIDs.empty() ? Json(nullptr) : Json(DaemonIDs));
  o.Add("daemon_names", DaemonNames.empty() ? Json(nullptr) : Json(DaemonNames));
  return std::move(o).Build();
}

void printCIRunners(std::ostream& w, const std::string& account, const std::vector<std::string>& ids,
                    const std::vector<std::string>& names) {
  if (ids.empty()) {
    w << "no CI runners configured for " << account << "\n";
    return;
  }
  w << "account: " << account << "\n";
  for (size_t i = 0; i < ids.size(); i++) {
    // The name list may be shorter than the id list; an id without a name gets an empty one
    // instead of a read past the end.
    std::string name = i < names.size() ? names[i] : "";
    w << "  " << i + 1 << ". ";
    // For id "d1" named "builder" the first line is "  1. builder (d1)". With no name, or a name
    // equal to the id, it is "  1. d1", so the id is not shown twice.
    if (!name.empty() && name != ids[i]) {
      w << name << " (" << ids[i] << ")\n";
    } else {
      w << ids[i] << "\n";
    }
  }
}

std::unique_ptr<Command> ciRunnersCommand(cli::AppPtr app, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("ci-runners [account]",
                                       "List an account's default CI runner pool (inherited by all slices)");
  cmd->Args = cli::MaxArgs(1, "tw account ci-runners [account]");
  cli::WithSchemaOutput<ciRunnersOutput>(cmd.get());
  cli::SendsText(cmd.get());
  // `opts` is captured as a pointer and read only when the command runs, so what it points to must
  // outlive the command.
  cmd->Run = [app, opts](const Context& ctx, Command&, const Args& a) -> Err {
    return runCIRunners(app, ctx, a.empty() ? "" : a[0], cli::Options(*opts));
  };
  return cmd;
}

std::unique_ptr<Command> setCIDaemonCommand(cli::AppPtr app, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("set-ci-daemon <account> <daemon-id>",
                                       "Set an account's default CI runner, or add/remove one in its pool");
  cmd->Long =
      "Set the default CI runner pool for an account. Every slice under /<account> inherits this pool\n"
      "unless it configures its own slice override. Pass --add to append a backup runner, --remove to\n"
      "remove one, or \"\" as <daemon-id> to clear the pool.";
  cmd->Args = cli::ExactArgs(2, "tw account set-ci-daemon <account> <daemon-id> [--add|--remove]");
  cmd->Flags().Bool("add", "", false, "add the daemon to the account's CI runner pool");
  cmd->Flags().Bool("remove", "", false, "remove the daemon from the account's CI runner pool");
  cli::WithSchemaOutput<ciRunnersOutput>(cmd.get());
  cli::SendsText(cmd.get());
  // ExactArgs(2) above is what makes a[0] and a[1] valid here.
  cmd->Run = [app, opts](const Context& ctx, Command& c, const Args& a) -> Err {
    return runSetCIDaemon(app, ctx, a[0], a[1], c.Flags().GetBool("add"), c.Flags().GetBool("remove"),
                          cli::Options(*opts));
  };
  return cmd;
}

}  // namespace tw::auth::account
