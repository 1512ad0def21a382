// The workspace after its changesets landed: its base moves onto the landed
// commit when the main line from the old base to it is exactly those
// landings, and a workspace whose tree has nothing open left leaves the
// tree. Anything else is left to tw sync, with a note saying so.
#include <map>
#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "base/terminal_text.h"
#include "changesets/stack_submit.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/changeset_fetch.h"
#include "workspace/held_snapshot.h"
#include "workspace/lazy_changeset_hooks.h"
#include "workspace/lazy_detect.h"
#include "workspace/metadata.h"
#include "workspace/snapshot.h"

namespace tw::changesets {
namespace {

constexpr const char* kOpenTreeNote =
    "the dependency tree still has open changesets, so the workspace keeps its base; run tw sync to move onto what "
    "landed and restack them";
constexpr const char* kKeptBaseNote = "the workspace keeps its base; run tw sync to move onto what landed";
constexpr const char* kPathNotOnBaseNote =
    "the changesets landed on top of changes this workspace does not have, so the workspace keeps its base; run tw "
    "sync to bring them in";

// Walks both maps in step, so it relies on equal maps iterating in the same order. A mode of 0
// stands for a plain file: 0 equals 0100644, while 0100755 differs from both.
bool sameFiles(const workspace::FileMap& a, const workspace::FileMap& b) {
  if (a.size() != b.size()) return false;
  auto mode = [](uint32_t m) { return m == 0 ? 0100644u : m; };
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.ContentHash != y->second.ContentHash ||
        mode(x->second.Mode) != mode(y->second.Mode)) {
      return false;
    }
  }
  return true;
}

Result<v1::Commit> getCommit(const cli::Session& s, const std::string& id) {
  v1::GetCommitRequest req;
  req.set_commit_id(id);
  auto stub = v1::RepositoryService::NewStub(s.Conn().Channel());
  return rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/GetCommit",
                   [&](grpc::ClientContext& c, v1::Commit* o) { return stub->GetCommit(&c, req, o); });
}

}  // namespace

// An entry that came without its changeset counts as open, since its status is unknown, and so
// does any status but these two. A tree without entries has nothing open.
bool treeHasOpenChangesets(const v1::ChangesetStack& tree) {
  for (const auto& e : tree.entries()) {
    if (!e.has_changeset()) return true;
    std::string st = TrimSpace(e.changeset().status());
    if (st != "submitted" && st != "abandoned") return true;
  }
  return false;
}

// Takes the commits oldest first and walks them from the newest down by parent. With commits {c1,
// c2} and base b, c2's parent must be c1 and c1's parent b. If c2's parent is some other x, the
// walk stops with false, because x is a change the workspace does not have.
Result<bool> landedChainOnBase(const cli::Session& s, const std::vector<std::string>& commits,
                               const std::string& base) {
  if (commits.empty() || base.empty()) return false;
  std::string at = commits.back();
  for (size_t i = commits.size(); i-- > 0;) {
    if (at != commits[i] || at.empty()) return false;
    auto c = getCommit(s, at);
    if (!c) return c.error();
    // A commit with no parent or with several cannot be a link in a straight line.
    if (c->parent_ids_size() != 1) return false;
    at = c->parent_ids(0);
  }
  return at == base;
}

