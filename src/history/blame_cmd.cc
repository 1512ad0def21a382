// tw blame: which commit and changeset last changed each line of a file at
// the main line's latest commit, as the server attributes them.
#include <algorithm>
#include <charconv>
#include <map>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/text_args.h"
#include "history/commands.h"
#include "history/history.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "rpc/call.h"
#include "store/blob_stream.h"
#include "store/clients.h"
#include "store/reader.h"
#include "cli/command.h"
#include "cli/schema_meta.h"
#include "cli/validators.h"

namespace tw::history {
namespace {

namespace v1 = tarnwick::core::v1;

constexpr const char* kBlameUsage = "tw blame <path> [--lines start,end] [--slice account/slice]";

// Accepts a decimal number with blanks around it, and only if the whole text is used up: " 12 "
// gives 12, while "12x", "+5" and a number too large for int64 fail. A minus sign is accepted, so
// callers check the range. On failure *out may already have been written ("12x" leaves 12), so
// only the return value counts.
bool parseInt(std::string_view s, int64_t* out) {
  std::string t = TrimSpace(s);
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && p == t.data() + t.size();
}

Json blameCommitToOutput(const Commit& c) {
  JSONObject o;
  o.Add("id", c.id());
  o.AddOmitEmpty("author", c.author());
  o.AddOmitEmpty("created_at", c.created_at());
  std::string_view msg = c.message();
  // The summary is the first line of the message. Without a newline find() gives npos, and
  // substr() then takes the whole text.
  o.AddOmitEmpty("summary", std::string(msg.substr(0, msg.find('\n'))));
  o.AddOmitEmpty("changeset_id", c.changeset_id());
  if (!c.changeset_id().empty()) o.AddOmitEmpty("changeset_url", changesetLink(c.changeset_id()));
  return std::move(o).Build();
}

// Carries the server's answer over unfiltered: --lines has no effect on it, and ranges name their
// commits by id instead of repeating them. The keys added here match the list that blameCommand
// registers as output fields, so a change to one needs the same change to the other.
Json blameToOutput(const v1::BlameFileResponse& resp) {
  JSONObject o;
  o.Add("commit_id", resp.commit_id());
  o.Add("path", resp.path());
  o.Add("line_count", resp.line_count());
  if (resp.truncated()) o.Add("truncated", true);
  Json ranges = Json::array();
  for (const auto& rg : resp.ranges()) {
    ranges.push_back(Json{{"start_line", rg.start_line()}, {"line_count", rg.line_count()}, {"commit_id", rg.commit_id()}});
  }
  o.Add("ranges", std::move(ranges));
  Json commits = Json::array();
  for (const auto& c : resp.commits()) commits.push_back(blameCommitToOutput(c));
  o.Add("commits", std::move(commits));
  return std::move(o).Build();
}

// Pads by characters instead of bytes, so that names with accents still line up. Text that is
// already wide enough comes back whole, never cut.
std::string padRight(const std::string& s, size_t width) {
  size_t n = RuneCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// A file's lines one after another, read from a stream a piece at a time
// (a line without its ending newline is the last).
class lineReader {
 public:
  explicit lineReader(store::Reader& in) : in_(in) {}
  // The next line into *line; false at the end.
  Result<bool> Next(std::string* line) {
    // Each round tries to answer from the buffer and reads another piece only when no newline is
    // left in it. "a\nb" gives "a", then "b", then false; "a\n" gives "a" and then false, with no
    // empty line after the final newline.
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line->assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return true;
      }
      // Reached only when the unread rest holds no newline, so at the end of the stream that rest
      // is the last line.
      if (eof_) {
        if (pos_ >= buf_.size()) return false;
        line->assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return true;
      }
      // Drops the lines already handed out before growing, so the buffer holds no more than the
      // unfinished line and one new piece. pos_ has to go back to 0 with it.
      buf_.erase(0, pos_);
      pos_ = 0;
      size_t at = buf_.size();
      buf_.resize(at + kPiece);
      store::ReadResult rr = in_.Read(buf_.data() + at, kPiece);
      // Cut back to what was really read; otherwise the zero bytes from the resize would become
      // part of the file's text.
      buf_.resize(at + rr.n);
      if (rr.err) return rr.err;
      // Only noted here, because the same read may have brought data. The next round looks for
      // lines in it before the end is acted on.
      if (rr.eof) eof_ = true;
    }
  }

