// slice set-ci-daemon and the CI secrets of one slice (slice secret set, rm,
// ls).
#include <optional>
#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/app.h"
#include "cli/errors.h"
#include "cli/schema_meta.h"
#include "cli/slice_records.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "slices/secret_cmd.h"
#include "slices/slice_internal.h"

namespace tw::slices {
namespace {

// Builds the commands that choose a slice's CI daemons and that set, remove and list the CI
// secrets of one slice. Each Run lambda hands its arguments to a run function, which opens a slice
// session, copies the slice reference into a request, sends it with sliceCall and writes text or
// JSON. Checks that need no server, and the reading of a secret value, come before the session is
// opened. The lambdas keep the opts pointer and read through it only when the command runs, so the
// options must outlive the commands.
struct sliceSecretOutput {
  std::string Name, SecretID;
  std::vector<std::string> Paths;
  Json ToJSON() const {
    JSONObject o;
    o.Add("name", Name);
    o.Add("secret_id", SecretID);
    o.Add("paths", Paths);
    return std::move(o).Build();
  }
};

// Two rows of the secret commands' table.
const cli::DomainErrorOverrides& sliceSecretOverrides() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. Both rows must exist in the secret package's table, because at() does not
  // tolerate a missing key. Other statuses get no hint from this table.
  static const cli::DomainErrorOverrides kTable = [] {
    const auto& all = secret::ErrorOverrides();
    return cli::DomainErrorOverrides{{StatusCode::FailedPrecondition, all.at(StatusCode::FailedPrecondition)},
                                     {StatusCode::PermissionDenied, all.at(StatusCode::PermissionDenied)}};
  }();
  return kTable;
}

// Sends add and remove as they are; the command's Run has already refused the case where both are
// true. With both false the request is a plain set, and an empty daemon id is passed on to the
// server unchanged.
Err runSliceSetCIDaemon(const cli::Runner& r, const Context& ctx, const std::string& arg, const std::string& daemon,
                        bool add, bool remove, const cli::Options& opts) {
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::SetSliceCIDaemonRequest req;
        *req.mutable_slice() = ref;
        req.set_daemon_id(daemon);
        req.set_add(add);
        req.set_remove(remove);
        auto reply = sliceCall(s, "SliceService/SetSliceCIDaemon", req, &api::SliceService::Stub::SetSliceCIDaemon);
        if (!reply) {
          const StatusError* st = StatusOf(reply.error());
          // NotFound alone does not say what was not found, so the message text decides whether
          // the daemon hint fits. The match depends on the server's wording: if that changes, the
          // user gets the plain error below instead. StatusOf can give null, hence the first test.
          if (st && st->code == StatusCode::NotFound && reply.error().Text().find("daemon not found") != std::string::npos) {
            return UserError(
                "daemon_not_found", "there is no daemon " + daemon + " that you can use",
                "A CI daemon runs a slice's checks and holds its secrets, so you can name the daemons you registered "
                "or that belong to an account you own or administer, and the daemons their owners exposed to this "
                "slice. tw agent status --slice " +
                    arg + " lists them; the owner of any other daemon can expose it with tw agent expose <daemon> " +
                    arg + ".");
          }
          return reply.error();
        }
        return cli::WriteSchemaOutput(r.out(), opts, cli::sliceToOutput(&*reply).ToJSON(), [&]() -> Err {
          // An unset ref() would read as an empty default message, so a null pointer is passed to
          // tell the label function that the reply has no reference.
          r.out() << "updated slice "
                  << TerminalSafeLine(cli::sliceRefLabel(reply->has_ref() ? &reply->ref() : nullptr)) << "\n";
          cli::writeSliceText(r.out(), &*reply);
          return {};
        });
      },
      {});
}

