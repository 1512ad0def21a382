// slice share, unshare (revoke), leave and members.
#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/model.h"
#include "cli/schema_meta.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "slices/slice_internal.h"

namespace tw::slices {
namespace {

// Builds the commands that grant, remove and list roles on a slice. Each Run passes its arguments
// to a run function, which sends one request through sliceCall inside a slice session and turns a
// refusal into a user error with sliceMemberError. Share and members copy the reply into the
// output structs here, and those supply both the JSON and the text. Unshare and leave share one
// remove call, told apart by whether the member name is empty, so an empty name must never reach
// it from unshare.
struct sliceMemberOutput {
  std::string Username, SubjectID, Role, DisplayName, Kind, AddedBy, CreatedAt;

  // These are the keys ToJSON can write, in the same order. A field added to one has to be added
  // to the other, or the declared schema and the output drift apart.
  static std::vector<std::string> JSONFields() {
    return {"username", "subject_id", "role", "display_name", "kind", "added_by", "created_at"};
  }
  Json ToJSON() const {
    JSONObject o;
    o.AddOmitEmpty("username", Username);
    o.AddOmitEmpty("subject_id", SubjectID);
    // Role is added even when it is empty, so a reader of the JSON can count on the key; the other
    // keys disappear when their value is empty.
    o.Add("role", Role);
    o.AddOmitEmpty("display_name", DisplayName);
    o.AddOmitEmpty("kind", Kind);
    o.AddOmitEmpty("added_by", AddedBy);
    o.AddOmitEmpty("created_at", CreatedAt);
    return std::move(o).Build();
  }
};

// A group's row in the members listing. It is printed only inside sliceMembersOutput, which is why
// it lists no JSON fields of its own.
struct sliceGroupMemberOutput {
  std::string GroupID, Account, Name, Handle, Role, AddedBy, CreatedAt;

  Json ToJSON() const {
    JSONObject o;
    o.AddOmitEmpty("group_id", GroupID);
    o.AddOmitEmpty("account", Account);
    o.AddOmitEmpty("name", Name);
    o.AddOmitEmpty("handle", Handle);
    o.Add("role", Role);
    o.AddOmitEmpty("added_by", AddedBy);
    o.AddOmitEmpty("created_at", CreatedAt);
    return std::move(o).Build();
  }
};

// The whole reply of the members command: people and agents in one list, account groups in
// another, because the two carry different identifying fields.
struct sliceMembersOutput {
  std::string Slice;
  std::vector<sliceMemberOutput> Members;
  std::vector<sliceGroupMemberOutput> GroupMembers;

