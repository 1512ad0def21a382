// agent status, rename, expose, unexpose and stop.
#include "agentd/manage.h"

#include <ostream>

#include "agentd/host.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "base/table_writer.h"
#include "base/terminal_text.h"
#include "cli/session.h"
#include "proto/core/v1/agent.grpc.pb.h"
#include "rpc/call.h"

namespace tw::agentd {
namespace {

namespace api = tarnwick::core::v1;

// Carries out the agent subcommands through the server's agent service and turns the daemons it
// returns into JSON records or terminal text. Rename and expose fetch the daemon list, resolve the
// user's text to one entry and send that entry's id, so the server is never asked to interpret a
// name. Status prints the list itself, while stop opens no session and only gives a hint. Output
// comes after the call has succeeded: --quiet silences the text, not the change.
std::string refText(const api::SliceRef& ref) { return ref.account() + ":" + ref.slice(); }

std::vector<std::string> refTexts(const google::protobuf::RepeatedPtrField<api::SliceRef>& refs) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(refs.size()));
  for (const auto& r : refs) out.push_back(refText(r));
  return out;
}

// A null forSlice leaves for_slice unset in the request. Rename and expose pass null because
// pickDaemon has to search daemons whatever slice they serve.
Result<std::vector<api::AgentDaemon>> listDaemons(cli::Session& s, const api::SliceRef* forSlice) {
  api::ListDaemonsRequest req;
  if (forSlice != nullptr) *req.mutable_for_slice() = *forSlice;
  auto& stub = s.Client<api::AgentService>();
  auto resp = rpc::Call(s.Conn(), s.Ctx(), "AgentService/ListDaemons",
                        [&](grpc::ClientContext& c, api::ListDaemonsResponse* out) {
                          return stub.ListDaemons(&c, req, out);
                        });
  if (!resp) return resp.error();
  // The messages are copied out of the response, which ends with this function.
  return std::vector<api::AgentDaemon>(resp->daemons().begin(), resp->daemons().end());
}

// The name a daemon is shown by.
std::string shownName(const api::AgentDaemon& d) { return d.display_name().empty() ? d.name() : d.display_name(); }

// Machine output when asked for; nothing under --quiet; else the text.
Err writeResult(const cli::Runner& r, const cli::Options& opts, const Json& value, const std::string& text) {
  // JSON is tested before Quiet, so a command given both still writes its record.
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, value);
  if (opts.Quiet) return {};
  r.out() << text;
  return {};
}

}  // namespace

// The two flags are added even when false, while an empty display name, account or slice list is
// left out. A daemon exposed to no slice therefore has no exposed_to member, and a reader must
// take its absence as empty.
Json agentDaemonOutput::ToJSON() const {
  JSONObject o;
  o.Add("id", ID);
  o.Add("name", Name);
  o.Add("runtime", Runtime);
  o.Add("status", Status);
  o.Add("last_seen_at", LastSeenAt);
  o.AddOmitEmpty("display_name", DisplayName);
  o.AddOmitEmpty("account", Account);
  o.Add("mine", Mine);
  o.AddOmitEmpty("ci_slices", CISlices);
  o.Add("manageable", Manageable);
  o.AddOmitEmpty("exposed_to", ExposedTo);
  return std::move(o).Build();
}

// Slice references become "account:slice" strings here, such as "acme:web", the same form the
// terminal text uses.
agentDaemonOutput agentDaemonToOutput(const api::AgentDaemon* d) {
  agentDaemonOutput o;
  if (d == nullptr) return o;
  o.ID = d->id();
  o.Name = d->name();
  o.Runtime = d->runtime();
  o.Status = d->status();
  o.LastSeenAt = d->last_seen_at();
  o.DisplayName = d->display_name();
  o.Account = d->account();
  o.Mine = d->mine();
  o.CISlices = refTexts(d->ci_slices());
  o.Manageable = d->manageable();
  o.ExposedTo = refTexts(d->exposed_to());
  return o;
}

