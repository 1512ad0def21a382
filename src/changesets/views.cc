// The read-only changeset views: cs list, versions, conversation and diff
// (the diff body is shared with tw diff and tw show).
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "api/plain_json.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "changesets/patchset_files.h"
#include "changesets/records.h"
#include "cli/change_list.h"
#include "cli/colour.h"
#include "diffutil/compact.h"
#include "proto/core/v1/agent.grpc.pb.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "store/clients.h"
#include "store/path_modes.h"

namespace tw::changesets {
namespace {

Result<v1::Changeset> fetchChangeset(cli::Session& s, const std::string& id) {
  v1::Changeset cs;
  if (Err e = s.GetChangeset(id, &cs)) return e;
  return cs;
}

// One row of cs conversation.
struct patchsetConversationView {
  int64_t Patchset = 0;
  std::string PatchsetHandle;
  std::string ConversationID;
  std::vector<v1::ConversationEvent> Events;

  Json ToJSON() const {
    JSONObject o;
    o.Add("patchset", Patchset);
    o.AddOmitEmpty("patchset_handle", PatchsetHandle);
    o.AddOmitEmpty("conversation_id", ConversationID);
    if (!Events.empty()) {
      Json events = Json::array();
      for (const auto& e : Events) events.push_back(api::PlainJSON(e));
      o.Add("events", std::move(events));
    }
    return std::move(o).Build();
  }
};

}  // namespace

Err runChangesetList(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& slice,
                     const std::string& status, int limit) {
  cli::SliceResolveOptions so;
  so.FallbackToWorkspace = true;
  so.MissingCode = "missing_slice";
  so.MissingMessage = "changeset list needs a slice outside a workspace";
  so.MissingHint = "Run tw cs list --slice <slice|account:slice>.";
  return cli::withSliceSessionOpts(
      r, ctx, slice,
      [&](cli::Session& s, const cli::SliceRef& ref) -> Err {
        bool machine = opts.JSONOutput();
        v1::ListChangesetsRequest req;
        *req.mutable_authoring_slice() = ref;
        req.set_status(TrimSpace(status));
        req.set_limit(limit);
        req.set_summary(!machine);
        auto& stub = s.Client<v1::ChangesetService>();
        auto resp = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/ListChangesets",
                              [&](grpc::ClientContext& c, v1::ListChangesetsResponse* o) {
                                return stub.ListChangesets(&c, req, o);
                              });
        if (!resp) return resp.error();
        if (machine) return cli::WriteJSONOutput(r.out(), opts, api::PlainJSON(*resp));
        if (opts.Quiet) return {};
        auto& w = r.out();
        std::string name = TerminalSafeLine(ref.account() + ":" + ref.slice());
        if (!status.empty()) {
          w << "changesets for " << name << " status=" << TerminalSafeLine(status) << ":\n";
        } else {
          w << "changesets for " << name << ":\n";
        }
        if (resp->changesets().empty()) w << "  none\n";
        for (const auto& cs : resp->changesets()) printChangesetOneLine(w, cs);
        return {};
      },
      so);
}

Err runChangesetVersions(cli::Session& s, const cli::Options& opts, const std::string& changesetID) {
  auto cs = fetchChangeset(s, changesetID);
  if (!cs) return cs.error();
  const cli::Runner& r = s.runner();
  if (opts.JSONOutput()) {
    Json patchsets = nullptr;
    if (!cs->patchsets().empty()) {
      patchsets = Json::array();
      for (const auto& ps : cs->patchsets()) patchsets.push_back(api::PlainJSON(ps));
    }
    Json doc = Json::object();
    doc["changeset_id"] = cs->id();
    doc["patchsets"] = std::move(patchsets);
    return cli::WriteJSONOutput(r.out(), opts, doc);
  }
  if (opts.Quiet) return {};
  bool colour = r.colorEnabled(opts);
  r.out() << cli::Colorize("changeset:", cli::kColorDim, colour) << " "
          << cli::Colorize(TerminalSafeLine(changesetDisplayName(*cs)), cli::kColorGreen, colour) << "\n";
  printPatchsetsColor(r.out(), *cs, colour);
  return {};
}