// The name is checked first, then the value is obtained, and only then is the session opened. A
// bad name therefore fails before the user is asked to type anything, and no session is held open
// while standard input is read.
Err runSliceSecretSet(const cli::Runner& r, const Context& ctx, const std::string& arg, const std::string& name,
                      const std::optional<std::string>& given, const cli::Options& opts) {
  if (!secret::ValidName(name)) return secret::invalidNameError();
  std::string value;
  if (given) {
    value = *given;
  } else {
    // ReadValue takes an App, so the runner is wrapped in one. It also drops one trailing line
    // end, so a value piped in from echo arrives without its line feed.
    auto read = secret::ReadValue(cli::NewRunnerApp(r), name);
    if (!read) return read.error();
    value = std::move(*read);
  }
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::SetSliceSecretRequest req;
        *req.mutable_slice() = ref;
        req.set_name(name);
        req.set_value(value);
        auto done = sliceCall(s, "SliceService/SetSliceSecret", req, &api::SliceService::Stub::SetSliceSecret);
        // A failed precondition or a refused permission gets the same hint here as in the secret
        // commands.
        if (!done) return cli::WithDomainErrorHints(done.error(), sliceSecretOverrides());
        // The result names the secret and the slice but leaves out the value, so secrets do not
        // reach the output or logs made from it.
        Json out = Json::object();
        out["name"] = name;
        out["set"] = true;
        out["slice"] = colonRef(ref);
        return writeResult(r, opts, out, "set secret " + name + " for slice " + colonRef(ref) + "\n");
      },
      {});
}

Err runSliceSecretRemove(const cli::Runner& r, const Context& ctx, const std::string& arg, const std::string& name,
                         const cli::Options& opts) {
  // Applies the same name rule as set, before any session: ci-token fails here for its lower-case
  // letters and its hyphen.
  if (!secret::ValidName(name)) return secret::invalidNameError();
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::DeleteSliceSecretRequest req;
        *req.mutable_slice() = ref;
        req.set_name(name);
        auto done = sliceCall(s, "SliceService/DeleteSliceSecret", req, &api::SliceService::Stub::DeleteSliceSecret);
        if (!done) return cli::WithDomainErrorHints(done.error(), sliceSecretOverrides());
        Json out = Json::object();
        out["deleted"] = true;
        out["name"] = name;
        out["slice"] = colonRef(ref);
        return writeResult(r, opts, out, "removed secret " + name + " from slice " + colonRef(ref) + "\n");
      },
      {});
}

Err runSliceSecretList(const cli::Runner& r, const Context& ctx, const std::string& arg, const cli::Options& opts) {
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::ListSliceSecretsRequest req;
        *req.mutable_slice() = ref;
        auto reply = sliceCall(s, "SliceService/ListSliceSecrets", req, &api::SliceService::Stub::ListSliceSecrets);
        if (!reply) return reply.error();
        // JSON is handled before the quiet test, so quiet does not suppress it.
        if (opts.JSONOutput()) {
          Json out = Json::object();
          // An empty list is written as null, not as an empty array, whereas the secrets key below
          // is left out altogether when there are none. Readers of this output depend on both
          // forms.
          out["names"] = reply->names().empty()
                             ? Json(nullptr)
                             : Json(std::vector<std::string>(reply->names().begin(), reply->names().end()));
          if (!reply->secrets().empty()) {
            Json arr = Json::array();
            for (const auto& sec : reply->secrets()) {
              // The fields are filled by position. Name and SecretID are both strings, so swapping
              // them in the struct would still compile and exchange the two in the output.
              arr.push_back(
                  sliceSecretOutput{sec.name(), sec.secret_id(), {sec.paths().begin(), sec.paths().end()}}.ToJSON());
            }
            out["secrets"] = std::move(arr);
          }
          return cli::WriteJSONOutput(r.out(), opts, out);
        }
        // The call has been made by now, so a quiet run still reports a server error through its
        // result.
        if (opts.Quiet) return {};
        for (const auto& n : reply->names()) r.out() << TerminalSafeLine(n) << "\n";
        return {};
      },
      {});
}

}  // namespace

