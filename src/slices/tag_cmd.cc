// The tag group: immutable named markers on a slice's commits (releases).
// The server picks the head, refuses taken names and checks write access;
// the client sends trimmed input and prints what came back.
#include <ostream>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/errors.h"
#include "cli/schema_meta.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "slices/commands.h"
#include "slices/slice_internal.h"

namespace tw::slices {
namespace {

// The JSON record of a tag; its attribution is not shown.
struct tagOutput {
  // Slice stays empty when the server's tag carries no slice. ToJSON still writes the key then,
  // while the text list leaves the column out.
  std::string Slice, Name, CommitID;
  int64_t DefinitionVersion = 0;
  std::string Message, CreatedBy, CreatedAt;

  // Names the same seven keys as ToJSON, in the same order, so a key added or renamed there has to
  // change here too. The last three are listed although ToJSON leaves them out when they are
  // empty.
  static std::vector<std::string> JSONFields() {
    return {"slice", "name", "commit_id", "definition_version", "message", "created_by", "created_at"};
  }
  Json ToJSON() const {
    JSONObject o;
    o.Add("slice", Slice);
    o.Add("name", Name);
    o.Add("commit_id", CommitID);
    o.Add("definition_version", DefinitionVersion);
    // The four keys above are written even when empty or 0, so a reader can count on them. From
    // here on an empty value drops its key.
    o.AddOmitEmpty("message", Message);
    o.AddOmitEmpty("created_by", CreatedBy);
    o.AddOmitEmpty("created_at", CreatedAt);
    return std::move(o).Build();
  }
};

// Used by both create and list, so the two commands show a tag the same way. The strings are
// copied, so the record does not depend on the response it came from.
tagOutput tagToOutput(const api::Tag& t) {
  tagOutput o;
  if (t.has_slice()) o.Slice = slashRef(t.slice());
  o.Name = t.name();
  o.CommitID = t.commit_id();
  o.DefinitionVersion = t.definition_version();
  o.Message = t.message();
  o.CreatedBy = t.created_by();
  o.CreatedAt = t.created_at();
  return o;
}

// Built on the first call and then shared by reference. A taken name gets its own code as well as
// a hint; a permission failure gets a hint and has no code set here. Create and list both pass
// this table when their call fails.
const cli::DomainErrorOverrides& tagErrorOverrides() {
  static const cli::DomainErrorOverrides kTable = [] {
    cli::DomainErrorOverrides t;
    t[StatusCode::AlreadyExists].Code = "tag_exists";
    t[StatusCode::AlreadyExists].Hint = "Tags are immutable; pick a new name.";
    t[StatusCode::PermissionDenied].Hint = "Creating tags needs write access to the slice.";
    return t;
  }();
  return kTable;
}

// Lets an empty --slice stand for the slice of the current workspace, in create and list alike.
cli::SliceResolveOptions workspaceSlice() {
  cli::SliceResolveOptions o;
  o.FallbackToWorkspace = true;
  return o;
}

Err runTagCreate(const Context& ctx, const std::string& sliceArg, const std::string& name, const std::string& commit,
                 const cli::Runner& r, const cli::Options& opts, const std::string& message) {
  return cli::withSliceSessionOpts(
      r, ctx, sliceArg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::CreateTagRequest req;
        *req.mutable_slice() = ref;
        // Name and commit lose their outer blanks, so "  v1 " is sent as "v1", but the message
        // goes out exactly as typed. An empty commit is sent too and leaves the choice to the
        // server, which is why the text below prints the id from the reply.
        req.set_name(TrimSpace(name));
        req.set_commit_id(TrimSpace(commit));
        req.set_message(message);
        auto tag = sliceCall(s, "SliceService/CreateTag", req, &api::SliceService::Stub::CreateTag);
        if (!tag) return cli::WithDomainErrorHints(tag.error(), tagErrorOverrides());
        tagOutput rec = tagToOutput(*tag);
        // The text form is a callback, so the output options decide whether it runs. Strings from
        // the server pass through TerminalSafeLine there, while the JSON record gets them
        // unchanged.
        return cli::WriteSchemaOutput(r.out(), opts, rec.ToJSON(), [&]() -> Err {
          r.out() << "tagged " << TerminalSafeLine(ShortCommitID(rec.CommitID)) << " as " << TerminalSafeLine(rec.Name)
                  << " in " << TerminalSafeLine(rec.Slice) << "\n";
          return {};
        });
      },
      workspaceSlice());
}

// Prints the tags in the order the response holds them. Nothing is sorted here, so the
// newest-first order promised in the help has to come from the server.
Err runTagList(const Context& ctx, const std::string& sliceArg, const cli::Runner& r, const cli::Options& opts) {
  return cli::withSliceSessionOpts(
      r, ctx, sliceArg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::ListTagsRequest req;
        *req.mutable_slice() = ref;
        auto list = sliceCall(s, "SliceService/ListTags", req, &api::SliceService::Stub::ListTags);
        if (!list) return cli::WithDomainErrorHints(list.error(), tagErrorOverrides());
        std::vector<tagOutput> tags;
        for (const auto& t : list->tags()) tags.push_back(tagToOutput(t));
        if (opts.JSONOutput()) {
          // Starts as an empty array, not null, so a slice without tags gives {"tags": []}. In
          // text form such a slice prints nothing.
          Json arr = Json::array();
          for (const auto& t : tags) arr.push_back(t.ToJSON());
          return cli::WriteJSONOutput(r.out(), opts, Json{{"tags", std::move(arr)}});
        }
        // The list prints whatever --quiet says: it is the command's result.
        const bool home = ref.slice() == "home";
        // Rows are tab-separated: name, short commit id, creation time. For a slice called home
        // the tag's own slice comes second, so a row has four columns there, or three if the tag
        // names no slice.
        for (const auto& t : tags) {
          r.out() << TerminalSafeLine(t.Name) << "\t";
          if (home && !t.Slice.empty()) r.out() << TerminalSafeLine(t.Slice) << "\t";
          r.out() << TerminalSafeLine(ShortCommitID(t.CommitID)) << "\t" << TerminalSafeLine(t.CreatedAt) << "\n";
        }
        return {};
      },
      workspaceSlice());
}

}  // namespace

