// The changeset store and landing a patchset on the main line.
#include "server/changeset_model.h"

#include <optional>

#include "base/strings.h"
#include "server/content_model.h"
#include "server/test_server.h"

namespace tw::testserver {

namespace api = tarnwick::core::v1;

Json ChangesetBehaviour::ToJSON() const {
  return Json{{"publish_polls", publishPolls}, {"publish_fail_status", publishFailStatus}};
}

api::Changeset* ChangesetStore::Find(std::string_view selectorIn, bool* ambiguous,
                                     std::vector<std::string>* candidates) {
  auto lock = m_.Acquire();
  std::string selector(selectorIn);
  // A web link names the changeset by its handle after "/cs/".
  if (auto at = selector.rfind("/cs/"); at != std::string::npos) {
    selector = selector.substr(at + 4);
    selector = selector.substr(0, selector.find_first_of("/?#"));
  }
  if (ambiguous) *ambiguous = false;
  if (selector.empty()) return nullptr;
  auto it = byID_.find(selector);
  if (it != byID_.end()) return &it->second;
  for (auto& [id, cs] : byID_) {
    if (cs.handle() == selector || "cs_" + cs.handle() == selector ||
        (!cs.commit_id().empty() && (cs.commit_id() == selector || cs.commit_id() == "sha256:" + selector))) {
      return &cs;
    }
  }
  // A hexadecimal prefix of one id.
  std::string body = ToLowerASCII(TrimSpace(selector));
  if (body.starts_with("cs_")) body = body.substr(3);
  if (body.size() < 4 || body.size() > 32 || body.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return nullptr;
  }
  std::vector<api::Changeset*> found;
  for (auto& [id, cs] : byID_) {
    std::string_view idBody = id;
    if (idBody.starts_with("cs_")) idBody.remove_prefix(3);
    if (idBody.starts_with(body)) found.push_back(&cs);
  }
  if (found.size() == 1) return found[0];
  if (found.size() > 1) {
    if (ambiguous) *ambiguous = true;
    if (candidates) {
      for (const auto* cs : found) candidates->push_back(cs->id());
    }
  }
  return nullptr;
}

int64_t ChangesetStore::LastConversationSeq(const std::string& conversationId) const {
  auto lock = m_.Acquire();
  auto it = conversations_.find(conversationId);
  if (it == conversations_.end() || it->second.empty()) return 0;
  return it->second.back().seq();
}

api::Changeset& ChangesetStore::Add(api::Changeset cs, const std::string& sliceId) {
  auto lock = m_.Acquire();
  std::string id = cs.id();
  if (!byID_.count(id)) order_.push_back(id);
  sliceOf_[id] = sliceId;
  auto& slot = byID_[id];
  slot = std::move(cs);
  return slot;
}

const api::Patchset* ChangesetStore::FindPatchset(std::string_view id) {
  auto lock = m_.Acquire();
  if (id.empty()) return nullptr;
  for (const auto& [csID, cs] : byID_) {
    for (const auto& p : cs.patchsets()) {
      if (p.id() == id) return &p;
    }
  }
  return nullptr;
}

std::vector<const api::Changeset*> ChangesetStore::AuthoredOn(const Slice& s) const {
  auto lock = m_.Acquire();
  std::vector<const api::Changeset*> out;
  for (const auto& id : order_) {
    auto it = sliceOf_.find(id);
    if (it != sliceOf_.end() && it->second == s.id) out.push_back(&byID_.at(id));
  }
  return out;
}

std::string ChangesetStore::SliceIDOf(const std::string& changesetId) const {
  auto lock = m_.Acquire();
  auto it = sliceOf_.find(changesetId);
  return it == sliceOf_.end() ? std::string() : it->second;
}

ChangesetStore& ChangesetsOf(TestServer& server) { return server.model().Ext<ChangesetStore>(); }

Result<std::map<std::string, std::optional<FileChange>>> PatchsetChanges(ContentModel& cm, const FileTree& files,
                                                                         const api::Patchset& ps,
                                                                         std::optional<std::string>* missingDelete) {
  // The entries at or below a path: a sorted range from the path on, so
  // that an edit looks at its own folder and not at the whole tree.
  auto within = [&](const std::string& path, auto&& fn) {
    std::string_view prefix = path;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it) {
      if (PathWithin(it->first, prefix) && !fn(it->first, it->second)) return;
    }
  };
  // Edits apply in order: what is at or below a path is the base's there,
  // as the earlier edits of the change left it.
  std::map<std::string, std::optional<FileChange>> changes;
  auto entriesUnder = [&](const std::string& path) {
    std::map<std::string, FileChange> out;
    within(path, [&](const std::string& p, const TreeFile& f) {
      if (changes.count(p)) return true;
      FileChange c;
      c.directory = f.directory;
      if (!f.directory) {
        if (cm.FindBlob(f.hash)) c.storedHash = f.hash;
        c.mode = f.mode;
        c.symlink = f.symlink;  // a copy or move keeps its source's kind
      }
      out[p] = c;
      return true;
    });
    for (auto it = changes.lower_bound(path); it != changes.end() && it->first.starts_with(path); ++it) {
      if (PathWithin(it->first, path) && it->second) out[it->first] = *it->second;
    }
    return out;
  };
  auto removeUnder = [&](const std::string& path) {
    for (const auto& [p, c] : entriesUnder(path)) changes[p] = std::nullopt;
  };
  // Whether something is at the path with the edits so far applied.
  auto existsNow = [&](const std::string& path) {
    bool found = false;
    within(path, [&](const std::string& p, const TreeFile&) {
      auto c = changes.find(p);
      found = c == changes.end() || c->second.has_value();
      return !found;
    });
    for (auto it = changes.lower_bound(path); !found && it != changes.end() && it->first.starts_with(path); ++it) {
      found = it->second.has_value() && PathWithin(it->first, path);
    }
    return found;
  };
  for (const auto& e : ps.file_edits()) {
    if (e.op() == "upsert") {
      if (!cm.FindBlob(e.content_hash())) return Errorf("blob {} of {} is not uploaded", e.content_hash(), e.path());
      FileChange c;
      c.storedHash = e.content_hash();
      // A link arrives as a FILE entry whose mode marks it a link, its
      // content the target: stored and listed in that one form.
      c.mode = e.mode() == 0 ? 0100644 : e.mode();
      changes[e.path()] = c;
    } else if (e.op() == "delete") {
      if (missingDelete != nullptr && !*missingDelete && entriesUnder(e.path()).empty()) *missingDelete = e.path();
      removeUnder(e.path());
    } else if (e.op() == "mkdir") {
      if (!entriesUnder(e.path()).empty()) continue;
      FileChange c;
      c.directory = true;
      changes[e.path()] = c;
    } else if (e.op() == "rename" || e.op() == "copy") {
      // Moving or copying what is not there is refused, as the service does.
      auto from = entriesUnder(e.old_path());
      if (from.empty()) return Errorf("path {} does not exist", e.old_path());
      const bool move = e.op() == "rename";
      // A move replaces nothing and never lands a folder inside itself.
      if (move && PathWithin(e.path(), e.old_path())) return Errorf("cannot move {} into itself", e.old_path());
      if (move && existsNow(e.path())) return Errorf("destination {} exists", e.path());
      if (move) removeUnder(e.old_path());
      for (const auto& [p, c] : from) changes[e.path() + p.substr(e.old_path().size())] = c;
    } else {
      return Errorf("unknown file edit op {:?}", e.op());
    }
  }
  return changes;
}

