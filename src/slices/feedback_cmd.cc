// The feedback package: anyone signed in sends feedback and reads the
// answers; the service's staff list everyone's and answer or reopen items.
// The server decides who is staff. Reaches the program only through App.
#include <algorithm>
#include <istream>
#include <map>
#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_format.h"
#include "buildinfo/build_info.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "proto/core/v1/feedback.grpc.pb.h"
#include "rpc/call.h"
#include "slices/commands.h"

namespace tw::slices::feedback {
namespace {

namespace api = tarnwick::core::v1;
using cli::Command;
using Args = std::vector<std::string>;

// Feedback is prose; more than this from standard input is refused rather
// than held in memory whole.
constexpr size_t kMaxStdinBytes = 1 << 20;

// Builds the feedback command and its send, list and resolve subcommands. Each Run function passes
// its parsed flags to runSend, runList or runResolve, which check the input locally, open a
// session and make one service call through feedbackCall. Replies are copied by toOutput into
// plain records, which are then written as JSON or as escaped text. Service errors go through
// feedbackError, after list and resolve have dealt with a refused permission themselves. The flag
// values live in shared objects that the Run functions keep alive.
struct sendOptions {
  std::string category;
  bool fromStdin = false;
  std::vector<std::string> context;
};

// The JSON record of an item.
struct output {
  std::string ID, SubjectID, Account, Body, Category;
  std::map<std::string, std::string> Context;
  std::string Status, Resolution, ResolvedBy, ResolvedAt, CreatedAt;

  // Has to name every key ToJSON can write, including those it may leave out; a field added to one
  // must be added to the other.
  static std::vector<std::string> JSONFields() {
    return {"id",     "subject_id", "account",     "body",        "category",  "context",
            "status", "resolution", "resolved_by", "resolved_at", "created_at"};
  }
  Json ToJSON() const {
    JSONObject o;
    o.Add("id", ID);
    o.Add("subject_id", SubjectID);
    o.AddOmitEmpty("account", Account);
    o.Add("body", Body);
    o.Add("category", Category);
    // The context key is left out when there are no pairs, in line with the other optional fields,
    // so readers must not count on it.
    if (!Context.empty()) {
      Json ctx = Json::object();
      for (const auto& [k, v] : Context) ctx[k] = v;
      o.Add("context", ctx);
    }
    o.Add("status", Status);
    o.AddOmitEmpty("resolution", Resolution);
    o.AddOmitEmpty("resolved_by", ResolvedBy);
    o.AddOmitEmpty("resolved_at", ResolvedAt);
    o.Add("created_at", CreatedAt);
    return std::move(o).Build();
  }
  // The first non-blank of account and subject id, as sent.
  std::string sender() const {
    if (!TrimSpace(Account).empty()) return Account;
    if (!TrimSpace(SubjectID).empty()) return SubjectID;
    return "";
  }
};

// One page of results. An empty page still writes feedback as an empty array, while next_cursor
// appears only when there is more to fetch.
struct listOutput {
  std::vector<output> Feedback;
  std::string NextCursor;

