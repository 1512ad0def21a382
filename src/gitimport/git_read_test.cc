// The parsers and edit builders of the local import over recorded git
// output, and the repository paths they give.
#include "gitimport/git_read.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/test_tmpdir.h"
#include "proto/core/v1/changeset.pb.h"

namespace tw::gitimport {
namespace {

namespace v1 = tarnwick::core::v1;

// The first twelve digits, "0123456789ab", are what the expected texts below contain, because
// messages and substitute subjects carry the id shortened by ShortCommitID.
const std::string kID = "0123456789abcdef0123456789abcdef01234567";

// Body comes from the full message rather than from the subject field: "fix\n\nwhy it broke\n  \n"
// is first trimmed on the right to "fix\n\nwhy it broke", then everything after the first newline
// is trimmed to "why it broke". A message of one line has no newline left after the first trim, so
// its body is empty.
TEST(CommitMetaTest, Table) {
  struct Case {
    const char* name;
    std::string subject, body, date;
    // An empty wantAt means the date did not parse: AuthoredAt then stays empty and the commit is
    // still accepted. Dates that parse are expected in UTC, so 23:30 at -05:00 on 31 December
    // becomes 04:30 on 1 January of the next year.
    std::string wantSubject, wantBody, wantFull, wantAt;
  };
  const std::vector<Case> cases = {
      {"one line", "fix", "fix\n\n", "2024-05-01T10:00:00+02:00", "fix", "", "fix", "2024-05-01T08:00:00Z"},
      {"body kept", "fix", "fix\n\nwhy it broke\n  \n", "2024-05-01T10:00:00Z", "fix", "why it broke",
       "fix\n\nwhy it broke", "2024-05-01T10:00:00Z"},
      {"empty subject", "  ", "", "not a date", "Import git commit 0123456789ab", "", "", ""},
      {"zone west", "x", "x", "2024-12-31T23:30:00-05:00", "x", "", "x", "2025-01-01T04:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Name and email carry stray blanks and a newline here, so each row also checks that both are
    // trimmed.
    auto m = parseLocalImportCommitMeta(kID, " Ada ", "ada@example.com\n", c.date, c.subject, c.body);
    EXPECT_EQ(c.wantSubject, m.Subject);
    EXPECT_EQ(c.wantBody, m.Body);
    EXPECT_EQ(c.wantFull, m.FullMessage);
    EXPECT_EQ(c.wantAt, m.AuthoredAt);
    EXPECT_EQ("Ada", m.AuthorName);
    EXPECT_EQ("ada@example.com", m.AuthorEmail);
  }
  // A Latin-1 author of a commit without encoding header still makes text
  // the server accepts.
  auto m = parseLocalImportCommitMeta(kID, "Ren\xe9", "r@x", "", "caf\xe9", "caf\xe9");
  // Byte 0xE9 is a Latin-1 letter but opens a three-byte sequence in UTF-8, so alone at the end it
  // is invalid. It becomes U+FFFD, which is written as the bytes EF BF BD.
  EXPECT_EQ("Ren\xef\xbf\xbd", m.AuthorName);
  EXPECT_EQ("caf\xef\xbf\xbd", m.Subject);
}

// Backslashes are judged in two ways. "a\b.txt" keeps its backslash as part of one name, yet
// "a\..\..\..\x" is refused although it holds no slash, because the path rule also splits at
// backslashes when it looks for segments that climb or are reserved.
TEST(ImportRepoPathTest, EveryPathStaysUnderTheMount) {
  struct Case {
    const char* name;
    std::string gitPath;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"plain", "src/a.c", "/zorn/vendor/lib/src/a.c"},
      {"starts with the account", "zorn/docs/a.md", "/zorn/vendor/lib/zorn/docs/a.md"},
      {"backslash is a name character", "a\\b.txt", "/zorn/vendor/lib/a\\b.txt"},
      {"backslash climbs", "a\\..\\..\\..\\x", ""},
      {"dot dot", "../x", ""},
      {"dot", "a/./b", ""},
      {"reserved", "sub/.tw/state.json", ""},
      {".git", ".git/config", ""},
      {".GIT in a folder", "sub/.GIT/hooks/post-checkout", ""},
      {"git~1", "git~1/config", ""},
      {".git behind a backslash", "sub\\.git\\config", ""},
      {"a name over 255 bytes", "d/" + std::string(5000, 'n'), ""},
      {".github is a name like any other", ".github/workflows/ci.yml", "/zorn/vendor/lib/.github/workflows/ci.yml"},
      {"latin-1 name", "caf\xe9.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = importRepoPath("/zorn/vendor/lib", kID, c.gitPath);
    if (c.want.empty()) {
      ASSERT_FALSE(p.ok());
      auto coded = AsError(p.error());
      ASSERT_TRUE(coded);
      EXPECT_EQ("invalid_import_path", coded->Code);
      EXPECT_NE(std::string::npos, coded->Message.find("0123456789ab")) << coded->Message;
      // The row with 5000 letters needs this bound: a path text above 160 bytes goes into the
      // message in its cut form, so a hostile or broken history cannot blow up the error.
      EXPECT_LT(coded->Message.size(), 300u) << coded->Message;
    } else {
      ASSERT_TRUE(p.ok()) << p.error().Text();
      EXPECT_EQ(c.want, *p);
    }
  }
}

// README.md and copy.md share blob aaa, so four files give three ids to upload, in the order first
// met. The submodule record has the type "commit", not "blob", and leaves neither a file nor an
// id.
TEST(TreeRecordsTest, BlobsOnlyWithModesAndIDsOnce) {
  std::string out = std::string("100644 blob aaa\tREADME.md") + '\0' + "100755 blob bbb\tbin/run" + '\0' +
                    "120000 blob ccc\tlink" + '\0' + "160000 commit ddd\tvendor/sub" + '\0' +
                    "100644 blob aaa\tcopy.md" + '\0';
  localSnapshot snap;
  std::set<std::string> seen;
  std::vector<std::string> list;
  ASSERT_FALSE(parseLocalGitTreeRecords(out, "/zorn/m", kID, snap, seen, list));
  EXPECT_EQ((std::vector<std::string>{"aaa", "bbb", "ccc"}), list);
  // The size is checked before the lookups below because operator[] on a map inserts an empty
  // entry for a path it does not hold, which would change the count.
  ASSERT_EQ(4u, snap.size());
  EXPECT_EQ(0100755u, snap["/zorn/m/bin/run"].Mode);
  EXPECT_EQ(0120000u, snap["/zorn/m/link"].Mode);
  EXPECT_EQ("bin/run", snap["/zorn/m/bin/run"].GitPath);
  EXPECT_FALSE(snap.count("/zorn/m/vendor/sub"));

  // The record is rejected for its missing tab before anything is stored, so reusing the filled
  // snapshot and id list from above does no harm.
  Err e = parseLocalGitTreeRecords(std::string("100644 blob aaa no tab") + '\0', "/zorn/m", kID, snap, seen, list);
  EXPECT_EQ("malformed ls-tree record \"100644 blob aaa no tab\"", e.Text());
}

// Tokens of a diff-tree stream, as git writes them after NUL splitting.
std::vector<std::string> header(const std::string& subject) {
  // The header has seven fields parted by 0x1F, with the body last. The literals are split after
  // "\x1f" on purpose: a hex escape takes in all hex digits that follow, so "\x1fAda" in one piece
  // would not be the separator and a name.
  return {"COMMIT\x1f" + kID + "\x1f" + "Ada\x1f" + "ada@x\x1f" + "2024-05-01T10:00:00Z\x1f" + subject + "\x1f" +
          subject + "\n"};
}

// What the sink received: blobs[i] belongs to commits[i]. Commits handed over before a failure
// stay here beside err.
struct deltaRun {
  std::vector<std::vector<std::string>> blobs;
  std::vector<pendingLocalCommit> commits;
  Err err;
};

// Feeds the tokens to the parser with made-up pairs: pair i has position i + 2 and commit id "c"
// plus i. The parser takes ids from the pairs, not from the header, so results show c0 and c1
// although each header carries kID.
deltaRun runDeltas(std::vector<std::string> tokens, size_t pairs) {
  std::vector<localGitCommitPair> ps;
  for (size_t i = 0; i < pairs; i++) ps.push_back({static_cast<int>(i) + 2, "prev" + std::to_string(i), "c" + std::to_string(i)});
  size_t at = 0;
  deltaRun out;
  out.err = parseLocalGitDeltas(
      [&](std::string* tok, Err*) {
        // False with the error left unset means a clean end of the stream. When it comes where a
        // path is due, the parser prints "<nil>" as the cause, as the "no path" row below expects.
        if (at == tokens.size()) return false;
        *tok = tokens[at++];
        return true;
      },
      ps, "/zorn/m", [&](std::vector<std::string> b, pendingLocalCommit c) -> Err {
        out.blobs.push_back(std::move(b));
        out.commits.push_back(std::move(c));
        return {};
      });
  return out;
}

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(DeltaStreamTest, ChangesByStatusAndMode) {
  const std::string z(40, '0');
  // A raw record is the old mode, new mode, old id, new id and status, with the path as the next
  // token. The parser drops one leading newline from a token, which the first record here
  // exercises.
  auto tokens = cat({header("first"),
                     {"\n:100644 100644 aaa bbb M", "src/a.c",             // changed
                      ":000000 100755 " + z + " ccc A", "run.sh",            // added, executable
                      ":100644 000000 ddd " + z + " D", "gone.txt",          // deleted
                      ":100644 160000 eee fff T", "was-file",                // file -> submodule: deleted
                      ":160000 100644 fff ggg T", "was-sub",                 // submodule -> file: upserted
                      ":000000 160000 " + z + " hhh A", "new-sub",           // submodule added: nothing
                      ":160000 000000 hhh " + z + " D", "old-sub",           // submodule removed: nothing
                      ":100644 100644 aaa bbb M", "dup.c"},                  // blob bbb listed once
                     header(""),                                             // an empty commit still arrives
                     header("third"),
                     {":100644 120000 iii jjj T", "link"}});
  auto r = runDeltas(tokens, 3);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(3u, r.commits.size());
  const auto& c0 = r.commits[0];
  EXPECT_EQ("c0", c0.gitCommitID);
  EXPECT_EQ(2, c0.position);
  // "was-file" counts as deleted because a submodule took its place and submodules are not
  // imported. The order is that of a sorted set, not of the stream.
  EXPECT_EQ((std::vector<std::string>{"gone.txt", "was-file"}), c0.deleted);
  EXPECT_EQ((std::vector<std::string>{"dup.c", "run.sh", "src/a.c", "was-sub"}), c0.upsertGitPaths);
  // src/a.c and dup.c both end at blob bbb, which is listed once per commit, at its first use.
  EXPECT_EQ((std::vector<std::string>{"bbb", "ccc", "ggg"}), r.blobs[0]);
  EXPECT_EQ(0100755u, c0.snapshot.at("/zorn/m/run.sh").Mode);
  EXPECT_TRUE(r.commits[1].snapshot.empty());
  // With an empty subject the text is built from the pair's id, c1, which is already too short to
  // be cut.
  EXPECT_EQ("Import git commit c1", r.commits[1].meta.Subject);
  EXPECT_EQ(0120000u, r.commits[2].snapshot.at("/zorn/m/link").Mode);
}

TEST(DeltaStreamTest, BrokenStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    size_t pairs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"record first", {":100644 100644 a b M", "x"}, 1, "git diff-tree file record before commit header"},
      {"extra header", cat({header("a"), header("b")}), 1, "unexpected extra commit in git diff-tree stream"},
      {"short header", {"COMMIT\x1f" "abc\x1fonly"}, 1, "malformed git diff-tree commit header"},
      {"stray token", cat({header("a"), {"hello"}}), 1, "unexpected git diff-tree token \"hello\""},
      {"short raw", cat({header("a"), {":100644 100644 a M"}}), 1, "malformed git diff-tree raw header \":100644 100644 a M\""},
      {"no path", cat({header("a"), {":100644 100644 a b M"}}), 1, "missing path in git diff-tree stream: <nil>"},
      {"bad mode", cat({header("a"), {":100644 10x644 a b M", "p"}}), 1, "invalid git file mode \"10x644\" for p: "},
      {"escaping path", cat({header("a"), {":000000 100644 a b A", "a\\..\\..\\..\\x"}}), 1,
       "git commit c0 has the path"},
      {"too few", header("a"), 2, "git diff-tree emitted 1 of 2 commit(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runDeltas(c.tokens, c.pairs);
    ASSERT_TRUE(r.err);
    // rfind from position 0 can match at the very start only, so want is a prefix. That lets the
    // "bad mode" row stop before the number parser's own wording.
    EXPECT_EQ(0u, r.err.Text().rfind(c.want, 0)) << r.err.Text();
  }
}

// A reader that gives up kills git while the writer still feeds it pairs:
// the writer must end with an error, not the whole program with SIGPIPE.
TEST(DeltaStreamTest, GivingUpWhileGitIsStillFedEndsWithTheSinksError) {
  testing::TempDir tmp;
  auto git = [&](std::vector<std::string> args) {
    ProcessOptions o;
    // The identity is passed on the command line so that committing does not depend on the git
    // configuration of the machine.
    o.argv = {"git", "-C", tmp.path(), "-c", "user.name=z", "-c", "user.email=z@x"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = RunProcess(o);
    EXPECT_TRUE(r.ok() && r->status.Success()) << (r ? r->err : r.error().Text());
    return r ? TrimSpace(r->out) : "";
  };
  git({"init", "-q"});
  git({"commit", "-q", "--allow-empty", "-m", "one"});
  std::string first = git({"rev-parse", "HEAD"});
  git({"commit", "-q", "--allow-empty", "-m", "two"});
  std::string second = git({"rev-parse", "HEAD"});
  // Far more input than a pipe holds, so the writer is blocked in a write
  // when git is killed.
  std::vector<localGitCommitPair> pairs;
  // Each pair becomes a line of two 40-digit ids, a space and a newline, 82 bytes, so 20000 pairs
  // make about 1.6 MB.
  for (int i = 0; i < 20000; i++) pairs.push_back({i + 1, first, second});
  int calls = 0;
  Err e = streamLocalGitDeltas(Context::Background(), tmp.path(), pairs, "/zorn/m",
                               [&](std::vector<std::string>, pendingLocalCommit) {
                                 calls++;
                                 return MakeError("publish failed");
                               });
  ASSERT_TRUE(e);
  EXPECT_EQ("publish failed", e.Text());
  // Commits are held in groups of 256. The first group is handed to the sink when the second is
  // full, and the sink's first error ends the reading, so no further commit reaches it.
  EXPECT_EQ(1, calls);
}

TEST(EditsTest, InitialSnapshotAgainstMountedFiles) {
  blobMetaMap blobs = {{"g1", {"b1", "sha256:1", 1}}, {"g2", {"b2", "sha256:2", 1}}, {"g3", {"b3", "sha256:3", 1}}};
  localSnapshot snap = {{"/m/same", {"/m/same", "same", "g1", 0100644}},
                        {"/m/chmod", {"/m/chmod", "chmod", "g2", 0100755}},
                        {"/m/new", {"/m/new", "new", "g3", 0100644}}};
  mountedFileMap mounted = {{"/m/same", {"sha256:1", 0100644}},
                            {"/m/chmod", {"sha256:2", 0100644}},
                            {"/m/old", {"sha256:9", 0100644}}};
  auto edits = diffInitialLocalSnapshot(mounted, snap, blobs);
  ASSERT_TRUE(edits.ok()) << edits.error().Text();
  std::vector<std::string> got;
  for (const auto& e : *edits) got.push_back(e.op() + " " + e.path() + " " + e.blob_id());
  // Edits follow path order. /m/same matches in hash and mode and gives none, while /m/chmod has
  // the same content but a new mode and is upserted. A delete carries no blob id, hence the
  // trailing space.
  EXPECT_EQ((std::vector<std::string>{"upsert /m/chmod b2", "upsert /m/new b3", "delete /m/old "}), got);

  // One file without its uploaded blob fails the whole call, rather than returning the edits
  // already built for earlier paths.
  blobs.erase("g3");
  auto missing = diffInitialLocalSnapshot(mounted, snap, blobs);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("missing uploaded blob metadata for /m/new (g3)", missing.error().Text());
}

TEST(EditsTest, DeltaEditsSortedWithDeletesFirst) {
  blobMetaMap blobs = {{"g1", {"b1", "sha256:1", 1}}};
  localSnapshot snap = {{"/zorn/m/moved", {"/zorn/m/moved", "moved", "g1", 0100644}}};
  auto edits = buildDeltaLocalEdits("/zorn/m", kID, {"moved", "old"}, {"moved"}, snap, blobs);
  ASSERT_TRUE(edits.ok()) << edits.error().Text();
  std::vector<std::string> got;
  for (const auto& e : *edits) got.push_back(e.op() + " " + e.path());
  // "moved" is in both lists, but the snapshot holds it, so it gets one delete and not two. Edits
  // sort by path and then by op, and "delete" sorts before "upsert", so the old entry goes before
  // the new one comes.
  EXPECT_EQ((std::vector<std::string>{"delete /zorn/m/moved", "upsert /zorn/m/moved", "delete /zorn/m/old"}), got);
}

TEST(TreeNamesTest, BadEntries) {
  const std::string h20(20, '\x01'), h32(32, '\x02');
  struct Case {
    const char* name;
    std::string raw;
    // Raw tree entries store the hash as bytes without a length, 20 for SHA-1 and 32 for SHA-256,
    // so the caller has to say where the next entry begins.
    size_t hashBytes;
    // No value means the tree has no bad entry. An empty string is a finding of its own, an entry
    // whose name is empty, so the two must not be merged.
    std::optional<std::string> want;
    bool twice = false;
    bool fileAndFolder = false;
  };
  const Case cases[] = {
      {"plain", "100644 a.txt" + std::string(1, '\0') + h20 + "40000 d" + std::string(1, '\0') + h20, 20, std::nullopt},
      {"empty tree", "", 20, std::nullopt},
      {"slash in the second", "100644 a" + std::string(1, '\0') + h20 + "100644 x/y" + std::string(1, '\0') + h20, 20,
       "x/y"},
      {"sha-256 hashes", "100644 a" + std::string(1, '\0') + h32 + "40000 b/" + std::string(1, '\0') + h32, 32, "b/"},
      // A cut tree answers its rest instead of reading past it.
      {"cut hash", "100644 a" + std::string(1, '\0') + "xx", 20, "100644 a" + std::string(1, '\0') + "xx"},
      {"a file and a folder of one name", "100644 a" + std::string(1, '\0') + h20 + "40000 a" + std::string(1, '\0') + h20,
       20, "a", true, true},
      {"two files of one name",
       "100644 a.txt" + std::string(1, '\0') + h20 + "100644 a.txt" + std::string(1, '\0') + h20, 20, "a.txt", true},
      {"an empty name", "100644 a" + std::string(1, '\0') + h20 + "100644 " + std::string(1, '\0') + h20, 20, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = findBadTreeEntry(c.raw, c.hashBytes);
    EXPECT_EQ(c.want, got ? std::optional<std::string>(got->name) : std::nullopt);
    if (got) {
      EXPECT_EQ(c.twice, got->twice);
      EXPECT_EQ(c.fileAndFolder, got->fileAndFolder);
    }
  }
}

}  // namespace
}  // namespace tw::gitimport