Err runChangesetConversation(cli::Session& s, const cli::Options& opts, const std::string& changesetID,
                             const std::string& patchset) {
  auto cs = fetchChangeset(s, changesetID);
  if (!cs) return cs.error();
  std::string filter = TrimSpace(patchset);
  // The last authoring sequence number seen per conversation: a patchset's
  // share of a conversation is what came after the one before it.
  std::map<std::string, int64_t> lastSeq;
  std::vector<patchsetConversationView> rows;
  auto& agent = s.Client<v1::AgentService>();
  for (const auto& ps : cs->patchsets()) {
    const std::string& conversation = ps.authoring_conversation_id();
    int64_t seq = ps.authoring_conversation_seq();
    int64_t after = 0;
    if (auto it = lastSeq.find(conversation); it != lastSeq.end()) after = it->second;
    if (!conversation.empty()) lastSeq[conversation] = seq;
    if (!filter.empty() && filter != std::to_string(ps.number())) continue;
    patchsetConversationView row;
    row.Patchset = ps.number();
    row.PatchsetHandle = ps.handle();
    row.ConversationID = conversation;
    if (!conversation.empty()) {
      v1::GetConversationEventsRequest req;
      req.set_conversation_id(conversation);
      req.set_after_seq(after);
      req.set_before_seq(seq);
      auto resp = rpc::Call(s.Conn(), s.Ctx(), "AgentService/GetConversationEvents",
                            [&](grpc::ClientContext& c, v1::GetConversationEventsResponse* o) {
                              return agent.GetConversationEvents(&c, req, o);
                            });
      if (!resp) return resp.error();
      row.Events.assign(resp->events().begin(), resp->events().end());
    }
    rows.push_back(std::move(row));
  }
  const cli::Runner& r = s.runner();
  if (opts.JSONOutput()) {
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(row.ToJSON());
    Json doc = Json::object();
    doc["changeset_id"] = cs->id();
    doc["patchsets"] = std::move(list);
    return cli::WriteJSONOutput(r.out(), opts, doc);
  }
  if (opts.Quiet) return {};
  auto& w = r.out();
  if (rows.empty()) {
    w << "no patchsets\n";
    return {};
  }
  for (const auto& row : rows) {
    std::string label = row.PatchsetHandle.empty() ? "patchset " + std::to_string(row.Patchset)
                                                   : TerminalSafeLine(row.PatchsetHandle);
    if (row.ConversationID.empty()) {
      w << label << ": (no agent conversation)\n";
      continue;
    }
    w << label << "  conversation " << TerminalSafeLine(row.ConversationID) << "\n";
    if (row.Events.empty()) w << "  (no messages)\n";
    for (const auto& e : row.Events) {
      w << "  [" << TerminalSafeLine(e.role()) << "/" << TerminalSafeLine(e.type()) << "] " << TerminalSafe(e.text())
        << "\n";
    }
    w << "\n";
  }
  return {};
}

