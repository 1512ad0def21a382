// The secret group: ls, create, update and rm over SecretService, the value
// reader and the group's error overrides.
#include "slices/secret_cmd.h"

#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/model.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "proto/core/v1/secret.grpc.pb.h"
#include "rpc/call.h"

#include <grpcpp/channel.h>
#include "slices/commands.h"

namespace tw::slices::secret {
namespace {

namespace api = tarnwick::core::v1;
using cli::Command;
using Args = std::vector<std::string>;

// The record of a secret; never its value.
struct output {
  std::string ID, Account, Name;
  std::vector<std::string> Paths;
  std::string CreatedBy, UpdatedBy, CreatedAt, UpdatedAt;

  // These names mirror the keys ToJSON writes, in the same order, so a field added to one has to
  // be added to the other.
  static std::vector<std::string> JSONFields() {
    return {"id", "account", "name", "paths", "created_by", "updated_by", "created_at", "updated_at"};
  }
  // paths is added even when the list is empty, while the four creation and update stamps go
  // through AddOmitEmpty, so a reader of the JSON should not count on those keys being there.
  Json ToJSON() const {
    JSONObject o;
    o.Add("id", ID);
    o.Add("account", Account);
    o.Add("name", Name);
    o.Add("paths", Paths);
    o.AddOmitEmpty("created_by", CreatedBy);
    o.AddOmitEmpty("updated_by", UpdatedBy);
    o.AddOmitEmpty("created_at", CreatedAt);
    o.AddOmitEmpty("updated_at", UpdatedAt);
    return std::move(o).Build();
  }
  // Makes each folder fit for a terminal line and then joins them, so callers print the result as
  // it is. For example, /acme/a and /acme/b give "/acme/a,/acme/b", and an empty list gives "no
  // folders".
  std::string folderLabel() const {
    if (Paths.empty()) return "no folders";
    std::vector<std::string> cells;
    for (const auto& p : Paths) cells.push_back(TerminalSafeLine(p));
    return Join(cells, ",");
  }
};

// Copies the record out of the RPC message so that printing does not depend on the response. A
// message with no scope leaves Paths empty, which folderLabel then shows as "no folders".
output toOutput(const api::Secret& s) {
  output o;
  o.ID = s.id();
  o.Account = s.account();
  o.Name = s.name();
  if (s.has_scope()) o.Paths.assign(s.scope().paths().begin(), s.scope().paths().end());
  o.CreatedBy = s.created_by();
  o.UpdatedBy = s.updated_by();
  o.CreatedAt = s.created_at();
  o.UpdatedAt = s.updated_at();
  return o;
}

// The scope flags of create and update.
struct scopeFlags {
  std::vector<std::string> paths;
  std::vector<std::string> slices;
  bool allSlices = false;