 private:
  static constexpr size_t kPiece = 256 << 10;
  store::Reader& in_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The blamed file's content at the answer's commit, streamed by its content
// hash as show and diff read files (one reply of ReadFile holds at most 4
// MiB); a path the server resolves to no content hash is read whole.
Result<std::unique_ptr<store::Reader>> openBlamedFile(cli::Session& s, const v1::BlameFileResponse& resp,
                                                       const std::optional<v1::SliceRef>& slice) {
  auto& stub = s.Client<v1::RepositoryService>();
  v1::ResolvePathRequest rreq;
  rreq.set_commit_id(resp.commit_id());
  rreq.set_path(resp.path());
  auto resolved = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/ResolvePath",
                            [&](grpc::ClientContext& c, v1::ResolvePathResponse* o) { return stub.ResolvePath(&c, rreq, o); });
  // A failed resolve ends the command; only a successful answer without a content hash goes on to
  // ReadFile.
  if (!resolved) return resolved.error();
  std::string hash = resolved->has_entry() ? TrimSpace(resolved->entry().content_hash()) : "";
  if (!hash.empty()) {
    store::BlobServiceClient blob(s.Conn());
    // The optional slice is passed as a pointer, null when the user and the workspace named none.
    auto stream = store::blobStreamReader::Open(s.Ctx(), blob, slice ? &*slice : nullptr, hash);
    if (!stream) return stream.error();
    return std::unique_ptr<store::Reader>(std::move(*stream));
  }
  v1::ReadFileRequest req;
  req.set_commit_id(resp.commit_id());
  req.set_path(resp.path());
  if (slice) *req.mutable_slice() = *slice;
  auto file = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/ReadFile",
                        [&](grpc::ClientContext& c, v1::ReadFileResponse* o) { return stub.ReadFile(&c, req, o); });
  if (!file) return file.error();
  // Keeps the reply's bytes alive along with the reader over them, as the reply itself ends with
  // this function. Members are built in the order of their declaration, so `data` must stay ahead
  // of `r`, whose constructor is given it.
  struct owned : store::Reader {
    explicit owned(std::string d) : data(std::move(d)), r(data) {}
    store::ReadResult Read(char* buf, size_t len) override { return r.Read(buf, len); }
    std::string data;
    store::StringReader r;
  };
  return std::unique_ptr<store::Reader>(std::make_unique<owned>(std::move(*file->mutable_data())));
}

// Checks the whole answer before printing anything, then walks its ranges in line order beside the
// file's content. Commits, ranges and names are used through pointers into `resp`, which must
// outlive the call.
Err renderBlame(cli::Session& s, const v1::BlameFileResponse& resp, const std::optional<v1::SliceRef>& slice,
                const blameWindow& window) {
  const cli::Runner& r = s.runner();
  // A range must lie within the lines the answer says the file has; one
  // that does not would print numbers without end.
  for (const auto& rg : resp.ranges()) {
    // Held in 64 bits so that the sum below cannot overflow on extreme values from the server.
    int64_t start = rg.start_line(), count = rg.line_count();
    if (start < 1 || count < 0 || start - 1 + count > resp.line_count()) {
      return Error("invalid_server_response",
                   "blame of " + TerminalSafeLine(resp.path()) + " names lines " + std::to_string(start) + " to " +
                       std::to_string(start - 1 + count) + " of a file of " + std::to_string(resp.line_count()) +
                       " lines",
                   "Try again later; the server's answer was not usable.");
    }
  }
  auto content = openBlamedFile(s, resp, slice);
  if (!content) return content.error();
  lineReader lines(**content);
  std::map<std::string, const Commit*> byID;
  size_t authorWidth = 0;
  // Should an id appear twice, the later commit replaces the earlier one.
  for (const auto& c : resp.commits()) byID[c.id()] = &c;
  // Measured on the text as it will be printed, since making a name fit for the terminal can
  // change its length.
  for (const auto& [id, c] : byID) authorWidth = std::max(authorWidth, RuneCount(TerminalSafeLine(c->author())));
  // The digits of the highest line number set the column width: 3 for a file of 120 lines. A
  // negative count is taken as 0, so its minus sign does not widen the column.
  size_t numberWidth = std::to_string(std::max<int32_t>(resp.line_count(), 0)).size();
  // In line order, reading the file once and only as far as the last line
  // shown.
  std::vector<const v1::BlameRange*> ranges;
  for (const auto& rg : resp.ranges()) ranges.push_back(&rg);
  // Stable, so ranges that start on the same line stay in the server's order.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const v1::BlameRange* a, const v1::BlameRange* b) { return a->start_line() < b->start_line(); });
  auto& w = r.out();
  std::string text;
  // The number of lines taken from the stream so far, which is also the number of the line last
  // read into `text`.
  int64_t read = 0;
  for (const auto* rg : ranges) {
    auto it = byID.find(rg->commit_id());
    // A range may name a commit that the answer does not describe. It is still printed, with "-"
    // for the changeset and blanks for the author and date.
    const Commit* c = it == byID.end() ? nullptr : it->second;
    std::string handle = c && !c->changeset_id().empty() ? ShortChangesetID(c->changeset_id()) : "-";
    std::string author = c ? TerminalSafeLine(c->author()) : "";
    // Keeps the first ten characters, the day of a timestamp written year first. A shorter or
    // empty value is taken as it is.
    std::string date = c ? TerminalSafeLine(c->created_at().substr(0, 10)) : "";
    std::string prefix = TerminalSafeLine(ShortCommitID(rg->commit_id())) + " " +
                         padRight(TerminalSafeLine(handle), 10) + " (" + padRight(author, authorWidth) + " " + date +
                         " ";
    for (int64_t n = rg->start_line(); n < int64_t{rg->start_line()} + rg->line_count(); n++) {
      // A window start of 0 means that no window was asked for. Lines outside the window are
      // skipped before the stream is touched, so nothing is read on behalf of lines after it.
      if (window.start > 0 && (n < window.start || n > window.end)) continue;
      // A line named again (ranges that overlap) keeps the text read for it.
      bool have = read == n;
      // Also passes over lines that are not shown. If the first line wanted is 5, five lines are
      // read and only the fifth remains in `text`.
      while (read < n) {
        auto got = lines.Next(&text);
        if (!got) return got.error();
        // The content may end before the line count the server gave; such a line is printed with
        // its number and no text.
        if (!*got) {
          text.clear();
          break;
        }
        read++;
        have = read == n;
      }
      if (!have) text.clear();
      std::string num = std::to_string(n);
      // Aligned to the right: in a file of 120 lines, 7 becomes "  7".
      if (num.size() < numberWidth) num.insert(0, numberWidth - num.size(), ' ');
      w << prefix << num << ") " << fileTextOut(r, text) << "\n";
    }
  }
  if (resp.truncated() && resp.ranges_size() > 0) {
    // Goes to standard error so that the blame text on standard output can be piped on unchanged.
    r.errOut() << "note: history was read back to a limit; lines credited to the oldest commit shown may be older\n";
  }
  return {};
}

}  // namespace

