// The slice group and its read-only commands: list, info, paths, history.
#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/schema_meta.h"
#include "cli/slice_records.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "slices/commands.h"
#include "slices/slice_internal.h"

namespace tw::slices {
namespace {

// One entry of a slice's definition history.
struct sliceDefinitionVersionOutput {
  std::string SliceID;
  int64_t Version = 0;
  std::string DefinitionHash, Visibility;
  std::vector<std::string> IncludedPaths;
  int32_t RequiredApprovals = 0, RequiredHumanApprovals = 0;
  std::string Approvers;
  std::vector<std::string> RequiredChecks;
  std::string CreatedBy, CreatedAt;

  // Only approvers goes through AddOmitEmpty. The other keys are added unconditionally, so a
  // reader of the JSON can rely on them even when a list is empty or a count is 0.
  Json ToJSON() const {
    JSONObject o;
    o.Add("slice_id", SliceID);
    o.Add("version", Version);
    o.Add("definition_hash", DefinitionHash);
    o.Add("visibility", Visibility);
    o.Add("included_paths", IncludedPaths);
    o.Add("required_approvals", RequiredApprovals);
    o.Add("required_human_approvals", RequiredHumanApprovals);
    o.AddOmitEmpty("approvers", Approvers);
    o.Add("required_checks", RequiredChecks);
    o.Add("created_by", CreatedBy);
    o.Add("created_at", CreatedAt);
    // Build is called on an rvalue, which gives up o. A new key has to be added above this line.
    return std::move(o).Build();
  }
};

// Copies the message field by field into plain members, so the result stays valid after the
// response that held v is gone. The repeated fields become vectors, and an empty one gives an
// empty vector.
sliceDefinitionVersionOutput versionFromProto(const api::SliceDefinitionVersion& v) {
  sliceDefinitionVersionOutput o;
  o.SliceID = v.slice_id();
  o.Version = v.version();
  o.DefinitionHash = v.definition_hash();
  o.Visibility = v.visibility();
  o.IncludedPaths.assign(v.included_paths().begin(), v.included_paths().end());
  o.RequiredApprovals = v.required_approvals();
  o.RequiredHumanApprovals = v.required_human_approvals();
  o.Approvers = v.approvers();
  o.RequiredChecks.assign(v.required_checks().begin(), v.required_checks().end());
  o.CreatedBy = v.created_by();
  o.CreatedAt = v.created_at();
  return o;
}

// Cleans the items one at a time before joining, so the separators are added to text that is
// already fit for a terminal. For example /acme/web and /acme/docs come out as "/acme/web,
// /acme/docs". Items are not quoted, so the result is for people to read and not for parsing.
std::string safeJoin(const std::vector<std::string>& list) {
  std::vector<std::string> cells;
  for (const auto& s : list) cells.push_back(TerminalSafeLine(s));
  return Join(cells, ", ");
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
Json sharedJSON(const std::vector<cli::sharedSliceOutput>& shared) {
  Json arr = Json::array();
  for (const auto& s : shared) arr.push_back(s.ToJSON());
  return arr;
}

// Has three modes. With sharedOnly it prints just the shared slices and ignores accountArg and
// archived. With an account it prints that account's slices and leaves the shared ones out. With
// neither it prints the default account's slices and then the shared ones.
Err runSliceList(cli::Session& s, const std::string& accountArg, bool sharedOnly, bool archived, const cli::Runner& r,
                 const cli::Options& opts) {
  // A blank argument counts as no argument, so "  " leads to the default account and is not
  // rejected as a bad slug.
  bool given = !TrimSpace(accountArg).empty();
  std::vector<cli::sharedSliceOutput> shared;
  // The shared list is fetched only in the modes that print it. When it is fetched, a failure here
  // ends the command before the account's slices are requested.
  if (sharedOnly || !given) {
    auto got = cli::listSharedSlices(s.Ctx(), s.Conn());
    if (!got) return got.error();
    shared = std::move(*got);
  }
  // Returns before an account is worked out, so --shared works even when no default account can be
  // found.
  if (sharedOnly) {
    if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, Json{{"shared", sharedJSON(shared)}});
    // Quiet is tested after JSON here and in the other commands, so it silences the text form but
    // not the JSON. The request has been made by then, so its errors are still returned.
    if (opts.Quiet) return {};
    if (shared.empty()) {
      r.out() << "no slices are shared with you\n";
    } else {
      cli::writeSharedSlicesText(r.out(), shared);
    }
    return {};
  }
  std::string account;
  if (given) {
    auto norm = cli::normalizeCLISlug(accountArg, "account");
    if (!norm) return norm.error();
    account = *norm;
  } else {
    // Reached only without an account argument. The value is used as returned, while a typed
    // account goes through normalizeCLISlug first.
    auto def = cli::defaultSliceAccount(s.Ctx(), &s.Conn(), s.Config());
    if (!def) return def.error();
    account = *def;
  }
  auto slices = cli::listAllSlicesIncluding(s.Ctx(), s.Conn(), account, archived);
  if (!slices) return slices.error();
  std::vector<cli::sliceOutput> records;
  for (const auto& sl : *slices) records.push_back(cli::sliceToOutput(&sl));
  if (opts.JSONOutput()) {
    Json out = Json::object();
    out["account"] = account;
    // The key depends on the mode and not on the content: without an account argument it is
    // present even as an empty array, and with one it is absent.
    if (!given) out["shared"] = sharedJSON(shared);
    Json arr = Json::array();
    for (const auto& rec : records) arr.push_back(rec.ToJSON());
    out["slices"] = std::move(arr);
    return cli::WriteJSONOutput(r.out(), opts, out);
  }
  if (opts.Quiet) return {};
  std::ostream& w = r.out();
  if (records.empty()) {
    w << "no slices found for account " << TerminalSafeLine(account) << "\n";
  } else {
    w << "slices for account " << TerminalSafeLine(account) << ":\n";
    for (const auto& rec : records) {
      w << "  " << TerminalSafeLine(rec.Ref) << (rec.Archived ? " (archived)" : "") << "\n";
      w << "    visibility: " << TerminalSafeLine(rec.Visibility) << "\n";
      // IncludedPaths is optional. An absent list prints the same as an empty one, a label with
      // nothing after it.
      w << "    included paths: " << safeJoin(rec.IncludedPaths.value_or(std::vector<std::string>{})) << "\n";
      w << "    required approvals: " << rec.RequiredApprovals << "\n";
      // Human approvals, approvers and checks get a line only when they are set, while required
      // approvals are printed even at 0.
      if (rec.RequiredHumanApprovals > 0) w << "    required human approvals: " << rec.RequiredHumanApprovals << "\n";
      if (!rec.Approvers.empty()) w << "    approvers: " << TerminalSafeLine(rec.Approvers) << "\n";
      auto checks = rec.RequiredChecks.value_or(std::vector<std::string>{});
      if (!checks.empty()) w << "    required checks: " << safeJoin(checks) << "\n";
    }
  }
  // When an account was given, shared was never filled, so this prints nothing in that mode.
  if (!shared.empty()) cli::writeSharedSlicesText(w, shared);
  return {};
}

// The slice an argument names, asked of the server in a session of its own.
Err resolveSlice(const cli::Runner& r, const Context& ctx, const std::string& arg, api::Slice* out) {
  // The slice is written to the caller's object, so it can still be used for output after the
  // session callback has returned.
  return cli::withSession(r, ctx, [&](cli::Session& s) { return s.ResolveSlice(arg, out, nullptr); });
}

Err runSliceInfo(const cli::Runner& r, const Context& ctx, const std::string& arg, const cli::Options& opts) {
  api::Slice slice;
  if (Err e = resolveSlice(r, ctx, arg, &slice)) return e;
  // The record is built in either output mode, and the lambda writes the text form. It captures
  // slice by reference, which holds because the call finishes before this function returns.
  return cli::WriteSchemaOutput(r.out(), opts, cli::sliceToOutput(&slice).ToJSON(), [&]() -> Err {
    cli::writeSliceText(r.out(), &slice);
    return {};
  });
}

Err runSlicePaths(const cli::Runner& r, const Context& ctx, const std::string& arg, const cli::Options& opts) {
  api::Slice slice;
  if (Err e = resolveSlice(r, ctx, arg, &slice)) return e;
  cli::sliceOutput rec = cli::sliceToOutput(&slice);
  // The text loop needs a plain list, so an absent one becomes empty. The JSON branch passes the
  // optional itself to AddList, which can then still tell the two apart.
  auto paths = rec.IncludedPaths.value_or(std::vector<std::string>{});
  if (opts.JSONOutput()) {
    JSONObject o;
    o.AddList("included_paths", rec.IncludedPaths);
    o.Add("ref", rec.Ref);
    return cli::WriteJSONOutput(r.out(), opts, std::move(o).Build());
  }
  if (opts.Quiet) return {};
  // One path per line with no heading, so the output can be piped into a tool that reads lines. A
  // slice without paths prints nothing.
  for (const auto& p : paths) r.out() << TerminalSafeLine(p) << "\n";
  return {};
}

Err runSliceHistory(const cli::Runner& r, const Context& ctx, const std::string& arg, int pageSize,
                    const cli::Options& opts) {
  // Checked before a session is opened, so a bad value costs no server call. Zero is accepted and
  // sent on as it is.
  if (pageSize < 0) {
    return UserError("invalid_args", "page size must be zero or greater", "Pass --page-size 0 or higher.");
  }
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        // The history request takes a slice ID, so the reference has to be resolved first. The
        // resolved slice also supplies the label printed below.
        auto slice = resolveSliceRef(s, ref);
        if (!slice) return slice.error();
        api::ListSliceDefinitionVersionsRequest req;
        req.set_slice_id(slice->id());
        req.set_page_size(pageSize);
        // One request is made and its response is all that gets printed, so page_size bounds the
        // output as well as the call.
        auto resp = sliceCall(s, "SliceService/ListSliceDefinitionVersions", req,
                              &api::SliceService::Stub::ListSliceDefinitionVersions);
        if (!resp) return resp.error();
        std::vector<sliceDefinitionVersionOutput> versions;
        for (const auto& v : resp->versions()) versions.push_back(versionFromProto(v));
        std::string label = cli::sliceRefLabel(slice->has_ref() ? &slice->ref() : nullptr);
        if (opts.JSONOutput()) {
          Json arr = Json::array();
          for (const auto& v : versions) arr.push_back(v.ToJSON());
          JSONObject o;
          o.Add("ref", label);
          o.Add("slice_id", slice->id());
          o.Add("versions", std::move(arr));
          return cli::WriteJSONOutput(r.out(), opts, std::move(o).Build());
        }
        if (opts.Quiet) return {};
        std::ostream& w = r.out();
        w << "history for " << TerminalSafeLine(label) << ":\n";
        if (versions.empty()) w << "  no definition versions\n";
        for (const auto& v : versions) {
          w << "  version: " << v.Version << "\n";
          w << "    definition_hash: " << TerminalSafeLine(v.DefinitionHash) << "\n";
          w << "    visibility: " << TerminalSafeLine(v.Visibility) << "\n";
          w << "    included_paths: " << safeJoin(v.IncludedPaths) << "\n";
          w << "    required_approvals: " << v.RequiredApprovals << "\n";
          w << "    required_human_approvals: " << v.RequiredHumanApprovals << "\n";
          if (!v.Approvers.empty()) w << "    approvers: " << TerminalSafeLine(v.Approvers) << "\n";
          // The words "none" here and "unknown" below exist only in the text form. The JSON keeps
          // the empty array and the empty string.
          w << "    required_checks: " << (v.RequiredChecks.empty() ? std::string("none") : safeJoin(v.RequiredChecks))
            << "\n";
          w << "    created_by: " << (v.CreatedBy.empty() ? std::string("unknown") : TerminalSafeLine(v.CreatedBy))
            << "\n";
          w << "    created_at: " << TerminalSafeLine(v.CreatedAt) << "\n";
        }
        return {};
      },
      {});
}