  // True once one of the three flags has been given. runCreate uses this to decide whether to fall
  // back to the workspace folder, and runUpdate to tell a full replacement of the folders from an
  // edit or no change.
  bool set() const { return !paths.empty() || !slices.empty() || allSlices; }
  // The flags write straight into this object's fields through the pointers passed here, so the
  // object must stay at one address for as long as the command can be parsed. The create argument
  // changes only the help texts; the flag names and targets are the same either way.
  void registerFlags(Command& cmd, bool create) {
    auto& f = cmd.Flags();
    if (create) {
      f.StringArray("path", "", {},
                    "a folder it applies to, with everything below it, such as /acme/services (default: current "
                    "workspace folder; repeatable)",
                    &paths);
      f.StringArray("slice", "", {}, "deprecated: prefer --path; targets the folders of a slice (repeatable)",
                    &slices);
    } else {
      f.StringArray("path", "", {}, "apply it to exactly these folders (repeatable)", &paths);
      f.StringArray("slice", "", {}, "apply it to exactly these slices' folders (repeatable)", &slices);
    }
    // Marked hidden but still parsed, and it counts in set() like the other two flags.
    f.Bool("all-slices", "", false, "apply it to the whole account (same as --path /<account>)", &allSlices).Hidden =
        true;
  }
};

// A --slice value: account:slice or account/slice, else a slug of `account`.
Result<api::SliceRef> secretSliceRef(const std::string& account, const std::string& value) {
  std::string v = TrimSpace(value);
  api::SliceRef ref;
  // A separator means the value names its own account, which then takes the place of the account
  // argument. With account acme, "web" becomes slice web of acme, while "other:web" is parsed as a
  // full reference.
  if (v.find(':') != std::string::npos || v.find('/') != std::string::npos) {
    auto parts = cli::ParseSliceRef(v);
    if (!parts) return parts.error();
    ref.set_account(parts->account);
    ref.set_slice(parts->slice);
    return ref;
  }
  auto slug = cli::NormalizeSlug(v, "slice");
  if (!slug) return slug.error();
  ref.set_account(account);
  ref.set_slice(*slug);
  return ref;
}

// Turns the flags into the request's scope and stops at the first value that does not parse, so a
// partly built scope is never returned. The account matters only for --slice values that do not
// name one. Paths are added in the order given, without removing duplicates.
Result<api::SecretScope> buildScope(const scopeFlags& f, const std::string& account) {
  api::SecretScope scope;
  scope.set_all_slices(f.allSlices);
  for (const auto& p : f.paths) {
    auto path = secretPathFlag(p);
    if (!path) return path.error();
    scope.add_paths(*path);
  }
  for (const auto& s : f.slices) {
    auto ref = secretSliceRef(account, s);
    if (!ref) return ref.error();
    *scope.add_slices() = *ref;
  }
  return scope;
}

// Runs one SecretService method on the session's connection and passes a failure through
// WrapError, so that the group's hints reach the user. Req and Resp are deduced from the stub
// method pointer; the method string is separate, so the two must be kept naming the same RPC.
template <class Req, class Resp>
Result<Resp> secretCall(cli::Session& s, const char* method, const Req& req,
                        grpc::Status (api::SecretService::Stub::*fn)(grpc::ClientContext*, const Req&, Resp*)) {
  auto& stub = s.Client<api::SecretService>();
  auto resp = rpc::Call(s.Conn(), s.Ctx(), method,
                        [&](grpc::ClientContext& c, Resp* out) -> grpc::Status { return (stub.*fn)(&c, req, out); });
  if (!resp) return WrapError(resp.error());
  return resp;
}

// JSON output is checked first, so it is written even when Quiet is also set; Quiet drops only the
// text line. The text is written unchanged, so callers must have passed server strings through
// TerminalSafeLine and added the newline.
Err writeResult(const cli::AppPtr& app, const cli::Options& opts, const Json& value, const std::string& text) {
  if (opts.JSONOutput()) return app->WriteJSONOutput(opts, value);
  if (!opts.Quiet) app->Stdout() << text;
  return {};
}

// The id a REF names: a sec_ id as it is, else the one secret of that name.
Result<std::string> resolveSecretRef(cli::Session& s, const std::string& accountArg, const std::string& refArg) {
  std::string ref = TrimSpace(refArg);
  // An id skips both the account lookup and the listing, so the account argument has no effect on
  // it and a wrong id shows up only in the RPC that uses it. Names follow the upper-case pattern
  // given in invalidNameError, so they cannot start with this lower-case prefix.
  if (HasPrefix(ref, "sec_")) return ref;
  auto account = s.ResolveAccount(accountArg);
  if (!account) return account.error();
  api::ListSecretsRequest req;
  req.set_account(*account);
  auto list = secretCall(s, "SecretService/ListSecrets", req, &api::SecretService::Stub::ListSecrets);
  if (!list) return list.error();
  std::vector<std::string> ids;
  // All matches are collected instead of stopping at the first, because one account can hold
  // several secrets of the same name. The comparison is exact and case-sensitive.
  for (const auto& sec : list->secrets()) {
    if (sec.name() == ref) ids.push_back(sec.id());
  }
  if (ids.size() == 1) return ids[0];
  if (ids.empty()) {
    return UserError("not_found", fmt::format("no secret {} in account {}", ref, *account),
                     "tw secret ls --account " + *account + " lists them.");
  }
  // Picking one of several matches could update or delete the wrong secret, so the error lists the
  // ids and asks for one of them.
  return UserError("ambiguous",
                   fmt::format("account {} has {} secrets named {} ({})", *account, ids.size(), ref, Join(ids, ", ")),
                   "Pass the secret's id.");
}

Err runList(const cli::AppPtr& app, const Context& ctx, const std::string& accountArg, const cli::Options& opts) {
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    auto account = s.ResolveAccount(accountArg);
    if (!account) return account.error();
    api::ListSecretsRequest req;
    req.set_account(*account);
    auto list = secretCall(s, "SecretService/ListSecrets", req, &api::SecretService::Stub::ListSecrets);
    if (!list) return list.error();
    std::vector<output> records;
    for (const auto& sec : list->secrets()) records.push_back(toOutput(sec));
    if (opts.JSONOutput()) {
      // Starting from an explicit array makes an account without secrets print an empty list under
      // "secrets" instead of null.
      Json arr = Json::array();
      for (const auto& rec : records) arr.push_back(rec.ToJSON());
      return app->WriteJSONOutput(opts, Json{{"secrets", std::move(arr)}});
    }
    if (opts.Quiet) return {};
    std::ostream& w = app->Stdout();
    if (records.empty()) w << "no secrets in " << *account << "\n";
    for (const auto& rec : records) {
      // The last column is the update time, followed by " by " and the updater only when one is
      // recorded.
      std::string stamp = TerminalSafeLine(rec.UpdatedAt);
      if (!rec.UpdatedBy.empty()) stamp += " by " + TerminalSafeLine(rec.UpdatedBy);
      w << TerminalSafeLine(rec.ID) << "\t" << TerminalSafeLine(rec.Name) << "\t" << rec.folderLabel() << "\t"
        << stamp << "\n";
    }
    return {};
  });
}

