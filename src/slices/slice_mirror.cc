// slice mirror: show, set, push and remove a slice's Git mirror.
#include <ostream>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/schema_meta.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "slices/slice_internal.h"

namespace tw::slices {
namespace {

// Builds the mirror command and its set, push and rm subcommands, which manage the Git copy of a
// slice through the server; no Git operation runs here. Show, set and push each get a mirror
// message back and pass it to writeSliceMirror, which copies it into one output struct and prints
// JSON or text. Remove returns no mirror and prints a short result instead. A missing mirror is an
// expected answer for show and push, so both give it special treatment before passing other errors
// on.
constexpr const char* kExampleURL = "https://github.com/acme/app.git";

// The mirror's settings and the state of its latest pushes, in one flat record used by show, set
// and push alike. Times are kept as the strings the server sent.
struct sliceMirrorOutput {
  std::string Slice, URL, Branch, Username, TokenSecret, Root;
  bool Pending = false;
  std::string LastAttemptAt, LastPushedAt, LastPushedCommit, LastPushedNativeCommit, LastError, NextAttemptAt;
  int32_t Failures = 0;

  // Must stay in step with the keys ToJSON writes, including those it can leave out; a script
  // choosing fields goes by these names.
  static std::vector<std::string> JSONFields() {
    return {"slice",           "url",          "branch",           "username",
            "token_secret",    "root",         "pending",          "last_attempt_at",
            "last_pushed_at",  "last_pushed_commit", "last_pushed_native_commit", "last_error",
            "next_attempt_at", "failures"};
  }
  Json ToJSON() const {
    JSONObject o;
    // Slice, url, branch and pending are written whatever their value, so false for pending is
    // stated and not implied. The remaining text fields vanish when empty, for instance
    // last_pushed_at before a first push.
    o.Add("slice", Slice);
    o.Add("url", URL);
    o.Add("branch", Branch);
    o.AddOmitEmpty("username", Username);
    o.AddOmitEmpty("token_secret", TokenSecret);
    o.AddOmitEmpty("root", Root);
    o.Add("pending", Pending);
    o.AddOmitEmpty("last_attempt_at", LastAttemptAt);
    o.AddOmitEmpty("last_pushed_at", LastPushedAt);
    o.AddOmitEmpty("last_pushed_commit", LastPushedCommit);
    o.AddOmitEmpty("last_pushed_native_commit", LastPushedNativeCommit);
    o.AddOmitEmpty("last_error", LastError);
    o.AddOmitEmpty("next_attempt_at", NextAttemptAt);
    // A missing failures key means zero, in line with the text fields that are dropped when empty.
    if (Failures != 0) o.Add("failures", Failures);
    return std::move(o).Build();
  }
};

// A null message gives a record of empty strings, false and zero, so callers need no check of
// their own.
sliceMirrorOutput mirrorFromProto(const api::SliceGitMirror* m) {
  sliceMirrorOutput o;
  if (m == nullptr) return o;
  // Without this test an unset reference would be formatted as a lone ":", which looks like a
  // value; the field stays empty instead.
  if (m->has_slice()) o.Slice = colonRef(m->slice());
  o.URL = m->url();
  o.Branch = m->branch();
  o.Username = m->username();
  o.TokenSecret = m->token_secret();
  o.Root = m->root();
  o.Pending = m->pending();
  o.LastAttemptAt = m->last_attempt_at();
  o.LastPushedAt = m->last_pushed_at();
  o.LastPushedCommit = m->last_pushed_commit();
  o.LastPushedNativeCommit = m->last_pushed_native_commit();
  o.LastError = m->last_error();
  o.NextAttemptAt = m->next_attempt_at();
  o.Failures = m->failures();
  return o;
}

// Shared by show and push. It repeats the argument as the user typed it, so the suggested set
// command can be copied with the same reference form.
Err noMirrorError(const std::string& arg) {
  return UserError("mirror_not_found", "slice " + arg + " has no Git mirror",
                   "Set one with tw slice mirror set " + arg +
                       " --url https://github.com/<owner>/<repo>.git --token-secret <NAME>.");
}

// The text view of a mirror, used by show, set and push. Values from the server go through
// TerminalSafeLine, as a remote's error message or a branch name could hold control characters
// that disturb the terminal.
void writeSliceMirrorText(std::ostream& w, const sliceMirrorOutput& m) {
  w << "mirror:  " << TerminalSafeLine(m.URL) << " (branch " << TerminalSafeLine(m.Branch) << ")\n";
  if (!m.Root.empty()) w << "root:    " << TerminalSafeLine(m.Root) << " becomes the repository root\n";
  // The username matters only along with a token, so it is shown only then: "secret
  // GITHUB_MIRROR_TOKEN as bot", or without the last part when no username is set.
  std::string token = "none (pushes without credentials)";
  if (!m.TokenSecret.empty()) {
    token = "secret " + TerminalSafeLine(m.TokenSecret);
    if (!m.Username.empty()) token += " as " + TerminalSafeLine(m.Username);
  }
  w << "token:   " << token << "\n";
  // The failing line needs an error and a time for the next try, because it prints that time. With
  // 3 failures it reads "failing (3 in a row); next try" and the time; otherwise the pending flag
  // decides the status.
  if (!m.LastError.empty() && !m.NextAttemptAt.empty()) {
    w << "status:  failing (" << m.Failures << " in a row); next try " << TerminalSafeLine(m.NextAttemptAt) << "\n";
  } else {
    w << (m.Pending ? "status:  push pending\n" : "status:  up to date\n");
  }
  // Before a first successful push there is no commit, and the whole line is left out, so the time
  // is never printed alone.
  if (!m.LastPushedCommit.empty()) {
    w << "pushed:  " << TerminalSafeLine(ShortCommitID(m.LastPushedCommit)) << " at "
      << TerminalSafeLine(m.LastPushedAt) << "\n";
  }
  // Independent of the status line, so the error text can be read in full on its own line.
  if (!m.LastError.empty()) w << "error:   " << TerminalSafeLine(m.LastError) << "\n";
}

// The common ending of show, set and push. The note is meant for people: it appears only in text
// output, above the mirror, and an empty note adds no blank line.
Err writeSliceMirror(const cli::Runner& r, const cli::Options& opts, const api::SliceGitMirror* m,
                     const std::string& note) {
  sliceMirrorOutput out = mirrorFromProto(m);
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
  if (opts.Quiet) return {};
  if (!note.empty()) r.out() << note << "\n";
  writeSliceMirrorText(r.out(), out);
  return {};
}

// Fetches the mirror and treats "none set" differently by output mode: JSON callers get a normal
// answer, people get an error with the command that sets one.
Err runSliceMirrorShow(const cli::Runner& r, const Context& ctx, const std::string& arg, const cli::Options& opts) {
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::GetSliceGitMirrorRequest req;
        *req.mutable_slice() = ref;
        auto m = sliceCall(s, "SliceService/GetSliceGitMirror", req, &api::SliceService::Stub::GetSliceGitMirror);
        if (!m) {
          // Only NotFound is read as "no mirror"; a network or permission failure must not be
          // reported as an absent mirror.
          if (StatusCodeOf(m.error()) != StatusCode::NotFound) return m.error();
          // Returns the result of writing {"mirror": null}, so a script can test for a mirror
          // without handling a failed command. With a mirror present, the fields sit at the top
          // level and there is no mirror key.
          if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, Json{{"mirror", nullptr}});
          return noMirrorError(arg);
        }
        return writeSliceMirror(r, opts, &*m, "");
      },
      {});
}

