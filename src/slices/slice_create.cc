// slice create (with --mkdir), update and delete.
#include <optional>
#include <ostream>

#include "base/coded_error.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/schema_meta.h"
#include "cli/slice_records.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "homefs/mutator.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "slices/slice_internal.h"

namespace tw::slices {
namespace {

// The values here repeat the defaults registered in sliceCreateCommand, so both places have to
// change together. Create sends these values as they are and does not ask which flags were passed.
struct createFlags {
  std::vector<std::string> include;
  bool mkdir = false;
  std::string visibility = "private";
  int requiredApprovals = 0;
  int requiredHumanApprovals = 0;
  std::vector<std::string> requiredChecks;
  std::string approvers;
  std::string description;
};

// A zero or an empty string here does not show whether the flag was passed. runSliceUpdate asks
// cmd.Changed for that, which is how --required-approvals 0 can lower the count to 0 while leaving
// the flag out keeps the current one.
struct updateFlags {
  std::vector<std::string> include;
  std::string visibility;
  int requiredApprovals = 0;
  int requiredHumanApprovals = 0;
  std::vector<std::string> requiredChecks;
  bool clearRequiredChecks = false;
  std::string approvers;
  std::string description;
  // Kept as text because there are three cases: not passed, on and off. runSliceUpdate turns it
  // into an optional bool.
  std::string mergeOnSubmit;
};

// Rejects negative counts and accepts 0. Approvals are tested first, so -1 for both reports only
// the approvals flag. The update command can pass values that were never set, because they are 0.
Err checkApprovals(int approvals, int human) {
  if (approvals < 0) {
    return UserError("invalid_args", "required approvals must be zero or greater",
                     "Pass --required-approvals 0 or higher.");
  }
  if (human < 0) {
    return UserError("invalid_args", "required human approvals must be zero or greater",
                     "Pass --required-human-approvals 0 or higher.");
  }
  return {};
}

// Created or updated: the record, or the line, the link and the text form.
Err writeSlice(const cli::Runner& r, const cli::Options& opts, const api::Slice& slice, const std::string& verb) {
  return cli::WriteSchemaOutput(r.out(), opts, cli::sliceToOutput(&slice).ToJSON(), [&]() -> Err {
    // A slice without a reference is passed on as a null pointer, not as an empty message, to both
    // the label and the link helper.
    const api::SliceRef* ref = slice.has_ref() ? &slice.ref() : nullptr;
    r.out() << verb << " slice " << TerminalSafeLine(cli::sliceRefLabel(ref)) << "\n";
    std::string link = cli::webSliceResourceURL(ref);
    // An empty link means there is no page to point to, so the line is left out.
    if (!link.empty()) r.out() << "view: " << link << "\n";
    cli::writeSliceText(r.out(), &slice);
    return {};
  });
}

// Creates, in the account's home slice, each included path that the main
// line does not have, as one submitted changeset.
Err mkdirMissingSlicePaths(const cli::Runner& r, const Context& ctx, cli::Session& s, const std::string& account,
                           const std::vector<std::string>& paths) {
  // The home slice is resolved before any path is looked at, so an account whose home slice cannot
  // be resolved gets that error even if no folder would have been needed.
  api::SliceRef homeRef;
  homeRef.set_account(account);
  homeRef.set_slice("home");
  auto home = resolveSliceRef(s, homeRef);
  if (!home) return home.error();

  auto& repo = s.Client<api::RepositoryService>();
  api::GetRefRequest refReq;
  refReq.set_ref_name("refs/global/main");
  // The head of the main line is read once and reused, so the paths are all looked up at the same
  // commit even if the line moves meanwhile.
  auto head = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/GetRef",
                        [&](grpc::ClientContext& c, api::Ref* o) { return repo.GetRef(&c, refReq, o); });
  if (!head) return head.error();

