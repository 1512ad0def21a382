/*
 * Checks which file edits overlayEditSource reports for a layer held in memory. A test fills a
 * memView or liveView with a base manifest and layer edits, calls edits() against either the
 * caller's base or the layer's own, and compares the outcome as plain text lines. Content hashes
 * are short tags that are compared but never computed, so the one text that matters is that of
 * .gitignore. The views also record which paths were read and how often the base was asked for,
 * which lets tests prove that a costly step was skipped.
 */
#include "mount/overlay_source.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"

namespace tw::mount {
namespace {

using lazyfs::BaseEntry;
using lazyfs::Kind;
using workspace::FileMap;

// Git's octal modes for a regular file, an executable file and a symbolic link.
constexpr uint32_t kFile = 0100644, kExec = 0100755, kLink = 0120000;

// An error that carries no code gives an empty string, so a comparison with an expected code fails
// with a readable message instead of reading through null.
std::string codeOf(const Err& e) {
  auto c = AsError(e);
  return c ? c->Code : "";
}

BaseEntry dir(std::string p) { return {std::move(p), Kind::Directory, 040000, 0, "", ""}; }
// The size is 3 for each file and link, so two entries of these helpers can differ in hash, mode
// or path but never in size.
BaseEntry file(std::string p, std::string h, uint32_t mode = kFile) {
  return {std::move(p), Kind::File, mode, 3, std::move(h), ""};
}
BaseEntry link(std::string p, std::string h) { return {std::move(p), Kind::Symlink, kLink, 3, std::move(h), "t"}; }

// EXPECT rather than ASSERT, because a fatal googletest assertion can be used only in a function
// that returns void.
std::shared_ptr<const lazyfs::Manifest> manifest(std::string commit, std::vector<BaseEntry> entries) {
  auto m = lazyfs::NewManifest(std::move(commit), std::move(entries));
  EXPECT_TRUE(m) << m.error().Text();
  return *m;
}

// The layer in memory: its edits, its base manifest and readable files.
class memView : public layerView {
 public:
  std::vector<lazyfs::Edit> edits;
  // Left null, it plays a layer whose base manifest cannot be had; MissingManifestFails relies on
  // that.
  std::shared_ptr<const lazyfs::Manifest> base;
  // Text by global path, kept apart from `base` and `edits`: a file listed in the manifest still
  // fails to open with ENOENT unless its text is put here as well.
  std::map<std::string, std::string> files;
  std::vector<std::string> reads;
  int baseCalls = 0;