// An empty result tells the caller to keep the workspace's base; the reason has been printed by
// then, unless quiet or JSON output held back a note. Failing to read the tree is a warning,
// printed in those modes too.
Result<std::optional<workspace::State>> stateAfterOwnLanding(const cli::Runner& r, cli::Session& s,
                                                             const cli::Options& opts, const workspace::State& st,
                                                             const std::string& landedPatchsetID) {
  using none = std::optional<workspace::State>;
  // Without an active tree there is nothing to leave, so the state goes back unchanged.
  if (st.ActiveStackID.empty()) return none(st);
  bool quietText = opts.Quiet || opts.JSONOutput();
  auto tree = workspace::getStack(s.Ctx(), s.Conn(), st.ActiveStackID);
  if (!tree) {
    r.errOut() << "warning: the changeset landed, but the workspace keeps its base (reading dependency tree "
               << TerminalSafeLine(st.ActiveStackID) << " failed: " << TerminalSafeLine(StatusMessageOrText(tree.error()))
               << "); run tw sync\n";
    return none();
  }
  if (treeHasOpenChangesets(*tree)) {
    if (!quietText) r.errOut() << kOpenTreeNote << "\n";
    return none();
  }
  // The workspace must hold that patchset alone over its base: changesets
  // below it that were abandoned are in the files but not in the commit.
  auto chain = workspace::heldPatchsetChain(s.Ctx(), &s.Conn(), *tree, st.CurrentChangesetID, st.CurrentPatchsetID);
  if (!chain) return chain.error();
  if (!*chain || (*chain)->size() != 1 || (*chain)->front().id() != landedPatchsetID) {
    if (!quietText) r.errOut() << kKeptBaseNote << "\n";
    return none();
  }
  // Starting from a fresh State drops the tree, changeset and patchset ids; the old base commit is
  // the one thing carried over.
  workspace::State next;
  next.BaseCommitID = st.BaseCommitID;
  return none(next);
}

// Builds two file maps from the same base: `held` with the patchsets the workspace has, `landed`
// with the current patchset of each of their changesets. They can differ when a newer patchset
// than the workspace's was the one submitted.
Result<std::optional<workspace::BaseSnapshot>> landedHeldBase(cli::Session& s, const workspace::snapshotEnv& env,
                                                              v1::ChangesetStack& tree, const workspace::State& st,
                                                              const workspace::BaseSnapshot& base) {
  using none = std::optional<workspace::BaseSnapshot>;
  auto chain = workspace::heldPatchsetChain(s.Ctx(), &s.Conn(), tree, st.CurrentChangesetID, st.CurrentPatchsetID);
  if (!chain) return chain.error();
  if (!*chain) return none();
  std::map<std::string, const v1::Changeset*> owner;  // patchset id -> its changeset
  for (const auto& e : tree.entries()) {
    if (!e.has_changeset()) continue;
    // Every patchset is mapped, not just the current one, so a workspace on an older patchset
    // still finds its changeset. The pointers lead into `tree`, which must stay unchanged while
    // they are used.
    for (const auto& p : e.changeset().patchsets()) owner[p.id()] = &e.changeset();
  }
  std::vector<std::string> commits;
  workspace::FileMap held = base.Files, landed = base.Files;
  for (const auto& p : **chain) {
    auto it = owner.find(p.id());
    if (it == owner.end() || TrimSpace(it->second->status()) != "submitted" || it->second->commit_id().empty()) {
      return none();
    }
    commits.push_back(it->second->commit_id());
    const v1::Patchset* ps = workspace::currentPatchset(it->second);
    workspace::FileEdits mine(p.file_edits().begin(), p.file_edits().end());
    workspace::FileEdits theirs(ps->file_edits().begin(), ps->file_edits().end());
    // Edits that do not apply give an empty result, not an error, so the base is kept and tw sync
    // takes over.
    if (workspace::applyFileEditsToSnapshot(held, mine, env.ws) ||
        workspace::applyFileEditsToSnapshot(landed, theirs, env.ws)) {
      return none();
    }
  }
  auto onBase = landedChainOnBase(s, commits, base.CommitID);
  if (!onBase) return onBase.error();
  // The landings must give what the workspace holds, or edits nobody made
  // would show up against the new base.
  if (!*onBase || !sameFiles(held, landed)) return none();
  // The newest landing becomes the base commit.
  return none(workspace::BaseSnapshot{commits.back(), std::move(landed)});
}

