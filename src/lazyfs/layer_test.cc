/*
 * Checks how a lazy workspace's local layer survives on disk: a test lays down journal text and
 * content files by hand, opens the layer through the fixture, then compares the journal's bytes,
 * the files folder and the error text with what it expects. Journal lines apply in order, a
 * snapshot line replaces what came before it, and a line counts as complete only with its line
 * feed. That splits the damage tests in two: a complete bad line refuses the open, while an
 * unfinished last line is cut and the open goes on. The record tests at the end skip the folder
 * and call the encoder and decoder directly.
 */
#include "lazyfs/layer.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/test_tmpdir.h"
#include "lazyfs/errors.h"
#include "lazyfs/testing.h"

namespace tw::lazyfs {
namespace {

namespace fs = std::filesystem;
using testing::File;
using testing::MemContent;

// Both names have the accepted form, 32 lower-case hex digits; the invalid-record cases show that
// upper-case digits or a length of 31 are refused.
constexpr char kLocalA[] = "0123456789abcdef0123456789abcdef";
constexpr char kLocalB[] = "fedcba9876543210fedcba9876543210";

// Nothing is escaped here, so the arguments must already be valid inside JSON. With an empty `set`
// the member is left out, which gives the exact bytes of a fresh journal: snap("c1") is
// {"snapshot":true,"base":"c1"} and a line feed.
std::string snap(const std::string& base, const std::string& set = "") {
  return "{\"snapshot\":true,\"base\":\"" + base + "\"" + (set.empty() ? "" : ",\"set\":{" + set + "}") + "}\n";
}
std::string rec(const std::string& set) { return "{\"set\":{" + set + "}}\n"; }
// Gives one member of a set without outer braces, so several can be joined with commas inside
// rec() or snap(). The mode is decimal: 33188 is octal 0100644, a regular file with permissions
// 0644.
std::string fileSet(const std::string& path, const std::string& local) {
  return "\"" + path + "\":{\"k\":\"file\",\"m\":33188,\"l\":\"" + local + "\"}";
}
std::string refSet(const std::string& path, const std::string& hash) {
  return "\"" + path + "\":{\"k\":\"ref\",\"m\":33188,\"h\":\"" + hash + "\",\"s\":3}";
}

Options readOnly() {
  Options o;
  o.ReadOnly = true;
  return o;
}

class LayerTest : public ::testing::Test {
 protected:
  std::string layer() const { return tmp / "state/local"; }
  std::string index() const { return layer() + "/index"; }
  // Also makes the files folder, which putLocal does not do itself, so call this first. An Err is
  // true on failure while a Result is true on success, hence ASSERT_FALSE here. A failed assertion
  // leaves only this helper, not the test that called it.
  void writeIndex(const std::string& text) {
    ASSERT_FALSE(MakeDirAll(layer() + "/files", 0700));
    ASSERT_FALSE(WriteAtomicFile(index(), text, 0600));
  }
  void putLocal(const std::string& name, const std::string& data) {
    ASSERT_FALSE(WriteAtomicFile(layer() + "/files/" + name, data, 0600));
  }
  // A failed read becomes the text "<missing>", so a comparison fails with a readable value and no
  // error has to be handled in each test.
  std::string readIndex() const { return ReadFile(index()).value_or("<missing>"); }
  // `commit` has to match the base of the journal's last complete snapshot, otherwise the open
  // ends in ErrOtherBase. The manifest is built from `base`, so a test sees /f below its own
  // changes.
  Result<std::unique_ptr<FS>> open(const std::string& commit = "c1", Options opts = {}) {
    // The callback holds `this`, which is fine because layers opened in a test body are gone
    // before the fixture is. A test that sets its own Warn leaves `warnings` empty.
    if (!opts.Warn) opts.Warn = [this](const std::string& w) { warnings.push_back(w); };
    return lazyfs::Open(layer(), testing::MustManifest(commit, base), content, std::move(opts));
  }
  // The iterator throws when the layer folder does not exist, so call this only once it does. The
  // order of the result is unspecified; the tests check for a size of one before they use the
  // first path.
  std::vector<std::string> cutFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(layer())) {
      std::string n = e.path().filename().string();
      if (n.rfind("index.cut-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  tw::testing::TempDir tmp;
  std::vector<BaseEntry> base{File("/f", "sha256:base")};
  std::shared_ptr<MemContent> content = std::make_shared<MemContent>();
  std::vector<std::string> warnings;
};

TEST_F(LayerTest, OpenMakesFolderAndFreshSnapshot) {
  auto l = open();
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(readIndex(), "{\"snapshot\":true,\"base\":\"c1\"}\n");
  // The fresh snapshot line itself counts as a record.
  EXPECT_EQ((*l)->Records(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(index().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((layer() + "/files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(layer().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(warnings.empty());
}

// A complete line that does not decode refuses the layer: nothing is cut
// and no local content goes, the damaged part is copied once, and the
// error names the journal, the line and the copy.
TEST_F(LayerTest, DamagedLineIsRefusedAndKeepsEverything) {
  struct Case {
    const char* name;
    std::string head, damaged;
    size_t line;
    const char* lines;
    const char* kept;
  } cases[] = {
      {"first line", "", "{\"snapshot\":tru\n" + rec(fileSet("/a", kLocalA)) + rec(fileSet("/b", kLocalB)), 1,
       "that line and the 2 after it", "that line and the 2 after it are kept in "},
      {"mid-journal", snap("c1") + rec(fileSet("/a", kLocalA)), "not json\n" + rec(fileSet("/b", kLocalB)), 3,
       "that line and the one after it", "that line and the one after it are kept in "},
      {"last line", snap("c1") + rec(fileSet("/a", kLocalA)) + rec(fileSet("/b", kLocalB)), "not json\n", 4,
       "that line", "that line is kept in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy left by the previous case would break the count of exactly one copy below.
    fs::remove_all(layer());
    writeIndex(c.head + c.damaged);
    putLocal(kLocalA, "a");
    putLocal(kLocalB, "b");
    // The second attempt meets the copy made by the first and has to reuse it, since the bytes are
    // the same; the message then names the same path again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto l = open();
      ASSERT_FALSE(l);
      auto coded = AsError(l.error());
      ASSERT_TRUE(coded);
      EXPECT_EQ(coded->Code, "lazy_workspace_damaged");
      auto cut = cutFiles();
      ASSERT_EQ(cut.size(), 1u) << "one copy however often it is opened";
      EXPECT_EQ(ReadFile(cut[0]).value_or(""), c.damaged);
      // The decoder's own wording is taken from the error's cause, so this pins only the text
      // around it; RecordDecode checks the wording itself.
      EXPECT_EQ(coded->Message, index() + ", line " + std::to_string(c.line) + ": it does not decode: " +
                                    coded->Cause.Unwrap().Text() + " (" + c.kept + cut[0] + ")");
      EXPECT_NE(coded->Hint.find("Nothing was changed. To go on without " + std::string(c.lines) +
                                 ": tw mount --cut-journal <dir>"),
                std::string::npos)
          << coded->Hint;
      // CheckJournal must report the same error as an open, with its third argument in place of
      // the "<dir>" placeholder in the hint; 5 is the length of that placeholder.
      EXPECT_EQ(CheckJournal(layer(), {}, "/w").Text(), l.error().Text().replace(l.error().Text().find("<dir>"), 5, "/w"));
      EXPECT_EQ(readIndex(), c.head + c.damaged);
      EXPECT_TRUE(fs::exists(layer() + "/files/" + kLocalA));
      EXPECT_TRUE(fs::exists(layer() + "/files/" + kLocalB));
    }
    EXPECT_TRUE(warnings.empty());
  }
}

// Cut at the damage, the layer opens with the lines before it; the
// contents the cut lines name stay while the copy does, also through
// changes that drop contents, and go once it is deleted.
TEST_F(LayerTest, CutJournalOpensAndKeepsTheCutContents) {
  const std::string head = snap("c1") + rec(fileSet("/a", kLocalA));
  // The first line lacks two closing braces but ends in a line feed, so it is damage and not an
  // unfinished tail. The /c line after it would decode, yet it is cut as well, because reading
  // ends at the first bad line.
  const std::string damaged = "{\"set\":{\"/b\":{\"k\":\"file\",\"l\":\"" + std::string(kLocalB) + "\"}\n" +
                              rec(fileSet("/c", kLocalB));
  writeIndex(head + damaged);
  putLocal(kLocalA, "a");
  putLocal(kLocalB, "b");
  auto cut = CutDamagedJournal(layer(), {});
  ASSERT_TRUE(cut) << cut.error().Text();
  ASSERT_TRUE(*cut);
  EXPECT_EQ((*cut)->Line, 3u);
  EXPECT_EQ(ReadFile((*cut)->Copy).value_or(""), damaged);
  EXPECT_EQ(readIndex(), head);
  // With no damage left the call still succeeds, and the optional inside the result is empty.
  auto again = CutDamagedJournal(layer(), {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "nothing left to cut";
  {
    // The inner scope matters: this layer must be closed before the open further down, as a second
    // writable open is refused while the first one holds the folder.
    auto l = open();
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_TRUE((*l)->Lookup("/a"));
    EXPECT_FALSE((*l)->Lookup("/c"));
    EXPECT_TRUE(fs::exists(layer() + "/files/" + kLocalB)) << "named by the copy";
    // Once /a is restored no record names kLocalA, so its content goes at once. kLocalB is named
    // by no record either and is held only by the cut copy.
    ASSERT_TRUE((*l)->RestoreAll());
    EXPECT_FALSE(fs::exists(layer() + "/files/" + kLocalA));
    EXPECT_TRUE(fs::exists(layer() + "/files/" + kLocalB));
  }
  ASSERT_EQ(cutFiles().size(), 1u);
  fs::remove(cutFiles()[0]);
  // Deleting the copy removes nothing else by itself; the content goes when the next open collects
  // what is no longer named.
  auto l = open();
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_FALSE(fs::exists(layer() + "/files/" + kLocalB));
}

// The last line has no line feed, so the open cuts it instead of refusing the layer. Three records
// remain: the c0 snapshot, the /a line and the c1 snapshot. The last of these sets the base, which
// is why "c1" opens a journal that began on c0.
TEST_F(LayerTest, TornTailIsCutAfterLastGoodLine) {
  const std::string good = snap("c0") + rec(fileSet("/a", kLocalA)) + snap("c1", fileSet("/b", kLocalB));
  writeIndex(good + "{\"set\":{\"/c\":nu");
  putLocal(kLocalB, "b");
  auto l = open("c1");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Records(), 3u);
  EXPECT_EQ(readIndex(), good);
  EXPECT_TRUE((*l)->Lookup("/b"));
  EXPECT_FALSE((*l)->Lookup("/a")) << "replaced by the later snapshot";
  // Even an unfinished tail is copied before it is cut, byte for byte.
  ASSERT_EQ(cutFiles().size(), 1u);
  EXPECT_EQ(ReadFile(cutFiles()[0]).value_or(""), "{\"set\":{\"/c\":nu");
}

// The refusal has to come before any repair or collection: both the journal and the content it
// names must be there unchanged for an open with the right base.
TEST_F(LayerTest, OtherBaseRefusedAndJournalKept) {
  const std::string text = snap("c0") + rec(fileSet("/a", kLocalA));
  writeIndex(text);
  putLocal(kLocalA, "a");
  auto l = open("c1");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrOtherBase()));
  EXPECT_EQ(l.error().Text(), "local layer belongs to another base commit: recorded \"c0\", given \"c1\"");
  EXPECT_EQ(readIndex(), text);
  EXPECT_TRUE(fs::exists(layer() + "/files/" + kLocalA));
}

TEST_F(LayerTest, InvalidRecordsFailOpenAndCutNothing) {
  // The trailing slash is deliberate: the expected messages name the path as /acme/web, so both
  // spellings must mean the same folder.
  const std::vector<std::string> slice = {"/acme/web/"};
  struct Case {
    const char* name;
    std::string set;
    const char* want;
    // Cases that leave this empty run without included paths, so only the path and content name
    // rules can refuse them.
    std::vector<std::string> included = {};
  } cases[] = {
      {"trailing slash", fileSet("/a/", kLocalA), "lazyfs: invalid journal path \"/a/\": invalid argument"},
      {"root", "\"/\":{\"k\":\"dir\"}", "lazyfs: invalid journal path \"/\""},
      {"dot dot", "\"/a/../b\":{\"k\":\"whiteout\"}", "is not clean"},
      {"reserved", "\"/x/.tw/y\":{\"k\":\"whiteout\"}", "uses reserved .tw segment"},
      {"control character", "\"/a\\nb\":{\"k\":\"whiteout\"}", "lazyfs: invalid journal path \"/a\\nb\""},
      {"upper-case local", fileSet("/a", "0123456789ABCDEF0123456789abcdef"),
       "lazyfs: invalid local content name \"0123456789ABCDEF0123456789abcdef\" for /a: invalid argument"},
      {"short local", fileSet("/a", "0123456789abcdef0123456789abcde"), "invalid local content name"},
      // A file beside the slice is fine; one in place of its folder is not.
      {"file as the included path", fileSet("/other/x", kLocalA) + "," + fileSet("/acme/web", kLocalA),
       "lazyfs: \"/acme/web\" would be a file where the slice has its included path: invalid argument", slice},
      {"link above the included path", "\"/acme\":{\"k\":\"symlink\",\"t\":\"x\"}",
       "\"/acme\" would be a symlink where the slice has a folder above its included path /acme/web", slice},
      {"ref as the included path", refSet("/acme/web", "sha256:w"), "would be a ref where the slice has", slice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = snap("c1", refSet("/r", "sha256:r")) + rec(c.set) + rec(refSet("/s", "sha256:s"));
    writeIndex(text);
    Options opts;
    opts.Included = c.included;
    auto l = open("c1", opts);
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().Text().find(c.want), std::string::npos) << l.error().Text();
    EXPECT_TRUE(IsInvalid(l.error()));
    // Coded, naming the journal and the line.
    auto coded = AsError(l.error());
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->Code, "lazy_workspace_damaged");
    EXPECT_EQ(coded->Message.rfind(layer() + "/index, line 2: ", 0), 0u) << coded->Message;
    EXPECT_NE(coded->Hint.find("tw mount --cut-journal"), std::string::npos) << coded->Hint;
    EXPECT_EQ(CheckJournal(layer(), c.included).Text(), l.error().Text());
    EXPECT_EQ(readIndex(), text);
    for (const auto& f : cutFiles()) fs::remove(f);
    // The offline scans read past the line.
    EXPECT_EQ(RecordedBase(layer()).value_or("?"), "c1");
    auto hashes = ReferencedHashes(layer()).value_or({});
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), "sha256:s"), hashes.end());
  }
}

// Folders, removals and files beside the slice are the user's to make;
// what the reader refuses the layer never writes.
TEST_F(LayerTest, IncludedPathsStayFolders) {
  // All three entries are allowed: a folder above the included path, a removal of the included
  // path itself, and a file outside it.
  writeIndex(snap("c1") + rec("\"/acme\":{\"k\":\"dir\"},\"/acme/web\":{\"k\":\"whiteout\"}," +
                              fileSet("/notes", kLocalA)));
  putLocal(kLocalA, "a");
  Options opts;
  opts.Included = {"/acme/web"};
  auto l = open("c1", opts);
  ASSERT_TRUE(l) << l.error().Text();
  const std::string before = readIndex();
  // A link in place of the included folder must fail before anything is written, so the journal
  // stays as it was and the earlier removal still hides the path. Mkdir on the same path is
  // accepted, since a folder keeps the rule.
  Err e = (*l)->Symlink("x", "/acme/web");
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsInvalid(e)) << e.Text();
  EXPECT_EQ(readIndex(), before);
  EXPECT_FALSE((*l)->Lookup("/acme/web"));
  ASSERT_FALSE((*l)->Mkdir("/acme/web", 0755));
  EXPECT_TRUE((*l)->Lookup("/acme/web"));
}

// Pins the limit from both sides: 1000 records are left alone on open, and 1001 are rewritten as a
// single snapshot.
TEST_F(LayerTest, CompactsPastAThousandRecords) {
  for (int n : {1000, 1001}) {
    SCOPED_TRACE(n);
    std::string text = snap("c1");
    // The snapshot plus n - 1 lines make n records spread over seven paths. For n = 1001 the last
    // i is 1000, and 1000 % 7 is 6, so /p6 must end with sha256:1000.
    for (int i = 1; i < n; ++i) text += rec(refSet("/p" + std::to_string(i % 7), "sha256:" + std::to_string(i)));
    writeIndex(text);
    auto l = open();
    ASSERT_TRUE(l) << l.error().Text();
    if (n == 1000) {
      EXPECT_EQ((*l)->Records(), 1000u);
      EXPECT_EQ(readIndex(), text);
    } else {
      EXPECT_EQ((*l)->Records(), 1u);
      std::string got = readIndex();
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
      EXPECT_EQ(got.rfind("{\"snapshot\":true,\"base\":\"c1\",\"set\":{\"/p0\":", 0), 0u) << got;
      EXPECT_EQ((*l)->Lookup("/p6")->hash, "sha256:1000") << "the last record of /p6 wins";
    }
  }
}

// Opening deletes the content that no record or cut copy names, here kLocalB. The hash list holds
// only sha256:r, because the /a entry has a local name and no hash.
TEST_F(LayerTest, GarbageCollectionAndReferencedHashes) {
  writeIndex(snap("c1", fileSet("/a", kLocalA) + "," + refSet("/r", "sha256:r")));
  putLocal(kLocalA, "a");
  putLocal(kLocalB, "unnamed");
  auto l = open();
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(fs::exists(layer() + "/files/" + kLocalA));
  EXPECT_FALSE(fs::exists(layer() + "/files/" + kLocalB));
  EXPECT_EQ(ReferencedHashes(layer()).value_or({}), (std::vector<std::string>{"sha256:r"}));
}

// A null takes the path out of the set, so sha256:y goes with /c, while sha256:x stays because /b
// still names it. A hash that two paths share is listed once.
TEST_F(LayerTest, ReferencedHashesFollowsNulls) {
  writeIndex(snap("c1", refSet("/a", "sha256:x") + "," + refSet("/b", "sha256:x") + "," + refSet("/c", "sha256:y")) +
             rec("\"/a\":null,\"/c\":null"));
  EXPECT_EQ(ReferencedHashes(layer()).value_or({}), (std::vector<std::string>{"sha256:x"}));
  // A missing folder is an empty answer and not an error. The "?" fallbacks would show up if the
  // calls failed, so a failure cannot pass for an empty result.
  EXPECT_EQ(ReferencedHashes(tmp / "missing").value_or({"?"}), std::vector<std::string>{});
  EXPECT_EQ(RecordedBase(tmp / "missing").value_or("?"), "");
}

// The objects a damaged line or a cut copy names stay pinned, and the
// lines after the damage still count.
TEST_F(LayerTest, ReferencedHashesKeepWhatDamagedLinesAndCutCopiesName) {
  writeIndex(snap("c1", refSet("/a", "sha256:a")) + "{\"set\":{\"/b\":{\"k\":\"ref\",\"h\":\"sha256:b\"}\n" +
             rec(refSet("/c", "sha256:c")));
  // This copy is made by hand; its index.cut- prefix is enough for the scan to count it.
  ASSERT_FALSE(WriteAtomicFile(layer() + "/index.cut-x", rec(refSet("/d", "sha256:d")), 0600));
  EXPECT_EQ(ReferencedHashes(layer()).value_or({}),
            (std::vector<std::string>{"sha256:a", "sha256:b", "sha256:c", "sha256:d"}));
}

// Without its line feed the last line still decodes, and the readers differ on it: RecordedBase
// takes its c1, ReferencedHashes leaves out its sha256:b, and a writable open stays on c0 and cuts
// it.
TEST_F(LayerTest, LastLineWithoutLineFeed) {
  const std::string head = snap("c0", refSet("/a", "sha256:a"));
  std::string last = snap("c1", refSet("/b", "sha256:b"));
  last.pop_back();
  writeIndex(head + last);
  EXPECT_EQ(RecordedBase(layer()).value_or("?"), "c1");
  EXPECT_EQ(ReferencedHashes(layer()).value_or({}), (std::vector<std::string>{"sha256:a"}));
  auto l = open("c0");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(readIndex(), head);
}

// The links point at real folders, so the refusal is about the link itself and not about a missing
// target. The layer folder and the files folder inside it are checked separately.
TEST_F(LayerTest, SymbolicLinksRefused) {
  ASSERT_FALSE(MakeDirAll(tmp / "real/files", 0700));
  ASSERT_FALSE(MakeDirAll(tmp / "state", 0700));
  fs::create_directory_symlink(tmp / "real", layer());
  auto l = open();
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Text().find("is not a real directory"), std::string::npos) << l.error().Text();
  EXPECT_FALSE(RecordedBase(layer()));

  // Removes just the link; the folder it points to stays and serves as the second link's target.
  fs::remove(layer());
  ASSERT_FALSE(MakeDirAll(layer(), 0700));
  fs::create_directory_symlink(tmp / "real/files", layer() + "/files");
  l = open();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "lazyfs: " + layer() + "/files is not a real directory: invalid argument");
}

TEST_F(LayerTest, CloseTwice) {
  auto l = open();
  ASSERT_TRUE(l);
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE((*l)->Close());
}

// Only one writable layer may hold the folder at a time. The added "torn" has no line feed, so an
// open that got through would cut it; unchanged text and no copy prove that the refusal comes
// before any repair.
TEST_F(LayerTest, SecondOpenIsRefusedAndChangesNothing) {
  auto first = open();
  ASSERT_TRUE(first) << first.error().Text();
  // Damage the journal behind the owner's back: a second opener must not
  // repair it.
  const std::string text = readIndex() + "torn";
  ASSERT_FALSE(WriteAtomicFile(index(), text, 0600));
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLayerBusy())) << second.error().Text();
  EXPECT_EQ(readIndex(), text);
  EXPECT_TRUE(cutFiles().empty());

  // A read-only opener reads without repairing.
  auto reader = open("c1", readOnly());
  ASSERT_TRUE(reader) << reader.error().Text();
  // The reader skips the unfinished tail in memory and counts only the snapshot, leaving the file
  // as it is.
  EXPECT_EQ((*reader)->Records(), 1u);
  EXPECT_EQ(readIndex(), text);
  EXPECT_EQ(FileErrno((*reader)->Mkdir("/x")), EROFS);

  // Close frees the folder although `first` still exists, and the open reader does not stand in
  // the way of the next writer.
  ASSERT_FALSE((*first)->Close());
  auto third = open();
  ASSERT_TRUE(third) << third.error().Text();
}

