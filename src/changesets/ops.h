// The operations behind the cs commands: create (with the guard and the
// empty-change outcome), update, and the read-only views (list, versions,
// conversation, diff). Included by this folder's .cc files and the few
// families that share a view; it pulls in the session's headers.
#ifndef TW_CHANGESETS_OPS_H_
#define TW_CHANGESETS_OPS_H_

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time_format.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "workspace/metadata.h"

namespace tw::cli {
class Command;
}

namespace tarnwick::core::v1 {
class Patchset;
}

namespace tw::changesets {

// --if-changed and --allow-empty of the create commands.
struct emptyChangesetOptions {
  bool ifChanged = false;
  bool allowEmpty = false;

  void addFlags(cli::Command& cmd);
  // Both set: invalid_args.
  Err validate() const;
};

// --yes of the create commands' review of new files.
struct reviewOptions {
  bool yes = false;

  void addFlags(cli::Command& cmd);
};

// What cs create was asked for, after the group settled its flags.
struct createRequest {
  std::string title;
  std::string description;
  bool submit = false;
  Duration watchTimeout{0};
  bool yes = false;
  emptyChangesetOptions empty;
};

// cs create: the edits of the workspace as a new standalone changeset with
// its first patchset.
Err runChangesetCreateWithOptions(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                                  const createRequest& req);
// Refuses a workspace whose current changeset is still live on the server.
Err guardChangesetCreate(cli::Session& s, const cli::WorkspaceState& st);
// The outcome of a create with nothing to change: nothing_to_change, or
// with --if-changed success with a note (or {"created": false, ...}).
Err nothingToChange(const cli::Runner& r, bool ifChanged, const cli::Options& opts);

// cs update: the workspace's edits as a new patchset of its current
// changeset.
Err runChangesetUpdate(const cli::Runner& r, const Context& ctx, const cli::Options& opts);

// cs submit: submits the changeset (empty: the workspace's current one),
// with `wait` retrying while a required check has no result and waiting for
// publication, and moves the workspace's base onto the landed commit when
// it submitted the workspace's own changeset.
Err runChangesetSubmit(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg,
                       bool wait, Duration watchTimeout);
// The workspace's base snapshot with the patchset's edits applied, under
// the landed commit id; the stored snapshot is not changed.
Result<workspace::BaseSnapshot> postSubmitBaseSnapshot(const cli::Runner& r, const tarnwick::core::v1::Patchset* ps,
                                                       const std::string& landedCommitID,
                                                       const workspace::Config& ws);

// cs list, versions, conversation and diff.
Err runChangesetList(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& slice,
                     const std::string& status, int limit);
Err runChangesetVersions(cli::Session& s, const cli::Options& opts, const std::string& changesetID);
Err runChangesetConversation(cli::Session& s, const cli::Options& opts, const std::string& changesetID,
                             const std::string& patchset);
// The server's diff of a changeset, shared with the history commands:
// DiffChangeset, then JSON, the path list, the summary or the compacted and
// coloured diff.
Err runChangesetDiffBody(cli::Session& s, const cli::Options& opts, const std::string& changesetID,
                         const std::string& patchset, const std::string& from, const std::string& to, bool nameOnly,
                         bool stat, cli::DiffContext context);

// "/cs/" and the handle of the id (the id itself when the handle is empty)
// as a web link; empty when no link can be formed.
std::string changesetWebURL(const std::string& changesetID);
// The handle of an id, or the id itself when the handle is empty.
std::string changesetIDLabel(const std::string& changesetID);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_OPS_H_
