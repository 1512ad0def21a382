// The file/folder shape check of a change against its base tree.
#include "store/tree_shape.h"

#include <memory>
#include <set>

#include "base/coded_error.h"
#include "base/repo_path.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/repository.pb.h"

namespace tw::store {
namespace v1 = tarnwick::core::v1;
namespace {


// The folders above a path, nearest first, the repository root left out.
std::vector<std::string> ancestorsOf(const std::string& path) {
  std::vector<std::string> out;
  // For "/a/d/x" this gives "/a/d", then "/a". The slash at index 0 ends the loop, which leaves
  // the root out and keeps slash - 1 from wrapping around.
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    out.push_back(path.substr(0, slash));
  }
  return out;
}

std::string shown(const std::string& p) { return PathForMessage(p); }

// The character after the root must be a slash, so "/a/f.txt.bak" does not count as lying within
// "/a/f.txt".
bool within(const std::string& root, const std::string& p) {
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

// The edits applied in order: whether a path is there before a given edit.
// What a delete names, and what a move or copy takes, must be there then
// (in the base and not removed since, or made by an earlier edit), so that
// a change never reports as done what it could not do.
class sourceCheck {
 public:
  explicit sourceCheck(const TreeLookup& base) : base_(base) {}

  // Each edit is judged against the steps of the edits before it, and its own steps are added only
  // afterwards, so an edit can't serve as its own source.
  Err Run(const std::vector<v1::FileEdit>& edits) {
    for (const auto& e : edits) {
      const bool takes = e.op() == "rename" || e.op() == "copy";
      if (e.op() == "delete" || takes) {
        const std::string& p = takes ? e.old_path() : e.path();
        auto there = existsAfter(p, steps_.size());
        if (!there) return there.error();
        if (!*there) {
          return UserError("path_not_found", "path " + shown(p) + " does not exist",
                           "Check the path: nothing was changed.");
        }
      }
      if (e.op() == "delete") {
        steps_.push_back({step::kRemoved, e.path(), ""});
      } else if (takes) {
        // The copy goes in before the removal. A later question about the new place is answered
        // with the steps before the copy, so the removal of the old path, which comes after it,
        // does not hide the content that moved.
        steps_.push_back({step::kCopied, e.path(), e.old_path()});
        if (e.op() == "rename") steps_.push_back({step::kRemoved, e.old_path(), ""});
      } else if (e.op() == "upsert" || e.op() == "mkdir") {
        steps_.push_back({step::kMade, e.path(), ""});
      }
    }
    return {};
  }

 private:
  struct step {
    enum Kind { kMade, kRemoved, kCopied } kind;
    std::string path, from;
  };

  // Whether `p` is there after the first `n` steps, the latest step that
  // touches it deciding.
  Result<bool> existsAfter(const std::string& p, size_t n) const {
    // Walks from step n - 1 back to 0. Inside the body `i` is the index of the step at hand, so
    // the recursive call below, given `i`, sees only earlier steps and must come to an end.
    for (size_t i = n; i-- > 0;) {
      const step& s = steps_[i];
      if (s.kind == step::kRemoved) {
        // A removal takes everything below it along, but says nothing of the folders above it; for
        // those the walk goes on to older steps.
        if (within(s.path, p)) return false;
        continue;
      }
      if (within(p, s.path)) return true;  // made there, or below it
      // A path below a copy's target is looked up at its source, as of the time of the copy. After
      // "/a/d" is copied to "/a/e", asking for "/a/e/x" becomes asking for "/a/d/x".
      if (s.kind == step::kCopied && within(s.path, p)) return existsAfter(s.from + p.substr(s.path.size()), i);
    }
    // No step settled the question, so the base tree answers.
    auto k = base_.kind(p);
    if (!k) return k.error();
    return *k != TreeKind::kNone;
  }

  const TreeLookup& base_;
  std::vector<step> steps_;
};

// Judges the edits as a set, not in order: all removals and all made paths are gathered first,
// then each made path is checked against them and the base. A file written at "/a/d" therefore
// passes even when the delete of the folder "/a/d" comes later in the list.
class shapeCheck {
 public:
  shapeCheck(const TreeLookup& base, const ClashHint& hint) : base_(base), hint_(hint) {}

  Err Run(const std::vector<v1::FileEdit>& edits) {
    // What the change removes, then what it makes.
    for (const auto& e : edits) {
      if (e.op() == "delete") removed_.insert(e.path());
      if (e.op() == "rename" && !e.old_path().empty()) removed_.insert(e.old_path());
    }
    std::vector<std::pair<std::string, bool>> made;  // path, is a file
    for (const auto& e : edits) {
      bool file = false;
      if (e.op() == "upsert") {
        file = true;
      } else if (e.op() == "rename" || e.op() == "copy") {
        // The edit does not say whether its source is a file or a folder, so the base is asked;
        // the target takes the same kind.
        auto k = base_.kind(e.old_path());
        if (!k) return k.error();
        if (*k == TreeKind::kNone) continue;  // made by an earlier edit
        file = *k == TreeKind::kFile;
      } else if (e.op() != "mkdir") {
        continue;
      }
      made.emplace_back(e.path(), file);
      (file ? files_ : folders_).insert(e.path());
      // emplace keeps the first path seen for each folder, and that is the one a clash message
      // names. An upsert of "/a/n/o" records "/a/n" and "/a" as folders needed by it.
      for (const auto& a : ancestorsOf(e.path())) above_.emplace(a, e.path());
    }
    // Starts only once the sets are full, since a file at "/a/n" must also clash with "/a/n/o"
    // from a later edit. Clashes are reported in edit order, the first one ending the run.
    for (const auto& [path, file] : made) {
      if (Err e = file ? checkFile(path) : checkFolder(path)) return e;
      if (Err e = checkAncestors(path)) return e;
    }
    return {};
  }

 private:
  Err clash(std::string message, const std::string& inTheWay) const {
    // An empty `inTheWay` means that both paths come from the change itself, so there is nothing
    // in the base to remove and the caller's hint function is not asked.
    std::string hint = inTheWay.empty() ? "Choose another path for one of them."
                       : hint_     ? hint_(inTheWay)
                                   : "Remove " + shown(inTheWay) + " first (or in the same change), or choose "
                                                                   "another path.";
    return UserError("file_folder_clash", std::move(message), std::move(hint));
  }

  // A path is gone when it or a folder above it is removed: deleting "/a/d" also covers "/a/d/x".
  bool removed(const std::string& p) const {
    if (removed_.count(p)) return true;
    for (const auto& a : ancestorsOf(p)) {
      if (removed_.count(a)) return true;
    }
    return false;
  }

  // Clashes within the change come first: they need no lookup, and removing the base's entry at
  // the path would not resolve them.
  Err checkFile(const std::string& p) {
    if (auto below = above_.find(p); below != above_.end()) {
      return clash("cannot put a file at " + shown(p) + " and " + shown(below->second) + " below it in one change",
                   "");
    }
    if (folders_.count(p)) return clash("cannot put a file and a folder at " + shown(p) + " in one change", "");
    if (removed(p)) return {};
    auto k = base_.kind(p);
    if (!k) return k.error();
    // A file in the base is simply overwritten, and a path with nothing there is free.
    if (*k != TreeKind::kFolder) return {};
    auto inside = base_.below(p);
    if (!inside) return inside.error();
    // The folder may give way to a file if the change removes everything listed in it. With
    // "/a/d/x" and "/a/d/y" in the base and only x deleted, y is named as the obstacle.
    for (const auto& q : *inside) {
      if (!removed(q)) {
        return clash("cannot put a file at " + shown(p) + ", where the folder " + shown(p) + " holds " + shown(q), p);
      }
    }
    // An empty folder still blocks the file, as the change did not remove the folder itself.
    if (inside->empty()) return clash("cannot put a file at " + shown(p) + ", where the folder " + shown(p) + " is", p);
    return {};
  }

  // A folder already in the base is accepted. A file that the change writes at the same path is
  // caught by checkFile, through `folders_`.
  Err checkFolder(const std::string& p) {
    if (removed(p)) return {};
    auto k = base_.kind(p);
    if (!k) return k.error();
    if (*k == TreeKind::kFile) {
      return clash("cannot make the folder " + shown(p) + ", where the file " + shown(p) + " is", p);
    }
    return {};
  }

  // Nearest first: a folder of the base ends the walk (what holds it is a
  // folder too); a file there is in the way unless the change removes it.
  Err checkAncestors(const std::string& p) {
    for (const auto& a : ancestorsOf(p)) {
      // A settled folder has passed this walk before, and so has what lies above it, so siblings
      // share one lookup. A failed walk ends the whole run and leaves no half-checked entry in
      // use.
      if (settled_.count(a)) return {};
      if (files_.count(a)) {
        return clash("cannot put " + shown(p) + " below " + shown(a) + ", which this change writes as a file", "");
      }
      auto k = base_.kind(a);
      if (!k) return k.error();
      if (*k == TreeKind::kFile && !removed(a)) {
        return clash("cannot put " + shown(p) + " below the file " + shown(a), a);
      }
      settled_.insert(a);
      // With nothing in the base here, the file in the way may be higher up: for "/a/f.txt/p/q"
      // the walk passes "/a/f.txt/p" and stops at the file "/a/f.txt".
      if (*k != TreeKind::kNone) return {};
    }
    return {};
  }

  const TreeLookup& base_;
  const ClashHint& hint_;
  // The first three are complete before any check reads them; `settled_` grows during the ancestor
  // walks.
  std::set<std::string> removed_, files_, folders_, settled_;
  std::map<std::string, std::string> above_;  // a folder the change makes -> a path it makes below it
};

}  // namespace

// The order matters: shapeCheck skips a source that the base lacks, relying on sourceCheck to have
// found it made by an earlier edit. A missing source is also reported ahead of any clash.
Err CheckTreeShape(const std::vector<v1::FileEdit>& edits, const TreeLookup& base, const ClashHint& hint) {
  if (Err e = sourceCheck(base).Run(edits)) return e;
  return shapeCheck(base, hint).Run(edits);
}

TreeLookup RemoteTreeLookup(ListDirectoryFunc list, std::string commitID) {
  // Shared, so that copies of the lookup use the same answers.
  auto kinds = std::make_shared<std::map<std::string, TreeKind>>();
  TreeLookup t;
  if (commitID.empty()) {  // a repository without commits holds nothing
    t.kind = [](const std::string&) -> Result<TreeKind> { return TreeKind::kNone; };
    t.below = [](const std::string&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    return t;
  }
  t.kind = [list, commitID, kinds](const std::string& path) -> Result<TreeKind> {
    if (auto it = kinds->find(path); it != kinds->end()) return it->second;
    v1::ListDirectoryRequest req;
    req.set_commit_id(commitID);
    req.set_path(path);
    req.set_page_size(1);
    auto resp = list(req);
    // A successful listing means a folder, even an empty one, unless its one entry is the asked
    // path itself and not a directory. One entry per page is enough to tell.
    TreeKind k = TreeKind::kFolder;
    if (!resp) {
      // Not found is an answer and is kept; any other error is returned without being stored, so
      // the next call asks again.
      if (StatusCodeOf(resp.error()) != StatusCode::NotFound) return resp.error();
      k = TreeKind::kNone;
    } else if (resp->entries_size() == 1 && resp->entries(0).path() == path &&
               resp->entries(0).kind() != v1::ENTRY_KIND_DIRECTORY) {
      k = TreeKind::kFile;  // a file's path lists that one entry
    }
    (*kinds)[path] = k;
    return k;
  };
  t.below = [list, commitID](const std::string& folder) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    std::set<std::string> cursors;
    std::string cursor;
    while (true) {
      v1::ListDirectoryRequest req;
      req.set_commit_id(commitID);
      req.set_path(folder);
      req.set_page_size(1000);
      req.set_recursive(true);
      req.set_cursor(cursor);
      auto resp = list(req);
      if (!resp) {
        if (StatusCodeOf(resp.error()) == StatusCode::NotFound) return out;
        return resp.error();
      }
      for (const auto& e : resp->entries()) {
        // The folder's own entry is left out, or checkFile would report the folder as holding
        // itself.
        if (e.path() != folder) out.push_back(e.path());
      }
      cursor = resp->next_cursor();
      if (cursor.empty()) return out;
      // A cursor seen before would repeat pages without end, so it becomes an error.
      if (!cursors.insert(cursor).second) return Errorf("directory pagination did not advance for {}", folder);
    }
  };
  return t;
}

// `listing` is not owned and must outlive the lookup and its copies.
TreeLookup ListedTreeLookup(std::string root, const std::map<std::string, v1::TreeEntry>* listing,
                            TreeLookup outside) {
  TreeLookup t;
  t.kind = [root, listing, outside](const std::string& path) -> Result<TreeKind> {
    if (!within(root, path)) return outside.kind(path);
    auto it = listing->find(path);
    // Within the root the listing is complete, so a path it lacks is not there and `outside` is
    // not asked.
    if (it == listing->end()) return TreeKind::kNone;
    return it->second.kind() == v1::ENTRY_KIND_DIRECTORY ? TreeKind::kFolder : TreeKind::kFile;
  };
  t.below = [root, listing, outside](const std::string& folder) -> Result<std::vector<std::string>> {
    if (!within(root, folder)) return outside.below(folder);
    std::vector<std::string> out;
    // The trailing slash keeps "/a/d.txt" out of the listing of "/a/d". The map is sorted, so the
    // paths sharing the prefix are adjacent and the loop can stop at the first that differs.
    const std::string prefix = folder + "/";
    for (auto it = listing->lower_bound(prefix); it != listing->end() && it->first.starts_with(prefix); ++it) {
      out.push_back(it->first);
    }
    return out;
  };
  return t;
}

}  // namespace tw::store