namespace {

// Paths asked per DiffChangeset piece; a piece the transport refuses as too
// large is halved, down to one path.
constexpr int kDiffPiecePaths = 64;
// A path whose file at the base is this large or larger is diffed here.
constexpr int64_t kClientDiffBaseBytes = int64_t{4} << 20;

// One piece of a changeset diff: the server's answer for some paths, and
// the exact bytes of its diff (the answer's text unless the rebuild found
// bytes the server could not carry).
using diffPieceSink = std::function<Err(const v1::DiffChangesetResponse& piece, const std::string& exact)>;

bool tooLarge(const Err& e) { return StatusCodeOf(e) == StatusCode::ResourceExhausted; }

const v1::Patchset* patchsetNamed(const v1::Changeset& cs, const std::string& sel) {
  for (const auto& p : cs.patchsets()) {
    if (p.id() == sel || (!p.handle().empty() && p.handle() == sel) || std::to_string(p.number()) == sel) return &p;
  }
  return nullptr;
}

const v1::Patchset* currentPatchsetOf(const v1::Changeset& cs) {
  for (const auto& p : cs.patchsets()) {
    if (p.id() == cs.current_patchset_id()) return &p;
  }
  return cs.patchsets_size() > 0 ? &cs.patchsets(cs.patchsets_size() - 1) : nullptr;
}

// The paths a patchset's diff against its base can hold: every edit's path
// and source, each standing for itself and what lies below it (nothing
// else differs from the base); one that another already covers is left
// out, so no file is asked twice. None without edits.
std::vector<std::string> diffCandidates(const v1::Patchset& ps) {
  std::set<std::string> all;
  for (const auto& e : ps.file_edits()) {
    if (!e.path().empty()) all.insert(e.path());
    if (!e.old_path().empty()) all.insert(e.old_path());
  }
  std::vector<std::string> out;
  for (const auto& p : all) {
    bool covered = false;
    for (size_t i = p.find('/', 1); i != std::string::npos && !covered; i = p.find('/', i + 1)) {
      covered = all.count(p.substr(0, i)) > 0;
    }
    if (!covered) out.push_back(p);
  }
  return out;
}

struct diffPieces {
  cli::Session& s;
  v1::DiffChangesetRequest req;
  const v1::Changeset* cs = nullptr;
  const v1::Patchset* to = nullptr;
  const diffPieceSink& sink;
  // The context a diff built here is shown with; negative when the sink
  // wants the whole-file text (JSON, --stat).
  int contextLines = -1;

  Result<v1::DiffChangesetResponse> call(const std::vector<std::string>& paths) {
    v1::DiffChangesetRequest r = req;
    for (const auto& p : paths) r.add_paths(p);
    auto& stub = s.Client<v1::ChangesetService>();
    return rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/DiffChangeset",
                     [&](grpc::ClientContext& c, v1::DiffChangesetResponse* o) { return stub.DiffChangeset(&c, r, o); });
  }

  Err deliver(const v1::DiffChangesetResponse& resp) {
    // The server's text holds U+FFFD for bytes that are not UTF-8: rebuilt
    // here, a diff to a file or pipe applies to the files' real bytes.
    // Files that cannot be read again (lost on the server) leave the
    // server's text, with the warning below.
    auto exact = exactChangesetDiff(s, resp);
    if (!exact && s.Ctx().Done()) return exact.error();
    std::optional<std::string> rebuilt;
    if (exact) rebuilt = std::move(*exact);
    if (!rebuilt && resp.diff().find("\xef\xbf\xbd") != std::string::npos) {
      s.runner().errOut() << "warning: the server's diff has U+FFFD where the files' bytes are not UTF-8, and they "
                             "could not be read again; it does not reproduce those bytes\n";
    }
    return sink(resp, rebuilt ? *rebuilt : resp.diff());
  }