Result<api::AgentDaemon> pickDaemon(const std::vector<api::AgentDaemon>& daemons, const std::string& text) {
  std::string t = TrimSpace(text);
  // This pass covers the whole list before any name is compared, so a daemon named like another
  // one's id cannot be picked in its place. Unlike names, ids must match in case.
  for (const auto& d : daemons) {
    if (d.id() == t) return d;
  }
  // These point into `daemons`, which stays unchanged while they are used.
  std::vector<const api::AgentDaemon*> matches;
  for (const auto& d : daemons) {
    // One test for both names adds a daemon once even when both match, so it is not ambiguous with
    // itself. Two daemons, one displayed as "build" and one registered as "BUILD", both match
    // "Build" and give the error below.
    if (EqualFold(d.display_name(), t) || EqualFold(d.name(), t)) matches.push_back(&d);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.size() > 1) {
    std::vector<std::string> names;
    for (const auto* d : matches) names.push_back(d->id() + " (" + d->account() + ")");
    return Err(Error("ambiguous_daemon", t + " names more than one daemon: " + Join(names, ", "),
                     "Use the daemon's id."));
  }
  return Err(Error("daemon_not_found", "no agent daemon " + t,
                   "tw agent status lists the daemons you can rename; use the id from its first column."));
}

Err runAgentStatus(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& slice) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    // Holds the resolved reference for as long as listDaemons uses the pointer to it. It stays
    // unset for a blank slice, which lists without that filter.
    std::optional<api::SliceRef> ref;
    if (!TrimSpace(slice).empty()) {
      auto resolved = s.ResolveSliceRefWithOptions(slice, {});
      if (!resolved) return resolved.error();
      ref = *resolved;
    }
    auto daemons = listDaemons(s, ref ? &*ref : nullptr);
    if (!daemons) return daemons.error();
    // Starting from an array makes an empty result print as [] rather than null.
    Json list = Json::array();
    for (const auto& d : *daemons) list.push_back(agentDaemonToOutput(&d).ToJSON());
    if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, Json{{"daemons", list}});
    if (opts.Quiet) return {};
    if (daemons->empty()) {
      r.out() << "no agent daemons\n";
      return {};
    }
    TableWriter t(r.out());
    t.Line("ID\tNAME\tACCOUNT\tRUNTIME\tSTATUS\tLAST_SEEN\tCI_FOR\tEXPOSED_TO\n");
    for (const auto& d : *daemons) {
      std::string name = shownName(d);
      // A daemon displayed as "Build box" and registered as "ci-1" shows as "Build box (ci-1)";
      // equal names are shown once.
      if (!d.display_name().empty() && d.display_name() != d.name()) name += " (" + d.name() + ")";
      std::vector<std::string> ci = refTexts(d.ci_slices());
      // This text stands for a daemon the caller cannot manage. For a manageable one the column
      // lists its slices, or "-" when there are none.
      std::string exposed = "(exposed to you)";
      if (d.manageable()) {
        std::vector<std::string> to = refTexts(d.exposed_to());
        exposed = to.empty() ? "-" : Join(to, ", ");
      }
      t.Row({d.id(), name, d.account(), d.runtime(), d.status(), d.last_seen_at(), ci.empty() ? "-" : Join(ci, ", "),
             exposed});
    }
    return t.Flush();
  });
}