// Takes the request by value because it is completed here: the command fills in the flags, and the
// slice is added once the session supplies the reference.
Err runSliceMirrorSet(const cli::Runner& r, const Context& ctx, const std::string& arg,
                      api::SetSliceGitMirrorRequest req, const cli::Options& opts) {
  // Checked before a session is opened, so a forgotten --url is answered without contacting the
  // server.
  if (req.url().empty()) {
    return UserError("invalid_args", "--url is required",
                     std::string("Pass the repository's https URL, such as --url ") + kExampleURL + ".");
  }
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        *req.mutable_slice() = ref;
        auto m = sliceCall(s, "SliceService/SetSliceGitMirror", req, &api::SliceService::Stub::SetSliceGitMirror);
        if (!m) {
          const StatusError* st = StatusOf(m.error());
          // A failed precondition is reported as a missing secret, with the server's message kept.
          // For acme/app and GITHUB_MIRROR_TOKEN the hint reads "tw slice secret set acme/app
          // GITHUB_MIRROR_TOKEN < token.txt".
          if (st && st->code == StatusCode::FailedPrecondition) {
            return UserError("secret_not_found", st->message,
                             "Create the secret first, for example: tw slice secret set " + arg + " " +
                                 req.token_secret() + " < token.txt");
          }
          return m.error();
        }
        // Success means the settings were stored, not that the remote was reached; a bad token
        // shows up later in the mirror's status.
        return writeSliceMirror(r, opts, &*m, "mirror set; the first push starts in a moment");
      },
      {});
}