// A read-only open must not create the folder; it shows the base files with no changes. The
// fallback of one Edit keeps a failed Edits call from passing as an empty list.
TEST_F(LayerTest, ReadOnlyOfMissingFolderIsEmpty) {
  auto l = open("c1", readOnly());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_FALSE(fs::exists(layer()));
  EXPECT_TRUE((*l)->Lookup("/f"));
  EXPECT_EQ((*l)->Edits().value_or({Edit{}}), std::vector<Edit>{});
}

TEST_F(LayerTest, FailedCompactionKeepsOldJournal) {
  auto l = open();
  ASSERT_TRUE(l);
  ASSERT_FALSE((*l)->Mkdir("/d"));
  const std::string before = readIndex();
  // Put a non-empty folder where the journal was, so that the rename of
  // index.tmp over it fails; the open journal itself moves aside.
  fs::rename(index(), layer() + "/index.keep");
  ASSERT_FALSE(MakeDirAll(index() + "/x", 0700));
  Err e = (*l)->Compact();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("rename"), std::string::npos) << e.Text();
  EXPECT_FALSE(fs::exists(layer() + "/index.tmp"));
  // The old journal stays in force: the next change lands in it.
  ASSERT_FALSE((*l)->Mkdir("/e"));
  // Renaming a file does not affect a descriptor already open on it, so the layer goes on
  // appending to what is now index.keep. The expected text is the old journal plus one line for
  // /e.
  EXPECT_EQ(ReadFile(layer() + "/index.keep").value_or(""), before + rec("\"/e\":{\"k\":\"dir\"}"));
}