  static std::vector<std::string> JSONFields() { return {"feedback", "next_cursor"}; }
  Json ToJSON() const {
    Json arr = Json::array();
    for (const auto& f : Feedback) arr.push_back(f.ToJSON());
    JSONObject o;
    o.Add("feedback", arr);
    o.AddOmitEmpty("next_cursor", NextCursor);
    return std::move(o).Build();
  }
};

output toOutput(const api::Feedback& f) {
  output o;
  o.ID = f.id();
  o.SubjectID = f.subject_id();
  o.Account = f.account();
  o.Body = f.body();
  o.Category = f.category();
  // Copying into an ordered map fixes the order of the keys; a protobuf map promises none, and the
  // text output would otherwise vary between runs.
  for (const auto& [k, v] : f.context()) o.Context[k] = v;
  o.Status = f.status();
  o.Resolution = f.resolution();
  o.ResolvedBy = f.resolved_by();
  o.ResolvedAt = f.resolved_at();
  o.CreatedAt = f.created_at();
  return o;
}

// A timestamp to the minute, in UTC whatever offset it was sent with; text
// that is no timestamp is shown as it is rather than labelled UTC.
std::string displayTime(const std::string& ts) {
  auto t = ParseRFC3339(ts);
  if (!t) return TerminalSafeLine(ts);
  // The first 16 characters run up to the minutes, and index 10 is the T between date and time.
  // For example, 2024-05-01T12:34:56+02:00 is formatted as 2024-05-01T10:34:56Z and shown as
  // 2024-05-01 10:34 UTC.
  std::string s = FormatRFC3339(*t).substr(0, 16);
  s[10] = ' ';
  return s + " UTC";
}

// Turns service errors into coded ones the user can act on. Rejections keep the server's own
// message, since it says what was wrong with the input. Errors without an RPC status, and codes
// not listed here, pass through unchanged, so PermissionDenied has to be handled by callers that
// want better words for it.
Err feedbackError(const Err& err) {
  const StatusError* st = StatusOf(err);
  if (st == nullptr) return err;
  switch (st->code) {
    case StatusCode::InvalidArgument:
    case StatusCode::NotFound:
    case StatusCode::ResourceExhausted:
      return Err(Error("feedback_rejected", st->message, ""));
    case StatusCode::Unimplemented:
      return Err(Error("feedback_unavailable", "this server does not take feedback yet",
                       "Upgrade the server, or send feedback to the Tarnwick team another way."));
    default:
      return err;
  }
}

// Makes one unary call on the session's connection. The request and reply types follow from the
// stub method passed as fn, so a mismatch does not compile. The method name is a separate string
// that the compiler cannot check against fn; keep the two in step.
template <class Req, class Resp>
Result<Resp> feedbackCall(cli::Session& s, const char* method, const Req& req,
                          grpc::Status (api::FeedbackService::Stub::*fn)(grpc::ClientContext*, const Req&, Resp*)) {
  auto& stub = s.Client<api::FeedbackService>();
  return rpc::Call(s.Conn(), s.Ctx(), method,
                   [&](grpc::ClientContext& c, Resp* out) -> grpc::Status { return (stub.*fn)(&c, req, out); });
}

// Reads to the end of input and trims the result. The limit is checked before trimming, so
// surrounding blanks count towards it: exactly 1 MiB is accepted, one byte more is not.
Result<std::string> readStdinMessage(std::istream& in) {
  std::string data;
  char buf[65536];
  // The last read usually fills only part of the buffer and fails, so gcount has to be checked too
  // or the tail of the message would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    // Checking after each piece means that no more than 64 KiB beyond the limit is ever held.
    if (data.size() > kMaxStdinBytes) {
      return Err(Error("message_too_large", "feedback from stdin is longer than 1 MiB",
                       "Keep it to what went wrong or what would help; link longer material instead."));
    }
  }
  // Reaching the end of input also sets fail bits; only bad marks a real read error.
  if (in.bad()) return Errorf("read stdin: input error");
  return TrimSpace(data);
}

// Checks everything that can be checked locally before a session is opened, so a usage mistake
// costs no request. Both feedback and feedback send end up here.
Err runSend(const cli::AppPtr& app, const Context& ctx, const Args& args, const sendOptions& so,
            const cli::Options& opts) {
  // Unquoted words arrive as separate arguments and are joined again with single spaces.
  std::string message = TrimSpace(Join(args, " "));
  if (so.fromStdin) {
    // Tested before reading, so the command does not wait for input it is going to refuse.
    if (!message.empty()) {
      return Err(Error("invalid_args", "pass the feedback as an argument or with --stdin, not both", ""));
    }
    auto read = readStdinMessage(app->Stdin());
    if (!read) return read.error();
    message = *read;
    // Protobuf string fields must hold valid UTF-8, and piped input can contain any bytes.
    if (Err e = cli::RequireUTF8("the feedback from stdin", message)) return e;
  }
  if (message.empty()) {
    return Err(Error("message_required", "feedback message required",
                     "Run tw feedback \"what went wrong or what would help\", or pipe it in with --stdin."));
  }
  std::map<std::string, std::string> context{
      {"os", BuildOS()}, {"arch", BuildArch()}, {"tw_version", app->Version()}};
  // The workspace is optional detail: outside a workspace, or when its config cannot be read, the
  // feedback is sent without it.
  if (auto ws = app->ReadWorkspaceConfig(); ws && !ws->Account.empty()) {
    context["workspace"] = ws->Account + "/" + ws->Slice;
  }
  for (const auto& entry : so.context) {
    // Splits at the first equals sign only, so a=b=c gives the key a and the value b=c. The key is
    // trimmed and the value is kept as typed, possibly empty. An entry with no equals sign or with
    // a blank key is refused.
    auto eq = entry.find('=');
    std::string key = eq == std::string::npos ? "" : TrimSpace(entry.substr(0, eq));
    if (key.empty()) {
      return Err(Error("invalid_args", "--context takes key=value, got " + entry, "Pass --context command=\"tw sync\"."));
    }
    // Runs after the built-in pairs are in place, so a key given by the user replaces one such as
    // os, and the last of several equal keys wins.
    context[key] = entry.substr(eq + 1);
  }
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::SubmitFeedbackRequest req;
    req.set_body(message);
    req.set_category(so.category);
    for (const auto& [k, v] : context) (*req.mutable_context())[k] = v;
    auto item = feedbackCall(s, "FeedbackService/SubmitFeedback", req, &api::FeedbackService::Stub::SubmitFeedback);
    if (!item) return feedbackError(item.error());
    output rec = toOutput(*item);
    // JSON output is decided first, so asking for JSON together with quiet still prints the
    // record.
    if (opts.JSONOutput()) return app->WriteJSONOutput(opts, rec.ToJSON());
    if (!opts.Quiet) {
      app->Stdout() << "sent feedback " << TerminalSafeLine(rec.ID) << " (" << TerminalSafeLine(rec.Category)
                    << "). Thank you.\n"
                    << "The Tarnwick team reads every piece; tw feedback list --mine shows their answer.\n";
    }
    return {};
  });
}