  std::vector<api::FileEdit> edits;
  for (const auto& p : paths) {
    // A repository without any commit has none of the paths.
    bool missing = head->commit_id().empty();
    if (!missing) {
      api::ResolvePathRequest req;
      req.set_commit_id(head->commit_id());
      req.set_path(p);
      auto found = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/ResolvePath",
                             [&](grpc::ClientContext& c, api::ResolvePathResponse* o) {
                               return repo.ResolvePath(&c, req, o);
                             });
      // Only a NotFound answer marks a path for creation. After any other failure no folder is
      // planned for it, and the repeated create request in runSliceCreate gives the final answer
      // on that path.
      missing = !found && StatusCodeOf(found.error()) == StatusCode::NotFound;
    }
    if (!missing) continue;
    api::FileEdit e;
    e.set_op("mkdir");
    e.set_path(p);
    edits.push_back(std::move(e));
  }
  // With nothing to create, no changeset is made and the caller goes straight on to its second
  // create request.
  if (edits.empty()) return {};
  homefs::remoteFileMutator m(r, s.Config(), s.Conn(), *home);
  homefs::mutationOptions mo;
  // Silences the mutation's own output, since runSliceCreate prints the result of the whole
  // command and its JSON must not be mixed with other text.
  mo.Output.Quiet = true;
  // The edits go in together, so several new folders take one changeset and not one each.
  return m.applyWithOptions(ctx, "mkdir", std::move(edits), mo);
}

// Tries the create first and turns to folders only when the server says an included path does not
// exist. Even with --mkdir, a slice whose paths are all there takes a single create request and
// never touches the home slice.
Err runSliceCreate(const cli::Runner& r, const Context& ctx, const std::string& arg, const createFlags& f,
                   const cli::Options& opts) {
  // Paths and approval counts are checked before the session is opened, so bad flags fail without
  // a server call.
  auto included = cli::expandSliceIncludedPaths(f.include);
  if (!included) return included.error();
  if (Err e = checkApprovals(f.requiredApprovals, f.requiredHumanApprovals)) return e;
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        // A copy, because the default path may be added to it. Later steps must use paths and not
        // included, or that default would be lost.
        std::vector<std::string> paths = *included;
        if (paths.empty()) {
          // Without --include the slice covers the folder named after it, and a home slice covers
          // the whole account. For account acme, slice web gets /acme/web and slice home gets
          // /acme.
          paths.push_back(ref.slice() == "home" ? "/" + ref.account() : "/" + ref.account() + "/" + ref.slice());
        }
        // Built once and sent unchanged in both attempts, so the second differs only in what the
        // repository holds by then.
        api::CreateSliceRequest req;
        *req.mutable_ref() = ref;
        for (const auto& p : paths) req.add_included_paths(p);
        req.set_visibility(f.visibility);
        req.set_required_approvals(f.requiredApprovals);
        req.set_required_human_approvals(f.requiredHumanApprovals);
        for (const auto& c : f.requiredChecks) req.add_required_checks(c);
        // Trimmed, so a value of only spaces is sent as no approvers.
        req.set_approvers(TrimSpace(f.approvers));
        req.set_description(f.description);
        auto created = sliceCall(s, "SliceService/CreateSlice", req, &api::SliceService::Stub::CreateSlice);
        if (!created) {
          const StatusError* st = StatusOf(created.error());
          // FailedPrecondition alone is too broad, so the message text is matched as well. This
          // relies on the server's wording: if that changes, the error is returned as it came and
          // --mkdir no longer has any effect.
          if (!st || st->code != StatusCode::FailedPrecondition ||
              st->message.find("included path does not exist") == std::string::npos) {
            return created.error();
          }
          // A path no folder can have (a .tw or .git component, a NUL) is
          // missing for good: --mkdir would be refused too.
          for (const auto& p : paths) {
            // Runs before the --mkdir hint, so nobody is told to pass a flag that could not help.
            // The first bad path decides the error.
            if (Err e = CheckRepoPath(p)) return e;
          }
          if (!f.mkdir) {
            return UserError("included_path_missing", st->message,
                             "Pass --mkdir to create missing directories in " + ref.account() +
                                 "/home automatically, or add files there first (tw init " + ref.account() +
                                 "/home).");
          }
          // Gets the list with the default path in it, so tw slice create acme:web --mkdir can
          // create /acme/web without an --include.
          if (Err e = mkdirMissingSlicePaths(r, ctx, s, ref.account(), paths)) return e;
          // Tried once more and no further. If this fails too, its error is returned, and the
          // folders created just before are not removed.
          created = sliceCall(s, "SliceService/CreateSlice", req, &api::SliceService::Stub::CreateSlice);
          if (!created) return created.error();
        }
        return writeSlice(r, opts, *created, "created");
      },
      {});
}