// Asks the server to push and returns without waiting for the outcome, so the printed record
// describes the mirror as the reply found it.
Err runSliceMirrorPush(const cli::Runner& r, const Context& ctx, const std::string& arg, const cli::Options& opts) {
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::PushSliceGitMirrorRequest req;
        *req.mutable_slice() = ref;
        auto m = sliceCall(s, "SliceService/PushSliceGitMirror", req, &api::SliceService::Stub::PushSliceGitMirror);
        if (!m) {
          // Unlike show, a missing mirror is an error in JSON mode too: there is nothing to push,
          // so the request was not carried out.
          if (StatusCodeOf(m.error()) == StatusCode::NotFound) return noMirrorError(arg);
          return m.error();
        }
        return writeSliceMirror(r, opts, &*m, "push queued; run tw slice mirror " + arg + " to see how it went");
      },
      {});
}

// Deletes the mirror setting only. Errors, NotFound among them, are returned as they came, so
// removing a mirror twice isn't turned into a success here.
Err runSliceMirrorRemove(const cli::Runner& r, const Context& ctx, const std::string& arg, const cli::Options& opts) {
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::DeleteSliceGitMirrorRequest req;
        *req.mutable_slice() = ref;
        auto done =
            sliceCall(s, "SliceService/DeleteSliceGitMirror", req, &api::SliceService::Stub::DeleteSliceGitMirror);
        if (!done) return done.error();
        return writeResult(r, opts, Json{{"removed", true}},
                           "stopped mirroring " + TerminalSafeLine(arg) + "; the remote keeps what it has\n");
      },
      {});
}

}  // namespace

