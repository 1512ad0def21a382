// Review of new files before a changeset is created.
#include "changesets/review.h"

#include <algorithm>
#include <istream>
#include <map>
#include <ostream>
#include <unordered_map>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "workspace/lazy_detect.h"
#include "workspace/paths.h"
#include "workspace/snapshot.h"

namespace tw::changesets {

namespace {

// The part before the last "/" unless that slash is the first character:
// the root is never a directory of interest.
std::string_view parentDir(std::string_view path) {
  // The result is a view into `path`, so it lives only as long as the caller's string. Applied
  // repeatedly, it climbs from "/acme/web/a" to "/acme/web", then "/acme", then empty, and the
  // empty view is what ends the loops below.
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return path.substr(0, slash);
}

// An upsert of a path already in the base is a change to an existing file and does not count.
// `inBase` is asked only for upserts.
bool isNewFile(const v1::FileEdit& e, const pathTest& inBase) { return e.op() == "upsert" && !inBase(e.path()); }

std::vector<std::string> newFilePaths(const workspace::FileEdits& edits, const pathTest& inBase) {
  std::vector<std::string> out;
  for (const auto& e : edits)
    if (isNewFile(e, inBase)) out.push_back(e.path());
  return out;
}

}  // namespace

// Tells whether a path lies under an included path written twice in a row. For "/acme/web" the
// prefix is "/acme/web/acme/web/", which "/acme/web/acme/web/a" matches.
bool repeatsSlicePath(std::string_view path, const std::vector<std::string>& included) {
  for (std::string_view p : included) {
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // An included root "/" is empty once its slash is removed. Without this skip its prefix would
    // be "/", which matches every absolute path.
    if (p.empty()) continue;
    // The closing slash keeps the match on whole names, so "/acme/web/acme/website/a" is not taken
    // for a repeat.
    std::string prefix = std::string(p) + std::string(p) + "/";
    if (HasPrefix(path, prefix)) return true;
  }
  return false;
}

// A cheap first test that lets callers skip the directory work for small changes. It stops at the
// first repeated slice path or once `kReviewStartFiles` new files are seen, counted over all
// directories together.
bool hasReviewableAdditions(const workspace::FileEdits& edits, const pathTest& inBase,
                            const std::vector<std::string>& included) {
  int count = 0;
  for (const auto& e : edits) {
    if (!isNewFile(e, inBase)) continue;
    if (repeatsSlicePath(e.path(), included)) return true;
    if (++count >= kReviewStartFiles) return true;
  }
  return false;
}

// Climbs from the file towards the root and remembers the last directory that does not exist yet.
// With "/acme" existing, "/acme/web/src/a" gives "/acme/web". The result is empty when the file's
// own directory exists or the file sits directly under the root.
std::string shallowestNewDir(std::string_view path, const std::unordered_set<std::string>& existing) {
  std::string_view last;
  for (std::string_view dir = parentDir(path); !dir.empty(); dir = parentDir(dir)) {
    if (existing.count(std::string(dir))) break;
    last = dir;
  }
  return std::string(last);
}

// Counts each new file under its topmost new directory, so a whole added tree becomes one entry.
// Files that land in existing directories are left out. One repeated path is enough to mark the
// whole group.
std::vector<newDirAddition> newDirAdditionsFromDirs(const std::vector<std::string>& newPaths,
                                                    const std::unordered_set<std::string>& existing,
                                                    const std::vector<std::string>& included) {
  std::unordered_map<std::string, newDirAddition> groups;
  for (const auto& p : newPaths) {
    std::string dir = shallowestNewDir(p, existing);
    if (dir.empty()) continue;
    auto& g = groups[dir];
    g.Path = dir;
    ++g.Files;
    if (repeatsSlicePath(p, included)) g.RepeatsSlice = true;
  }
  std::vector<newDirAddition> out;
  out.reserve(groups.size());
  for (auto& [_, g] : groups) out.push_back(std::move(g));
  // The hash map yields its groups in no fixed order. Larger groups come first, and the path,
  // which is unique per group, settles ties, so the listing is stable.
  std::sort(out.begin(), out.end(), [](const newDirAddition& a, const newDirAddition& b) {
    return a.Files != b.Files ? a.Files > b.Files : a.Path < b.Path;
  });
  return out;
}

std::vector<newDirAddition> newDirAdditions(const workspace::FileEdits& edits, const workspace::FileMap& baseFiles,
                                            const std::vector<std::string>& included) {
  // Against an empty base every directory would look new, so there is nothing useful to report.
  if (baseFiles.empty()) return {};
  std::vector<std::string> paths =
      newFilePaths(edits, [&](const std::string& p) { return baseFiles.count(p) > 0; });
  if (paths.empty()) return {};
  // A directory exists when some base file lies under it. The base files are
  // sorted, so one ordered lookup per candidate answers that, whatever the
  // size of the base; each candidate is looked up once.
  std::unordered_set<std::string> asked, existing;
  std::string key;
  for (const auto& p : paths)
    for (std::string_view dir = parentDir(p); !dir.empty(); dir = parentDir(dir)) {
      key.assign(dir);
      // A directory already asked about had its parents asked in that same climb, so the rest of
      // this one can be skipped.
      if (!asked.insert(key).second) break;
      // The slash keeps siblings apart. If the base holds only "/acme/web-old/x", a search for
      // "/acme/web" would find it and match its prefix, while "/acme/web/" does not. `dir` views
      // the path and not `key`, so growing `key` leaves it valid.
      key += '/';
      auto it = baseFiles.lower_bound(key);
      if (it != baseFiles.end() && HasPrefix(it->first, key)) existing.insert(std::string(dir));
    }
  return newDirAdditionsFromDirs(paths, existing, included);
}

// Gives the same grouping as `newDirAdditions`, but asks `isDir` about each candidate directory
// instead of searching a sorted file map. `isDir` is called at most once per directory.
std::vector<newDirAddition> newDirAdditionsWithLookup(const workspace::FileEdits& edits, const pathTest& inBase,
                                                      const pathTest& isDir,
                                                      const std::vector<std::string>& included) {
  std::vector<std::string> paths = newFilePaths(edits, inBase);
  if (paths.empty()) return {};
  std::unordered_set<std::string> asked, existing;
  for (const auto& p : paths)
    for (std::string_view dir = parentDir(p); !dir.empty(); dir = parentDir(dir)) {
      std::string d(dir);
      if (!asked.insert(d).second) break;
      if (isDir(d)) existing.insert(std::move(d));
    }
  return newDirAdditionsFromDirs(paths, existing, included);
}

// Only "y" or "yes", in any letter case and with spaces around it, accepts. An empty line or the
// end of input leaves the answer empty and cancels.
Err askToAddFiles(const cli::Runner& r) {
  r.errOut() << "Add these files? [y/N] " << std::flush;
  std::istream& in = r.in();
  std::string line;
  std::getline(in, line);
  if (in.bad()) return UserError("read_failed", "cannot read the answer from standard input");
  std::string answer = ToLowerASCII(TrimSpace(line));
  if (answer == "y" || answer == "yes") return {};
  return UserError("cancelled", "no changeset was created",
                   "Remove the files you did not mean to add, or run again with --yes.");
}

// Lists the notable groups and decides whether the changeset may go on; an empty `Err` means yes.
// Small groups that do not repeat the slice path are neither listed nor able to trigger a
// question.
Err reviewAdditions(const std::vector<newDirAddition>& additions, bool yes, const cli::Runner& r,
                    const cli::Options& opts) {
  bool large = false, repeated = false, listed = false;
  for (const auto& g : additions) {
    if (g.Files < kReviewListFiles && !g.RepeatsSlice) continue;
    if (!opts.Quiet) {
      if (!listed) r.errOut() << "new directories with added files:\n";
      r.errOut() << "  " << TerminalSafeLine(g.Path) << ": " << g.Files << " file(s) added"
                 << (g.RepeatsSlice ? " (repeats the slice path)" : "") << "\n";
    }
    listed = true;
    if (g.Files >= kReviewConfirmFiles) large = true;
    if (g.RepeatsSlice) repeated = true;
  }
  // `yes` skips the question and the refusal but not the listing above, which only `Quiet` turns
  // off.
  if (!(large || repeated) || yes) return {};
  bool interactive = !opts.Quiet && !opts.NonInteractive && r.Getenv("TERM") != "dumb" && r.stdinIsConsole();
  if (interactive) return askToAddFiles(r);
  // With nobody to ask, a repeated slice path is refused, while groups that are merely large go
  // through.
  if (repeated)
    return UserError("repeated_slice_path",
                     "files would be added under the slice's own path a second time, which splits the slice in two",
                     "Look for a copied or nested workspace directory and remove it. To add these paths anyway, "
                     "run again with --yes.");
  return {};
}

std::function<Err(const workspace::FileEdits&)> reviewEdits(const workspace::FileMap& baseFiles,
                                                            std::vector<std::string> included, bool yes,
                                                            const cli::Runner& r, const cli::Options& opts) {
  // `baseFiles` is captured by reference and must outlive the returned function; the other values
  // are held by the function itself.
  return [&baseFiles, included = std::move(included), yes, r, opts](const workspace::FileEdits& edits) -> Err {
    if (baseFiles.empty()) return {};
    auto inBase = [&](const std::string& p) { return baseFiles.count(p) > 0; };
    if (!hasReviewableAdditions(edits, inBase, included)) return {};
    return reviewAdditions(newDirAdditions(edits, baseFiles, included), yes, r, opts);
  };
}

// Walks the manifest from the root with an explicit stack and stops at the first entry that is not
// a directory. A tree of directories alone counts as having no files, as does a null manifest.
bool manifestHasFiles(const lazyfs::Manifest* m) {
  if (m == nullptr) return false;
  std::vector<std::string> dirs{"/"};
  while (!dirs.empty()) {
    std::string dir = std::move(dirs.back());
    dirs.pop_back();
    for (std::string_view name : m->Children(dir)) {
      // The root already ends in a slash, so it is joined separately to avoid "//name".
      std::string child = dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
      const lazyfs::BaseEntry* e = m->Lookup(child);
      if (e == nullptr) continue;
      if (!e->IsDir()) return true;
      dirs.push_back(std::move(child));
    }
  }
  return false;
}

// Builds the check for lazily loaded workspaces. Whether a file is new is judged by the
// `baseFiles` that arrive with the edits, whereas existing directories come from the manifest or,
// without one, from the stored base snapshot.
std::function<Err(const workspace::workspaceEdits&)> reviewLazyEdits(std::shared_ptr<const lazyfs::Manifest> base,
                                                                     workspace::FileEdits ancestors,
                                                                     workspace::Config ws, bool yes,
                                                                     const cli::Runner& r, const cli::Options& opts) {
  return [base = std::move(base), ancestors = std::move(ancestors), ws = std::move(ws), yes, r,
          opts](const workspace::workspaceEdits& rec) -> Err {
    std::vector<std::string> included = workspace::IncludedPaths(ws);
    auto inBase = [&](const std::string& p) { return rec.baseFiles.count(p) > 0; };
    if (!hasReviewableAdditions(rec.edits, inBase, included)) return {};
    std::vector<newDirAddition> additions;
    if (base) {
      // Ancestor edits are applied to the base first, so a directory an ancestor already added is
      // not reported as new again. This needs the full file map; without ancestors the manifest
      // can answer directly.
      if (!ancestors.empty()) {
        workspace::BaseSnapshot snap = workspace::manifestSnapshot(*base);
        if (Err e = workspace::applyFileEditsToSnapshot(snap.Files, ancestors, ws)) return e;
        additions = newDirAdditions(rec.edits, snap.Files, included);
      } else {
        // Plays the part of the empty-base test in `newDirAdditions`, which the lookup variant
        // does not make itself.
        if (!manifestHasFiles(base.get())) return {};
        auto isDir = [&](const std::string& p) {
          const lazyfs::BaseEntry* e = base->Lookup(p);
          return e != nullptr && e->IsDir();
        };
        additions = newDirAdditionsWithLookup(rec.edits, inBase, isDir, included);
      }
    } else if (auto snap = workspace::readBaseSnapshot(r); snap && !snap->Files.empty()) {
      if (!ancestors.empty()) {
        if (Err e = workspace::applyFileEditsToSnapshot(snap->Files, ancestors, ws)) return e;
      }
      additions = newDirAdditions(rec.edits, snap->Files, included);
    }
    // If no snapshot could be read or it holds no files, `additions` is still empty here and the
    // review passes without output.
    return reviewAdditions(additions, yes, r, opts);
  };
}

}  // namespace tw::changesets
