// The patchsets a tree workspace holds, followed by their base links.
#include "workspace/held_snapshot.h"

#include <map>
#include <set>

#include "base/coded_error.h"
#include "base/strings.h"
#include "workspace/changeset_fetch.h"
#include "workspace/stack_view.h"

namespace tw::workspace {
namespace {

// Patchset id -> the patchset, over every changeset the tree carries.
using patchsetIndex = std::map<std::string, const v1::Patchset*>;

// Points into the tree's own messages instead of copying patchsets, so the tree must outlive the
// index. Where two entries carry the same patchset id, the later entry wins.
patchsetIndex indexPatchsets(const v1::ChangesetStack& tree) {
  patchsetIndex out;
  for (const auto& e : tree.entries()) {
    if (!e.has_changeset()) continue;
    for (const auto& p : e.changeset().patchsets()) out[p.id()] = &p;
  }
  return out;
}

// Fetches the changesets the tree carries without patchsets; a changeset
// the server no longer shows is left as it is.
Err fillPatchsets(const Context& ctx, const rpc::Conn* conn, v1::ChangesetStack& tree) {
  // With no connection the tree stays as given, and the lookup sees only the patchsets it already
  // carries.
  if (conn == nullptr) return {};
  for (auto& e : *tree.mutable_entries()) {
    if (e.has_changeset() && e.changeset().patchsets_size() > 0) continue;
    auto got = getChangeset(ctx, *conn, e.changeset_id());
    if (!got) {
      StatusCode c = StatusCodeOf(got.error());
      // Such a changeset only leaves its patchsets unfound, so a chain that needs one of them
      // comes out as none. Any other failure is returned, since it does not tell whether the
      // patchset exists.
      if (c == StatusCode::NotFound || c == StatusCode::PermissionDenied) continue;
      return got.error();
    }
    *e.mutable_changeset() = std::move(*got);
  }
  return {};
}

}  // namespace

// Walks the base links from the asked patchset downwards, collecting copies, and turns the list
// round at the end. With p3 built on p2, p2 on p1 and p1 on a commit, the walk gathers p3, p2, p1
// and the result is p1, p2, p3.
Result<std::optional<std::vector<v1::Patchset>>> heldPatchsetChain(const Context& ctx, const rpc::Conn* conn,
                                                                   v1::ChangesetStack& tree,
                                                                   const std::string& changesetID,
                                                                   const std::string& patchsetID) {
  using none = std::optional<std::vector<v1::Patchset>>;
  if (TrimSpace(changesetID).empty() || TrimSpace(patchsetID).empty()) return none();
  patchsetIndex index = indexPatchsets(tree);
  // Shared by `find` and the search for the first patchset, so one call fills the tree at most
  // once, however many links are missing.
  bool filled = false;
  auto find = [&](const std::string& id) -> Result<const v1::Patchset*> {
    auto it = index.find(id);
    if (it == index.end() && !filled) {
      filled = true;
      if (Err e = fillPatchsets(ctx, conn, tree)) return e;
      // Indexed again because the old index lacks the patchsets just fetched.
      index = indexPatchsets(tree);
      it = index.find(id);
    }
    return it == index.end() ? nullptr : it->second;
  };
  // The patchset must be the changeset's own.
  auto owned = [&]() -> const v1::Patchset* {
    for (const auto& e : tree.entries()) {
      if (e.changeset_id() != changesetID || !e.has_changeset()) continue;
      for (const auto& p : e.changeset().patchsets()) {
        if (p.id() == patchsetID) return &p;
      }
    }
    return nullptr;
  };
  const v1::Patchset* first = owned();
  // The entry may have come without its patchsets, so the answer is none only after the fill has
  // been tried.
  if (first == nullptr && !filled) {
    filled = true;
    if (Err e = fillPatchsets(ctx, conn, tree)) return e;
    index = indexPatchsets(tree);
    first = owned();
  }
  if (first == nullptr) return none();
  std::vector<v1::Patchset> chain{*first};
  std::set<std::string> seen{patchsetID};
  for (;;) {
    // Taken anew each round: the push_back below may move the vector's elements, after which this
    // reference is dead.
    const v1::Patchset& at = chain.back();
    if (TrimSpace(at.base_kind()) != "patchset" || at.base_patchset_id().empty()) break;
    // A link back to a patchset already taken would keep the loop going for ever. The asked id is
    // in `seen` from the start, so a patchset based on itself ends here too.
    if (!seen.insert(at.base_patchset_id()).second) return none();
    auto below = find(at.base_patchset_id());
    if (!below) return below.error();
    if (*below == nullptr) return none();
    chain.push_back(**below);
  }
  return none(std::vector<v1::Patchset>(chain.rbegin(), chain.rend()));
}

Result<std::optional<FileMap>> heldTreeSnapshot(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                                v1::ChangesetStack& tree, const std::string& changesetID,
                                                const std::string& patchsetID, const FileMap& baseFiles) {
  auto chain = heldPatchsetChain(ctx, conn, tree, changesetID, patchsetID);
  if (!chain) return chain.error();
  if (!*chain) return std::optional<FileMap>();
  FileMap files = baseFiles;
  // Root first, because each patchset's edits start from the files the one below it leaves: a file
  // that p1 adds must be there before p2 edits it.
  for (const auto& p : **chain) {
    FileEdits edits(p.file_edits().begin(), p.file_edits().end());
    if (Err e = applyFileEditsToSnapshot(files, edits, env.ws)) return e;
  }
  return std::optional<FileMap>(std::move(files));
}

// Builds the full set of files the workspace holds, then compares it with the base in both
// directions. If the base has a and b, and the patchsets edit a, remove b and add c, the result
// has a and c with their held files and b with none.
Result<std::map<std::string, std::optional<BaseSnapshotFile>>> heldChangesOverBase(const snapshotEnv& env,
                                                                                   const Context& ctx,
                                                                                   const rpc::Conn& conn,
                                                                                   const State& st,
                                                                                   const FileMap& baseFiles) {
  std::map<std::string, std::optional<BaseSnapshotFile>> out;
  if (TrimSpace(st.CurrentChangesetID).empty() || TrimSpace(st.CurrentPatchsetID).empty()) return out;
  std::optional<FileMap> held;
  if (!TrimSpace(st.ActiveStackID).empty()) {
    auto tree = getStack(ctx, conn, st.ActiveStackID);
    if (!tree) return tree.error();
    if (Err e = validateStackRecord(*tree)) return e;
    auto got = heldTreeSnapshot(env, ctx, &conn, *tree, st.CurrentChangesetID, st.CurrentPatchsetID, baseFiles);
    if (!got) return got.error();
    held = std::move(*got);
  } else {
    auto cs = getChangeset(ctx, conn, st.CurrentChangesetID);
    if (!cs) return cs.error();
    for (const auto& p : cs->patchsets()) {
      if (p.id() != st.CurrentPatchsetID) continue;
      FileMap files = baseFiles;
      FileEdits edits(p.file_edits().begin(), p.file_edits().end());
      if (Err e = applyFileEditsToSnapshot(files, edits, env.ws)) return e;
      held = std::move(files);
    }
  }
  if (!held) return out;
  auto same = [](const BaseSnapshotFile& a, const BaseSnapshotFile& b) {
    // Mode 0 stands for a plain 0100644 file, so a record without a mode does not count as a
    // change against one that spells it out.
    auto mode = [](uint32_t m) { return m == 0 ? 0100644u : m; };
    return a.ContentHash == b.ContentHash && mode(a.Mode) == mode(b.Mode);
  };
  for (const auto& [path, f] : *held) {
    auto it = baseFiles.find(path);
    if (it == baseFiles.end() || !same(it->second, f)) out[path] = f;
  }
  // The loop above walks only held paths and cannot see a removal, so base paths missing from the
  // held set are found here.
  for (const auto& [path, f] : baseFiles) {
    if (!held->count(path)) out[path] = std::nullopt;
  }
  return out;
}

}  // namespace tw::workspace