// Sends up to three separate requests in a fixed order: definition, description, merge setting.
// They do not form one transaction. A failure stops the rest, and what was already accepted stays,
// so a failed update may have changed part of the slice.
Err runSliceUpdate(const cli::Runner& r, const Context& ctx, const std::string& arg, const updateFlags& f,
                   const Command& cmd, const cli::Options& opts) {
  // Empty means the flag was not passed, which differs from false, meaning off.
  std::optional<bool> mergeOnSubmit;
  if (cmd.Changed("merge-on-submit")) {
    auto on = cli::parseOnOff(f.mergeOnSubmit);
    if (!on) {
      return UserError("invalid_args", "--merge-on-submit takes on or off",
                       "Use --merge-on-submit on to merge stale changesets at submit, or off to refuse them.");
    }
    mergeOnSubmit = *on;
  }
  const bool checksGiven = cmd.Changed("required-check");
  // The clear flag is tested by its value and not with Changed, so --clear-required-checks=false
  // acts as if it had not been passed.
  if (checksGiven && f.clearRequiredChecks) {
    return UserError("invalid_args", "required checks can be replaced or cleared, not both",
                     "Use --required-check or --clear-required-checks.");
  }
  const bool includeGiven = cmd.Changed("include"), visibilityGiven = cmd.Changed("visibility"),
             approvalsGiven = cmd.Changed("required-approvals"),
             humanGiven = cmd.Changed("required-human-approvals"), approversGiven = cmd.Changed("approvers"),
             descriptionGiven = cmd.Changed("description");
  // These settings travel together in one definition. Description and merge-on-submit have
  // requests of their own, so changing only those leaves the definition untouched and does not
  // need it to be present.
  const bool definitionChanges = includeGiven || visibilityGiven || approvalsGiven || humanGiven || checksGiven ||
                                 f.clearRequiredChecks || approversGiven;
  // Tests whether the optional is empty, not its value, so --merge-on-submit off alone is a valid
  // update.
  if (!definitionChanges && !descriptionGiven && !mergeOnSubmit) {
    return UserError("invalid_args", "no slice updates requested",
                     "Pass --include, --visibility, --required-approvals, --required-human-approvals, "
                     "--required-check, --clear-required-checks, --approvers, --description, or --merge-on-submit.");
  }
  // Flags that were not passed hold 0 and go through, so this rejects only negative numbers the
  // user typed.
  if (Err e = checkApprovals(f.requiredApprovals, f.requiredHumanApprovals)) return e;
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        auto current = resolveSliceRef(s, ref);
        if (!current) return current.error();
        if (definitionChanges) {
          // The new definition keeps every value not passed; without the
          // current one there is nothing to keep them from.
          if (!current->has_definition()) {
            return UserError("slice_definition_missing",
                             "the server sent slice " + colonRef(ref) +
                                 " without its definition, so the values you did not pass cannot be kept",
                             "Run the update again; if this persists, the server is at fault.");
          }
          // The request carries a whole definition, so a field left unset would be sent as empty
          // or 0. A new definition field needs its own line below that copies the current value.
          api::UpdateSliceDefinitionRequest up;
          up.set_slice_id(current->id());
          // Names the definition the kept values are copied from, so the server can tell when
          // another update got in between the read and this write.
          up.set_expected_definition_hash(current->definition_hash());
          api::SliceDefinition* d = up.mutable_definition();
          const api::SliceDefinition& cur = current->definition();
          // The given paths replace the current list and are not added to it. A path that fails to
          // expand returns here, before any change has been sent.
          if (includeGiven) {
            auto paths = cli::expandSliceIncludedPaths(f.include);
            if (!paths) return paths.error();
            for (const auto& p : *paths) d->add_included_paths(p);
          } else {
            *d->mutable_included_paths() = cur.included_paths();
          }
          d->set_visibility(visibilityGiven ? f.visibility : cur.visibility());
          // With a current count of 2, leaving the flag out sends 2 and --required-approvals 0
          // sends 0. The choice rests on whether the flag was passed, never on its value.
          d->set_required_approvals(approvalsGiven ? f.requiredApprovals : cur.required_approvals());
          d->set_required_human_approvals(humanGiven ? f.requiredHumanApprovals : cur.required_human_approvals());
          // The list in the new definition is already empty. What this branch does is keep the
          // current checks from being copied in by the last one.
          if (f.clearRequiredChecks) {
            d->clear_required_checks();
          } else if (checksGiven) {
            for (const auto& c : f.requiredChecks) d->add_required_checks(c);
          } else {
            *d->mutable_required_checks() = cur.required_checks();
          }
          // An empty value that was passed is still sent, which is how --approvers '' clears the
          // group.
          d->set_approvers(approversGiven ? TrimSpace(f.approvers) : cur.approvers());
          auto done = sliceCall(s, "SliceService/UpdateSliceDefinition", up,
                                &api::SliceService::Stub::UpdateSliceDefinition);
          if (!done) return done.error();
        }
        // Uses the reference and not the resolved ID. An empty description passes this test and
        // clears the text.
        if (descriptionGiven) {
          api::SetSliceDescriptionRequest req;
          *req.mutable_slice() = ref;
          req.set_description(f.description);
          auto done = sliceCall(s, "SliceService/SetSliceDescription", req,
                                &api::SliceService::Stub::SetSliceDescription);
          if (!done) return done.error();
        }
        // Entered for off as well as on, because it tests that a value is present. The value
        // itself is read in set_enabled.
        if (mergeOnSubmit) {
          api::SetSliceMergeOnSubmitRequest req;
          *req.mutable_slice() = ref;
          req.set_enabled(*mergeOnSubmit);
          auto done = sliceCall(s, "SliceService/SetSliceMergeOnSubmit", req,
                                &api::SliceService::Stub::SetSliceMergeOnSubmit);
          if (!done) return done.error();
        }
        // Resolved again because current predates the changes. The record printed is then what the
        // server holds after all the requests, not something pieced together from their replies.
        auto updated = resolveSliceRef(s, ref);
        if (!updated) return updated.error();
        return writeSlice(r, opts, *updated, "updated");
      },
      {});
}

