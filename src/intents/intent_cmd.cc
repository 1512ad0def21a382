// tw intent: declare (with overlap warnings collected before the intent
// exists), list and clear. Argument, flag and lifetime errors come before
// any sign-in read or connection; server errors pass the intent overrides.
#include "intents/intent_cmd.h"

#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/time_format.h"
#include "cli/errors.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "intents/resolve.h"
#include "pathintent/advisory.h"
#include "pathintent/glob_overlap.h"
#include "pathintent/patterns.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"

namespace tw::intents {

namespace {

namespace api = tarnwick::core::v1;
using cli::Command;

// The JSON record of one intent.
struct pathIntentOutput {
  // The values are copied as text from the server's message, timestamps included. Slice is the
  // exception: it holds an account:slice label, or stays empty when the message names no slice.
  std::string ID, Slice, SliceID, SubjectID, Username, ControllerSubjectID, ControllerUsername, Pattern, Message,
      ChangesetID, ExpiresAt, CreatedAt;
  // Filled in by runIntentCreate alone, after the conversion from the message, so the records of a
  // listing carry no warnings.
  std::vector<overlapWarningOutput> OverlapWarnings;

  // These names repeat the keys that ToJSON writes, in the same order. Nothing ties the two lists
  // together at compile time, so a key added to one has to be added to the other by hand.
  static std::vector<std::string> JSONFields() {
    return {"id",      "slice",        "slice_id",   "subject_id", "username",         "controller_subject_id",
            "controller_username", "pattern", "message", "changeset_id", "expires_at", "created_at",
            "overlap_warnings"};
  }
  // The keys written with Add (id, slice, subject_id, pattern, expires_at) are there even when
  // their value is empty; a reader has to expect the others to be missing.
  Json ToJSON() const {
    JSONObject o;
    o.Add("id", ID);
    o.Add("slice", Slice);
    o.AddOmitEmpty("slice_id", SliceID);
    o.Add("subject_id", SubjectID);
    o.AddOmitEmpty("username", Username);
    o.AddOmitEmpty("controller_subject_id", ControllerSubjectID);
    o.AddOmitEmpty("controller_username", ControllerUsername);
    o.Add("pattern", Pattern);
    o.AddOmitEmpty("message", Message);
    o.AddOmitEmpty("changeset_id", ChangesetID);
    o.Add("expires_at", ExpiresAt);
    o.AddOmitEmpty("created_at", CreatedAt);
    // With no warnings the key is left out instead of holding an empty list, so a missing
    // overlap_warnings means that none were attached.
    if (!OverlapWarnings.empty()) {
      Json list = Json::array();
      for (const auto& w : OverlapWarnings) list.push_back(w.ToJSON());
      o.Add("overlap_warnings", std::move(list));
    }
    return std::move(o).Build();
  }
};

// Account "acme" and slice "payment" give "acme:payment". Two empty parts would give a bare ":",
// which is why pathIntentFromProto tests for them first.
std::string refLabel(const api::SliceRef& ref) { return ref.account() + ":" + ref.slice(); }

pathIntentOutput pathIntentFromProto(const api::PathIntent& in) {
  pathIntentOutput o;
  o.ID = in.id();
  // A slice message can be present yet blank; both cases leave Slice empty. One filled part is
  // enough for a label.
  if (in.has_slice() && !(in.slice().account().empty() && in.slice().slice().empty())) o.Slice = refLabel(in.slice());
  o.SliceID = in.slice_id();
  o.SubjectID = in.subject_id();
  o.Username = in.username();
  o.ControllerSubjectID = in.controller_subject_id();
  o.ControllerUsername = in.controller_username();
  o.Pattern = in.pattern();
  o.Message = in.message();
  o.ChangesetID = in.changeset_id();
  o.ExpiresAt = in.expires_at();
  o.CreatedAt = in.created_at();
  return o;
}

// The time left until an RFC 3339 expiry ("expired" when unreadable).
std::string remaining(const std::string& expiresAt) {
  auto t = ParseRFC3339(expiresAt);
  // The smallest duration there is lies far in the past, so an unreadable time takes the same path
  // as one that ran out long ago.
  if (!t) return FormatRemaining(Duration::min());
  // Measured against this machine's clock: a skewed clock changes the time shown, not the expiry
  // kept by the server.
  return FormatRemaining(*t - Now());
}

// The table is built on the first call and then lives until the process ends, so the returned
// reference stays valid for callers that hold on to it.
const cli::DomainErrorOverrides& intentErrorOverrides() {
  static const cli::DomainErrorOverrides kTable = [] {
    cli::DomainErrorOverrides t;
    const char* conflictHint = "Ensure the target slice and linked changeset are open and writable.";
    t[StatusCode::InvalidArgument].Code = "invalid_intent";
    t[StatusCode::InvalidArgument].Hint = "Check pattern syntax, slice bounds, and --for duration (max 7d).";
    // For this status and NotFound only the hint is set; Code keeps its default value.
    t[StatusCode::PermissionDenied].Hint =
        "Creating intents requires contributor access; clearing requires owning the intent or slice admin.";
    t[StatusCode::NotFound].Hint = "Check the slice reference or intent ID.";
    // FailedPrecondition and Aborted share one code and hint, so a script has a single "conflict"
    // case to handle for both.
    t[StatusCode::FailedPrecondition].Code = "conflict";
    t[StatusCode::FailedPrecondition].Hint = conflictHint;
    t[StatusCode::Aborted].Code = "conflict";
    t[StatusCode::Aborted].Hint = conflictHint;
    return t;
  }();
  return kTable;
}

Err intentRPCError(Err err) { return cli::WithDomainErrorHints(std::move(err), intentErrorOverrides()); }

// Runs one ChangesetService method, given as a pointer to a member of the stub, and puts a failure
// through intentRPCError. Resp appears in no parameter, so the compiler can't deduce it and
// callers have to name the types. Requests added here should go through it too, or their errors
// lose the intent hints.
template <class Req, class Resp, class Fn>
Result<Resp> intentCall(cli::Session& s, const char* method, const Req& req, Fn fn) {
  auto& stub = s.Client<api::ChangesetService>();
  auto resp = rpc::Call(s.Conn(), s.Ctx(), method,
                        [&](grpc::ClientContext& c, Resp* out) -> grpc::Status { return (stub.*fn)(&c, req, out); });
  if (!resp) return intentRPCError(resp.error());
  return resp;
}

// Sends a single request and hands back the whole response. Both the listing and the clearing by
// pattern or --all work from it, so a change here affects what gets deleted as well.
Result<api::ListPathIntentsResponse> listIntents(cli::Session& s, const api::SliceRef& ref) {
  api::ListPathIntentsRequest req;
  *req.mutable_slice() = ref;
  return intentCall<api::ListPathIntentsRequest, api::ListPathIntentsResponse>(
      s, "ChangesetService/ListPathIntents", req, &api::ChangesetService::Stub::ListPathIntents);
}

Err deleteIntent(cli::Session& s, const std::string& id) {
  api::DeletePathIntentRequest req;
  req.set_intent_id(id);
  auto resp = intentCall<api::DeletePathIntentRequest, api::Empty>(s, "ChangesetService/DeletePathIntent", req,
                                                                    &api::ChangesetService::Stub::DeletePathIntent);
  // The reply has no content worth keeping. An empty Err stands for success, which lets callers
  // write "if (Err e = deleteIntent(...))".
  return resp ? Err() : resp.error();
}

// Used by list and by clear --all, where no pattern is there to name the slice. An empty slice
// value may then fall back to the workspace's own slice, and the Missing texts describe the case
// where that fails too.
cli::SliceResolveOptions listSliceOptions() {
  cli::SliceResolveOptions o;
  o.FallbackToWorkspace = true;
  o.MissingCode = "slice_required";
  o.MissingMessage = "slice is required outside a workspace";
  o.MissingHint = "Pass <account>/<slice> or --slice <account/slice>, or run inside a slice checkout.";
  return o;
}

// One instance is shared by the group and its subcommands, though list and clear read only slice.
// The 2h default also stands in the --for registration and in intentLifetime; change all three
// together.
struct createFlags {
  std::string slice, lifetime = "2h", message, changeset;
};

// The lifetime of --for: 2 hours when blank; at least one second, since the
// server counts whole seconds.
Result<Duration> intentLifetime(const std::string& text) {
  if (TrimSpace(text).empty()) return Duration(std::chrono::hours(2));
  const char* hint = "Pass a positive duration up to 7d, such as 30m, 2h, or 1d.";
  auto d = ParseDuration(text);
  if (!d) return UserError("invalid_duration", d.error().Text(), hint);
  // Catches zero and negative values as well as fractions: 500ms would be cut to 0 seconds in the
  // request, while 1500ms passes and is sent as 1.
  if (*d < std::chrono::seconds(1)) {
    return UserError("invalid_duration", "intent duration " + GoQuote(TrimSpace(text)) + " must be at least 1s",
                     hint);
  }
  return d;
}

// Changesets whose intents and drafts are the caller's own work: the linked
// one, else the workspace's current changeset when the workspace is bound to
// the target slice.
std::vector<std::string> ownChangesets(const cli::Runner& r, const std::string& linked, const api::SliceRef& target) {
  // An explicit link settles the matter without reading the workspace files.
  if (!linked.empty()) return {linked};
  auto ws = cli::readWorkspaceConfig(r);
  // Both account and slice must match. A workspace bound to another slice has a changeset that
  // says nothing about this target, so the result is empty and no changeset counts as the caller's
  // own.
  if (!ws || ws->Account != target.account() || ws->Slice != target.slice()) return {};
  auto st = cli::readWorkspaceState(r);
  if (!st || TrimSpace(st->CurrentChangesetID).empty()) return {};
  return {TrimSpace(st->CurrentChangesetID)};
}

// Turns the typed pattern into a slice and an absolute pattern, makes that canonical, gathers the
// overlaps and then creates the intent. Each step returns its error at once, so a bad pattern
// leaves nothing on the server.
Err runIntentCreate(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const createFlags& f,
                    const std::vector<std::string>& args) {
  if (args.empty()) {
    return UserError("intent_pattern_required", "path or glob pattern is required",
                     "Usage: tw intent '<account>/<slice>/<glob>' [--for 2h] [-m \"reason\"] [--changeset <id>], or "
                     "run tw intent list / tw intent clear.");
  }
  if (args.size() > 1) {
    return UserError("unexpected_arguments",
                     "tw intent takes 1 pattern argument, got " + std::to_string(args.size()),
                     "Quote glob patterns so your shell does not expand them: tw intent 'src/billing/**' -m "
                     "\"reason\".");
  }
  auto lifetime = intentLifetime(f.lifetime);
  if (!lifetime) return lifetime.error();
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    // This step may itself ask the server for the slice's included paths, so it needs the open
    // session.
    auto target = resolveIntentTarget(s, f.slice, args[0]);
    if (!target) return target.error();
    // The warnings and the request both use this canonical form; with the typed form in one of
    // them, the overlaps could be judged on a different pattern from the one stored.
    auto canon = NormalizePattern(target->Pattern);
    if (!canon) {
      return UserError("invalid_intent_pattern", canon.error().Text(),
                       "Pass a slice-relative glob (e.g. 'src/billing/**') or '<account>/<slice>/<glob>'.");
    }
    // A blank --changeset counts as none. The workspace's current changeset may then still be used
    // to recognise the caller's own work, but it is not linked: the request goes out with an empty
    // changeset ID.
    const std::string linked = TrimSpace(f.changeset);
    // Has to stay ahead of the create call, or the new intent could turn up as an overlap with
    // itself.
    auto warnings = collectPatternOverlapWarnings(r, ctx, &s.Conn(), s.Config(), &target->Slice, *canon,
                                                  ownChangesets(r, linked, target->Slice));
    api::CreatePathIntentRequest req;
    *req.mutable_slice() = target->Slice;
    req.set_pattern(*canon);
    req.set_message(TrimSpace(f.message));
    // The cast drops any fraction, so 90.5 seconds is sent as 90. The check in intentLifetime
    // guarantees at least 1.
    req.set_ttl_seconds(std::chrono::duration_cast<std::chrono::seconds>(*lifetime).count());
    req.set_changeset_id(linked);
    auto created = intentCall<api::CreatePathIntentRequest, api::PathIntent>(
        s, "ChangesetService/CreatePathIntent", req, &api::ChangesetService::Stub::CreatePathIntent);
    if (!created) return created.error();
    // What is printed comes from the server's reply, not from the request, so it shows the ID,
    // pattern and expiry as the server reports them. If the call failed, the gathered warnings are
    // dropped unprinted.
    pathIntentOutput rec = pathIntentFromProto(*created);
    rec.OverlapWarnings = std::move(warnings);
    return cli::WriteSchemaOutput(r.out(), opts, rec.ToJSON(), [&]() -> Err {
      auto& w = r.out();
      // The reply's text goes through TerminalSafeLine, or GoQuote for the message, before it
      // reaches the terminal. Fields added to this line need the same treatment.
      w << "declared intent " << TerminalSafeLine(rec.ID) << " on " << TerminalSafeLine(rec.Pattern) << " ("
        << TerminalSafeLine(rec.Slice) << ", " << remaining(rec.ExpiresAt) << " left)";
      if (!rec.Message.empty()) w << ": " << GoQuote(rec.Message);
      w << "\n";
      printOverlapWarnings(w, rec.OverlapWarnings);
      return {};
    });
  });
}