  std::shared_ptr<const lazyfs::Manifest> Base() override {
    ++baseCalls;
    return base;
  }
  Result<std::vector<lazyfs::Edit>> Edits() override { return edits; }
  Result<std::string> ReadFile(const Context&, const std::string& path) override {
    // Noted before the lookup, so a read that fails with ENOENT counts as a read too.
    reads.push_back(path);
    auto it = files.find(path);
    if (it == files.end()) return SysError("open", path, ENOENT);
    return it->second;
  }
};

// The same, answering as a live daemon with its base.
class liveView : public memView, public baseLookupView {
 public:
  // Tests fill in its base fields to play a live daemon. When they leave them alone, nothing but
  // the edits is set and the base has to come from Base().
  editsWithBase answer;
  Result<editsWithBase> EditsWithBase() override {
    // Copied at call time, so a test may set `edits` after it has prepared `answer`.
    answer.edits = edits;
    return answer;
  }
};

// The one included path decides what is outside the slice: /acct/web/b is inside, /acct/other/f is
// not.
workspace::Config binding() {
  workspace::Config ws;
  ws.Account = "acct";
  ws.Slice = "web";
  ws.IncludedPaths = {"/acct/web"};
  return ws;
}

// `local` is where the layer keeps its own copy of the content; it is expected back as the AbsPath
// of the file. Empty means that there is no such copy.
lazyfs::Edit up(std::string p, std::string h, uint32_t mode = kFile, std::string local = "") {
  return {"upsert", std::move(p), std::move(h), mode, std::move(local)};
}
lazyfs::Edit del(std::string p) { return {"delete", std::move(p), "", 0, ""}; }

// The caller's view of a manifest. RelPath is the global path without its leading slash, so
// /acct/web/a becomes acct/web/a. Links are included and folders are not: CallerBaseBehindTheLayer
// expects a delete for /acct/web/l and none for /acct/web/d.
FileMap filesOf(const lazyfs::Manifest& m) {
  FileMap out;
  m.Files([&](const BaseEntry& e) { out[e.Path] = {e.Path, e.Path.substr(1), e.ContentHash, e.Mode, e.Size}; });
  return out;
}

// One line for each edit, in the order reported, so a comparison checks the order as well. An
// upsert adds its hash and octal mode, as in "upsert /acct/web/b hb 100755"; other operations show
// just the path.
std::vector<std::string> lines(const workspace::workspaceEdits& w) {
  std::vector<std::string> out;
  for (const auto& e : w.edits) {
    std::string line = e.op() + " " + e.path();
    if (e.op() == "upsert") line += " " + e.content_hash() + " " + fmt::format("{:o}", e.mode());
    out.push_back(line);
  }
  return out;
}

// The usual base, commit sha256:c1. `gitignore` adds the manifest entry alone; a test that wants
// its rules applied must also put the text into the view's `files`.
std::shared_ptr<const lazyfs::Manifest> baseManifest(bool gitignore = false) {
  std::vector<BaseEntry> entries{dir("/acct"),          dir("/acct/web"),          file("/acct/web/a", "ha"),
                                 file("/acct/web/b", "hb"), link("/acct/web/l", "hl"), dir("/acct/web/d"),
                                 file("/acct/web/d/x", "hx"), file("/acct/web/d/y", "hy")};
  if (gitignore) entries.push_back(file("/acct/web/.gitignore", "hi"));
  return manifest("sha256:c1", std::move(entries));
}

Context ctx() { return Context::Background(); }

// Against the caller's base, which equals the layer's: which layer edits
// are reported, in which order, and which new files are passed over.
TEST(OverlaySource, LayerEditsAgainstTheSameBase) {
  auto v = std::make_shared<memView>();
  v->base = baseManifest(true);
  v->files["/acct/web/.gitignore"] = "*.log\n";
  // Deliberately not in path order, so that the expected list below also shows the sorting.
  v->edits = {
      del("/acct/web/never"),                       // not in the base: nothing
      up("/acct/web/a", "ha"),                      // unchanged
      up("/acct/web/b", "hb", kExec),               // mode only
      up("/acct/web/l", "hl", kFile),               // a base link held as a plain file
      up("/acct/web/d/x", "hx2", kFile, "/l/x"),    // changed
      del("/acct/web/d/y"),                         // deleted
      up("/acct/web/debug.log", "hd"),              // ignored, untracked
      up("/acct/web/ab", "hn"),                     // new
      up("/.agent-meta.json", "hm"),                // metadata, outside the slice
      up("/.git/config", "hg"),                     // version control
      up("/acct/web/nl", "ht", kLink),              // a new link
  };
  overlayEditSource src(v, binding(), "", false);
  auto got = src.edits(ctx(), "sha256:c1", filesOf(*v->base), 0);
  ASSERT_TRUE(got) << got.error().Text();
  // Sorted by path. The file b keeps its hash hb and is reported for its mode alone, 100644 to
  // 100755, while l is left out although its mode differs from the base's 120000: a link held as a
  // plain file with the same hash is no change.
  EXPECT_EQ(lines(*got), (std::vector<std::string>{
                             "upsert /acct/web/ab hn 100644",
                             "upsert /acct/web/b hb 100755",
                             "upsert /acct/web/d/x hx2 100644",
                             "delete /acct/web/d/y",
                             "upsert /acct/web/nl ht 120000",
                         }));
  // Not live (no mount root): a content without a local copy has no place
  // on disk; a link never has one.
  EXPECT_EQ(got->files.at("/acct/web/d/x").AbsPath, "/l/x");
  EXPECT_EQ(got->files.at("/acct/web/ab").AbsPath, "");
  EXPECT_EQ(got->files.at("/acct/web/nl").AbsPath, "");
  EXPECT_EQ(got->files.at("/acct/web/ab").RelPath, "acct/web/ab");
  // Measured against a base the caller already knows, the result does not name one.
  EXPECT_TRUE(got->baseCommit.empty());
}

// A reserved path, and a base file outside the binding, are refused; a new
// file written beside the slice is named and left out (see below).
TEST(OverlaySource, RefusesReservedAndOutsidePaths) {
  struct Case {
    lazyfs::Edit edit;
    const char* code;
  } cases[] = {
      {up("/acct/web/.tw/state.json", "h"), "reserved_path"},
      {del("/acct/other/a"), "outside_slice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edit.Path);
    auto v = std::make_shared<memView>();
    // The base tracks /acct/other/a, so deleting it is a real change outside the slice. Were it
    // not in the base, the delete would be a no-op like that of /acct/web/never above, and nothing
    // would be refused.
    v->base = manifest("sha256:c1", {dir("/acct"), dir("/acct/web"), dir("/acct/other"), file("/acct/other/a", "h")});
    v->edits = {c.edit};
    overlayEditSource src(v, binding(), "", false);
    auto got = src.edits(ctx(), "sha256:c1", filesOf(*v->base), 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(codeOf(got.error()), c.code) << got.error().Text();
  }
  auto v = std::make_shared<memView>();
  v->base = manifest("sha256:c1", {dir("/acct"), dir("/acct/web"), file("/acct/web/a", "h")});
  // This base has no /acct/other/f, so the upsert is a new file: it goes to outsideSlice and the
  // call still succeeds with the edit of b.
  v->edits = {up("/acct/other/f", "h"), up("/acct/web/b", "h")};
  overlayEditSource src(v, binding(), "", false);
  auto got = src.edits(ctx(), "sha256:c1", filesOf(*v->base), 0);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->edits.size(), 1u);
  EXPECT_EQ(got->edits[0].path(), "/acct/web/b");
  EXPECT_EQ(got->outsideSlice, std::vector<std::string>{"/acct/other/f"});
}

// A caller's base one commit behind the layer's: every file that differs
// between the two bases is reported with the layer's base content.
TEST(OverlaySource, CallerBaseBehindTheLayer) {
  auto v = std::make_shared<memView>();
  v->base = manifest("sha256:c2", {dir("/acct"), dir("/acct/web"), file("/acct/web/a", "ha2"), file("/acct/web/b", "hb"),
                                   file("/acct/web/c", "hc")});
  v->edits = {up("/acct/web/b", "hb3")};
  FileMap caller = filesOf(*baseManifest());
  overlayEditSource src(v, binding(), "", false);
  auto got = src.edits(ctx(), "sha256:c1", caller, 0);
  ASSERT_TRUE(got) << got.error().Text();
  // From c1 to the layer's state: a goes from ha to ha2 through the newer base, b from hb to hb3
  // through the layer's own edit, and c is new in c2. The link and the two files under d are in c1
  // but not in c2, so they become deletes although the layer never deleted them.
  EXPECT_EQ(lines(*got), (std::vector<std::string>{
                             "upsert /acct/web/a ha2 100644",
                             "upsert /acct/web/b hb3 100644",
                             "upsert /acct/web/c hc 100644",
                             "delete /acct/web/d/x",
                             "delete /acct/web/d/y",
                             "delete /acct/web/l",
                         }));
}

// A live daemon with the caller's commit and digest: its base files stand
// for the caller's, the manifest is never loaded, and contents without a
// local copy are read through the mount.
TEST(OverlaySource, LiveLayerWithTheSameBase) {
  auto v = std::make_shared<liveView>();
  v->base = baseManifest(true);
  FileMap base = filesOf(*v->base);
  v->answer.baseCommit = "sha256:c1";
  v->answer.baseFiles = base;
  // Taken over the same files the caller passes in, so both commit and digest match. This is what
  // lets the test demand below that Base() is never called.
  v->answer.baseDigest = snapshotDigest(base);
  v->answer.liveMount = true;
  v->edits = {up("/acct/web/a", "ha9"), up("/acct/web/new", "hn")};
  v->files["/acct/web/.gitignore"] = "new\n";
  overlayEditSource src(v, binding(), "/mnt/ws", false);
  auto got = src.edits(ctx(), "sha256:c1", base, 0);
  ASSERT_TRUE(got) << got.error().Text();
  // The new file is hidden by the rule "new" in .gitignore; a is tracked by the base and stays.
  EXPECT_EQ(lines(*got), (std::vector<std::string>{"upsert /acct/web/a ha9 100644"}));
  // The edit has no local copy, so the place is the mount root followed by the global path.
  EXPECT_EQ(got->files.at("/acct/web/a").AbsPath, "/mnt/ws/acct/web/a");
  EXPECT_EQ(v->baseCalls, 0);

  // With the layer's own base the result says which base it was.
  overlayEditSource own(v, binding(), "/mnt/ws", true);
  // The caller's commit and files are empty here because the layer's own base supplies both.
  auto mine = own.edits(ctx(), "", {}, 0);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->baseCommit, "sha256:c1");
  EXPECT_EQ(mine->baseFiles.size(), base.size());
}

// Without a manifest there is nothing to measure the edit against, so the call must fail and not
// report the file as new.
TEST(OverlaySource, MissingManifestFails) {
  auto v = std::make_shared<memView>();
  v->edits = {up("/acct/web/a", "h")};
  overlayEditSource src(v, binding(), "", true);
  auto got = src.edits(ctx(), "", {}, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "lazy workspace base manifest is unavailable");
}

// `old` is the source of a rename or copy. The mode stays unset, and an upsert made this way must
// still count as equal to a layer file with the same hash and mode 100644.
workspace::v1::FileEdit fe(std::string op, std::string path, std::string hash = "", std::string old = "") {
  workspace::v1::FileEdit e;
  e.set_op(std::move(op));
  e.set_path(std::move(path));
  e.set_content_hash(std::move(hash));
  e.set_old_path(std::move(old));
  return e;
}

// Against the layer's base moved through the ancestors' edits.
TEST(OverlaySource, AncestorEdits) {
  // `want` holds the edits that lead from the ancestors' result to what the layer shows. In the
  // first case the ancestors set a to hA and add z, while the untouched layer still shows ha and
  // no z; so a is put back to ha and z is deleted.
  struct Case {
    const char* name;
    workspace::FileEdits ancestors;
    std::vector<lazyfs::Edit> layer;
    std::vector<std::string> want;
  } cases[] = {
      {"upsert the layer leaves alone goes back to the base",
       {fe("upsert", "/acct/web/a", "hA"), fe("upsert", "/acct/web/z", "hZ")},
       {},
       {"upsert /acct/web/a ha 100644", "delete /acct/web/z"}},
      {"the layer made the ancestors' content",
       {fe("upsert", "/acct/web/a", "hA")},
       {up("/acct/web/a", "hA")},
       {}},
      {"delete of a folder",
       {fe("delete", "/acct/web/d")},
       {},
       {"upsert /acct/web/d/x hx 100644", "upsert /acct/web/d/y hy 100644"}},
      {"rename of a folder",
       {fe("rename", "/acct/web/e", "", "/acct/web/d")},
       {del("/acct/web/d/x"), del("/acct/web/d/y"), up("/acct/web/e/x", "hx"), up("/acct/web/e/y", "hy")},
       {}},
      {"copy keeps the source",
       {fe("copy", "/acct/web/c", "", "/acct/web/a")},
       {up("/acct/web/c", "ha")},
       {}},
      {"mkdir changes nothing", {fe("mkdir", "/acct/web/m")}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = std::make_shared<memView>();
    v->base = baseManifest();
    v->edits = c.layer;
    overlayEditSource src(v, binding(), "", true, c.ancestors);
    auto got = src.edits(ctx(), "", {}, 0);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(lines(*got), c.want);
    // The commit remains that of the layer's manifest even when the ancestors' edits have moved
    // its files.
    EXPECT_EQ(got->baseCommit, "sha256:c1");
  }

  auto v = std::make_shared<memView>();
  v->base = baseManifest();
  overlayEditSource src(v, binding(), "", true, {fe("upsert", "/acct/web/a", "hA")});
  auto got = src.edits(ctx(), "", {}, 0);
  ASSERT_TRUE(got);
  // The returned files are the moved base: hA from the ancestor, not ha from the manifest.
  EXPECT_EQ(got->baseFiles.at("/acct/web/a").ContentHash, "hA");

  // An ancestor upsert without a content hash cannot be applied to the base, so the whole call is
  // refused.
  overlayEditSource bad(v, binding(), "", true, {fe("upsert", "/acct/web/a")});
  auto refused = bad.edits(ctx(), "", {}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "invalid_patchset");
}

// A file the base tracks is reported even when a .gitignore matches it.
TEST(OverlaySource, TrackedFilesAreNeverIgnored) {
  auto v = std::make_shared<memView>();
  v->base = manifest("sha256:c1", {dir("/acct"), dir("/acct/web"), file("/acct/web/keep.log", "hk"),
                                   file("/acct/web/.gitignore", "hi")});
  v->files["/acct/web/.gitignore"] = "*.log\n";
  v->edits = {up("/acct/web/keep.log", "hk"), up("/acct/web/other.log", "ho")};
  // The ancestor's delete takes keep.log out of the moved base, but the layer's own base still
  // tracks it, which is enough to keep *.log from hiding it. The file other.log is in neither and
  // is dropped.
  overlayEditSource src(v, binding(), "", true, {fe("delete", "/acct/web/keep.log")});
  auto got = src.edits(ctx(), "", {}, 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(lines(*got), (std::vector<std::string>{"upsert /acct/web/keep.log hk 100644"}));
}

// .gitignore files are read only where the layer's edits over its base say
// one exists: the others would each cost a lookup through the mount.
TEST(OverlaySource, OnlyGitignoreFilesTheLayerHoldsAreRead) {
  // `read` is the expected outcome twice over: whether .gitignore is opened, and so whether n.log
  // is ignored.
  struct Case {
    const char* name;
    bool inBase;
    std::vector<lazyfs::Edit> gitignoreEdits;
    bool live;
    bool read;
  };
  const Case cases[] = {
      {"in the base", true, {}, false, true},
      {"in the live base files", true, {}, true, true},
      {"added by the layer", false, {up("/acct/web/.gitignore", "hi2")}, false, true},
      {"deleted by the layer", true, {del("/acct/web/.gitignore")}, false, false},
      {"nowhere", false, {}, false, false},
      {"nowhere, live", false, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = std::make_shared<liveView>();
    v->base = baseManifest(c.inBase);
    // Readable in each case, even where no .gitignore should exist. A needless read would
    // therefore succeed and be noticed, both in `reads` and by n.log going missing.
    v->files["/acct/web/.gitignore"] = "*.log\n";
    v->edits = c.gitignoreEdits;
    v->edits.push_back(up("/acct/web/n.log", "hn"));
    FileMap base = filesOf(*v->base);
    if (c.live) {
      v->answer.baseCommit = "sha256:c1";
      v->answer.baseFiles = base;
      v->answer.baseDigest = snapshotDigest(base);
      v->answer.liveMount = true;
    }
    overlayEditSource src(v, binding(), c.live ? "/mnt/ws" : "", true);
    auto got = src.edits(ctx(), "", {}, 0);
    ASSERT_TRUE(got) << got.error().Text();
    bool ignored = true;
    // Looks for n.log alone, since the layer's edit of .gitignore may be in the result as well.
    for (const auto& e : got->edits) ignored = ignored && e.path() != "/acct/web/n.log";
    EXPECT_EQ(ignored, c.read);
    int gitignoreReads = 0;
    for (const auto& r : v->reads) gitignoreReads += r == "/acct/web/.gitignore";
    // How often the file is read is left open; what matters is whether it is read at all.
    EXPECT_EQ(gitignoreReads > 0, c.read);
    if (c.live) {
      EXPECT_EQ(v->baseCalls, 0);
    }
  }
}

}  // namespace
}  // namespace tw::mount