// The parent is itself a command that shows the mirror, and the other actions hang below it. Each
// subcommand is fully set up before it is moved into the parent, because its pointer is null
// afterwards.
std::unique_ptr<Command> sliceMirrorCommand(const cli::Runner& r, cli::Options* opts) {
  auto mirror = std::make_unique<Command>("mirror <slice|account:slice>",
                                          "Show, set or push the slice's Git mirror (a copy on GitHub or elsewhere)");
  mirror->Long = std::string(
                     "A slice can keep a copy of itself in a Git repository elsewhere, such as GitHub, as a backup\n"
                     "and for people who read code there. The server pushes every landing and every tag within\n"
                     "moments, fast-forward only: it stops with an error if the remote has commits that did not\n"
                     "come from the slice. A slice with one root folder is pushed with that folder as the\n"
                     "repository root.\n\n"
                     "The token is a secret of the slice's account that its folders see, for example:\n"
                     "  tw slice secret set acme/app GITHUB_MIRROR_TOKEN < token.txt\n"
                     "  tw slice mirror set acme/app --url ") +
                 kExampleURL +
                 " --token-secret GITHUB_MIRROR_TOKEN\n"
                 "For GitHub, use a fine-grained token with Contents read and write on that one repository.\n"
                 "Owners and admins of the slice's account manage mirrors.";
  mirror->Args = cli::ExactArgs(1, "tw slice mirror <slice|account:slice>");
  cli::SendsText(mirror.get());
  mirror->Run = [r, opts](const Context& ctx, Command&, const Args& a) {
    return runSliceMirrorShow(r, ctx, a[0], *opts);
  };

  auto set = std::make_unique<Command>(
      "set <slice|account:slice> --url <https-url> [--token-secret NAME] [--branch main] [--username name]",
      "Mirror the slice to a Git repository, replacing any mirror it has");
  set->Args = cli::ExactArgs(1, std::string("tw slice mirror set <slice|account:slice> --url ") + kExampleURL +
                                    " --token-secret GITHUB_MIRROR_TOKEN");
  // Each flag value lives in a shared string that both the parser's raw pointer and Run use. Run's
  // captures own the strings once this function returns, so a new flag needs its string captured
  // as well.
  auto url = std::make_shared<std::string>(), token = std::make_shared<std::string>(),
       branch = std::make_shared<std::string>(), user = std::make_shared<std::string>();
  set->Flags().String("url", "", "", "the repository's https URL", url.get());
  set->Flags().String("token-secret", "", "",
                      "name of the account secret holding the access token (none: push without credentials)",
                      token.get());
  set->Flags().String("branch", "", "", "remote branch that receives the slice's history (default main)",
                      branch.get());
  set->Flags().String("username", "", "", "user name sent with the token (default x-access-token, for GitHub)",
                      user.get());
  cli::SendsText(set.get());
  set->Run = [r, opts, url, token, branch, user](const Context& ctx, Command&, const Args& a) {
    // Flags that were not given are sent as empty strings; no default branch or username is filled
    // in here. Since set replaces the whole mirror, repeating it without --token-secret doesn't
    // carry the earlier name over from this side.
    api::SetSliceGitMirrorRequest req;
    req.set_url(*url);
    req.set_branch(*branch);
    req.set_username(*user);
    req.set_token_secret(*token);
    return runSliceMirrorSet(r, ctx, a[0], std::move(req), *opts);
  };
  // Covers parent and subcommand in one call, and has to come before the move below, after which
  // set.get() would return null.
  cli::WithSchemaOutput<sliceMirrorOutput>(mirror.get(), set.get());
  mirror->AddCommand(std::move(set));

  auto push = std::make_unique<Command>("push <slice|account:slice>",
                                        "Push the slice's mirror now, without waiting for a retry");
  push->Args = cli::ExactArgs(1, "tw slice mirror push <slice|account:slice>");
  cli::SendsText(push.get());
  push->Run = [r, opts](const Context& ctx, Command&, const Args& a) {
    return runSliceMirrorPush(r, ctx, a[0], *opts);
  };
  // Push prints the same record as show and set, so it declares the same type.
  cli::WithSchemaOutput<sliceMirrorOutput>(push.get());
  mirror->AddCommand(std::move(push));

  auto rm = std::make_unique<Command>("rm <slice|account:slice>",
                                      "Stop mirroring the slice (the remote keeps what it has)");
  rm->Aliases = {"remove", "delete"};
  rm->Args = cli::ExactArgs(1, "tw slice mirror rm <slice|account:slice>");
  cli::SendsText(rm.get());
  rm->Run = [r, opts](const Context& ctx, Command&, const Args& a) {
    return runSliceMirrorRemove(r, ctx, a[0], *opts);
  };
  // No schema type is declared for rm, as its JSON is just {"removed": true}.
  mirror->AddCommand(std::move(rm));
  return mirror;
}

}  // namespace tw::slices