Err runCreate(const cli::AppPtr& app, const Context& ctx, const std::string& nameArg, std::string accountArg,
              scopeFlags flags, const cli::Options& opts) {
  // The flags and the account are taken by value because this default fills them in for this run
  // only, leaving the objects bound to the command line untouched.
  if (!flags.set()) {
    auto folder = cli::WorkspaceFolder(app->Cwd(), "");
    if (!folder) {
      return UserError("scope_required",
                       "choose the folders it applies to with --path (or run inside a workspace folder)",
                       "A secret reaches the CI checks and triggers defined in its folders and below them; --path "
                       "/<account> applies it to the whole account.");
    }
    flags.paths = {*folder};
    // The account is the folder's first segment. For /acme/services the second slash is at index
    // 5, so substr(1, 4) gives "acme"; for /acme there is no second slash and the huge count takes
    // the rest, again "acme". An --account given by the user is kept, and with explicit scope
    // flags nothing is inferred here.
    if (TrimSpace(accountArg).empty()) accountArg = folder->substr(1, folder->find('/', 1) - 1);
  }
  std::string name = TrimSpace(nameArg);
  // Checked before the session opens, so a bad name fails without a server call or a prompt for
  // the value.
  if (!ValidName(name)) return invalidNameError();
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    auto account = s.ResolveAccount(accountArg);
    if (!account) return account.error();
    auto scope = buildScope(flags, *account);
    if (!scope) return scope.error();
    // Read only after the account and scope have resolved, so nobody types or pipes in a secret
    // for a command that a bad flag was going to stop.
    auto value = ReadValue(app, name);
    if (!value) return value.error();
    api::CreateSecretRequest req;
    req.set_account(*account);
    req.set_name(name);
    req.set_value(*value);
    *req.mutable_scope() = *scope;
    auto created = secretCall(s, "SecretService/CreateSecret", req, &api::SecretService::Stub::CreateSecret);
    if (!created) return created.error();
    output rec = toOutput(*created);
    return writeResult(app, opts, rec.ToJSON(),
                       "created secret " + TerminalSafeLine(rec.Name) + " (" + TerminalSafeLine(rec.ID) + ") in " +
                           TerminalSafeLine(rec.Account) + " for " + rec.folderLabel() + "\n");
  });
}

