/*
 * Checks which new directories a changeset's added files are grouped under, and what the review
 * then prints and decides. Helpers build upsert edits, base file maps and manifests in memory, and
 * string streams stand in for the console, so listings are compared as exact text and results as
 * error codes. Path helpers and grouping are tested first, then the full-workspace and lazy
 * callbacks that build on them, and last the question itself. A callback is made and called in one
 * statement, while the runner and options it was given by reference are still alive.
 */
#include "changesets/review.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::changesets {
namespace {

// The files sit directly in dir and are numbered from the given start: upserts("/a", 2) yields
// /a/f0 and /a/f1. The count therefore equals the number of files a group should report when
// nothing else falls under the same new directory.
workspace::FileEdits upserts(const std::string& dir, int n, int from = 0) {
  workspace::FileEdits out;
  for (int i = from; i < from + n; ++i) {
    v1::FileEdit e;
    e.set_op("upsert");
    e.set_path(dir + "/f" + std::to_string(i));
    out.push_back(e);
  }
  return out;
}

// Each entry carries only its path, which is enough here because the review asks whether a path or
// folder exists, not what it holds.
workspace::FileMap base(std::initializer_list<const char*> paths) {
  workspace::FileMap m;
  for (const char* p : paths) m[p].Path = p;
  return m;
}

// An Err converts to true when it holds a failure, so the empty one maps to "ok". A failure
// without a coded error becomes "uncoded", which keeps it from passing as either success or an
// expected code.
std::string code(const Err& e) {
  if (!e) return "ok";
  auto c = AsError(e);
  return c ? c->Code : "uncoded";
}

TEST(ReviewTest, RepeatsSlicePath) {
  std::vector<std::string> inc = {"/acme/web/", "/acme/api"};
  // The slice path must appear again right after itself, with or without a trailing slash in the
  // included entry. Matching is by whole components, so /acme/web/acme/webx does not count.
  EXPECT_TRUE(repeatsSlicePath("/acme/web/acme/web/x", inc));
  EXPECT_TRUE(repeatsSlicePath("/acme/api/acme/api/x", inc));
  EXPECT_FALSE(repeatsSlicePath("/acme/web/acme/webx", inc));
  EXPECT_FALSE(repeatsSlicePath("/acme/web/x", inc));
  // A root or empty included path has no components that could be repeated, so it must not flag
  // ordinary paths.
  EXPECT_FALSE(repeatsSlicePath("/x/x/y", {"/", ""}));
}

TEST(ReviewTest, ShallowestNewDir) {
  std::unordered_set<std::string> existing = {"/acme", "/acme/web"};
  // /acme and /acme/web are known, so the first missing directory is /acme/web/new; the deeper one
  // is not reported. An empty result means that the file adds no directory, which also holds for a
  // file directly under the root.
  EXPECT_EQ("/acme/web/new", shallowestNewDir("/acme/web/new/deep/f", existing));
  EXPECT_EQ("", shallowestNewDir("/acme/web/f", existing));
  EXPECT_EQ("", shallowestNewDir("/f", existing));
  EXPECT_EQ("/other", shallowestNewDir("/other/f", existing));
}

TEST(ReviewTest, GroupsFromBaseAndFromLookupAgree) {
  workspace::FileMap files = base({"/acme/web/main.go", "/acme/web/lib/a.go"});
  workspace::FileEdits edits = upserts("/acme/web/node_modules/x", 30);
  auto more = upserts("/acme/web/dist", 30);
  edits.insert(edits.end(), more.begin(), more.end());
  // These come after the dist edits on purpose: files of one group need not be adjacent in the
  // edit list.
  auto deep = upserts("/acme/web/node_modules/y", 5);
  edits.insert(edits.end(), deep.begin(), deep.end());
  auto inside = upserts("/acme/web/lib", 40);  // an existing folder: no group
  edits.insert(edits.end(), inside.begin(), inside.end());
  // An upsert of a path the base already holds is a change, not an addition, so it must not raise
  // a count.
  v1::FileEdit change;
  change.set_op("upsert");
  change.set_path("/acme/web/main.go");
  edits.push_back(change);

  auto groups = newDirAdditions(edits, files, {"/acme/web"});
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ("/acme/web/node_modules", groups[0].Path);
  // 30 files under x and 5 under y share node_modules as their shallowest missing directory,
  // giving 35. The larger group comes first, ahead of dist with 30.
  EXPECT_EQ(35, groups[0].Files);
  EXPECT_EQ("/acme/web/dist", groups[1].Path);
  EXPECT_EQ(30, groups[1].Files);

  std::unordered_set<std::string> dirs = {"/acme", "/acme/web", "/acme/web/lib"};
  int asked = 0;
  auto lookup = newDirAdditionsWithLookup(
      edits, [&](const std::string& p) { return files.count(p) > 0; },
      [&](const std::string& d) {
        ++asked;
        return dirs.count(d) > 0;
      },
      {"/acme/web"});
  ASSERT_EQ(groups.size(), lookup.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].Path, lookup[i].Path);
    EXPECT_EQ(groups[i].Files, lookup[i].Files);
  }
  // The seven are /acme, /acme/web, node_modules, its x and y, dist and lib. Folders below a
  // missing one are asked about too, but the 30 files in x cost one question, not 30.
  EXPECT_EQ(7, asked);  // each directory once

  // Equal counts in path order.
  auto tie = newDirAdditionsFromDirs({"/b/x/1", "/a/x/1"}, {}, {});
  // With no known directories the groups form at /b and /a, not at /b/x and /a/x.
  ASSERT_EQ(2u, tie.size());
  EXPECT_EQ("/a", tie[0].Path);
  // An empty file map yields no groups at all, although each edit would then be new.
  EXPECT_TRUE(newDirAdditions(edits, {}, {}).empty());
}