// Empty input gives a default window, which renderBlame takes as the whole file. One number means
// a single line: "10" becomes 10 to 10. "0,3", "20,10", "5," and ",5" are refused, and so is
// "1,2,3", because everything after the first comma has to be one number.
Result<blameWindow> parseBlameLines(const std::string& input) {
  std::string text = TrimSpace(input);
  if (text.empty()) return blameWindow{};
  size_t comma = text.find(',');
  int64_t start = 0, end = 0;
  bool ok = parseInt(text.substr(0, comma), &start);
  if (comma == std::string::npos) {
    end = start;
  } else {
    ok = ok && parseInt(text.substr(comma + 1), &end);
  }
  if (!ok || start < 1 || end < start) return Err(Error("invalid_args", "--lines takes start,end such as 10,20"));
  return blameWindow{start, end};
}

// The line window and the path are checked before a session is opened, so a mistyped argument
// costs no server call. The slice is resolved inside the session and then serves both the blame
// request and the reading of the content.
Err runBlame(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& pathInput,
             const std::string& sliceInput, const std::string& linesInput) {
  auto window = parseBlameLines(linesInput);
  if (!window) return window.error();
  auto path = resolveCommitLogPath(r, pathInput);
  if (!path) return path.error();
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto slice = s.ResolveOptionalSliceRef(sliceInput);
    if (!slice) return slice.error();
    v1::BlameFileRequest req;
    req.set_path(*path);
    if (*slice) *req.mutable_slice() = **slice;
    auto& stub = s.Client<v1::RepositoryService>();
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/BlameFile",
                          [&](grpc::ClientContext& c, v1::BlameFileResponse* o) { return stub.BlameFile(&c, req, o); });
    if (!resp) return resp.error();
    // The text form is passed as a callback, so the file's content is fetched only if
    // WriteSchemaOutput calls it; the JSON form needs nothing beyond the blame answer.
    return cli::WriteSchemaOutput(r.out(), opts, blameToOutput(*resp),
                                  [&]() -> Err { return renderBlame(s, *resp, *slice, *window); });
  });
}

std::unique_ptr<cli::Command> blameCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("blame <path>", "Show which commit and changeset last changed each line of a file");
  cmd->Long =
      "Show which commit, and the changeset that landed it, last changed each line of a file at the\n"
      "latest commit. Blame follows the file across the moves the server recorded (a renamed file of a\n"
      "changeset); history imported from Git records a rename as a deletion and an addition, so blame\n"
      "stops there and credits the lines to the commit that added the new name. Paths are\n"
      "workspace-relative inside a workspace, or account-rooted (/account/...). --json gives line\n"
      "ranges and the commits they name.";
  cmd->Args = cli::ExactArgs(1, kBlameUsage);
  cmd->Flags().String("slice", "", "", "read through this slice (default: the workspace's)");
  cmd->Flags().String("lines", "L", "", "only these lines, such as 10,20 (text output)");
  cli::SendsText(cmd.get());
  // The closure holds its own copy of the runner but only a pointer to the options, which must
  // therefore outlive the command. args[0] exists because ExactArgs demands one argument.
  cmd->Run = [r, opts](const Context& ctx, cli::Command& c, const std::vector<std::string>& args) -> Err {
    return runBlame(r, ctx, *opts, args[0], c.Flags().GetString("slice"), c.Flags().GetString("lines"));
  };
  cli::WithSchemaOutputFields(cmd.get(), {"commit_id", "path", "line_count", "truncated", "ranges", "commits"});
  return cmd;
}

}  // namespace tw::history