struct updateFlags {
  std::string account;
  bool value = false;
  scopeFlags scope;
  std::vector<std::string> addPaths;
  std::vector<std::string> removePaths;
};

Err runUpdate(const cli::AppPtr& app, const Context& ctx, const std::string& ref, const updateFlags& f,
              const cli::Options& opts) {
  // The scope flags state the whole new set of folders, while --add-path and --remove-path change
  // the current one. Combining them would leave the result unclear, so the two kinds exclude each
  // other; --value goes with either or stands alone.
  const bool editPaths = !f.addPaths.empty() || !f.removePaths.empty();
  if (f.scope.set() && editPaths) {
    return UserError("invalid_argument", "use --path/--slice, or --add-path/--remove-path, not both");
  }
  if (!f.scope.set() && !editPaths && !f.value) {
    return UserError("invalid_argument", "nothing to change",
                     "Pass --value to replace the value (read from stdin), or change the folders with --path, "
                     "--slice, --add-path or --remove-path.");
  }
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    auto id = resolveSecretRef(s, f.account, ref);
    if (!id) return id.error();
    api::GetSecretRequest get;
    get.set_id(*id);
    // The current record is needed even when the reference was already an id: it supplies the
    // account for --slice, the folders to edit and the name shown in the prompt.
    auto current = secretCall(s, "SecretService/GetSecret", get, &api::SecretService::Stub::GetSecret);
    if (!current) return current.error();
    api::UpdateSecretRequest req;
    req.set_id(current->id());
    if (f.scope.set()) {
      // Short --slice values are resolved against the account that owns the secret, not against
      // --account, which serves only to look up a name.
      auto scope = buildScope(f.scope, current->account());
      if (!scope) return scope.error();
      *req.mutable_scope() = *scope;
    } else if (editPaths) {
      // The request carries the complete resulting list, so editing starts from a copy of the
      // current folders. Adds run before removes, so a folder given to both flags ends up removed.
      std::vector<std::string> paths(current->scope().paths().begin(), current->scope().paths().end());
      for (const auto& p : f.addPaths) {
        auto path = secretPathFlag(p);
        if (!path) return path.error();
        // Skips a folder that is already listed, so repeating an add does no harm. The comparison
        // is on exact strings, which is why the flag value is put in canonical form first.
        if (std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(*path);
      }
      for (const auto& p : f.removePaths) {
        auto path = secretPathFlag(p);
        if (!path) return path.error();
        // Removing a folder that is not in the list changes nothing and raises no error.
        std::erase(paths, *path);
      }
      // With only /acme/a listed, --remove-path /acme/a would empty the list and is refused with a
      // pointer to rm; adding /acme/b in the same command leaves one folder and goes through.
      if (paths.empty()) {
        return UserError("invalid_argument", "that would leave " + current->name() + " with no folders",
                         "Delete it with tw secret rm " + current->id() + " instead.");
      }
      api::SecretScope* scope = req.mutable_scope();
      for (const auto& p : paths) scope->add_paths(p);
    }
    // Comes after the folder checks so that a rejected edit does not first consume the input or
    // prompt. Without --value the request's value is left unset.
    if (f.value) {
      auto value = ReadValue(app, current->name());
      if (!value) return value.error();
      req.set_value(*value);
    }
    auto updated = secretCall(s, "SecretService/UpdateSecret", req, &api::SecretService::Stub::UpdateSecret);
    if (!updated) return updated.error();
    output rec = toOutput(*updated);
    return writeResult(app, opts, rec.ToJSON(),
                       "updated secret " + TerminalSafeLine(rec.Name) + " (" + TerminalSafeLine(rec.ID) + ") in " +
                           TerminalSafeLine(rec.Account) + " for " + rec.folderLabel() + "\n");
  });
}