  static std::vector<std::string> JSONFields() { return {"slice", "members", "group_members"}; }
  Json ToJSON() const {
    Json members = Json::array();
    for (const auto& m : Members) members.push_back(m.ToJSON());
    JSONObject o;
    o.Add("slice", Slice);
    o.Add("members", std::move(members));
    // The group_members key is left out when there are no groups, while members is written even as
    // an empty array. A slice shared with nobody gives {"slice": "acme/app", "members": []}.
    if (!GroupMembers.empty()) {
      Json groups = Json::array();
      for (const auto& g : GroupMembers) groups.push_back(g.ToJSON());
      o.Add("group_members", std::move(groups));
    }
    return std::move(o).Build();
  }
};

// A null message gives an empty row instead of a crash; its JSON would hold just an empty role.
sliceMemberOutput sliceMemberFromProto(const api::SliceMember* m) {
  if (m == nullptr) return {};
  // The values fill the struct by position and all of them are strings, so a swapped pair would
  // still compile and put, say, the role under subject_id. Keep this order equal to the field
  // declaration.
  return {m->username(), m->subject_id(), m->role(), m->display_name(), m->kind(), m->added_by(), m->created_at()};
}

// The member calls' refusals, named for the slice.
Err sliceMemberError(const Err& err, const api::SliceRef& ref) {
  // An error that carries no RPC status did not come as a server refusal, so it passes through
  // unchanged.
  const StatusError* st = StatusOf(err);
  if (st == nullptr) return err;
  switch (st->code) {
    case StatusCode::InvalidArgument:
    // A malformed member and an unknown one share one error code; the server's message is kept to
    // tell them apart.
    case StatusCode::NotFound:
      return UserError("slice_member_rejected", st->message);
    case StatusCode::PermissionDenied:
      // The hint is built from the reference, so for acme/app it names account acme as the place
      // to look for an owner or admin.
      return UserError("permission_denied", st->message,
                       "Sharing " + slashRef(ref) + " takes an owner or admin of account " + ref.account() +
                           " or of the slice.");
    case StatusCode::Unimplemented:
      return UserError("slice_members_unavailable", "this server does not support slice members yet",
                       "Upgrade the server, or share through an organization (tw account create-org).");
    // Other statuses keep their original error, so failures that have nothing to do with
    // membership aren't reported as a rejected member.
    default:
      return err;
  }
}

// Checks the role locally, sets it on the server, then reports what the reply says was stored and
// not what was typed. The server call sets the role, so sharing again with another role changes
// the existing one.
Err runSliceShare(const cli::Runner& r, const Context& ctx, const std::string& arg, const std::string& member,
                  const std::string& roleFlag, const cli::Options& opts) {
  // Trimming and lowercasing come before the rank lookup and the request, so " Writer " is
  // accepted and sent as "writer".
  std::string role = ToLowerASCII(TrimSpace(roleFlag));
  // A valid rank is an index from 0 up to one less than the number of roles; anything outside that
  // range is an unknown role. The test runs before the session opens, so a typo costs no server
  // call.
  if (model::SliceRoleRank(role) >= static_cast<int>(model::SliceRoles.size()) || model::SliceRoleRank(role) < 0) {
    return UserError("invalid_role", "role must be one of " + Join(model::SliceRoles, ", "),
                     "Pass --role reader, contributor, writer or admin.");
  }
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::SetSliceMemberRequest req;
        *req.mutable_slice() = ref;
        // Users and groups travel in the same field; a group keeps its leading @, as in
        // @acme/team.
        req.set_username(TrimSpace(member));
        req.set_role(role);
        auto reply = sliceCall(s, "SliceService/SetSliceMember", req, &api::SliceService::Stub::SetSliceMember);
        if (!reply) return sliceMemberError(reply.error(), ref);
        sliceMemberOutput out = sliceMemberFromProto(&*reply);
        // The text callback borrows out and ref by reference, so it has to run before this lambda
        // returns.
        return cli::WriteSchemaOutput(r.out(), opts, out.ToJSON(), [&]() -> Err {
          std::ostream& w = r.out();
          std::string slice = slashRef(ref);
          std::string who = TerminalSafeLine(out.Username);
          w << "shared " << slice << " with " << who << " as " << TerminalSafeLine(out.Role) << "\n";
          if (ref.slice() == "home") {
            w << "note: " << ref.account() << "/home covers everything in /" << ref.account()
              << "; a narrower slice shares less\n";
          }
          // A leading @ in the returned name marks a group, and a group can't run a command
          // itself. For @acme/team on acme/app the line reads "members of @acme/team can now run:
          // tw init acme/app".
          if (HasPrefix(out.Username, "@")) {
            w << "members of " << who << " can now run: tw init " << slice << "\n";
          } else {
            w << who << " can now run: tw init " << slice << "\n";
          }
          return {};
        });
      },
      {});
}

