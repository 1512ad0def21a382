// The home-slice file mutator: a list of file edits becomes one changeset on
// refs/global/main, based on the current head, with a single patchset; it is
// then submitted and waited for until it lands (or left open for review).
//
//   homefs::remoteFileMutator m{r, cfg, conn, homeSlice};
//   homefs::mutationOptions mo;
//   mo.Output = opts;                       // quiet, JSON, jq, template
//   Err e = m.applyWithOptions(ctx, "mkdir", edits, mo);
//   m.last;                                 // the record of the change
#ifndef TW_HOMEFS_MUTATOR_H_
#define TW_HOMEFS_MUTATOR_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_format.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "rpc/conn.h"
#include "store/clients.h"
#include "store/reader.h"
#include "store/tree_shape.h"

namespace tarnwick::core::v1 {
class Slice;
class SliceRef;
class FileEdit;
class TreeEntry;
}  // namespace tarnwick::core::v1

namespace tw::changesets {
struct changesetWaitConfig;
}

namespace tw::homefs {

// The JSON record of every file change.
struct fileMutationOutput {
  std::string Operation;
  std::string Slice;  // account:slice
  std::string Changeset;
  std::string ChangesetID;
  std::string ChangesetURL;
  bool Submitted = false;
  bool UpToDate = false;
  std::string CommitID;
  std::string NewRefCommitID;
  std::vector<std::string> ChangedPaths;
  int SkippedPaths = 0;
  bool DryRun = false;
  std::vector<std::string> AddedPaths, ModifiedPaths, DeletedPaths;

  static std::vector<std::string> JSONFields();
  Json ToJSON() const;
};

struct mutationOptions {
  cli::Options Output;
  bool NoSubmit = false;    // leave the changeset open for review
  std::string Title;        // empty: the default title
  int SkippedCount = 0;     // files the caller left out as unchanged; reported only
  // A listing of ListedRoot the caller read (the entry there and all below
  // it): the shape check asks the server only about what lies outside it.
  const std::map<std::string, tarnwick::core::v1::TreeEntry>* Listed = nullptr;
  std::string ListedRoot;
  // How the caller's user removes a path in the way; null: with tw fs rm.
  store::ClashHint ClashHint;
};

// The hint of a refused edit for the fs commands.
std::string fsClashHint(const std::string& inTheWay);

class remoteFileMutator {
 public:
  remoteFileMutator(cli::Runner runner, cli::UserConfig cfg, rpc::Conn conn,
                    const tarnwick::core::v1::Slice& slice);
  ~remoteFileMutator();
  remoteFileMutator(remoteFileMutator&&) noexcept;

  // The whole change: normalise the edit paths into the slice, read the
  // head, refuse edits that would put a file where a folder is or anything
  // below a file (store/tree_shape.h), create the changeset, add the
  // patchset, submit and wait for it to land (unless NoSubmit), then
  // report. Returns the first error.
  Err applyWithOptions(const Context& ctx, const std::string& operation,
                       std::vector<tarnwick::core::v1::FileEdit> edits, const mutationOptions& opts);
  // The report of a change that needs no changeset; no server call.
  Err writeUpToDateWithSkipped(const std::string& operation, int skipped, const cli::Options& opts);

  // The tuning of the publish wait (tests); null: the built-in values.
  std::shared_ptr<const changesets::changesetWaitConfig> waitConfig;

  cli::Runner runner;
  cli::UserConfig cfg;
  rpc::Conn conn;
  std::unique_ptr<tarnwick::core::v1::Slice> slice;
  fileMutationOutput last;
};

// A mutator over the signed-in user's home slice: reads the sign-in, dials
// and resolves the home slice (the connection is closed again when that
// fails). The caller owns the connection (closed with the mutator's
// `conn.Close()` or when the process ends) and uses `cfg.Token` for its own
// calls.
Result<remoteFileMutator> homeFileMutator(const Context& ctx, const cli::Runner& r);

// Uploads the bytes as one blob of the slice (streamed above 4 MiB) and
// returns an upsert edit of `path` (used as given) with mode 0100644.
// `ctx` carries the token.
Result<tarnwick::core::v1::FileEdit> uploadFileEdit(const Context& ctx, const rpc::Conn& conn,
                                                    const tarnwick::core::v1::SliceRef* ref, const std::string& path,
                                                    std::string_view data);
// As uploadFileEdit from a reader of `size` bytes whose content hash is
// already known; the bytes are checked against it while they stream.
Result<tarnwick::core::v1::FileEdit> uploadFileEditReader(const Context& ctx, const rpc::Conn& conn,
                                                          const tarnwick::core::v1::SliceRef* ref,
                                                          const std::string& path, const std::string& hash,
                                                          int64_t size, store::Reader& r);

// Whether the head of refs/global/main holds a file at the path with this
// content hash and mode (0 counts as 0100644 on both sides).
Result<bool> remoteFileMatches(const Context& ctx, const store::RepositoryServiceClient& repo,
                               const std::string& path, const std::string& hash, uint32_t mode);
// The entry at a path of the head of refs/global/main; none when the
// repository has no commit or nothing is there.
Result<std::optional<tarnwick::core::v1::TreeEntry>> headEntry(const Context& ctx,
                                                               const store::RepositoryServiceClient& repo,
                                                               const std::string& path);
// Whether the head holds a file of any content at the path.
Result<bool> remoteFileExists(const Context& ctx, const store::RepositoryServiceClient& repo,
                              const std::string& path);
// What the shape check asks of the tree at `commit`: the listing when the
// options carry one, the server for the rest.
store::TreeLookup mutationTreeLookup(const Context& ctx, const rpc::Conn& conn, const std::string& commit,
                                     const mutationOptions& opts);

// Whether the head holds a directory at the path.
Result<bool> remoteDirExists(const Context& ctx, const store::RepositoryServiceClient& repo,
                             const std::string& path);

// The edit paths made absolute account-rooted paths in the slice (the home
// root itself refused); the sorted, distinct changed paths (paths and old
// paths).
Result<std::vector<std::string>> normalizeMutationEdits(const tarnwick::core::v1::Slice* slice,
                                                        std::vector<tarnwick::core::v1::FileEdit>* edits);
// "file <op>", "file <op> <path>" or "file <op> <first> and N more paths",
// cut to at most 180 bytes.
std::string mutationTitle(const std::string& operation, const std::vector<std::string>& changedPaths);
// "0 paths", up to five paths joined by ", ", else "N paths".
std::string changedPathsSummary(const std::vector<std::string>& changedPaths);
// At most `limit` bytes of the text, never ending inside a UTF-8 character
// (the request would not parse).
std::string cutToBytes(std::string text, size_t limit);
// How long a submission of `edits` edits may take to land: 120 s and one
// second per whole hundred edits, at most 900 s; shortened by a test wait
// scale below 1 (but never below one second).
Duration mutationPublishTimeout(size_t edits, double testScale = 1);

}  // namespace tw::homefs

#endif  // TW_HOMEFS_MUTATOR_H_