  // One path whose diff no answer can carry, or whose base file is large:
  // built here from both sides' files, each read by streaming. A path that
  // is no file on either side (a folder moved or removed whole) cannot be
  // built so: the refusal stands.
  Err buildOne(const std::string& path, const Err& refused) {
    v1::Patchset baseOnly;
    baseOnly.set_base_commit_id(to->base_commit_id());
    const v1::SliceRef* slice = cs->has_authoring_slice() ? &cs->authoring_slice() : nullptr;
    std::string diff;
    {
      auto a = readPatchsetFile(s, slice, baseOnly, path);
      if (!a) return a.error();
      auto b = readPatchsetFile(s, slice, *to, path);
      if (!b) return b.error();
      if (!a->Exists && !b->Exists) return refused;
      // Shown, it is written compacted straight from the sides, as a commit
      // diff is, never as the whole-file text first.
      diff = contextLines >= 0 ? diffutil::CompactFileDiff(*a, *b, contextLines) : diffutil::UnifiedFileDiff(*a, *b);
    }
    v1::DiffChangesetResponse resp;
    resp.set_changeset_id(cs->id());
    resp.set_changeset_handle(cs->handle());
    resp.set_to_patchset_id(to->id());
    resp.set_to_patchset_handle(to->handle());
    if (!diff.empty()) resp.add_changed_paths(path);
    if (contextLines >= 0) return sink(resp, diff);  // the sink shows only the exact text
    if (ValidUTF8(diff)) {
      resp.set_diff(std::move(diff));
      return sink(resp, resp.diff());
    }
    resp.set_diff(ToValidUTF8(diff));
    return sink(resp, diff);
  }

  // The paths whose file at the base is large: the server's whole-file
  // text would carry every line of it, only to be cut to a few lines of
  // context here. They are diffed here from both sides, through the
  // object cache, as a commit diff is.
  Result<std::set<std::string>> largeAtBase(const std::vector<std::string>& paths) {
    std::set<std::string> out;
    if (to->base_commit_id().empty()) return out;
    store::RepositoryServiceClient repo(s.Conn());
    auto entries = store::readCommitPathEntries(s.Ctx(), repo, to->base_commit_id(), paths);
    if (!entries) return entries.error();
    for (const auto& [p, e] : entries->Entries) {
      if (e.kind() != v1::ENTRY_KIND_DIRECTORY && !e.content_hash().empty() && e.size() >= kClientDiffBaseBytes) {
        out.insert(p);
      }
    }
    return out;
  }

  // One round of paths in order: runs of them asked of the server, the
  // large ones between diffed here.
  Err round(const std::vector<std::string>& paths) {
    auto large = largeAtBase(paths);
    if (!large) return large.error();
    std::vector<std::string> asked;
    for (const auto& p : paths) {
      if (!large->count(p)) {
        asked.push_back(p);
        continue;
      }
      if (!asked.empty()) {
        if (Err e = run(asked)) return e;
        asked.clear();
      }
      if (Err e = buildOne(p, {})) return e;
    }
    return asked.empty() ? Err() : run(asked);
  }

  Err run(const std::vector<std::string>& paths) {
    auto resp = call(paths);
    if (resp) return deliver(*resp);
    if (!tooLarge(resp.error())) return resp.error();
    if (paths.size() == 1) return buildOne(paths.front(), resp.error());
    size_t half = paths.size() / 2;
    if (Err e = run({paths.begin(), paths.begin() + static_cast<long>(half)})) return e;
    return run({paths.begin() + static_cast<long>(half), paths.end()});
  }
};

// The changeset diff the request names, piece by piece: a patchset against
// its base is asked for a few of its edited paths at a time, so no answer
// grows with the whole change and the server reads only those paths; a
// diff between two patchsets, or one whose patchset is not found here, is
// one answer as the server gives it.
Err forEachChangesetDiffPiece(cli::Session& s, const v1::DiffChangesetRequest& req, int contextLines,
                              const diffPieceSink& sink) {
  v1::Changeset cs;
  const v1::Patchset* to = nullptr;
  if (req.from_patchset().empty()) {
    if (Err e = s.GetChangeset(req.changeset_id(), &cs)) return e;
    const std::string& sel = !req.to_patchset().empty() ? req.to_patchset() : req.patchset();
    to = sel.empty() ? currentPatchsetOf(cs) : patchsetNamed(cs, sel);
  }
  diffPieces pieces{s, req, &cs, to, sink, contextLines};
  std::vector<std::string> candidates;
  if (to) candidates = diffCandidates(*to);
  if (candidates.empty()) {
    auto resp = pieces.call({});
    if (!resp) return resp.error();
    return pieces.deliver(*resp);
  }
  for (size_t i = 0; i < candidates.size(); i += kDiffPiecePaths) {
    std::vector<std::string> round(
        candidates.begin() + static_cast<long>(i),
        candidates.begin() + static_cast<long>(std::min(candidates.size(), i + kDiffPiecePaths)));
    if (Err e = pieces.round(round)) return e;
  }
  return {};
}