Err runIntentList(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& sliceFlag,
                  const std::vector<std::string>& args) {
  // A positional slice wins over --slice, which is then not looked at. With neither, the input is
  // empty and listSliceOptions decides what happens.
  std::string input = args.empty() ? sliceFlag : args[0];
  return cli::withSliceSessionOpts(
      r, ctx, input,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        auto resp = listIntents(s, ref);
        if (!resp) return resp.error();
        // The server's own name for the slice is preferred; the requested one steps in when the
        // reply has no slice or no account in it.
        std::string label =
            resp->has_slice() && !resp->slice().account().empty() ? refLabel(resp->slice()) : refLabel(ref);
        std::vector<pathIntentOutput> recs;
        for (const auto& in : resp->intents()) recs.push_back(pathIntentFromProto(in));
        // Tested before Quiet, so asking for both still prints the JSON. Starting from
        // Json::array() makes a slice without intents show an empty list.
        if (opts.JSONOutput()) {
          Json list = Json::array();
          for (const auto& rec : recs) list.push_back(rec.ToJSON());
          Json out = Json::object();
          out["intents"] = std::move(list);
          out["slice"] = label;
          return cli::WriteJSONOutput(r.out(), opts, out);
        }
        if (opts.Quiet) return {};
        auto& w = r.out();
        if (recs.empty()) {
          w << "no active path intents on " << TerminalSafeLine(label) << "\n";
          return {};
        }
        for (const auto& rec : recs) {
          // Four tab-separated columns come first on each line. The changeset and message are
          // optional, so a fifth column may be either; the square brackets and the quotes tell
          // them apart.
          w << TerminalSafeLine(rec.ID) << "\t" << TerminalSafeLine(rec.Pattern) << "\t"
            << TerminalSafeLine(formatIntentActorLabel(rec.Username, rec.ControllerUsername, rec.SubjectID)) << "\t"
            << remaining(rec.ExpiresAt) << " left";
          if (!rec.ChangesetID.empty()) w << "\t[" << TerminalSafeLine(rec.ChangesetID) << "]";
          if (!rec.Message.empty()) w << "\t" << GoQuote(rec.Message);
          w << "\n";
        }
        return {};
      },
      listSliceOptions());
}