// One item as text. Bodies, answers and context come from other people:
// every piece goes through the terminal escaping.
void writeText(std::ostream& w, const output& f) {
  w << TerminalSafeLine(f.ID) << "  " << TerminalSafeLine(f.Status) << "  " << TerminalSafeLine(f.Category) << "  "
    << displayTime(f.CreatedAt) << "  from " << TerminalSafeLine(f.sender()) << "\n";
  // Split into lines before escaping, because the line breaks belong to the layout while control
  // characters inside a line must not reach the terminal.
  for (const auto& line : Split(f.Body, "\n")) w << "  " << TerminalSafeLine(line) << "\n";
  if (!f.Context.empty()) {
    std::vector<std::string> pairs;
    for (const auto& [k, v] : f.Context) pairs.push_back(TerminalSafeLine(k) + "=" + TerminalSafeLine(v));
    w << "  context: " << Join(pairs, " ") << "\n";
  }
  if (!f.Resolution.empty()) {
    // An answer without a named author is credited to the team rather than left blank.
    std::string by = TrimSpace(f.ResolvedBy).empty() ? "the team" : TerminalSafeLine(f.ResolvedBy);
    w << "  answer from " << by << ", " << displayTime(f.ResolvedAt) << ":\n";
    for (const auto& line : Split(f.Resolution, "\n")) w << "    " << TerminalSafeLine(line) << "\n";
  }
}

// The values the list flags are parsed into. The default limit of 50 is also given where the flag
// is declared, so change both together.
struct listFlags {
  bool mine = false;
  std::string status;
  int limit = 50;
  std::string cursor;
};