// unshare with a member, leave without one.
Err runSliceRemoveMember(const cli::Runner& r, const Context& ctx, const std::string& arg, const std::string& member,
                         const cli::Options& opts) {
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::RemoveSliceMemberRequest req;
        *req.mutable_slice() = ref;
        // An empty name asks the server to remove the caller. A name of blanks only is trimmed to
        // the same thing, so callers that mean somebody else must reject blanks first.
        req.set_username(TrimSpace(member));
        auto reply = sliceCall(s, "SliceService/RemoveSliceMember", req, &api::SliceService::Stub::RemoveSliceMember);
        if (!reply) return sliceMemberError(reply.error(), ref);
        std::string who = TrimSpace(member);
        Json out = Json::object();
        // The reply is used only for success or failure, so the result is described from the
        // argument. After leave the JSON says "removed": "you".
        out["removed"] = who.empty() ? std::string("you") : who;
        out["slice"] = slashRef(ref);
        return writeResult(r, opts, out,
                           who.empty() ? "left " + slashRef(ref) + "\n"
                                       : TerminalSafeLine(who) + " no longer has a role on " + slashRef(ref) + "\n");
      },
      {});
}

// Copies both lists from the reply before printing, so the JSON and the text are made from the
// same rows.
Err runSliceMembers(const cli::Runner& r, const Context& ctx, const std::string& arg, const cli::Options& opts) {
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::ListSliceMembersRequest req;
        *req.mutable_slice() = ref;
        auto reply = sliceCall(s, "SliceService/ListSliceMembers", req, &api::SliceService::Stub::ListSliceMembers);
        if (!reply) return sliceMemberError(reply.error(), ref);
        sliceMembersOutput out;
        out.Slice = slashRef(ref);
        for (const auto& m : reply->members()) out.Members.push_back(sliceMemberFromProto(&m));
        for (const auto& g : reply->group_members()) {
          // Filled by position from strings, like the member rows: the order must follow the
          // fields of sliceGroupMemberOutput.
          out.GroupMembers.push_back(
              {g.group_id(), g.account(), g.name(), g.handle(), g.role(), g.added_by(), g.created_at()});
        }
        return cli::WriteSchemaOutput(r.out(), opts, out.ToJSON(), [&]() -> Err {
          std::ostream& w = r.out();
          // Both lists must be empty for this line; a slice shared with just a group is still
          // shared.
          if (out.Members.empty() && out.GroupMembers.empty()) {
            w << out.Slice << " is not shared with anyone outside account " << ref.account() << "\n";
          }
          // One tab-separated line per member: name, role, then the known details in brackets.
          // Kind agent added by bo gives "(agent, added by bo)". Empty details are skipped so that
          // no stray commas appear.
          for (const auto& m : out.Members) {
            std::vector<std::string> details;
            if (!m.DisplayName.empty()) details.push_back(TerminalSafeLine(m.DisplayName));
            if (!m.Kind.empty()) details.push_back(TerminalSafeLine(m.Kind));
            if (!m.AddedBy.empty()) details.push_back("added by " + TerminalSafeLine(m.AddedBy));
            // A member without a username is shown by subject ID, so the row can still be
            // identified.
            w << TerminalSafeLine(m.Username.empty() ? m.SubjectID : m.Username) << "\t" << TerminalSafeLine(m.Role)
              << "\t(" << Join(details, ", ") << ")\n";
          }
          for (const auto& g : out.GroupMembers) {
            std::string name = g.Handle;
            // The handle is rebuilt from account and name only when the reply has none and both
            // parts are present, since half a handle would name no group.
            if (name.empty() && !g.Account.empty() && !g.Name.empty()) name = model::FormatGroupHandle(g.Account, g.Name);
            std::vector<std::string> details = {"group"};
            if (!g.AddedBy.empty()) details.push_back("added by " + TerminalSafeLine(g.AddedBy));
            w << TerminalSafeLine(name) << "\t" << TerminalSafeLine(g.Role) << "\t(" << Join(details, ", ") << ")\n";
          }
          // Printed after empty and filled listings alike, because the rows above don't include
          // people whose access comes from the account itself.
          w << "The members of account " << ref.account() << " have access too: tw account members " << ref.account()
            << "\n";
          return {};
        });
      },
      {});
}

}  // namespace