// The flag parser writes through raw pointers to the two bools. The Run lambda holds shared_ptr
// copies, which keep them alive after this function returns.
std::unique_ptr<Command> listCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("list [account]", "List slices in an account, and those shared with you");
  cmd->Args = cli::MaxArgs(1, "tw slice list [account] [--shared] [--archived]");
  auto shared = std::make_shared<bool>(false);
  auto archived = std::make_shared<bool>(false);
  cmd->Flags().Bool("shared", "", false, "only the slices shared with you from other accounts", shared.get());
  cmd->Flags().Bool("archived", "", false, "include archived slices", archived.get());
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, shared, archived](const Context& ctx, Command&, const Args& a) -> Err {
    // opts is read when the command runs, not when it is built, so it reflects the parsed flags.
    // The pointed-to Options must outlive the command.
    cli::Options o = *opts;
    // Args allows zero or one argument, so a[0] may not exist. The empty string is what
    // runSliceList takes as no account given.
    std::string account = a.empty() ? std::string() : a[0];
    return cli::withSession(r, ctx, [&](cli::Session& s) { return runSliceList(s, account, *shared, *archived, r, o); });
  };
  return cmd;
}

std::unique_ptr<Command> infoCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("info <slice|account:slice>", "Show slice metadata");
  cmd->Args = cli::ExactArgs(1, "tw slice info <slice|account:slice>");
  cli::SendsText(cmd.get());
  // ExactArgs(1) is what makes a[0] valid here and in the paths and history commands. Loosening it
  // would need a length check.
  cmd->Run = [r, opts](const Context& ctx, Command&, const Args& a) { return runSliceInfo(r, ctx, a[0], *opts); };
  return cmd;
}