// Fetches and prints a single page; the user asks for the next one with the cursor printed at the
// end.
Err runList(const cli::AppPtr& app, const Context& ctx, const listFlags& f, bool statusGiven,
            const cli::Options& opts) {
  // The default depends on --mine: a sender wants to see answered items too, while the full list
  // starts with what is still open. A status given on the command line is sent as it is, even an
  // empty one, and left to the server to judge.
  std::string status = statusGiven ? f.status : (f.mine ? "all" : "open");
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::ListFeedbackRequest req;
    req.set_mine(f.mine);
    req.set_status(status);
    req.set_limit(f.limit);
    req.set_cursor(f.cursor);
    auto page = feedbackCall(s, "FeedbackService/ListFeedback", req, &api::FeedbackService::Stub::ListFeedback);
    if (!page) {
      const StatusError* st = StatusOf(page.error());
      // Without --mine, a refusal most likely means the caller is not staff, so the error points
      // to the list they can read. With --mine that advice would be useless, and the error passes
      // through as it came.
      if (st && st->code == StatusCode::PermissionDenied && !f.mine) {
        return Err(Error("feedback_team_only", st->message,
                         "Run tw feedback list --mine for your own feedback and the team's answers."));
      }
      return feedbackError(page.error());
    }
    listOutput out;
    for (const auto& item : page->feedback()) out.Feedback.push_back(toOutput(item));
    out.NextCursor = page->next_cursor();
    // The JSON value is built in either case; the callback holds the text form for when that is
    // what the options ask for.
    return cli::WriteSchemaOutput(app->Stdout(), opts, out.ToJSON(), [&]() -> Err {
      std::ostream& w = app->Stdout();
      if (out.Feedback.empty()) {
        w << "no feedback\n";
        return {};
      }
      for (size_t i = 0; i < out.Feedback.size(); ++i) {
        if (i > 0) w << "\n";
        writeText(w, out.Feedback[i]);
      }
      // Only a page with a successor prints this line, so its absence tells the reader that the
      // list is complete.
      if (!out.NextCursor.empty()) w << "\nmore: tw feedback list --cursor " << TerminalSafeLine(out.NextCursor) << "\n";
      return {};
    });
  });
}

// Either answers an item or opens it again, and needs exactly one of the two. A note of blanks
// counts as none, so --reopen with a blank note is accepted, while resolving with one is refused
// before any session is opened.
Err runResolve(const cli::AppPtr& app, const Context& ctx, const std::string& id, const std::string& note,
               bool reopen, const cli::Options& opts) {
  if (reopen && !TrimSpace(note).empty()) {
    return Err(Error("invalid_args", "use --note or --reopen, not both", ""));
  }
  if (!reopen && TrimSpace(note).empty()) {
    return Err(Error("note_required", "resolving feedback needs --note",
                     "Say what changed and where (for example \"progress lines ship in v0.4.4\"), or why nothing "
                     "will."));
  }
  return app->WithSession(ctx, [&](cli::Session& s) -> Err {
    api::ResolveFeedbackRequest req;
    req.set_id(id);
    // The note is sent as typed; trimming is used only to decide whether there is one.
    req.set_resolution(note);
    req.set_reopen(reopen);
    auto item =
        feedbackCall(s, "FeedbackService/ResolveFeedback", req, &api::FeedbackService::Stub::ResolveFeedback);
    if (!item) {
      const StatusError* st = StatusOf(item.error());
      // Unlike list, this has no variant open to everyone, so the error carries no hint.
      if (st && st->code == StatusCode::PermissionDenied) return Err(Error("feedback_team_only", st->message, ""));
      return feedbackError(item.error());
    }
    output rec = toOutput(*item);
    if (opts.JSONOutput()) return app->WriteJSONOutput(opts, rec.ToJSON());
    if (opts.Quiet) return {};
    if (reopen) {
      app->Stdout() << "reopened " << TerminalSafeLine(rec.ID) << "\n";
    } else {
      // Names the sender from the server's reply, to tell the staff member who will read the
      // answer.
      app->Stdout() << "resolved " << TerminalSafeLine(rec.ID) << "; " << TerminalSafeLine(rec.sender())
                    << " sees the answer in tw feedback list --mine\n";
    }
    return {};
  });
}

// Shared by feedback and feedback send, so the two spellings take the same flags. The flags write
// straight into *so, which must therefore outlive the command.
void addSendFlags(Command& cmd, sendOptions* so) {
  auto& f = cmd.Flags();
  f.String("category", "", "", "bug, idea, docs or other (the default)", &so->category);
  f.Bool("stdin", "", false, "read the feedback from stdin", &so->fromStdin);
  f.StringArray("context", "", {}, "extra context as key=value, such as command=\"tw sync\"; repeatable",
                &so->context);
}

}  // namespace