Err runSliceDelete(const cli::Runner& r, const Context& ctx, const std::string& arg, bool yes,
                   const cli::Options& opts) {
  // Refuses before a session is opened, so without --yes nothing reaches the server. The hint
  // repeats the argument as typed, ready to be run again.
  if (!yes) {
    return UserError("confirmation_required", "slice deletion requires --yes",
                     "Run tw slice delete " + arg + " --yes to confirm.");
  }
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        // The delete request takes an ID, so the reference is resolved first. The label printed
        // afterwards also comes from this copy, so no lookup is needed once the slice is gone.
        auto slice = resolveSliceRef(s, ref);
        if (!slice) return slice.error();
        api::DeleteSliceRequest req;
        req.set_slice_id(slice->id());
        auto resp = sliceCall(s, "SliceService/DeleteSlice", req, &api::SliceService::Stub::DeleteSlice);
        if (!resp) return resp.error();
        std::string label = cli::sliceRefLabel(slice->has_ref() ? &slice->ref() : nullptr);
        if (opts.JSONOutput()) {
          JSONObject o;
          // Written whether true or false, while the text form adds a sentence only when history
          // was kept.
          o.Add("history_kept", resp->history_kept());
          o.Add("ref", label);
          o.Add("slice_id", slice->id());
          return cli::WriteJSONOutput(r.out(), opts, std::move(o).Build());
        }
        if (opts.Quiet) return {};
        r.out() << "deleted slice " << TerminalSafeLine(label) << "\n";
        if (resp->history_kept()) {
          r.out() << "its changesets remain, so its history stays readable on the paths it covered; the name stays "
                     "reserved\n";
        }
        return {};
      },
      {});
}

}  // namespace