std::unique_ptr<Command> pathsCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("paths <slice|account:slice>", "Show slice included paths");
  cmd->Args = cli::ExactArgs(1, "tw slice paths <slice|account:slice>");
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts](const Context& ctx, Command&, const Args& a) { return runSlicePaths(r, ctx, a[0], *opts); };
  return cmd;
}

std::unique_ptr<Command> historyCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("history <slice|account:slice>", "Show slice definition history");
  cmd->Args = cli::ExactArgs(1, "tw slice history <slice|account:slice> [--page-size n]");
  // The default of 50 is also given to the flag below; change both together.
  auto pageSize = std::make_shared<int>(50);
  cmd->Flags().Int("page-size", "", 50, "maximum definition versions to print", pageSize.get());
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, pageSize](const Context& ctx, Command&, const Args& a) {
    return runSliceHistory(r, ctx, a[0], *pageSize, *opts);
  };
  return cmd;
}

}  // namespace

// JSON takes precedence over Quiet. The text is written unchanged, so the caller must already have
// passed server values through TerminalSafeLine and put in the line breaks.
Err writeResult(const cli::Runner& r, const cli::Options& opts, const Json& value, const std::string& text) {
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, value);
  if (!opts.Quiet) r.out() << text;
  return {};
}

// AddCommand takes ownership and returns a plain pointer into the group. Four of those pointers
// are kept for the schema step at the end, and they stay usable because group is alive until it is
// returned.
std::unique_ptr<cli::Command> sliceCommand(const cli::Runner& r, cli::Options* opts) {
  auto group = std::make_unique<Command>("slice", "Manage slices");
  group->Aliases = {"slices"};
  group->Annotations["schema-group"] = "true";
  group->Run = cli::RequireSubcommand("slice");
  Command* create = group->AddCommand(sliceCreateCommand(r, opts));
  group->AddCommand(listCommand(r, opts));
  Command* info = group->AddCommand(infoCommand(r, opts));
  group->AddCommand(pathsCommand(r, opts));
  group->AddCommand(historyCommand(r, opts));
  Command* update = group->AddCommand(sliceUpdateCommand(r, opts));
  Command* ci = group->AddCommand(sliceSetCIDaemonCommand(r, opts));
  group->AddCommand(sliceSecretCommand(r, opts));
  group->AddCommand(sliceDeleteCommand(r, opts));
  // These two factories return several commands at once. Each is moved out of the temporary
  // vector, which lives until its loop ends.
  for (auto& c : sliceLifecycleCommands(r, opts)) group->AddCommand(std::move(c));
  for (auto& c : sliceMemberCommands(r, opts)) group->AddCommand(std::move(c));
  group->AddCommand(sliceMirrorCommand(r, opts));
  // Ties the sliceOutput schema to commands that print that record; create, info and update build
  // theirs with sliceToOutput. A command whose JSON takes another shape must not be listed here.
  cli::WithSchemaOutput<cli::sliceOutput>(create, info, update, ci);
  return group;
}

}  // namespace tw::slices