Err runAgentRename(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& daemon,
                   const std::string& name) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto daemons = listDaemons(s, nullptr);
    if (!daemons) return daemons.error();
    auto picked = pickDaemon(*daemons, daemon);
    if (!picked) return picked.error();
    api::RenameDaemonRequest req;
    req.set_daemon_id(picked->id());
    // The name is sent as given, even when empty; what is reported afterwards comes from the
    // server's reply.
    req.set_display_name(name);
    auto& stub = s.Client<api::AgentService>();
    auto d = rpc::Call(s.Conn(), s.Ctx(), "AgentService/RenameDaemon",
                       [&](grpc::ClientContext& c, api::AgentDaemon* out) { return stub.RenameDaemon(&c, req, out); });
    if (!d) {
      const StatusError* st = StatusOf(d.error());
      // Only a name conflict gets its own code and hint, keeping the server's message. Other
      // failures are returned unchanged.
      if (st != nullptr && st->code == StatusCode::AlreadyExists) {
        return UserError("name_taken", st->message, "Pick another name; tw agent status lists the account's daemons.");
      }
      return d.error();
    }
    // Names are other people's text and may hold a line break: one line each.
    std::string id = TerminalSafeLine(d->id());
    // An empty display name in the reply means the registered name is shown once more, as in "d1
    // is shown as ci-1 again".
    std::string text = d->display_name().empty()
                           ? id + " is shown as " + TerminalSafeLine(d->name()) + " again\n"
                           : id + " is now shown as " + TerminalSafeLine(d->display_name()) +
                                 " (it still registers as " + TerminalSafeLine(d->name()) + ")\n";
    return writeResult(r, opts, agentDaemonToOutput(&*d).ToJSON(), text);
  });
}

Err runAgentExpose(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& daemon,
                   const std::string& slice, bool expose) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto daemons = listDaemons(s, nullptr);
    if (!daemons) return daemons.error();
    auto picked = pickDaemon(*daemons, daemon);
    if (!picked) return picked.error();
    // The daemon and the slice are both resolved before anything is changed, so a mistake in
    // either leaves the exposure as it was.
    auto ref = s.ResolveSliceRefWithOptions(slice, {});
    if (!ref) return ref.error();
    auto& stub = s.Client<api::AgentService>();
    // A placeholder that lets both branches assign their reply to one variable.
    Result<api::AgentDaemon> d = api::AgentDaemon();
    if (expose) {
      api::ExposeDaemonRequest req;
      req.set_daemon_id(picked->id());
      *req.mutable_slice() = *ref;
      d = rpc::Call(s.Conn(), s.Ctx(), "AgentService/ExposeDaemon",
                    [&](grpc::ClientContext& c, api::AgentDaemon* out) { return stub.ExposeDaemon(&c, req, out); });
    } else {
      api::UnexposeDaemonRequest req;
      req.set_daemon_id(picked->id());
      *req.mutable_slice() = *ref;
      d = rpc::Call(s.Conn(), s.Ctx(), "AgentService/UnexposeDaemon",
                    [&](grpc::ClientContext& c, api::AgentDaemon* out) { return stub.UnexposeDaemon(&c, req, out); });
    }
    if (!d) return d.error();
    std::string head = TerminalSafeLine(shownName(*d)) + " (" + TerminalSafeLine(d->id()) + ")";
    std::string text;
    if (expose) {
      text = head + " is exposed to " + TerminalSafeLine(refText(*ref)) +
             ": its owners and admins can choose it with tw slice set-ci-daemon\n";
    } else {
      text = head + " is no longer exposed to " + TerminalSafeLine(refText(*ref)) + "\n";
      // Ending the exposure can leave the slice still naming this daemon for its checks, which the
      // reply's ci_slices reveals. Account and slice must both match: "other:web" does not count
      // for "acme:web".
      for (const auto& ci : d->ci_slices()) {
        if (ci.account() == ref->account() && ci.slice() == ref->slice()) {
          text += "that slice still names it, so its checks are refused until it names another daemon\n";
        }
      }
    }
    return writeResult(r, opts, agentDaemonToOutput(&*d).ToJSON(), text);
  });
}

Err runAgentStop(const cli::Runner& r, const cli::Options& opts) {
  const char* hint =
      "agent daemons stop when their tw agent start process receives Ctrl-C; installed daemons stop with tw agent "
      "uninstall <name>";
  Json v = Json::object();
  v["hint"] = hint;
  // Tells a script that nothing was stopped and the user has to act.
  v["status"] = "manual";
  if (Err e = writeResult(r, opts, v, std::string(hint) + "\n")) return e;
  // Buffered text may fail only when it is written out, so the flush must come before the stream
  // is tested.
  r.out().flush();
  if (!r.out()) return MakeError("write error");
  return {};
}

}  // namespace tw::agentd