// Pins the exact bytes of a record: a fixed member order, empty fields left out, and <, & and >
// escaped. Paths are in byte order, so "/B" comes before "/a". The encoder adds no line feed.
TEST_F(LayerTest, RecordForm) {
  record r;
  r.Snapshot = true;
  r.Base = "sha256:<&>";
  // Fills every field so that none can drop out of the round trip unnoticed; the octal mode
  // 0100755 is written as decimal 33261.
  localEntry full{"file", 0100755, "sha256:h", 5, kLocalA, "t", true};
  r.Set["/b"] = full;
  r.Set["/B"] = std::nullopt;
  localEntry w;
  w.Kind = "whiteout";
  r.Set["/a"] = w;
  std::string line;
  appendRecordJSON(line, r);
  EXPECT_EQ(line, std::string("{\"snapshot\":true,\"base\":\"sha256:\\u003c\\u0026\\u003e\",\"set\":{\"/B\":null,") +
                      "\"/a\":{\"k\":\"whiteout\"},\"/b\":{\"k\":\"file\",\"m\":33261,\"h\":\"sha256:h\",\"s\":5,\"l\":\"" +
                      kLocalA + "\",\"t\":\"t\",\"o\":true}}}");
  auto back = decodeRecord(line);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Base, r.Base);
  EXPECT_EQ(back->Set, r.Set);
  // A link's target that is not UTF-8 comes back byte for byte.
  record link;
  localEntry l;
  l.Kind = "symlink";
  // The byte fe cannot occur in UTF-8, so the target is written as hex in "th": the four bytes 61
  // fe 2f 62.
  l.Target = std::string("a\xfe/b", 4);
  link.Set["/l"] = l;
  std::string linkLine;
  appendRecordJSON(linkLine, link);
  EXPECT_NE(linkLine.find(R"("th":"61fe2f62")"), std::string::npos) << linkLine;
  auto linkBack = decodeRecord(linkLine);
  ASSERT_TRUE(linkBack) << linkBack.error().Text();
  EXPECT_EQ(linkBack->Set, link.Set);
  // A "th" that is not hex refuses the record, even with a usable "t" beside it.
  EXPECT_FALSE(decodeRecord(R"({"set":{"/l":{"k":"symlink","t":"x","th":"zz"}}})"));
  // Readers accept any order.
  auto reordered = decodeRecord(R"({"set":{"/x":{"o":true,"k":"dir"}},"snapshot":false})");
  ASSERT_TRUE(reordered);
  EXPECT_TRUE(reordered->Set.at("/x")->Opaque);
}