Result<std::string> LandPatchset(TestServer& server, const api::Changeset& cs, const api::Patchset& ps) {
  ContentModel& cm = Content(server);
  FileTree files;
  if (auto head = cm.FindCommit(cm.Head())) files = head->files;
  auto changes = PatchsetChanges(cm, files, ps);
  if (!changes) return changes.error();
  // The service never lands a tree that no checkout can hold.
  if (auto clash = cm.FindClash(files, *changes)) return MakeError(ClashMessage(*clash));
  CommitInfo info;
  info.author = cs.author();
  info.message = cs.title();
  if (!cs.description().empty()) info.message += (info.message.empty() ? "" : "\n\n") + cs.description();
  info.changesetID = cs.id();
  return cm.Commit(*changes, std::move(info));
}

void SetPatchsetTrees(Model& m, api::Patchset& ps) {
  ContentModel& cm = m.Ext<ContentModel>();
  auto base = cm.FindCommit(ps.base_commit_id().empty() ? cm.Head() : ps.base_commit_id());
  if (!base) return;
  if (ps.base_tree_id().empty()) ps.set_base_tree_id(base->rootTreeID);
  if (!ps.result_tree_id().empty()) return;
  // Edits whose contents were never uploaded leave the patchset without one.
  auto changes = PatchsetChanges(cm, base->files, ps);
  if (changes) ps.set_result_tree_id(cm.PutTree(base->id, *changes));
}

std::optional<std::string> PatchsetClash(Model& m, const api::Patchset& ps) {
  // Edits on a parent's patchset are judged when they land, on a head that
  // holds the parent.
  if (ps.base_kind() == "patchset") return std::nullopt;
  ContentModel& cm = m.Ext<ContentModel>();
  auto base = cm.FindCommit(ps.base_commit_id().empty() ? cm.Head() : ps.base_commit_id());
  if (!base) return std::nullopt;
  auto changes = PatchsetChanges(cm, base->files, ps);
  if (!changes) return std::nullopt;
  auto clash = cm.FindClash(base->files, *changes);
  if (!clash) return std::nullopt;
  return ClashMessage(*clash);
}

std::optional<std::string> MissingDelete(Model& m, const api::Patchset& ps) {
  if (ps.base_kind() == "patchset") return std::nullopt;
  ContentModel& cm = m.Ext<ContentModel>();
  auto base = cm.FindCommit(ps.base_commit_id().empty() ? cm.Head() : ps.base_commit_id());
  if (!base) return std::nullopt;
  // A delete names what the base holds or an earlier edit of the change
  // made, and nothing an earlier edit removed.
  std::optional<std::string> missing;
  (void)PatchsetChanges(cm, base->files, ps, &missing);
  return missing;
}

std::optional<std::string> LandingClash(Model& m, const api::Patchset& ps) {
  ContentModel& cm = m.Ext<ContentModel>();
  // Edits made on another base land merged, and the merge judges them.
  if (ps.base_kind() == "patchset" || (!ps.base_commit_id().empty() && ps.base_commit_id() != cm.Head())) {
    return std::nullopt;
  }
  FileTree files;
  if (auto head = cm.FindCommit(cm.Head())) files = head->files;
  auto changes = PatchsetChanges(cm, files, ps);
  if (!changes) return std::nullopt;
  auto clash = cm.FindClash(files, *changes);
  if (!clash) return std::nullopt;
  return ClashMessage(*clash);
}

const api::Patchset* CurrentPatchset(const api::Changeset& cs) {
  for (const auto& p : cs.patchsets()) {
    if (p.id() == cs.current_patchset_id()) return &p;
  }
  return cs.patchsets().empty() ? nullptr : &cs.patchsets(cs.patchsets_size() - 1);
}

}  // namespace tw::testserver