Err runRemove(const cli::AppPtr& app, const Context& ctx, const std::string& ref, const std::string& account,
              const cli::Options& opts) {
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    // A name is resolved to exactly one id before anything is deleted, so an unknown or ambiguous
    // name ends here. An id goes straight to the delete call without a lookup.
    auto id = resolveSecretRef(s, account, ref);
    if (!id) return id.error();
    api::DeleteSecretRequest req;
    req.set_id(*id);
    auto done = secretCall(s, "SecretService/DeleteSecret", req, &api::SecretService::Stub::DeleteSecret);
    if (!done) return done.error();
    // Reports the id that was sent, not a record from the response, so the JSON form is a single
    // "deleted" key.
    return writeResult(app, opts, Json{{"deleted", *id}}, "deleted secret " + TerminalSafeLine(*id) + "\n");
  });
}

}  // namespace

bool ValidName(const std::string& name) { return model::ValidSliceSecretName(name); }

// The pattern is spelled out in the message while the check itself lives in
// model::ValidSliceSecretName, so a change to the rule has to be made in both places.
Err invalidNameError() {
  return UserError("invalid_secret_name", "secret name must match ^[A-Z_][A-Z0-9_]*$",
                   "Use an environment-variable style name such as CI_TOKEN.");
}

// The table is built once, on first use, and then shared by reference; C++ makes that
// initialization run once even with several threads. Two of the codes set only a Hint, while
// Unimplemented also sets the Message.
const cli::DomainErrorOverrides& ErrorOverrides() {
  static const cli::DomainErrorOverrides kTable = [] {
    cli::DomainErrorOverrides t;
    t[StatusCode::FailedPrecondition].Hint = "tw secret ls lists the account's secrets and the folders each applies to.";
    t[StatusCode::PermissionDenied].Hint = "Secrets are managed by the account's owners and admins.";
    t[StatusCode::Unimplemented].Message = "this server does not support account secrets";
    t[StatusCode::Unimplemented].Hint = "Upgrade the server, or use tw slice secret.";
    return t;
  }();
  return kTable;
}

Err WrapError(Err err) { return cli::WithDomainErrorHints(std::move(err), ErrorOverrides()); }

Result<std::string> secretPathFlag(const std::string& value) {
  std::string v = TrimSpace(value);
  // The empty check has to come first, because v[0] is read only when there is a character to look
  // at. Surrounding blanks were trimmed above, so " /acme" is accepted as absolute.
  if (v.empty() || v[0] != '/') {
    return UserError("invalid_argument", "--path " + v + " must be absolute, starting with /<account>",
                     "For example --path /acme/services, or --path /acme for the whole account.");
  }
  // The canonical form is what callers get back, so the folders runUpdate compares have been
  // through the same normalization. A failure is rebuilt as a user error that quotes the trimmed
  // value.
  auto canonical = cli::CanonicalRepositoryPath(v);
  if (!canonical) return UserError("invalid_argument", "--path " + v + ": " + canonical.error().Text());
  return canonical;
}