Err runIntentClear(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& sliceFlag,
                   bool all, const std::vector<std::string>& args) {
  // Trimmed first, so an argument of blanks counts as no target and ends in
  // intent_target_required.
  const std::string target = args.empty() ? "" : TrimSpace(args[0]);
  if (all && !target.empty()) {
    return UserError("conflicting_flags", "cannot combine a target with --all",
                     "Pass either tw intent clear <id-or-glob> or tw intent clear --all.");
  }
  if (!all && target.empty()) {
    return UserError("intent_target_required", "pass an intent ID, a glob pattern, or --all",
                     "Usage: tw intent clear [<id-or-glob>] [--all]");
  }
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    // A target counts as an ID only with the int_ prefix and no slash: "int_42" is deleted
    // directly, while "int_42/" is read as a pattern. This branch checks no ownership and leaves
    // that to the server; it resolves no slice either, so its JSON has no "slice" key.
    if (!all && HasPrefix(target, "int_") && target.find('/') == std::string::npos) {
      if (Err e = deleteIntent(s, target)) return e;
      Json out = Json::object();
      out["deleted"] = 1;
      out["deleted_ids"] = Json::array({target});
      if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, out);
      if (!opts.Quiet) r.out() << "cleared intent " << TerminalSafeLine(target) << "\n";
      return {};
    }
    // May come back empty. The loop below then matches nothing, and the command ends with zero
    // deletions instead of an error.
    std::string subject = bestEffortSubjectID(s.Ctx(), &s.Conn(), s.Config());
    api::SliceRef ref;
    std::string canon;
    // With --all the slice is resolved and canon stays empty, which is harmless because the loop
    // reads canon only when all is false. With a pattern, the slice comes from
    // resolveIntentTarget, as it does on create.
    if (all) {
      auto resolved = s.ResolveSliceRefWithOptions(sliceFlag, listSliceOptions());
      if (!resolved) return resolved.error();
      ref = *resolved;
    } else {
      auto t = resolveIntentTarget(s, sliceFlag, target);
      if (!t) return t.error();
      auto c = NormalizePattern(t->Pattern);
      if (!c) {
        return UserError("invalid_intent_pattern", c.error().Text(),
                         "Pass an intent ID (int_...) or a valid path/glob pattern.");
      }
      ref = t->Slice;
      canon = *c;
    }
    auto resp = listIntents(s, ref);
    if (!resp) return resp.error();
    std::vector<std::string> deleted;
    for (const auto& in : resp->intents()) {
      // Intents that the caller controls count as well as those the caller holds. The test for an
      // empty subject is essential: an empty string would equal the empty controller_subject_id of
      // an intent without a controller.
      bool mine = !subject.empty() && (subject == in.subject_id() || subject == in.controller_subject_id());
      if (!mine) continue;
      if (!all && in.pattern() != canon && !PatternsOverlap(canon, in.pattern())) continue;
      if (Err e = deleteIntent(s, in.id())) {
        // The deletions made so far stand: say which, then fail.
        if (!deleted.empty()) {
          // Goes to the error stream, which keeps standard output free for the JSON. The first
          // failure ends the loop, so the intents after it are not tried.
          r.errOut() << "cleared " << deleted.size() << " intent(s) before the failure: "
                     << TerminalSafeLine(Join(deleted, ", ")) << "\n";
        }
        return e;
      }
      // Recorded only after the server accepted the deletion, so both the failure note and the
      // final count list real deletions.
      deleted.push_back(in.id());
    }
    // Zero deletions is still a success: the JSON then has a count of 0 and an empty list, and the
    // text form says that nothing matched.
    Json out = Json::object();
    out["deleted"] = deleted.size();
    out["deleted_ids"] = deleted;
    out["slice"] = refLabel(ref);
    if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, out);
    if (opts.Quiet) return {};
    if (deleted.empty()) {
      r.out() << "no matching intents to clear on " << TerminalSafeLine(refLabel(ref)) << "\n";
    } else {
      r.out() << "cleared " << deleted.size() << " intent(s): " << TerminalSafeLine(Join(deleted, ", ")) << "\n";
    }
    return {};
  });
}

}  // namespace