// The run steps hold a copy of the runner but just a pointer to the options, so opts must outlive
// the returned command.
std::unique_ptr<Command> tagCommand(const cli::Runner& r, cli::Options* opts) {
  auto group = std::make_unique<Command>("tag", "Create and list immutable slice tags (releases)");
  group->Annotations["schema-group"] = "true";
  group->Run = cli::RequireSubcommand("tag");

  auto create = std::make_unique<Command>("create <name>", "Tag a commit (default: the current head) for a slice");
  create->Args = cli::ExactArgs(1, "tw tag create <name> [--slice account/slice] [--commit id] [--message text]");
  // The flags write through raw pointers into these strings. The run step shares ownership of
  // them, so they still exist when the command runs, long after this function has returned.
  auto slice = std::make_shared<std::string>(), commit = std::make_shared<std::string>(),
       message = std::make_shared<std::string>();
  create->Flags().String("slice", "", "", "slice to tag; defaults to the workspace slice", slice.get());
  create->Flags().String("commit", "", "", "native commit id; defaults to the current head", commit.get());
  create->Flags().String("message", "m", "", "tag message", message.get());
  cli::SendsText(create.get());
  create->Run = [r, opts, slice, commit, message](const Context& ctx, Command&, const Args& a) -> Err {
    return runTagCreate(ctx, *slice, a[0], *commit, r, *opts, *message);
  };
  // Has to happen before the next line, which moves create into the group and leaves this pointer
  // null.
  cli::WithSchemaOutput<tagOutput>(create.get());
  group->AddCommand(std::move(create));

  auto list = std::make_unique<Command>("list", "List a slice's tags, newest first");
  list->Args = cli::NoArgs("tw tag list [--slice account/slice]");
  auto listSlice = std::make_shared<std::string>();
  list->Flags().String("slice", "", "", "slice; defaults to the workspace slice", listSlice.get());
  cli::SendsText(list.get());
  list->Run = [r, opts, listSlice](const Context& ctx, Command&, const Args&) -> Err {
    return runTagList(ctx, *listSlice, r, *opts);
  };
  group->AddCommand(std::move(list));
  return group;
}

}  // namespace tw::slices