// Gets the value from a hidden prompt or from piped input, then puts both through the same
// trimming and checks. The value itself appears in none of the error messages built here, only the
// name.
Result<std::string> ReadValue(const cli::AppPtr& app, const std::string& name) {
  std::string value;
  if (app->StdinIsTerminal()) {
    // The prompt goes to stderr so that stdout holds nothing but the command's result, which
    // matters when it is JSON and being piped on.
    auto line = app->ReadHiddenLine(
        [&] { app->Stderr() << "Value of " << name << " (input is hidden): " << std::flush; });
    // The Enter key is not echoed during hidden input, so this ends the prompt line. It runs
    // before the error check so that an error also starts on a line of its own.
    app->Stderr() << "\n";
    if (!line) return line.error();
    value = std::move(*line);
  } else {
    std::istream& in = app->Stdin();
    // The two extra bytes leave room for a trailing CRLF, so a value of exactly kMaxValueBytes
    // that ends in one is still accepted once the line ending is stripped. The bound also keeps a
    // huge input from being read into memory whole.
    value.resize(kMaxValueBytes + 2);
    in.read(value.data(), static_cast<std::streamsize>(value.size()));
    // A read that reaches the end early sets the eof and fail bits, which is normal for a value
    // shorter than the buffer. Only the bad bit means a real read error, and gcount gives the
    // number of bytes that arrived.
    if (in.bad()) return MakeError("reading standard input: read error");
    value.resize(static_cast<size_t>(in.gcount()));
  }
  // Drops one line ending, LF before CR, so "abc\r\n" becomes "abc". Further ones belong to the
  // value: "abc\n\n" keeps one newline. The empty and size checks come afterwards and so judge the
  // stripped value; a lone newline counts as no value.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (!value.empty() && value.back() == '\r') value.pop_back();
  if (value.empty()) {
    return UserError("secret_value_required", "no value was given for " + name,
                     "Pipe it in (printf %s \"$TOKEN\" | tw secret ...), or run the command in a terminal and type "
                     "it.");
  }
  if (value.size() > kMaxValueBytes) {
    return UserError("invalid_argument", fmt::format("a secret value can be at most {} KiB", kMaxValueBytes / 1024));
  }
  // Environment entries are NUL-terminated strings, so anything after such a byte would be lost to
  // the process reading the variable.
  if (value.find('\0') != std::string::npos) {
    return UserError("invalid_argument", "the value of " + name + " holds a NUL byte, which no environment can carry",
                     "Pass a value without NUL bytes (base64-encode binary data).");
  }
  if (Err e = cli::RequireUTF8("the value of " + name, value)) return e;
  return value;
}