// Stops the pieces once the reader of the output went away.
Err closedOutput() { return MakeError("writing the diff failed"); }

}  // namespace

Err runChangesetDiffBody(cli::Session& s, const cli::Options& opts, const std::string& changesetID,
                         const std::string& patchset, const std::string& from, const std::string& to, bool nameOnly,
                         bool stat, cli::DiffContext context) {
  v1::DiffChangesetRequest req;
  req.set_changeset_id(changesetID);
  req.set_patchset(TrimSpace(patchset));
  req.set_from_patchset(TrimSpace(from));
  req.set_to_patchset(TrimSpace(to));
  const cli::Runner& r = s.runner();
  const bool colour = r.colorEnabled(opts);
  const bool whole = opts.JSONOutput() || opts.Quiet || nameOnly || stat;
  // The forms that need the whole answer gather it; the patch is written
  // piece by piece as it arrives. The text is gathered once, as the files'
  // exact bytes (JSON's "diff" is their UTF-8 form), and only for JSON:
  // --stat counts each piece as it comes (a piece holds whole files).
  const bool counted = stat && !opts.JSONOutput();
  v1::DiffChangesetResponse all;
  std::string exactAll;
  std::vector<cli::pathChange> stats;
  bool first = true;
  // Zero context keeps every counted line and little else.
  Err e = forEachChangesetDiffPiece(s, req, counted ? 0 : whole ? -1 : context.Lines(),
                                    [&](const v1::DiffChangesetResponse& piece, const std::string& exact) -> Err {
    if (whole) {
      if (first) {
        all = piece;
        all.clear_changed_paths();
        all.clear_diff();
      }
      first = false;
      for (const auto& p : piece.changed_paths()) all.add_changed_paths(p);
      if (opts.Quiet || nameOnly) return {};
      if (!counted) {
        exactAll += exact;
        return {};
      }
      auto got = cli::parseUnifiedDiffStats({piece.changed_paths().begin(), piece.changed_paths().end()}, exact);
      stats.insert(stats.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
      return {};
    }
    r.out() << cli::ColorUnifiedDiff(cli::fileTextOut(r, diffutil::compactUnifiedDiff(exact, context.Lines())),
                                     colour);
    r.out().flush();
    if (!r.out()) return closedOutput();
    return {};
  });
  if (e) return e;
  if (!whole) return {};
  if (!opts.JSONOutput() && (opts.Quiet || nameOnly)) {
    if (!opts.Quiet) cli::printPathListColor(r.out(), {all.changed_paths().begin(), all.changed_paths().end()}, colour);
    return {};
  }
  if (opts.JSONOutput()) {
    // As in the commit diffs: "diff" stays UTF-8, the exact bytes beside it.
    std::string exactBase64 = ValidUTF8(exactAll) ? "" : api::Base64(exactAll);
    all.set_diff(ValidUTF8(exactAll) ? std::move(exactAll) : ToValidUTF8(exactAll));
    exactAll.clear();
    Json doc = api::PlainJSON(all);
    if (!exactBase64.empty()) doc["diff_base64"] = std::move(exactBase64);
    return cli::WriteJSONOutput(r.out(), opts, std::move(doc));
  }
  std::vector<std::string> paths(all.changed_paths().begin(), all.changed_paths().end());
  std::stable_sort(stats.begin(), stats.end(),
                   [](const cli::pathChange& a, const cli::pathChange& b) { return a.Path < b.Path; });
  cli::printDiffStatsColor(r.out(), paths, stats, colour);
  return {};
}

}  // namespace tw::changesets
