// What the history commands share among themselves: commit resolution,
// path input, the commit and changeset diff bodies and the two classifiers.
// Included by this folder's .cc files only (it pulls in generated headers).
#ifndef TW_HISTORY_HISTORY_H_
#define TW_HISTORY_HISTORY_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "changesets/ops.h"
#include "cli/colour.h"
#include "cli/session.h"
#include "cli/workspace_access.h"
#include "diffutil/line_diff.h"
#include "history/commit_output.h"
#include "proto/core/v1/repository.pb.h"
#include "store/clients.h"
#include "store/object_cache.h"
#include "workspace/ignore.h"
#include "workspace/scan.h"

namespace tw::history {

// The show and diff switches a changeset display takes.
struct showSwitches {
  bool full = false;
  bool nameOnly = false;
  bool stat = false;
  bool patch = false;
  cli::DiffContext context;
};

// Path input of log and blame: "" for none, an absolute path cleaned, a
// relative one through the workspace binding.
Result<std::string> resolveCommitLogPath(const cli::Runner& r, const std::string& input);

// ResolveCommit on the main line with the input as typed; InvalidArgument
// becomes invalid_commit_id, an ambiguous prefix ambiguous_commit.
Result<Commit> resolveCommit(cli::Session& s, const std::string& input);

using cli::fileTextOut;

// Starts with "cs_" or holds "/cs/" (a changeset's web link), trimmed.
bool looksLikeChangesetID(std::string_view text);
// invalid_commit_id or not_found, or a NotFound status behind the error.
bool commitNotFound(const Err& err);
// After no commit matched: nothing when the changeset form succeeded, its
// error when the argument is an ambiguous changeset prefix, else the
// commit's error.
Err changesetFallback(const Err& commitErr, const Err& changesetErr);

struct commitDiffResult {
  std::optional<Commit> oldCommit;
  Commit newCommit;
  std::vector<std::string> paths;
  std::string diff;
};
// Takes the diff text of each round of files as it is made; false stops the
// diff there (the reader went away).
using commitDiffSink = std::function<bool(std::string_view)>;
// The diff of `to` against `from` (the difference of the two trees), or
// against its first parent when `from` is blank. With contextLines >= 0 each file's diff is compacted as it is
// made (the display form); negative keeps whole-file hunks (JSON). With a
// sink the text goes there round by round instead of into `diff`, so that a
// large diff starts at once and stops when its reader closes the pipe.
Result<commitDiffResult> commitDiff(cli::Session& s, const std::string& from, const std::string& to,
                                    int contextLines, const commitDiffSink& sink = nullptr);
// A sink writing diff text to standard output as the patch forms show it.
commitDiffSink patchOutput(const cli::Runner& r, bool colour);

// Adds "diff" to a JSON record, and "diff_base64" with the exact bytes when
// they are not UTF-8 (JSON text then carries U+FFFD in their place).
void addDiffJSON(JSONObject& o, const std::string& diff, bool omitEmpty);

// The changeset diff body diff and show share with cs diff.
using changesets::runChangesetDiffBody;

// Shows the changeset a selector names, as cs show does, or its diff forms.
Err runShowChangeset(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector,
                     const showSwitches& sw);

// diff --against: the overlap of a piece of work (a changeset, else the
// workspace) with another open changeset.
Err runDiffAgainst(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& source,
                   const std::string& other, bool nameOnly, bool stat, cli::DiffContext context);

namespace v1 = ::tarnwick::core::v1;

// The base version of a workspace file: from the object cache, else by
// blob, else read at the base commit; absent when the base lacks it.
Result<diffutil::File> workspaceBaseDiffFile(const Context& ctx, const store::RepositoryServiceClient* repo,
                                             const store::BlobServiceClient* blob, const v1::SliceRef* ref,
                                             const store::ObjectCache* cache, const workspace::FileMap& baseFiles,
                                             const std::string& baseCommit, const std::string& path);
// The diff of the changed paths from the base to the working files, base
// contents missing from the cache fetched first in one prefetch;
// contextLines as for commitDiff.
Result<std::string> workspaceDiffText(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                      const cli::LocalState& st, const workspace::FileMap& baseFiles,
                                      const std::string& baseCommit, const workspace::WorkingFiles& files,
                                      const std::vector<std::string>& paths, int contextLines);
Err runWorkspaceDiff(const cli::Runner& r, const Context& ctx, const cli::Options& opts, bool nameOnly, bool stat,
                     cli::DiffContext context);

// The show command's body: a changeset-looking argument goes to the
// changeset display; a commit that is not found falls back to it.
Err runShow(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg,
            const showSwitches& sw);

}  // namespace tw::history

#endif  // TW_HISTORY_HISTORY_H_