std::unique_ptr<Command> sliceCreateCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("create <slice|account:slice>", "Create a slice");
  cmd->Args = cli::ExactArgs(
      1, "tw slice create <slice|account:slice> [--include /account/path] [--mkdir] [--visibility private|public] "
         "[--required-approvals n] [--required-human-approvals n] [--required-check name] "
         "[--approvers @account/group] [--description text]");
  // The flags write into this struct through raw pointers, and Run captures the shared_ptr, so the
  // struct lives as long as the command. Capturing a copy of the struct would freeze the values
  // from before parsing.
  auto f = std::make_shared<createFlags>();
  auto& fl = cmd->Flags();
  fl.StringArray("include", "", {}, "included global path; repeat for multiple paths", &f->include);
  // Despite the word first, the folders are made after a create attempt has been refused, as
  // runSliceCreate shows.
  fl.Bool("mkdir", "", false, "create missing included directories in the account's home slice first", &f->mkdir);
  fl.String("visibility", "", "private", "slice visibility: private or public", &f->visibility);
  fl.Int("required-approvals", "", 0, "distinct non-author approvals required before submit", &f->requiredApprovals);
  fl.Int("required-human-approvals", "", 0, "distinct human (user) approvals required before submit",
         &f->requiredHumanApprovals);
  fl.StringArray("required-check", "", {}, "check name required to pass before submit; repeat for multiple checks",
                 &f->requiredChecks);
  fl.String("approvers", "", "", "account group (@account/name) eligible to satisfy required approvals",
            &f->approvers);
  fl.String("description", "", "",
            "a short note shown on the slice's page, such as what it holds or which project it mirrors (up to 500 "
            "characters)",
            &f->description);
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, f](const Context& ctx, Command&, const Args& a) {
    return runSliceCreate(r, ctx, a[0], *f, *opts);
  };
  return cmd;
}

std::unique_ptr<Command> sliceUpdateCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("update <slice|account:slice>",
                                       "Update slice included paths, visibility, submit settings or description");
  cmd->Args = cli::ExactArgs(
      1, "tw slice update <slice|account:slice> [--include /account/path] [--visibility private|public] "
         "[--required-approvals n] [--required-human-approvals n] [--required-check name] "
         "[--approvers @account/group] [--description text] [--merge-on-submit on|off]");
  // The flag names registered below are looked up again as strings in runSliceUpdate through
  // cmd.Changed. Renaming a flag here means renaming it there too, or passing it will not be
  // noticed.
  auto f = std::make_shared<updateFlags>();
  auto& fl = cmd->Flags();
  fl.StringArray("include", "", {}, "replacement included global path; repeat for multiple paths", &f->include);
  // The default is empty and not private as in create, because an update without this flag keeps
  // the slice's current visibility.
  fl.String("visibility", "", "", "slice visibility: private or public", &f->visibility);
  fl.Int("required-approvals", "", 0, "replacement distinct non-author approvals required before submit",
         &f->requiredApprovals);
  fl.Int("required-human-approvals", "", 0, "replacement distinct human (user) approvals required before submit",
         &f->requiredHumanApprovals);
  fl.StringArray("required-check", "", {}, "replacement required check name; repeat for multiple checks",
                 &f->requiredChecks);
  fl.Bool("clear-required-checks", "", false, "remove all required checks", &f->clearRequiredChecks);
  fl.String("approvers", "", "",
            "replacement account group (@account/name) eligible to satisfy required approvals; --approvers '' clears "
            "it",
            &f->approvers);
  fl.String("description", "", "", "replacement description shown on the slice's page; --description '' clears it",
            &f->description);
  fl.String("merge-on-submit", "", "",
            "on: a changeset whose base went stale is merged onto the latest base at submit (a new patchset that "
            "reruns CI); off: it is refused until synced",
            &f->mergeOnSubmit);
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, f](const Context& ctx, Command& c, const Args& a) {
    // Passes the command itself along with the values, since only the command knows which flags
    // were given.
    return runSliceUpdate(r, ctx, a[0], *f, c, *opts);
  };
  return cmd;
}

std::unique_ptr<Command> sliceDeleteCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("delete <slice|account:slice>", "Delete a slice");
  cmd->Long =
      "Delete a slice. A slice that has changesets can be deleted too when none of them is open and every path it "
      "includes is covered by another slice or holds no files: the changesets stay, so history stays readable on "
      "the paths, and the name stays reserved. To hide a slice but keep it, use tw slice archive.";
  cmd->Args = cli::ExactArgs(1, "tw slice delete <slice|account:slice> --yes");
  // Starts as false and is shared between the flag and Run, so deletion goes ahead only when --yes
  // was parsed as true.
  auto yes = std::make_shared<bool>(false);
  cmd->Flags().Bool("yes", "", false, "confirm slice deletion", yes.get());
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, yes](const Context& ctx, Command&, const Args& a) {
    return runSliceDelete(r, ctx, a[0], *yes, *opts);
  };
  return cmd;
}

}  // namespace tw::slices