std::unique_ptr<cli::Command> NewCommand(cli::AppPtr app, cli::Options* opts) {
  // The flags hold only raw pointers into this object. The copies of the shared pointer captured
  // by the Run functions are what keep it alive after NewCommand returns.
  auto so = std::make_shared<sendOptions>();
  auto root = std::make_unique<Command>("feedback [message]", "Tell the Tarnwick team what went wrong or what would help");
  root->Long =
      "Send feedback about Tarnwick (tw, the web app, the docs) to the Tarnwick team. tw adds its\n"
      "version, OS and workspace slice. The team reads it and answers; tw feedback list --mine shows\n"
      "your feedback with their answers.\n\n"
      "  tw feedback \"tw sync ran silent for 440 paths; show progress\" --category idea\n"
      "  tw feedback --stdin --category bug < notes.md";
  addSendFlags(*root, so.get());
  cli::SendsText(root.get());
  // *opts is read when the command runs, not now, so it reflects the options as parsed. The
  // caller's object must stay alive until then.
  root->Run = [app, opts, so](const Context& ctx, Command&, const Args& a) -> Err {
    return runSend(app, ctx, a, *so, *opts);
  };

  auto send = std::make_unique<Command>("send [message]", "Send feedback (the same as tw feedback [message])");
  // Binds to the same object as the parent's flags, so whichever form is used, its Run function
  // reads the values from one place.
  addSendFlags(*send, so.get());
  cli::SendsText(send.get());
  send->Run = [app, opts, so](const Context& ctx, Command&, const Args& a) -> Err {
    return runSend(app, ctx, a, *so, *opts);
  };
  root->AddCommand(std::move(send));

  auto lf = std::make_shared<listFlags>();
  auto list = std::make_unique<Command>("list", "List feedback: yours with --mine, everyone's for the Tarnwick team");
  list->Args = cli::NoArgs("tw feedback list [--mine] [--status open|resolved|all] [--limit N] [--cursor C]");
  list->Flags().Bool("mine", "", false, "only your own feedback, with the team's answers", &lf->mine);
  list->Flags().String("status", "", "", "open, resolved or all (default: open, or all with --mine)", &lf->status);
  list->Flags().Int("limit", "", 50, "at most this many (up to 200)", &lf->limit);
  list->Flags().String("cursor", "", "", "continue from a previous list's next_cursor", &lf->cursor);
  cli::SendsText(list.get());
  list->Run = [app, opts, lf](const Context& ctx, Command& cmd, const Args&) -> Err {
    // Whether --status was given cannot be told from its value, since the default is empty too;
    // Changed keeps the two cases apart.
    return runList(app, ctx, *lf, cmd.Flags().Changed("status"), *opts);
  };
  cli::WithSchemaOutput<listOutput>(list.get());
  root->AddCommand(std::move(list));

  // Held in shared pointers for the same reason as the send options: the flags below write through
  // raw pointers, and the captures in Run keep the targets alive.
  auto note = std::make_shared<std::string>();
  auto reopen = std::make_shared<bool>(false);
  auto resolve = std::make_unique<Command>("resolve <feedback-id> --note <answer>",
                                           "Answer feedback and mark it resolved (the Tarnwick team)");
  // Demanding exactly one argument is what makes a[0] valid in the Run function below.
  resolve->Args = cli::ExactArgs(1, "tw feedback resolve <feedback-id> --note <answer> | --reopen");
  resolve->Flags().String("note", "", "", "the answer the sender reads: what changed and where, or why nothing will",
                          note.get());
  resolve->Flags().Bool("reopen", "", false, "open it again instead", reopen.get());
  cli::SendsText(resolve.get());
  resolve->Run = [app, opts, note, reopen](const Context& ctx, Command&, const Args& a) -> Err {
    return runResolve(app, ctx, a[0], *note, *reopen, *opts);
  };
  root->AddCommand(std::move(resolve));
  return root;
}

}  // namespace tw::slices::feedback
