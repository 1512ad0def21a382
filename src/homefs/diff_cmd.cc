// fs diff: what an upload of a local file or folder would add, modify or
// delete at a home-slice path, without uploading anything.
#include <ostream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/terminal_text.h"
#include "cli/colour.h"
#include "cli/schema_meta.h"
#include "homefs/fs_diff_output.h"
#include "homefs/fs_run.h"
#include "homefs/home_scope.h"
#include "homefs/remote_tree.h"
#include "homefs/upload_plan.h"
#include "proto/core/v1/slice.pb.h"

namespace tw::homefs {

// Compares a local upload source with a home-slice path at one head commit. runFSDiff opens the
// read scope, plans the upload, hashes the local files and lists the remote tree, then gives both
// sides to computeFSUploadDiff. The result fills one fsDiffOutput, from which both the JSON and
// the text lines are made. The keys written by ToJSON are the ones JSONFields lists in the header,
// so a new field goes in both.
Json fsDiffOutput::ToJSON() const {
  JSONObject o;
  o.Add("local_path", LocalPath);
  o.Add("remote_path", RemotePath);
  o.Add("slice", Slice);
  o.Add("commit_id", CommitID);
  o.Add("in_sync", InSync);
  o.Add("added", Added);
  o.Add("modified", Modified);
  o.Add("deleted", Deleted);
  o.Add("unchanged_count", UnchangedCount);
  return std::move(o).Build();
}

// One "X  path" line per path: added, then modified, then deleted; the
// mark alone coloured.
void writeChangeLines(std::ostream& out, bool colour, const std::vector<std::string>& added,
                      const std::vector<std::string>& modified, const std::vector<std::string>& deleted) {
  auto lines = [&](const std::vector<std::string>& paths, std::string_view mark, std::string_view color) {
    // TerminalSafeLine is applied to this text form only; the JSON record takes the paths without
    // it.
    for (const auto& p : paths) out << cli::Colorize(mark, color, colour) << "  " << TerminalSafeLine(p) << "\n";
  };
  lines(added, "A", cli::kColorGreen);
  lines(modified, "M", "\x1b[33m");
  lines(deleted, "D", cli::kColorRed);
}

Err runFSDiff(const Context& ctx, const std::string& localArg, const std::string& remoteArg, const cli::Runner& r,
              const cli::Options& opts, const std::vector<std::string>& excludes) {
  auto scope = homeFSReadScope(ctx, r);
  if (!scope) return scope.error();
  const homeReadScope& s = *scope;
  std::string local = localUploadSourcePath(r.cwd(), localArg);
  auto plan = buildLocalUploadPlan(s.slice.get(), local, remoteArg, true, excludes);
  if (!plan) return plan.error();
  if (!plan->Files.empty()) {
    // The call returns only an error, so the hashes go into plan->Files itself and must be there
    // before the comparison below. A folder without files skips the step.
    if (Err e = hashLocalUploadFiles(ctx, plan->Files, hashWorkers(plan->Files.size(), store::defaultUploadWorkers()))) {
      return e;
    }
  }
  // The listing names the head commit read with the scope, the same one reported as CommitID, so
  // the record says exactly which state was compared.
  auto remote = listRemoteEntriesMap(s.ctx, *s.repo, s.headCommitID, plan->RemoteRoot);
  if (!remote) return remote.error();
  fsUploadDiff d = computeFSUploadDiff(plan->IsDir, plan->RemoteRoot, plan->Files, plan->Directories,
                                       &remote->byPath, false, plan->IsDir, excludes);
  fsDiffOutput rec;
  rec.LocalPath = local;
  rec.RemotePath = plan->RemoteRoot;
  rec.Slice = homeSliceLabel(s.slice.get());
  rec.CommitID = s.headCommitID;
  rec.Added = d.Added;
  rec.Modified = d.Modified;
  rec.Deleted = d.Deleted;
  rec.UnchangedCount = d.Unchanged;
  // Unchanged files do not count here: 12 unchanged and 1 modified is not in sync, while nothing
  // on either side is.
  rec.InSync = d.Added.empty() && d.Modified.empty() && d.Deleted.empty();
  // The JSON is built before the call whichever form is printed. The callback holds `rec` by
  // reference, so `rec` must live until the call returns.
  return cli::WriteSchemaOutput(r.out(), opts, rec.ToJSON(), [&]() -> Err {
    std::ostream& out = r.out();
    writeChangeLines(out, r.colorEnabled(opts), rec.Added, rec.Modified, rec.Deleted);
    if (rec.InSync) {
      out << fmt::format("in sync ({} unchanged)\n", rec.UnchangedCount);
    } else {
      out << fmt::format("{} added, {} modified, {} deleted, {} unchanged\n", rec.Added.size(), rec.Modified.size(),
                         rec.Deleted.size(), rec.UnchangedCount);
    }
    // Finding differences is not a failure: both outcomes return no error.
    return {};
  });
}

}  // namespace tw::homefs