// False means the landing is not a simple one and the base stays; an error means the move itself
// could not be done or checked. It takes a single held patchset whose changeset is submitted with
// a commit.
Result<bool> landLazyOnTree(cli::Session& s, const workspace::State& st, v1::ChangesetStack& tree,
                            workspace::lazyWorkspace& lazy, const workspace::Config& ws) {
  auto chain = workspace::heldPatchsetChain(s.Ctx(), &s.Conn(), tree, st.CurrentChangesetID, st.CurrentPatchsetID);
  if (!chain) return chain.error();
  const v1::Changeset* landed = nullptr;
  for (const auto& e : tree.entries()) {
    if (e.has_changeset() && e.changeset().id() == st.CurrentChangesetID) landed = &e.changeset();
  }
  if (!*chain || (*chain)->size() != 1 || landed == nullptr || landed->commit_id().empty() ||
      TrimSpace(landed->status()) != "submitted") {
    return false;
  }
  const auto& hooks = workspace::installedLazyChangesetHooks();
  if (!hooks.land) return workspace::lazyChangesetSupportMissing();
  // The state handed over has left the tree but still names the old base; the landed commit goes
  // to the hook as its own argument.
  workspace::State next;
  next.BaseCommitID = st.BaseCommitID;
  return hooks.land(s.Ctx(), &s.Conn(), lazy, workspace::currentPatchset(landed), landed->commit_id(), s.Config(),
                    ws, next);
}

// Runs after the landing is done on the server, so most trouble here ends in a note or warning and
// a success result. It moves the base when all results were submitted, the tree has nothing open
// and the landings sit directly on the old base.
Err landPathInWorkspace(const cli::Runner& r, cli::Session& s, const cli::Options& opts,
                        const workspace::State& st, const v1::SubmitStackResponse& resp) {
  if (resp.status() != "submitted" || resp.results_size() == 0 || st.ActiveStackID.empty()) return {};
  // One result that was not submitted is enough to leave the workspace alone.
  for (const auto& res : resp.results()) {
    if (res.status() != "submitted") return {};
  }
  TestPausePoint("landed");
  bool quietText = opts.Quiet || opts.JSONOutput();
  // Returns success so that a caller can print the reason and leave in one statement.
  auto note = [&](const char* text) {
    if (!quietText) r.errOut() << text << "\n";
    return Err();
  };
  auto lazy = workspace::currentLazyWorkspace(r);
  // If the kind of workspace cannot be told, neither way of moving the base is tried.
  if (!lazy) return note(kKeptBaseNote);
  auto tree = workspace::getStack(s.Ctx(), s.Conn(), st.ActiveStackID);
  if (!tree) {
    r.errOut() << "warning: the changesets landed, but the workspace keeps its base (reading dependency tree "
               << TerminalSafeLine(st.ActiveStackID) << " failed: " << TerminalSafeLine(StatusMessageOrText(tree.error()))
               << "); run tw sync\n";
    return {};
  }
  if (treeHasOpenChangesets(*tree)) return note(kOpenTreeNote);
  auto store = workspace::openWorkspaceMetadataStore(r);
  if (!store) return store.error();
  if (*lazy) {
    // The layer moves onto the landing through the mount, as a full
    // workspace's base moves; anything else is left to tw sync.
    auto moved = landLazyOnTree(s, st, *tree, **lazy, store->config);
    if (!moved) {
      r.errOut() << "warning: the changesets landed, but the workspace keeps its base ("
                 << TerminalSafeLine(StatusMessageOrText(moved.error())) << "); run tw sync\n";
      return {};
    }
    return *moved ? Err() : note(kPathNotOnBaseNote);
  }
  workspace::BaseSnapshot base = store->base;
  // The walk down the landed commits must end at this id, and an empty one would make it fail, so
  // state.json's id fills the gap.
  if (base.CommitID.empty()) base.CommitID = st.BaseCommitID;
  workspace::snapshotEnv env{r, s.Config(), store->config};
  auto moved = landedHeldBase(s, env, *tree, st, base);
  if (!moved) {
    r.errOut() << "warning: the changesets landed, but the workspace keeps its base ("
               << TerminalSafeLine(StatusMessageOrText(moved.error())) << "); run tw sync\n";
    return {};
  }
  if (!*moved) return note(kPathNotOnBaseNote);
  // State, config and base snapshot must name the same commit, so all three get the new id and go
  // to the store in one call. The fresh State also takes the workspace off the tree.
  workspace::State next;
  next.BaseCommitID = (*moved)->CommitID;
  workspace::Config cfg = store->config;
  cfg.BaseCommitID = (*moved)->CommitID;
  return store->CommitBase(next, cfg, std::move(**moved), nullptr);
}

}  // namespace tw::changesets
