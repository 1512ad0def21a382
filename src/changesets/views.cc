// The read-only changeset views: cs list, versions, conversation and diff
// (the diff body is shared with tw diff and tw show).
#include <map>
#include <ostream>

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

Err runChangesetDiffBody(cli::Session& s, const cli::Options& opts, const std::string& changesetID,
                         const std::string& patchset, const std::string& from, const std::string& to, bool nameOnly,
                         bool stat, cli::DiffContext context) {
  v1::DiffChangesetRequest req;
  req.set_changeset_id(changesetID);
  req.set_patchset(TrimSpace(patchset));
  req.set_from_patchset(TrimSpace(from));
  req.set_to_patchset(TrimSpace(to));
  auto& stub = s.Client<v1::ChangesetService>();
  auto resp = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/DiffChangeset",
                        [&](grpc::ClientContext& c, v1::DiffChangesetResponse* o) { return stub.DiffChangeset(&c, req, o); });
  if (!resp) return resp.error();
  const cli::Runner& r = s.runner();
  if (!opts.JSONOutput() && (opts.Quiet || nameOnly)) {
    if (!opts.Quiet) {
      cli::printPathListColor(r.out(), {resp->changed_paths().begin(), resp->changed_paths().end()},
                              r.colorEnabled(opts));
    }
    return {};
  }
  // The server's text holds U+FFFD for bytes that are not UTF-8: rebuilt
  // here, a diff to a file or pipe applies to the files' real bytes.
  auto exact = exactChangesetDiff(s, *resp);
  if (!exact) return exact.error();
  if (!*exact && resp->diff().find("\xef\xbf\xbd") != std::string::npos) {
    r.errOut() << "warning: the server's diff has U+FFFD where the files' bytes are not UTF-8, and they could not be "
               "read again; it does not reproduce those bytes\n";
  }
  const std::string& diff = *exact ? **exact : resp->diff();
  if (opts.JSONOutput()) {
    Json doc = api::PlainJSON(*resp);
    // As in the commit diffs: "diff" stays UTF-8, the exact bytes beside it.
    if (!ValidUTF8(diff)) doc["diff_base64"] = api::Base64(diff);
    return cli::WriteJSONOutput(r.out(), opts, std::move(doc));
  }
  bool colour = r.colorEnabled(opts);
  std::vector<std::string> paths(resp->changed_paths().begin(), resp->changed_paths().end());
  if (stat) {
    cli::printUnifiedDiffStatColor(r.out(), paths, diff, colour);
  } else {
    r.out() << cli::ColorUnifiedDiff(cli::fileTextOut(r, diffutil::compactUnifiedDiff(diff, context.Lines())),
                                     colour);
    if (!r.out()) return MakeError("writing the diff failed");
  }
  return {};
}

}  // namespace tw::changesets