// What one review left behind: the text on standard error and the result as a short code.
struct ReviewRun {
  std::string err;
  std::string code;
};

ReviewRun review(const workspace::FileEdits& edits, const workspace::FileMap& files, bool yes, bool quiet,
                 const std::string& input = "") {
  std::ostringstream out, errs;
  // Input is empty by default, and askToAddFiles turns that into "cancelled". An "ok" for 100
  // files thus also shows that no question was asked.
  std::istringstream in(input);
  cli::Runner r;
  r.Stdout = &out;
  r.Stderr = &errs;
  r.Stdin = &in;
  cli::Options opts;
  opts.Quiet = quiet;
  Err e = reviewEdits(files, {"/acme/web"}, yes, r, opts)(edits);
  return {errs.str(), code(e)};
}

TEST(ReviewTest, ListingAndDecisionWithoutATerminal) {
  workspace::FileMap files = base({"/acme/web/main.go"});
  // 19 and 20 files straddle the listing threshold. A single file is enough when it repeats the
  // slice path; --yes lifts the refusal but keeps the listing.
  struct Case {
    const char* name;
    workspace::FileEdits edits;
    bool yes, quiet;
    std::string err, code;
  } cases[] = {
      {"19 files", upserts("/acme/web/new", 19), false, false, "", "ok"},
      {"20 files listed", upserts("/acme/web/new", 20), false, false,
       "new directories with added files:\n  /acme/web/new: 20 file(s) added\n", "ok"},
      {"100 files created without a question", upserts("/acme/web/new", 100), false, false,
       "new directories with added files:\n  /acme/web/new: 100 file(s) added\n", "ok"},
      {"quiet lists nothing", upserts("/acme/web/new", 100), false, true, "", "ok"},
      {"repeated path refused", upserts("/acme/web/acme/web/src", 1), false, false,
       "new directories with added files:\n  /acme/web/acme: 1 file(s) added (repeats the slice path)\n",
       "repeated_slice_path"},
      {"repeated path with --yes", upserts("/acme/web/acme/web/src", 1), true, false,
       "new directories with added files:\n  /acme/web/acme: 1 file(s) added (repeats the slice path)\n", "ok"},
  };
  for (const auto& c : cases) {
    ReviewRun got = review(c.edits, files, c.yes, c.quiet);
    EXPECT_EQ(c.err, got.err) << c.name;
    EXPECT_EQ(c.code, got.code) << c.name;
  }
  // An empty base is never reviewed.
  EXPECT_EQ("ok", review(upserts("/acme/web/acme/web/src", 1), {}, false, false).code);
  // A repeated path inside a folder the base has forms no group.
  EXPECT_EQ("ok", review(upserts("/acme/web/acme/web/src", 1), base({"/acme/web/acme/web/src/old"}), false, false)
                      .code);
}

std::shared_ptr<const lazyfs::Manifest> manifest(std::initializer_list<std::pair<const char*, lazyfs::Kind>> list) {
  std::vector<lazyfs::BaseEntry> entries;
  for (const auto& [p, k] : list) {
    lazyfs::BaseEntry e;
    e.Path = p;
    e.Kind = k;
    // Symlinks get a hash as well as files; only directories go without one.
    if (k != lazyfs::Kind::Directory) e.ContentHash = "sha256:00";
    entries.push_back(e);
  }
  return lazyfs::NewManifest("c1", entries).value();
}

