// slice rename (with the workspace binding that follows it), archive and
// unarchive.
#include <ostream>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/slice_records.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "slices/slice_internal.h"

namespace tw::slices {
namespace {

// Rewrites the `slice` member of the binding of the workspace around the
// working directory when it names the old reference. Every other member,
// known to this build or not, is written back as it was. Nothing here can
// fail the rename, which the server has already made.
void followRenamedWorkspace(const cli::Runner& r, const api::SliceRef& oldRef, const api::Slice& renamed) {
  auto root = cli::workspaceRoot(r);
  if (!root) return;
  auto doc = wsmeta::readMetadataDoc(wsmeta::twFileOf(*root, "slice.json"));
  // The lookups and the write below treat the document as a JSON object, so an unreadable file or
  // one holding an array or a plain value is left as it is.
  if (!doc || !doc->is_object()) return;
  auto account = doc->find("account");
  auto slice = doc->find("slice");
  // Both members must exist and be strings before get<std::string>() reads them; a missing or
  // differently typed member ends the update with the file untouched.
  if (account == doc->end() || slice == doc->end() || !account->is_string() || !slice->is_string()) return;
  // Account and slice must both match. After acme:app is renamed, a workspace bound to acme:tools
  // or to other:app keeps its binding.
  if (account->get<std::string>() != oldRef.account() || slice->get<std::string>() != oldRef.slice()) return;
  // A reply without a ref would read as protobuf's default message, whose slice name is empty, and
  // the write below would blank the binding.
  if (!renamed.has_ref()) return;
  (*doc)["slice"] = renamed.ref().slice();
  (void)wsmeta::writeMetadataDocAt(*root, "slice.json", *doc);
}

// Validates the name, renames on the server, then moves the local binding, and only then prints.
// The binding is therefore updated under --quiet and in JSON mode too, and an output error can't
// leave it behind.
Err runSliceRename(const cli::Runner& r, const Context& ctx, const std::string& arg, const std::string& newName,
                   const cli::Options& opts) {
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        // A name that doesn't normalize returns here, before the request is built, so nothing
        // changes on the server or on disk.
        auto name = cli::NormalizeSlug(newName, "new slice name");
        if (!name) return name.error();
        api::RenameSliceRequest req;
        *req.mutable_slice() = ref;
        req.set_new_name(*name);
        auto renamed = sliceCall(s, "SliceService/RenameSlice", req, &api::SliceService::Stub::RenameSlice);
        // This return must stay ahead of followRenamedWorkspace: a refused rename would otherwise
        // point the workspace at a name the slice doesn't have.
        if (!renamed) return renamed.error();
        followRenamedWorkspace(r, ref, *renamed);
        // The request took a copy of ref, so ref still holds the old name, for example acme:app.
        // Both the JSON and the text report it from here.
        std::string previous = colonRef(ref);
        if (opts.JSONOutput()) {
          Json out = cli::sliceToOutput(&*renamed).ToJSON();
          out["previous_ref"] = previous;
          return cli::WriteJSONOutput(r.out(), opts, out);
        }
        // Tested after the JSON branch, so --quiet silences the text only.
        if (opts.Quiet) return {};
        std::string now = cli::sliceRefLabel(renamed->has_ref() ? &renamed->ref() : nullptr);
        r.out() << "renamed slice " << TerminalSafeLine(previous) << " to " << TerminalSafeLine(now) << "\n";
        r.out() << "the old name " << TerminalSafeLine(previous) << " still resolves to it and stays reserved\n";
        return {};
      },
      {});
}

// Serves both archive and unarchive: the flag fills the request and picks the sentence, while the
// JSON state, id and label come from the reply.
Err runSliceArchive(const cli::Runner& r, const Context& ctx, const std::string& arg, bool archived,
                    const cli::Options& opts) {
  return cli::withSliceSessionOpts(
      r, ctx, arg,
      [&](cli::Session& s, const api::SliceRef& ref) -> Err {
        api::SetSliceArchivedRequest req;
        *req.mutable_slice() = ref;
        req.set_archived(archived);
        auto reply = sliceCall(s, "SliceService/SetSliceArchived", req, &api::SliceService::Stub::SetSliceArchived);
        if (!reply) return reply.error();
        // A null pointer tells sliceRefLabel that the reply carried no ref, where a default ref
        // would look like one with empty names.
        std::string label = cli::sliceRefLabel(reply->has_ref() ? &reply->ref() : nullptr);
        Json out = Json::object();
        out["archived"] = reply->archived();
        out["id"] = reply->id();
        out["ref"] = label;
        return writeResult(r, opts, out,
                           archived ? "archived slice " + TerminalSafeLine(label) +
                                          ": hidden from listings and read-only; tw slice unarchive restores it\n"
                                    : "unarchived slice " + TerminalSafeLine(label) + "\n");
      },
      {});
}

}  // namespace

// Each Run copies the runner but keeps opts as a pointer and reads it when the command runs, so it
// sees option values set after the commands were built. The object behind opts must outlive the
// returned commands.
std::vector<std::unique_ptr<Command>> sliceLifecycleCommands(const cli::Runner& r, cli::Options* opts) {
  std::vector<std::unique_ptr<Command>> out;
  auto rename = std::make_unique<Command>("rename <slice|account:slice> <new-name>", "Rename a slice");
  rename->Long =
      "Rename a slice within its account. Its history, members, settings and changesets move with it. The old name "
      "keeps working: it resolves to the slice, so Git URLs, Go import paths and existing workspaces do not break, "
      "and it stays reserved so no other slice can take it.";
  // Run indexes a[0] and a[1] without checking, so this count and those indexes have to change
  // together.
  rename->Args = cli::ExactArgs(2, "tw slice rename <slice|account:slice> <new-name>");
  cli::SendsText(rename.get());
  rename->Run = [r, opts](const Context& ctx, Command&, const Args& a) {
    return runSliceRename(r, ctx, a[0], a[1], *opts);
  };
  out.push_back(std::move(rename));

  auto archive = std::make_unique<Command>("archive <slice|account:slice>", "Archive a slice");
  archive->Long =
      "Hide a slice from listings and make it read-only. Its history stays readable and its name stays reserved. tw "
      "slice unarchive restores it; tw slice list --archived lists archived slices.";
  archive->Args = cli::ExactArgs(1, "tw slice archive <slice|account:slice>");
  cli::SendsText(archive.get());
  archive->Run = [r, opts](const Context& ctx, Command&, const Args& a) {
    return runSliceArchive(r, ctx, a[0], true, *opts);
  };
  out.push_back(std::move(archive));

  auto unarchive = std::make_unique<Command>("unarchive <slice|account:slice>", "Restore an archived slice");
  unarchive->Args = cli::ExactArgs(1, "tw slice unarchive <slice|account:slice>");
  cli::SendsText(unarchive.get());
  unarchive->Run = [r, opts](const Context& ctx, Command&, const Args& a) {
    return runSliceArchive(r, ctx, a[0], false, *opts);
  };
  out.push_back(std::move(unarchive));
  return out;
}

}  // namespace tw::slices