// A damaged journal line is refused with where it went wrong, at any depth;
// null members keep their defaults except in the set, where null is a removal.
TEST(RecordDecode, NullsAndErrorsAtEachDepth) {
  // /a stays in the set with an empty value, which marks the removal. In /b the member "k" comes
  // twice, and the later "dir" takes effect after the null was passed over.
  auto nulls = decodeRecord(R"({"snapshot":null,"base":null,"set":{"/a":null,"/b":{"k":null,"s":null,"k":"dir"}}})");
  ASSERT_TRUE(nulls) << nulls.error().Text();
  EXPECT_FALSE(nulls->Snapshot);
  EXPECT_EQ(nulls->Set.at("/a"), std::nullopt);
  EXPECT_EQ(nulls->Set.at("/b")->Kind, "dir");
  // A bare null, with spaces around it, decodes without an error.
  EXPECT_TRUE(decodeRecord(" null "));

  // Offsets are in bytes from 0: in {"snapshot":1} the 1 stands at offset 12. Input that ends too
  // early and numbers out of range are reported without an offset.
  struct {
    const char* line;
    const char* want;
  } const kCases[] = {
      {"", "invalid JSON: unexpected end of input"},
      {"null x", "invalid JSON at offset 5: unexpected data after the value"},
      {"[]", "invalid JSON at offset 0: expected '{'"},
      {R"({"snapshot":1})", "invalid JSON at offset 12: expected true or false"},
      {R"({"base":"b",})", "invalid JSON at offset 12: expected a member name"},
      {R"({"set":[]})", "invalid JSON at offset 7: expected '{'"},
      {R"({"set":{"/a":[]}})", "invalid JSON at offset 13: expected '{'"},
      {R"({"set":{"/a":{"m":-1}}})", "invalid JSON: number -1 is out of range for an unsigned integer up to 4294967295"},
      {R"({"set":{"/a":{"s":1.5}}})", "invalid JSON: number 1.5 is not a 64-bit integer"},
      {R"({"set":{"/a":{"k":"file"})", "invalid JSON: unexpected end of input"},
      {R"({"set":{}} x)", "invalid JSON at offset 11: unexpected data after the value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto got = decodeRecord(c.line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace tw::lazyfs