// Builds the command tree. Each subcommand's Run handler captures app by value and opts as a bare
// pointer, so the Options object must outlive the returned command.
std::unique_ptr<cli::Command> NewCommand(cli::AppPtr app, cli::Options* opts) {
  auto group = std::make_unique<Command>("secret", "Manage the secrets an account passes to CI checks, by folder");
  group->Long =
      "A secret is a value Tarnwick keeps encrypted and passes, as an environment variable named after it, to the\n"
      "CI checks defined in the folders it applies to and everything below them (--path /acme/services, or\n"
      "--path /acme for the whole account; --slice is short for a slice's folders). Where two secrets of one name\n"
      "apply, the one on the closer folder wins. Values are read from stdin, or typed hidden in a terminal. Only\n"
      "the account's owners and admins manage its secrets, and only they can read values back, into a local env\n"
      "file (tw secret env). See tw help secrets.";
  group->Annotations["schema-group"] = "true";
  group->Run = cli::RequireSubcommand("secret");

  auto ls = std::make_unique<Command>("ls", "List an account's secrets and the folders they apply to");
  ls->Aliases = {"list"};
  ls->Args = cli::NoArgs("tw secret ls [--account <account>]");
  // The flag writes through a raw pointer into this string, and the Run handler holds a shared_ptr
  // to it. That keeps the target alive after NewCommand returns; a local variable would leave the
  // flag pointing at freed memory. The other subcommands follow the same pattern.
  auto lsAccount = std::make_shared<std::string>();
  ls->Flags().String("account", "", "", "the account (default: your active account)", lsAccount.get());
  cli::SendsText(ls.get());
  ls->Run = [app, opts, lsAccount](const Context& ctx, Command&, const Args&) {
    // Options are copied when the command runs, not when the tree is built, so values set in
    // between are seen.
    return runList(app, ctx, *lsAccount, cli::Options(*opts));
  };
  group->AddCommand(std::move(ls));

  auto create = std::make_unique<Command>("create <NAME> [--path <folder>...]",
                                          "Create a folder-scoped secret, reading its value from stdin");
  create->Args = cli::ExactArgs(1, "tw secret create <NAME> [--account <account>] [--path <folder>...] < value");
  auto createAccount = std::make_shared<std::string>();
  // Held on the heap and registered after its address is fixed, because registerFlags binds the
  // flags to its fields.
  auto createScope = std::make_shared<scopeFlags>();
  create->Flags().String("account", "", "",
                         "the account that owns it (default: inferred from folder or your active account)",
                         createAccount.get());
  createScope->registerFlags(*create, true);
  cli::SendsText(create.get());
  // ExactArgs(1) above is what allows a[0] to be read without a length check. The scope is passed
  // by value, so the default folder runCreate fills in does not reach the shared object.
  create->Run = [app, opts, createAccount, createScope](const Context& ctx, Command&, const Args& a) {
    return runCreate(app, ctx, a[0], *createAccount, *createScope, cli::Options(*opts));
  };
  // Only create and update declare this type as their output, since they print one record; ls
  // wraps its records in a list and rm prints just the deleted id.
  cli::WithSchemaOutput<output>(create.get());
  // The move leaves create null, so flags, handler and schema have to be set before this line.
  group->AddCommand(std::move(create));

  auto update = std::make_unique<Command>("update <secret-id|NAME>",
                                          "Replace a secret's value or change the folders it applies to");
  update->Args = cli::ExactArgs(1, "tw secret update <secret-id|NAME> [--account <account>] [--value] [--path "
                                   "<folder>... | --slice <slice>... | --add-path <folder>... | --remove-path "
                                   "<folder>...]");
  // One object backs all of update's flags, including the nested scope, so a single shared_ptr in
  // the handler keeps every flag target alive.
  auto uf = std::make_shared<updateFlags>();
  update->Flags().String("account", "", "", "the account of a secret given by NAME (default: your active account)",
                         &uf->account);
  update->Flags().Bool("value", "", false, "replace the value, read from stdin", &uf->value);
  uf->scope.registerFlags(*update, false);
  update->Flags().StringArray("add-path", "", {}, "add a folder (repeatable)", &uf->addPaths);
  update->Flags().StringArray("remove-path", "", {}, "remove a folder (repeatable)", &uf->removePaths);
  cli::SendsText(update.get());
  update->Run = [app, opts, uf](const Context& ctx, Command&, const Args& a) {
    return runUpdate(app, ctx, a[0], *uf, cli::Options(*opts));
  };
  cli::WithSchemaOutput<output>(update.get());
  group->AddCommand(std::move(update));

  auto rm = std::make_unique<Command>("rm <secret-id|NAME>", "Delete a secret from every folder it applies to");
  rm->Aliases = {"delete", "remove"};
  rm->Args = cli::ExactArgs(1, "tw secret rm <secret-id|NAME> [--account <account>]");
  auto rmAccount = std::make_shared<std::string>();
  rm->Flags().String("account", "", "", "the account of a secret given by NAME (default: your active account)",
                     rmAccount.get());
  cli::SendsText(rm.get());
  rm->Run = [app, opts, rmAccount](const Context& ctx, Command&, const Args& a) {
    return runRemove(app, ctx, a[0], *rmAccount, cli::Options(*opts));
  };
  group->AddCommand(std::move(rm));

  group->AddCommand(envCommand(app, opts));
  return group;
}

}  // namespace tw::slices::secret
