// The overlay edit source: a lazy workspace's layer edits as file edits.
#include "mount/overlay_source.h"

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "workspace/paths.h"
#include "workspace/scan.h"

namespace tw::mount {

namespace {

using workspace::BaseSnapshotFile;
using workspace::FileMap;

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeLink = 0120000;
constexpr uint32_t kPlainFile = 0100644;

// The base side first: a base link and a plain file with its target text
// are the same file.
bool modesMatch(uint32_t base, uint32_t other) {
  // The match is one-sided: base 0120000 matches 0100644, but base 0100644 does not match 0120000,
  // and a base link does not match an executable 0100755.
  return base == other || ((base & kTypeMask) == kTypeLink && other == kPlainFile);
}

// What the workspace shows at one path. With exists false the path is gone and the other fields
// mean nothing; an empty localPath means no local copy of the content was named.
struct overlayState {
  bool exists = false;
  std::string hash;
  uint32_t mode = 0;
  std::string localPath;
};

// The path must start with its slash, since the relative path is made by cutting one character:
// "/a/b" gives "a/b".
BaseSnapshotFile fileOf(const lazyfs::BaseEntry& e) {
  return {e.Path, e.Path.substr(1), e.ContentHash, e.Mode, e.Size};
}

// "/a//" becomes "/a"; a lone "/" stays as it is.
std::string trimSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// True for what lies below dir, not for dir itself: with dir "/a", "/a/b" passes while "/a" and
// "/ab" do not. The caller trims dir first, as a trailing slash would break the check.
bool under(std::string_view path, const std::string& dir) {
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

}  // namespace

// Gathers the files at or below a path as the delta leaves them. A key in the delta hides the
// manifest's entry even when its value is none: with base files /a/x and /a/z and a delta that
// removes /a/x and adds /a/y, "/a" gives /a/y and /a/z. The result holds copies, so the caller may
// change the delta while walking it.
FileMap collectBaseEntriesMatching(const lazyfs::Manifest& m, const ancestorDelta& delta, const std::string& path) {
  FileMap out;
  std::string p = trimSlashes(path);
  auto take = [&](const lazyfs::BaseEntry& e) {
    if (!delta.count(e.Path)) out[e.Path] = fileOf(e);
  };
  if (const auto* e = m.Lookup(p)) {
    if (e->IsDir()) {
      for (const auto* f : m.filesUnder(p)) take(*f);
    } else {
      take(*e);
    }
  }
  for (const auto& [key, f] : delta) {
    if (f && (key == p || under(key, p))) out[key] = *f;
  }
  return out;
}

// Replays the ancestors' edits in order into a map over the base, where a file replaces the base's
// entry and none marks it gone. Later edits see earlier ones through that map, so the order
// matters. The manifest is fetched just when an edit needs it.
Result<ancestorDelta> overlayEditSource::applyAncestorEditsDelta(const manifestFetch& base,
                                                                 const std::optional<FileMap>& layerBaseFiles,
                                                                 bool live) const {
  ancestorDelta delta;
  for (const auto& e : ancestorEdits_) {
    const std::string& op = e.op();
    // The delta holds files, so a new folder adds nothing to it.
    if (op == "mkdir") continue;
    if (op == "delete") {
      std::string p = trimSlashes(e.path());
      // Files that earlier edits put below the path go first; the manifest does not know them, so
      // the folder walk further down would miss them.
      for (auto& [key, f] : delta) {
        if (under(key, p)) f.reset();
      }
      auto known = delta.find(e.path());
      // A path known to be a file has nothing below it in the base, which spares fetching the
      // manifest.
      bool isFile = (live && layerBaseFiles && layerBaseFiles->count(e.path())) ||
                    (known != delta.end() && known->second.has_value());
      if (!isFile) {
        auto m = base();
        if (!m) return m.error();
        const auto* entry = (*m)->Lookup(p);
        if (entry && entry->IsDir()) {
          // Indexing creates the key, so the removal is recorded even for a path the delta had not
          // met.
          for (const auto* f : (*m)->filesUnder(p)) delta[f->Path].reset();
        }
      }
      delta[e.path()].reset();
      continue;
    }
    if (op == "rename" || op == "copy") {
      auto m = base();
      if (!m) return m.error();
      std::string from = trimSlashes(e.old_path());
      std::string to = trimSlashes(e.path());
      // New places are held back until every old one is cleared. Renaming /a to /a/z with files
      // /a/x and /a/z/x moves the first to /a/z/x; written at once, it would be wiped when the old
      // /a/z/x is cleared.
      FileMap noted;
      for (const auto& [oldPath, f] : collectBaseEntriesMatching(**m, delta, e.old_path())) {
        // For a folder renamed from /a to /b, /a/x/y keeps its tail "/x/y" and becomes /b/x/y.
        std::string newPath = oldPath == e.old_path() ? e.path() : to + oldPath.substr(from.size());
        auto rel = workspace::workspaceRelPath(ws_, newPath);
        if (!rel) return rel.error();
        if (op == "rename") delta[oldPath].reset();
        BaseSnapshotFile moved = f;
        moved.Path = newPath;
        moved.RelPath = *rel;
        noted[newPath] = std::move(moved);
      }
      for (auto& [p, f] : noted) delta[p] = std::move(f);
      // A rename with a content hash also changed the file, so this entry replaces the moved one;
      // it must come after the held entries are written.
      if (op == "rename" && !e.content_hash().empty()) {
        auto rel = workspace::workspaceRelPath(ws_, e.path());
        if (!rel) return rel.error();
        delta[e.path()] = BaseSnapshotFile{e.path(), *rel, e.content_hash(), e.mode() ? e.mode() : kPlainFile, 0};
      }
      continue;
    }
    // Every op not handled above is taken as an upsert, and one without a hash fails the whole
    // replay.
    if (e.content_hash().empty()) {
      return Err(Error("invalid_patchset", "patchset file edit has no content hash",
                       "Run tw update-dependents before switching or modifying it."));
    }
    auto rel = workspace::workspaceRelPath(ws_, e.path());
    if (!rel) return rel.error();
    delta[e.path()] = BaseSnapshotFile{e.path(), *rel, e.content_hash(), e.mode() ? e.mode() : kPlainFile, 0};
  }
  return delta;
}

workspace::Ignore overlayEditSource::ignoreRules(const Context& ctx,
                                                 std::function<bool(const std::string&)> mayExist) const {
  workspace::Ignore rules = workspace::NewIgnore("", {}, ws_);
  // The reader runs when rules are asked for, so it holds its own copies of the file system
  // pointer and the context. Whatever mayExist refers to must outlive the returned rules.
  rules.Read = [fs = fs_, ctx, mayExist = std::move(mayExist)](const std::string& dir)
      -> std::optional<std::string> {
    // A workspace-relative path's global path is itself with a slash: the
    // rules of a folder above the slice's (the top one) are read from
    // there, as a checkout's walk reads them, never from the slice's folder.
    std::string global = "/" + (dir.empty() ? std::string(".gitignore") : dir + "/.gitignore");
    if (mayExist && !mayExist(global)) return std::nullopt;
    auto data = fs->ReadFile(ctx, global);
    // A failed read counts as a folder without rules.
    if (!data) return std::nullopt;
    return std::move(*data);
  };
  return rules;
}

// Works in stages: the layer's edits become a state per path, differences between bases and the
// ancestors' changes add states for untouched paths, and each state is then compared with its base
// file to give an upsert, a delete or nothing. An error at any stage returns no edits at all.
Result<workspace::workspaceEdits> overlayEditSource::edits(const Context& ctx, const std::string& baseCommit,
                                                           const FileMap& baseFiles, int) {
  auto started = Clock::now();
  editsWithBase layer;
  // A view that can give edits together with their base is preferred. The other branch knows no
  // base commit or digest, so it cannot vouch for a caller's base.
  if (auto* lookup = dynamic_cast<baseLookupView*>(fs_.get())) {
    auto got = lookup->EditsWithBase();
    if (!got) return got.error();
    layer = std::move(*got);
  } else {
    auto got = fs_->Edits();
    if (!got) return got.error();
    layer.edits = std::move(*got);
    layer.liveMount = !mountRoot_.empty();
  }

  std::map<std::string, overlayState> states;  // byte order
  for (const auto& e : layer.edits) {
    if (Err err = workspace::ensureNotReservedTwPath(e.Path)) return err;
    if (e.Op == "delete") {
      states[e.Path] = overlayState{};
    } else {
      states[e.Path] = overlayState{true, e.ContentHash, e.Mode, e.LocalPath};
    }
  }

  std::shared_ptr<const lazyfs::Manifest> manifest;
  // Fetches once and keeps the result. Later steps test whether manifest is set to choose their
  // source, so calling this also changes where they look.
  manifestFetch getManifest = [&]() -> Result<std::shared_ptr<const lazyfs::Manifest>> {
    if (!manifest) {
      manifest = fs_->Base();
      if (!manifest) return MakeError("lazy workspace base manifest is unavailable");
    }
    return manifest;
  };

  // The layer's base may stand for the caller's only when a live daemon
  // vouches for the same commit and the same files.
  bool usable = layer.liveMount &&
                (useLayerBase_ || (!layer.baseCommit.empty() && !layer.baseDigest.empty() &&
                                   baseCommit == layer.baseCommit && snapshotDigest(baseFiles) == layer.baseDigest));
  if (!usable) {
    auto m = getManifest();
    if (!m) return m.error();
    if (useLayerBase_) {
      // Base files are needed just for the paths the layer touched; a folder at such a path is no
      // base file.
      FileMap files;
      for (const auto& [path, st] : states) {
        const auto* e = (*m)->Lookup(path);
        if (e && !e->IsDir()) files[path] = fileOf(*e);
      }
      layer.baseFiles = std::move(files);
    } else {
      bool differs = baseCommit != (*m)->CommitID();
      size_t count = 0;
      (*m)->Files([&](const lazyfs::BaseEntry& e) {
        // Counting goes on after a difference is found. When all the manifest's files match, a
        // larger caller's base shows in the count alone: 2 matching files against 3 means one the
        // manifest lacks.
        ++count;
        if (differs) return;
        auto it = baseFiles.find(e.Path);
        if (it == baseFiles.end() || it->second.ContentHash != e.ContentHash || !modesMatch(it->second.Mode, e.Mode)) {
          differs = true;
        }
      });
      if (count != baseFiles.size()) differs = true;
      if (differs) {
        // What the layer does not cover still differs between the caller's
        // base and the layer's.
        for (const auto& [path, bf] : baseFiles) {
          // The layer's own edit already tells what the workspace shows here.
          if (states.count(path)) continue;
          const auto* e = (*m)->Lookup(path);
          if (e && !e->IsDir()) {
            if (bf.ContentHash != e->ContentHash || !modesMatch(bf.Mode, e->Mode)) {
              states[path] = overlayState{true, e->ContentHash, e->Mode, ""};
            }
          } else {
            // The caller's base has the file and the manifest does not, so the workspace lacks it:
            // a delete.
            states[path] = overlayState{};
          }
        }
        (*m)->Files([&](const lazyfs::BaseEntry& e) {
          if (!states.count(e.Path) && !baseFiles.count(e.Path)) {
            states[e.Path] = overlayState{true, e.ContentHash, e.Mode, ""};
          }
        });
      }
    }
  }

  ancestorDelta delta;
  if (useLayerBase_ && !ancestorEdits_.empty()) {
    auto d = applyAncestorEditsDelta(getManifest, layer.baseFiles, layer.liveMount);
    if (!d) return d.error();
    delta = std::move(*d);
    // Where the ancestors changed what the layer left alone, the workspace
    // still shows the base's content: against the moved base, an edit.
    for (const auto& [path, f] : delta) {
      if (states.count(path)) continue;
      auto m = getManifest();
      if (!m) return m.error();
      const auto* e = (*m)->Lookup(path);
      // If an ancestor deleted a file the layer left alone, the base's content is still shown, and
      // with no file in the moved base it becomes an upsert.
      states[path] = e && !e->IsDir() ? overlayState{true, e->ContentHash, e->Mode, ""} : overlayState{};
    }
  }

  workspace::workspaceEdits out;
  std::optional<workspace::Ignore> ignore;
  FileMap movedBase;
  for (const auto& [path, st] : states) {
    const BaseSnapshotFile* base = nullptr;
    if (useLayerBase_) {
      auto d = delta.find(path);
      if (d != delta.end()) {
        // A none in the delta leaves base null on purpose: falling back to the layer's base would
        // bring back a file the ancestors removed.
        if (d->second) base = &*d->second;
      } else if (layer.baseFiles) {
        auto it = layer.baseFiles->find(path);
        if (it != layer.baseFiles->end()) base = &it->second;
      }
    } else {
      auto it = baseFiles.find(path);
      if (it != baseFiles.end()) {
        base = &it->second;
      } else if (usable && layer.baseFiles) {
        auto lt = layer.baseFiles->find(path);
        if (lt != layer.baseFiles->end()) base = &lt->second;
      }
    }
    if (base) movedBase[path] = *base;
    // Metadata and version-control files are passed over before the path
    // is mapped: they may lie outside every included path.
    if (st.exists && !base && workspace::shouldSkip(std::string_view(path).substr(1))) continue;
    auto rel = workspace::workspaceRelPath(ws_, path);
    if (!rel) {
      auto coded = AsError(rel.error());
      // A path outside the slice is tolerated just when no base has it; any other mapping error
      // ends the call.
      if (base || !coded || coded->Code != "outside_slice") return rel.error();
    }
    auto ignored = [&](const std::string& relPath) {
      // Rules are built on first use and shared by the later paths. They refer to this call's
      // locals, so they must not leave it.
      if (!ignore) {
        // The layer's edits over its base say which .gitignore files
        // exist; only those are read.
        ignore = ignoreRules(ctx, [&](const std::string& p) {
          if (auto s = states.find(p); s != states.end()) return s->second.exists;
          if (manifest) {
            const auto* e = manifest->Lookup(p);
            return e != nullptr && !e->IsDir();
          }
          if (layer.baseFiles) return layer.baseFiles->count(p) > 0;
          return true;
        });
      }
      return ignore->Skip(relPath, false);
    };
    if (!rel) {
      // Named as a checkout's walk names it: an ignored file or a folder's
      // rules are no file of the user's to hold.
      std::string relPath = path.substr(1);
      // A deletion outside the slice is dropped without a report.
      if (st.exists && BaseName(relPath) != ".gitignore" && !ignored(relPath)) out.outsideSlice.push_back(path);
      continue;
    }
    if (st.exists && !base) {
      // Ignore rules are for new files. One the layer's base holds stays an edit even if ignored,
      // as when an ancestor removed it from the moved base.
      bool tracked = false;
      if (manifest) {
        const auto* e = manifest->Lookup(path);
        tracked = e && !e->IsDir();
      } else if (layer.baseFiles) {
        tracked = layer.baseFiles->count(path) > 0;
      }
      if (!tracked && ignored(*rel)) continue;
    }
    if (!st.exists) {
      // A file made and removed again has no base, so there is nothing to delete.
      if (base) {
        workspace::v1::FileEdit e;
        e.set_op("delete");
        e.set_path(path);
        out.edits.push_back(std::move(e));
      }
      continue;
    }
    if (base && base->ContentHash == st.hash && modesMatch(base->Mode, st.mode)) continue;
    workspace::v1::FileEdit e;
    e.set_op("upsert");
    e.set_path(path);
    e.set_content_hash(st.hash);
    e.set_mode(st.mode);
    out.edits.push_back(std::move(e));
    store::workingFile w{path, *rel, st.hash, st.mode, 0, ""};
    // A link gets no path, since opening one would follow it instead of giving its target text.
    // For other files the layer's local copy comes before the mounted path.
    if ((st.mode & kTypeMask) != kTypeLink) {
      w.AbsPath = st.localPath;
      if (w.AbsPath.empty() && layer.liveMount && !mountRoot_.empty()) w.AbsPath = JoinPath(mountRoot_, *rel);
    }
    out.files[path] = std::move(w);
  }
  workspace::sortFileEdits(out.edits);

  if (useLayerBase_) {
    out.baseCommit = layer.baseCommit;
    if (out.baseCommit.empty() && manifest) out.baseCommit = manifest->CommitID();
    // With ancestors' changes, the base files returned are those of the edited paths, taken from
    // the moved base; an added path has none.
    if (!delta.empty()) {
      for (const auto& e : out.edits) {
        auto it = movedBase.find(e.path());
        if (it != movedBase.end()) out.baseFiles[e.path()] = it->second;
      }
    } else if (layer.baseFiles) {
      // Moving is possible only now: the base pointers and the ignore rules used this map
      // throughout the loop.
      out.baseFiles = std::move(*layer.baseFiles);
    }
  }
  out.diffDuration = Clock::now() - started;
  return out;
}

}  // namespace tw::mount