TEST(ReviewTest, ManifestHasFiles) {
  using K = lazyfs::Kind;
  // No manifest, an empty one and one of only directories give the same answer. A symlink counts
  // as content just like a file.
  EXPECT_FALSE(manifestHasFiles(nullptr));
  EXPECT_FALSE(manifestHasFiles(manifest({}).get()));
  EXPECT_FALSE(manifestHasFiles(manifest({{"/acme/web/a", K::Directory}, {"/acme/b", K::Directory}}).get()));
  EXPECT_TRUE(manifestHasFiles(manifest({{"/acme/web/a", K::Directory}, {"/acme/web/a/f", K::File}}).get()));
  EXPECT_TRUE(manifestHasFiles(manifest({{"/acme/web/a", K::Directory}, {"/acme/l", K::Symlink}}).get()));
}

// The lazy review: the record's base files tell what is new, the manifest
// (or base_snapshot.json without one) which folders exist.
TEST(ReviewTest, LazyReview) {
  using K = lazyfs::Kind;
  // The folder old holds no file, so only its own manifest entry can show that it exists;
  // directories derived from file paths would miss it.
  auto withFile = manifest({{"/acme/web/main.go", K::File}, {"/acme/web/old", K::Directory}});
  auto onlyDirs = manifest({{"/acme/web/old", K::Directory}});
  workspace::FileEdits ancestors;
  {
    v1::FileEdit e;
    e.set_op("upsert");
    e.set_path("/acme/web/anc/x");
    e.set_content_hash("sha256:11");
    ancestors.push_back(e);
  }
  // The ancestor edit adds /acme/web/anc/x, which makes anc an existing folder for the edits above
  // it. The anc2 case shows that this is matched by whole name, not by prefix.
  struct Case {
    const char* name;
    std::shared_ptr<const lazyfs::Manifest> base;
    workspace::FileEdits ancestors;
    workspace::FileEdits edits;
    std::string err, code;
  } cases[] = {
      {"new folder listed", withFile, {}, upserts("/acme/web/new/deep", 20),
       "new directories with added files:\n  /acme/web/new: 20 file(s) added\n", "ok"},
      {"an existing empty folder forms no group", withFile, {}, upserts("/acme/web/old", 20), "", "ok"},
      {"repeated path refused", withFile, {}, upserts("/acme/web/acme/web/x", 1),
       "new directories with added files:\n  /acme/web/acme: 1 file(s) added (repeats the slice path)\n",
       "repeated_slice_path"},
      {"a base of only folders is never reviewed", onlyDirs, {}, upserts("/acme/web/acme/web/x", 1), "", "ok"},
      {"an ancestor's folder exists", withFile, ancestors, upserts("/acme/web/anc", 20), "", "ok"},
      {"a new folder beside the ancestors' one", withFile, ancestors, upserts("/acme/web/anc2", 20),
       "new directories with added files:\n  /acme/web/anc2: 20 file(s) added\n", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, errs;
    std::istringstream in;
    cli::Runner r;
    r.Stdout = &out;
    r.Stderr = &errs;
    r.Stdin = &in;
    cli::Options opts;
    workspace::Config ws;
    ws.IncludedPaths = std::vector<std::string>{"/acme/web"};
    workspace::workspaceEdits rec;
    rec.edits = c.edits;
    // The record names main.go as its one base file in each case, so the upserts are all new and
    // the outcome depends on the manifest and the ancestors.
    rec.baseFiles = base({"/acme/web/main.go"});
    Err e = reviewLazyEdits(c.base, c.ancestors, ws, false, r, opts)(rec);
    EXPECT_EQ(c.err, errs.str());
    EXPECT_EQ(c.code, code(e));
  }
}

TEST(ReviewTest, Answers) {
  // Surrounding spaces and letter case are ignored, and a last line without a newline still
  // counts. An empty line or end of input means no, so a closed standard input never adds files.
  struct Case {
    const char* input;
    const char* code;
  } cases[] = {{"y\n", "ok"}, {" YES \n", "ok"}, {"yes", "ok"}, {"n\n", "cancelled"}, {"\n", "cancelled"},
               {"", "cancelled"}};
  for (const auto& c : cases) {
    std::ostringstream errs;
    std::istringstream in(c.input);
    cli::Runner r;
    r.Stderr = &errs;
    r.Stdin = &in;
    EXPECT_EQ(c.code, code(askToAddFiles(r))) << c.input;
    EXPECT_EQ("Add these files? [y/N] ", errs.str());
  }
}

}  // namespace
}  // namespace tw::changesets