// Builds the group with its two subcommands. The Run functions keep their own copy of the runner
// but only the pointer to opts, so opts must outlive the returned command. It is read when a
// command runs, not while the tree is built.
std::unique_ptr<Command> intentCommand(const cli::Runner& r, cli::Options* opts) {
  auto group = std::make_unique<Command>("intent <pattern>", "Declare, list, or clear advisory path intents on a slice");
  group->Long =
      "Declare an advisory path or glob reservation so other agents and teammates see overlap warnings in tw "
      "status, tw sync, and tw create:\n"
      "  tw intent 'acme/payment/src/billing/**' --for 2h -m \"refactor billing\"\n"
      "  tw intent 'src/billing/**' --for 2h -m \"refactor billing\"   # inside a slice workspace\n"
      "  tw intent list [account/slice]\n"
      "  tw intent clear [<id-or-glob>] [--all]";
  // The flag registrations below hold raw pointers into this object. The shared pointer captured
  // by each Run function keeps it alive after this function returns.
  auto flags = std::make_shared<createFlags>();
  // Persistent, so that list and clear accept --slice too; they read it from the same flags
  // object. The flags after it belong to the group alone.
  group->PersistentFlags().String("slice", "", "",
                                  "target slice (account/slice or account:slice); defaults to current workspace",
                                  &flags->slice);
  group->Flags().String("for", "", "2h", "intent lifetime (for example 30m, 2h, 1d; max 7d)", &flags->lifetime);
  group->Flags().String("message", "m", "", "optional note describing planned work", &flags->message);
  group->Flags().String("changeset", "", "", "optional changeset ID to link (clears when landed or abandoned)",
                        &flags->changeset);
  // Any number of arguments gets through, so that runIntentCreate can answer none or too many with
  // its own codes and its advice on quoting globs.
  group->Args = cli::ArbitraryArgs;
  cli::SendsText(group.get(), {"<pattern>"});
  group->Run = [r, opts, flags](const Context& ctx, Command&, const std::vector<std::string>& a) -> Err {
    return runIntentCreate(ctx, r, *opts, *flags, a);
  };
  cli::WithSchemaOutput<pathIntentOutput>(group.get());

  auto list = std::make_unique<Command>("list [account/slice]", "List active advisory path intents on a slice");
  list->Aliases = {"ls"};
  list->Args = cli::MaxArgs(1, "tw intent list [account/slice]");
  cli::SendsText(list.get());
  list->Run = [r, opts, flags](const Context& ctx, Command&, const std::vector<std::string>& a) -> Err {
    return runIntentList(ctx, r, *opts, flags->slice, a);
  };
  group->AddCommand(std::move(list));

  auto clear = std::make_unique<Command>("clear [<id-or-glob>]",
                                         "Clear one of your advisory path intents by ID or pattern, or --all");
  clear->Aliases = {"rm", "delete"};
  clear->Args = cli::MaxArgs(1, "tw intent clear [<id-or-glob>] [--all]");
  // Shared for the same reason as flags: the flag writes through a raw pointer, and the captured
  // copy keeps the bool alive until Run reads it.
  auto all = std::make_shared<bool>(false);
  clear->Flags().Bool("all", "", false, "clear all of your active intents on the target slice", all.get());
  cli::SendsText(clear.get());
  clear->Run = [r, opts, flags, all](const Context& ctx, Command&, const std::vector<std::string>& a) -> Err {
    return runIntentClear(ctx, r, *opts, flags->slice, *all, a);
  };
  group->AddCommand(std::move(clear));
  return group;
}

}  // namespace tw::intents