std::unique_ptr<Command> sliceSetCIDaemonCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("set-ci-daemon <slice|account:slice> <daemon-id>",
                                       "Set the slice CI daemon, or add one to its pool");
  cmd->Long =
      "Set the daemon that runs the slice's CI checks.\n"
      "A slice can have a pool of CI daemons: --add appends one, --remove takes one out.\n"
      "Each check run goes to the first daemon of the pool that is online, and a run waiting on a daemon that went\n"
      "away moves to the next one. An empty daemon id clears the pool.";
  // Both arguments are required even to clear the pool: the empty daemon id has to be passed
  // explicitly, as "".
  cmd->Args = cli::ExactArgs(2, "tw slice set-ci-daemon <slice|account:slice> <daemon-id> [--add|--remove]");
  // The flags get raw pointers to these values, and the copies of the shared pointers in Run keep
  // them alive after this function returns. Capturing only the raw pointers would leave them
  // dangling.
  auto add = std::make_shared<bool>(false), remove = std::make_shared<bool>(false);
  cmd->Flags().Bool("add", "", false, "add the daemon to the slice's pool of CI daemons", add.get());
  cmd->Flags().Bool("remove", "", false, "take the daemon out of the slice's pool", remove.get());
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, add, remove](const Context& ctx, Command&, const Args& a) -> Err {
    // Refused here, before a session is opened, so the server does not receive a request with both
    // set.
    if (*add && *remove) {
      return UserError("invalid_args", "--add and --remove cannot be used together", "Run the command once for each.");
    }
    return runSliceSetCIDaemon(r, ctx, a[0], a[1], *add, *remove, *opts);
  };
  return cmd;
}

std::unique_ptr<Command> sliceSecretCommand(const cli::Runner& r, cli::Options* opts) {
  auto group = std::make_unique<Command>("secret", "Manage the CI secrets of one slice");
  group->Long =
      "These commands manage the secrets that reach one slice. A secret shared with other slices,\n"
      "or with every slice of the account, is managed with tw secret.";
  group->Annotations["schema-group"] = "true";
  // The group does nothing by itself; a call without a subcommand ends here.
  group->Run = cli::RequireSubcommand("slice secret");

  auto set = std::make_unique<Command>("set <slice|account:slice> <NAME> [value]",
                                       "Set a CI secret of this slice only, reading the value from stdin");
  set->Args = cli::RangeArgs(2, 3, "tw slice secret set <slice|account:slice> <NAME> < value");
  cli::SendsText(set.get());
  set->Run = [r, opts](const Context& ctx, Command&, const Args& a) -> Err {
    // An optional keeps a value that was given but is empty apart from no value at all; only the
    // latter makes runSliceSecretSet read standard input.
    std::optional<std::string> value;
    if (a.size() == 3) {
      // The note goes to the error stream, so JSON on standard output stays parseable. It repeats
      // the slice and the name but not the value.
      r.errOut() << "note: a value on the command line is kept in shell history and shown in the process list "
                    "while tw runs; pipe it in instead: printf %s "
                    "\"$VALUE\" | tw slice secret set "
                 << a[0] << " " << a[1] << "\n";
      value = a[2];
    }
    return runSliceSecretSet(r, ctx, a[0], a[1], value, *opts);
  };
  // The move leaves set null, so its arguments and Run must be in place before this line. The same
  // holds for rm and ls.
  group->AddCommand(std::move(set));

  auto rm = std::make_unique<Command>("rm <slice|account:slice> <NAME>", "Remove a CI secret from this slice");
  rm->Aliases = {"delete", "remove"};
  rm->Args = cli::ExactArgs(2, "tw slice secret rm <slice|account:slice> <NAME>");
  cli::SendsText(rm.get());
  rm->Run = [r, opts](const Context& ctx, Command&, const Args& a) {
    return runSliceSecretRemove(r, ctx, a[0], a[1], *opts);
  };
  group->AddCommand(std::move(rm));

  auto ls = std::make_unique<Command>("ls <slice|account:slice>",
                                      "List the names of the CI secrets that reach this slice");
  ls->Args = cli::ExactArgs(1, "tw slice secret ls <slice|account:slice>");
  cli::SendsText(ls.get());
  ls->Run = [r, opts](const Context& ctx, Command&, const Args& a) {
    return runSliceSecretList(r, ctx, a[0], *opts);
  };
  group->AddCommand(std::move(ls));
  return group;
}

}  // namespace tw::slices
