// The operations behind the cs commands: create (with the guard and the
// empty-change outcome), update, and the read-only views (list, versions,
// conversation, diff). Included by this folder's .cc files and the few
// families that share a view; it pulls in the session's headers.
#ifndef TW_CHANGESETS_OPS_H_
#define TW_CHANGESETS_OPS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time_format.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "changesets/records.h"
#include "workspace/lazy_detect.h"
#include "workspace/metadata.h"
#include "workspace/snapshot.h"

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
// A lazy workspace's edits from its layer (against its own base moved
// through the ancestors' edits), reviewed against its manifest, uploaded.
Result<workspace::workspaceEdits> lazyReviewedEdits(const workspace::snapshotEnv& env, cli::Session& s,
                                                    workspace::lazyWorkspace& lazy,
                                                    const workspace::FileEdits& ancestors, bool yes,
                                                    const cli::Options& opts);
Err guardChangesetCreate(cli::Session& s, const wsmeta::WorkspaceState& st);
// The outcome of a create with nothing to change: nothing_to_change, or
// with --if-changed success with a note (or {"created": false, ...}).
// `since`: what the edits were counted from ("the base", "changeset <handle>").
Err nothingToChange(const cli::Runner& r, bool ifChanged, const cli::Options& opts,
                    const std::string& since = "the base");

// cs update: the workspace's edits as a new patchset of its current
// changeset.
Err runChangesetUpdate(const cli::Runner& r, const Context& ctx, const cli::Options& opts);

// cs submit: submits the changeset (empty: the workspace's current one),
// with `wait` retrying while a required check has no result and waiting for
// publication, and moves the workspace's base onto the landed commit when
// it submitted the workspace's own changeset.
Err runChangesetSubmit(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg,
                       bool wait, Duration watchTimeout);
// The base files with the patchset's edits applied, under the landed
// commit id.
Result<workspace::BaseSnapshot> landedBaseSnapshot(std::map<std::string, workspace::BaseSnapshotFile> files,
                                                   const tarnwick::core::v1::Patchset* ps,
                                                   const std::string& landedCommitID, const workspace::Config& ws);
// The same from the workspace's base_snapshot.json, which is not changed.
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

// The latest run of each check of a patchset as status rows (sorted by
// check name); empty without a patchset id or when the listing fails.
std::vector<changesetCheckOutput> currentPatchsetChecks(const Context& ctx, const rpc::Conn& conn,
                                                        const std::string& changesetID,
                                                        const std::string& patchsetID);

// cs status: what the group settled for the body.
struct statusRequest {
  const cli::Runner& runner;
  const cli::Options& opts;
  Context ctx;
  bool watch = false;
  Duration waitTime{0};
};
Err runChangesetStatus(cli::Session& s, const cli::ChangesetTarget& t, const statusRequest& req);
// cs show, and with `explain` cs explain.
Err runChangesetShow(cli::Session& s, const cli::ChangesetTarget& t, const cli::Runner& r, const cli::Options& opts,
                     bool explain);

// The changeset form of tw show: the diff forms when one is asked for, else
// what cs show prints. fullIDs is carried for the caller's sake only.
struct showOptions {
  bool fullIDs = false;
  bool nameOnly = false;
  bool stat = false;
  bool patch = false;
  cli::DiffContext context{};
};
Err runShowChangeset(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector,
                     const showOptions& so);

// The review actions. `typed` is the changeset argument as given.
Err runChangesetApprove(cli::Session& s, const cli::ChangesetTarget& t, const cli::Runner& r,
                        const cli::Options& opts, const std::string& typed);
// Forgets the workspace's current changeset only when the server's id for
// the abandoned one is it; removes a conflict record of the abandoned one.
Err runChangesetAbandon(cli::Session& s, const cli::ChangesetTarget& t, const cli::Runner& r,
                        const cli::Options& opts, const std::string& reason);
// The status must read pass or fail (any case, blanks around): invalid_args
// before any connection otherwise; it is sent as given.
Err runChangesetCheck(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& changeset,
                      const std::string& checkName, const std::string& status);
// The web link of a changeset named by id, handle or the commit it landed as.
Err runChangesetLink(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg);
// A title or description absent is left alone; a present empty one clears.
Err runChangesetEdit(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg,
                     const std::optional<std::string>& title, const std::optional<std::string>& description);

// Collaborators and hand-off; a blank user is invalid_args before any
// connection.
Err runChangesetCollaboratorsList(cli::Session& s, const cli::ChangesetTarget& t, const cli::Runner& r,
                                  const cli::Options& opts);
Err runChangesetCollaboratorAdd(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                                const std::string& changeset, const std::string& user);
Err runChangesetCollaboratorRemove(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                                   const std::string& changeset, const std::string& user);
Err runChangesetHandoff(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                        const std::string& changeset, const std::string& user);

// "/cs/" and the handle of the id (the id itself when the handle is empty)
// as a web link; empty when no link can be formed.
std::string changesetWebURL(const std::string& changesetID);
// The handle of an id, or the id itself when the handle is empty.
std::string changesetIDLabel(const std::string& changesetID);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_OPS_H_
