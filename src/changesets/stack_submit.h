// The changeset operations of a dependency tree: tw create (a changeset
// placed in a tree), and tw submit of the active path, one changeset, a
// subtree or the whole tree, with the printers of a tree submission.
#ifndef TW_CHANGESETS_STACK_SUBMIT_H_
#define TW_CHANGESETS_STACK_SUBMIT_H_

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_format.h"
#include "changesets/ops.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "proto/core/v1/changeset.pb.h"
#include "workspace/lazy_detect.h"
#include "workspace/metadata.h"

namespace tw::changesets {

// What tw create was asked for, after its flags were settled.
struct stackCreateRequest {
  std::string title;
  std::string description;
  std::string base;
  bool root = false;
  bool sibling = false;
  bool submit = false;
  Duration watchTimeout{0};
  bool yes = false;
  emptyChangesetOptions empty;
};

Err runStackCreate(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const stackCreateRequest& req);

// The trimmed value, else one line asked for on a terminal; message_required
// otherwise or for a blank answer.
Result<std::string> requiredCommandMessage(const std::string& value, const std::string& prompt,
                                           const std::string& message, const std::string& hint, const cli::Runner& r,
                                           const cli::Options& opts);
// A message of several lines: its first line is the title, the rest the
// description (before a description given as well).
std::pair<std::string, std::string> splitChangesetMessage(const std::string& message, const std::string& description);

// The blocked reason of a changeset whose replay onto what landed before it
// met conflicts; the paths follow in parentheses.
inline constexpr const char* kRestackConflictReason = "merge conflict while restacking onto landed base";

// The refusal of state.json that names a changeset or patchset but no tree.
Err unsupportedWorkspaceState();

// The server's words for a changeset whose changes collide with what the
// main line changed since its base; the paths follow after " in ".
inline constexpr const char* kLandingConflictReason = "merge conflict with the main line";
// A refused submission whose changes collide with the main line's:
// merge_conflict naming the paths and the way to resolve them (from a
// workspace on that changeset when `own` is false); any other error as it is.
Err landingConflictError(Err e, const std::string& changesetID, bool own);

// The changesets `cs` stacks on in its tree that have neither landed nor
// been accepted to land, nearest first; none outside a tree or on a server
// without trees.
Result<std::vector<v1::Changeset>> unlandedBaseChangesets(cli::Session& s, const v1::Changeset& cs);
// The refusal to submit a changeset before those: base_changeset_not_landed
// naming them, with a way that lands them first from where the user stands.
Err baseChangesetsNotLanded(const v1::Changeset& cs, const std::vector<v1::Changeset>& unlanded,
                            const workspace::State& st, bool hasWorkspace);

// The patchset records conflicts of a replay: it holds one side of each
// only, so it is never submitted. unresolved_conflicts naming the paths and
// how to resolve them; nothing without conflicts.
Err refuseConflictedPatchset(const v1::Changeset& cs, const v1::Patchset* ps);
// unresolved_conflicts for a tree workspace whose files hold conflict
// markers: the way on is tw restack --continue.
Err unresolvedTreeConflicts();

// Whether the commit's only parent is `base`: then the base plus the
// changeset's own edits is exactly that commit.
Result<bool> landedOnBase(const cli::Session& s, const std::string& commitID, const std::string& base);

// ---- Submission.

// One row of a tree submission's record.
struct submitDependencyResultOutput {
  std::string ChangesetID;
  std::string Status;
  std::string CommitID;
  std::string PendingPublishID;
  std::string BlockedReason;
  Json ToJSON() const;
};
struct submitDependenciesOutput {
  std::string DependencyID;
  std::string Status;
  std::vector<submitDependencyResultOutput> Results;
  Json ToJSON() const;
};

// Every blocked reason in its display form; null is left alone.
void displaySubmitStackResponse(v1::SubmitStackResponse* resp);
submitDependenciesOutput submitDependenciesOutputFromProto(const v1::SubmitStackResponse* resp);
// "blocked NAME: REASON" or "STATUS NAME" per result, then
// "dependencies partially submitted" for a partial one. A changeset in
// `landedBefore` (landed before this submission) is not said to land again.
void writeSubmitResultsText(const cli::Runner& r, const v1::SubmitStackResponse& resp,
                            const std::set<std::string>* landedBefore = nullptr);
// The record (machine output, also when quiet) or the text (unless quiet).
Err writeSubmitDependencies(const cli::Runner& r, const cli::Options& opts, v1::SubmitStackResponse& resp,
                            const std::set<std::string>* landedBefore = nullptr);

// The blocked reason of a refused submission: the status message, else the
// status's name, else the error's text.
std::string cliSubmitBlockReason(const Err& e);

// Submits the path from the tree's root to the state's changeset, one
// changeset after another, restacking drafts onto what landed before them.
// `state` takes a new current patchset when a restack gives one.
Result<v1::SubmitStackResponse> submitActivePath(const cli::Runner& r, cli::Session& s, workspace::State& state,
                                                 bool wait, Duration timeout);
// The same with waiting, repeated while a required check has no result.
Result<v1::SubmitStackResponse> submitWhenChecksReport(const cli::Runner& r, const cli::Options& opts,
                                                       cli::Session& s, workspace::State& state, Duration timeout);

// ---- Landing in the workspace.

// Whether an entry of the tree is open (neither submitted nor abandoned, or
// without its changeset).
bool treeHasOpenChangesets(const v1::ChangesetStack& tree);
// Whether the main line from `base` to the last commit is exactly these
// commits, one after another, each with a single parent.
Result<bool> landedChainOnBase(const cli::Session& s, const std::vector<std::string>& commits,
                               const std::string& base);
// For cs submit of the workspace's own changeset, which landed right on the
// workspace's base as `landedPatchsetID`: the state to commit with the new
// base. A workspace on a tree leaves it when the tree has nothing open left
// and the workspace held that patchset alone; otherwise none, with a note
// (or a warning when the tree cannot be read) that tw sync moves it.
Result<std::optional<workspace::State>> stateAfterOwnLanding(const cli::Runner& r, cli::Session& s,
                                                             const cli::Options& opts, const workspace::State& st,
                                                             const std::string& landedPatchsetID);
// The workspace's base moved through the landings of the changesets it
// holds (its recorded patchsets and those they were built on), when each
// of them landed, the main line from the base is exactly those landings,
// and they give the files the workspace was given; none otherwise.
Result<std::optional<workspace::BaseSnapshot>> landedHeldBase(cli::Session& s, const workspace::snapshotEnv& env,
                                                              v1::ChangesetStack& tree, const workspace::State& st,
                                                              const workspace::BaseSnapshot& base);
// A lazy workspace holding one landed changeset of the tree over its base
// moves onto that changeset's commit: its layer rebased by the mount, and
// state.json left with the new base alone. False, with nothing moved, when
// it holds more than that changeset or the commit holds changes beyond it.
Result<bool> landLazyOnTree(cli::Session& s, const workspace::State& st, v1::ChangesetStack& tree,
                            workspace::lazyWorkspace& lazy, const workspace::Config& ws);
// After the whole path of the workspace's changeset landed (every result
// submitted; a lazy workspace moves as landLazyOnTree says): the base
// moves onto the last commit
// and the state leaves the tree, when the tree has nothing open left, the
// main line from the base is exactly those landings, and they carry the
// base to what the workspace was given. Otherwise a note says tw sync does
// it; only a failed write of the state files is an error.
Err landPathInWorkspace(const cli::Runner& r, cli::Session& s, const cli::Options& opts,
                        const workspace::State& st, const v1::SubmitStackResponse& resp);

// Whether the changeset the conflicts belong to lies in the subtree.
Result<bool> conflictInStackSubtree(cli::Session& s, const std::string& treeID, const std::string& subtree,
                                    const workspace::ConflictState& conflicts, const std::string& currentID);

// tw submit: the active path, one changeset, the whole tree or a subtree.
Err runStackSubmit(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg,
                   bool withDependencies, const std::string& subtree, bool wait, Duration timeout);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_STACK_SUBMIT_H_
