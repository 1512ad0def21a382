// Collaborators and hand-off: listing, adding and removing the collaborators
// of one changeset, and handing it to a new author. The server decides who
// may; a user is a username or a subject id.
#include <functional>
#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "changesets/records.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"

namespace tw::changesets {
namespace {

// Starting from an explicit array makes a changeset without collaborators come out as [] and not
// as null.
Json collaboratorList(const v1::Changeset& cs) {
  Json list = Json::array();
  for (const auto& c : cs.collaborators()) list.push_back(c);
  return list;
}

Err userRequired() { return UserError("invalid_args", "user is required", "Pass a username or subject id."); }

using changeCall = std::function<Result<v1::Changeset>(cli::Session&, const std::string& id, const std::string& user)>;

// One call that changes the changeset for a user, then its record.
Err changeForUser(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& changeset,
                  const std::string& userIn, const changeCall& call,
                  const std::function<void(std::ostream&, const v1::Changeset&, const std::string& name,
                                           const std::string& user)>& text,
                  const std::function<Json(const v1::Changeset&, const std::string& name)>& json) {
  // The user is trimmed and checked before the session is opened, so a blank one fails without
  // contacting the server. From here on only the trimmed form is used, in the request as well as
  // in the printed line.
  std::string user = TrimSpace(userIn);
  if (user.empty()) return userRequired();
  return cli::withChangesetSession(r, ctx, changeset, [&](cli::Session& s, const cli::ChangesetTarget& t) -> Err {
    // The call returns the changeset as it is after the change, so the record below is built from
    // that answer without a second read.
    auto cs = call(s, t.ChangesetID, user);
    if (!cs) return cs.error();
    std::string name = changesetDisplayName(*cs);
    // JSON is tested before quiet, so a caller that sets both still gets the document. By this
    // point the change has been made; the options decide only what is printed.
    if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, json(*cs, name));
    if (opts.Quiet) return {};
    text(r.out(), *cs, name, user);
    return {};
  });
}

// Shared by adding and removing. It gives the whole list after the change, not just the user
// concerned, so a script need not list again.
Json collaboratorsDoc(const v1::Changeset& cs, const std::string& name) {
  return Json{{"changeset", name}, {"changeset_id", cs.id()}, {"collaborators", collaboratorList(cs)}};
}

}  // namespace

// Unlike the three changing commands, this one is given an open session and a resolved target, so
// it does neither step itself.
Err runChangesetCollaboratorsList(cli::Session& s, const cli::ChangesetTarget& t, const cli::Runner& r,
                                  const cli::Options& opts) {
  v1::Changeset cs;
  if (Err e = s.GetChangeset(t.ChangesetID, &cs)) return e;
  std::string name = changesetDisplayName(cs);
  if (opts.JSONOutput()) {
    Json doc = {{"author", cs.author()},
                {"changeset", name},
                {"changeset_id", cs.id()},
                {"collaborators", collaboratorList(cs)},
                {"original_author", cs.original_author()}};
    return cli::WriteJSONOutput(r.out(), opts, doc);
  }
  if (opts.Quiet) return {};
  // The empty case gets a sentence in text output, whereas the JSON document above shows it as an
  // empty array.
  if (cs.collaborators().empty()) {
    r.out() << "no collaborators\n";
    return {};
  }
  // Each name is made safe for the terminal and put on its own line. The JSON output passes the
  // names on unchanged.
  for (const auto& c : cs.collaborators()) r.out() << TerminalSafeLine(c) << "\n";
  return {};
}

// Supplies changeForUser with the request, the text line and the document; trimming, session
// handling and the choice of output happen there.
Err runChangesetCollaboratorAdd(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                                const std::string& changeset, const std::string& user) {
  return changeForUser(
      r, ctx, opts, changeset, user,
      [](cli::Session& s, const std::string& id, const std::string& u) -> Result<v1::Changeset> {
        v1::AddChangesetCollaboratorRequest req;
        req.set_changeset_id(id);
        // The field is called username but carries whatever the user typed, which may also be a
        // subject id.
        req.set_username(u);
        auto& stub = s.Client<v1::ChangesetService>();
        return rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/AddChangesetCollaborator",
                         [&](grpc::ClientContext& c, v1::Changeset* o) { return stub.AddChangesetCollaborator(&c, req, o); });
      },
      [](std::ostream& w, const v1::Changeset&, const std::string& name, const std::string& u) {
        // Prints the user as typed, after trimming, and not an entry of the returned list. Someone
        // added by subject id is therefore reported by that id.
        w << "added " << TerminalSafeLine(u) << " as collaborator on " << TerminalSafeLine(name) << "\n";
      },
      collaboratorsDoc);
}

// Takes the same path as adding, with another request and wording. The document then lists the
// collaborators that remain.
Err runChangesetCollaboratorRemove(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                                   const std::string& changeset, const std::string& user) {
  return changeForUser(
      r, ctx, opts, changeset, user,
      [](cli::Session& s, const std::string& id, const std::string& u) -> Result<v1::Changeset> {
        v1::RemoveChangesetCollaboratorRequest req;
        req.set_changeset_id(id);
        req.set_username(u);
        auto& stub = s.Client<v1::ChangesetService>();
        return rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/RemoveChangesetCollaborator",
                         [&](grpc::ClientContext& c, v1::Changeset* o) {
                           return stub.RemoveChangesetCollaborator(&c, req, o);
                         });
      },
      [](std::ostream& w, const v1::Changeset&, const std::string& name, const std::string& u) {
        w << "removed " << TerminalSafeLine(u) << " from collaborators on " << TerminalSafeLine(name) << "\n";
      },
      collaboratorsDoc);
}

// Uses the same helper but its own document, since a hand-off is about the author: it reports
// author and original author and leaves the collaborators out.
Err runChangesetHandoff(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                        const std::string& changeset, const std::string& user) {
  return changeForUser(
      r, ctx, opts, changeset, user,
      [](cli::Session& s, const std::string& id, const std::string& u) -> Result<v1::Changeset> {
        v1::HandoffChangesetRequest req;
        req.set_changeset_id(id);
        req.set_username(u);
        auto& stub = s.Client<v1::ChangesetService>();
        return rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/HandoffChangeset",
                         [&](grpc::ClientContext& c, v1::Changeset* o) { return stub.HandoffChangeset(&c, req, o); });
      },
      // The author the server reports, not the user as typed.
      [](std::ostream& w, const v1::Changeset& cs, const std::string& name, const std::string&) {
        w << "handed off " << TerminalSafeLine(name) << " to " << TerminalSafeLine(cs.author());
        // The text leaves out an empty original author, while the JSON document keeps the key with
        // an empty string, so its shape stays the same.
        if (!cs.original_author().empty()) w << " (original author: " << TerminalSafeLine(cs.original_author()) << ")";
        w << "\n";
      },
      [](const v1::Changeset& cs, const std::string& name) {
        return Json{{"author", cs.author()},
                    {"changeset", name},
                    {"changeset_id", cs.id()},
                    {"original_author", cs.original_author()}};
      });
}

}  // namespace tw::changesets