// Builds share, unshare, leave and members in that order. As the Run functions hold opts as a
// pointer, it must stay valid for as long as the commands do.
std::vector<std::unique_ptr<Command>> sliceMemberCommands(const cli::Runner& r, cli::Options* opts) {
  std::vector<std::unique_ptr<Command>> out;
  auto share = std::make_unique<Command>(
      "share <slice|account:slice> <username|@account/group>",
      "Give a person, agent, or account group a role on one slice (reader, contributor, writer or admin)");
  share->Long =
      "Give a person, agent, or account group (@account/name) a role on one slice, without adding them to the "
      "account that owns it:\nreader (read and clone), contributor (propose changesets and patchsets with secretless "
      "CI),\nwriter (submit, approve, tag and run CI with secrets) or admin (also manage the slice's\nmembers). "
      "Changing the role runs share again. The slice's definition, CI daemon\nand secrets stay with the account's "
      "owners and admins.";
  share->Args = cli::ExactArgs(
      2, "tw slice share <slice|account:slice> <username|@account/group> [--role reader|contributor|writer|admin]");
  // The flag parser gets a raw pointer to this string, and Run's captured shared_ptr keeps it
  // alive after this function returns. Dropping the capture would leave the parser writing to
  // freed memory.
  auto role = std::make_shared<std::string>("writer");
  share->Flags().String("role", "", "writer", "reader, contributor, writer or admin", role.get());
  cli::SendsText(share.get());
  share->Run = [r, opts, role](const Context& ctx, Command&, const Args& a) {
    return runSliceShare(r, ctx, a[0], a[1], *role, *opts);
  };
  // The type given here must be the one runSliceShare prints. Unshare and leave declare none, as
  // they print a small object built in place.
  cli::WithSchemaOutput<sliceMemberOutput>(share.get());
  out.push_back(std::move(share));

  auto unshare = std::make_unique<Command>("unshare <slice|account:slice> <username|@account/group>",
                                           "Take away a user's, agent's, or group's role on a slice");
  unshare->Aliases = {"revoke"};
  unshare->Args = cli::ExactArgs(2, "tw slice unshare <slice|account:slice> <username|@account/group>");
  cli::SendsText(unshare.get());
  unshare->Run = [r, opts](const Context& ctx, Command&, const Args& a) -> Err {
    // An empty name would ask the server to remove the caller, as leave does:
    // a script whose variable came out empty would drop its own access.
    if (TrimSpace(a[1]).empty()) {
      return UserError("member_required", "the member to remove is empty",
                       "Pass a username or @account/group; to give up your own role, run tw slice leave " + a[0] +
                           ".");
    }
    return runSliceRemoveMember(r, ctx, a[0], a[1], *opts);
  };
  out.push_back(std::move(unshare));

  auto leave = std::make_unique<Command>("leave <slice|account:slice>", "Give up your role on a slice shared with you");
  leave->Args = cli::ExactArgs(1, "tw slice leave <slice|account:slice>");
  cli::SendsText(leave.get());
  leave->Run = [r, opts](const Context& ctx, Command&, const Args& a) {
    // The empty name is what turns the remove call into leaving. It goes straight to
    // runSliceRemoveMember, past the check that unshare makes.
    return runSliceRemoveMember(r, ctx, a[0], "", *opts);
  };
  out.push_back(std::move(leave));

  auto members = std::make_unique<Command>("members <slice|account:slice>", "List who a slice is shared with");
  members->Args = cli::ExactArgs(1, "tw slice members <slice|account:slice>");
  cli::SendsText(members.get());
  members->Run = [r, opts](const Context& ctx, Command&, const Args& a) {
    return runSliceMembers(r, ctx, a[0], *opts);
  };
  cli::WithSchemaOutput<sliceMembersOutput>(members.get());
  out.push_back(std::move(members));
  return out;
}

}  // namespace tw::slices
