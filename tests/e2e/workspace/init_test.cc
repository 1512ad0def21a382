// `tw init` through the real binary against the test server: what a new
// workspace holds, the counts, text and JSON, large files, and failures
// that leave the folder as it was.
#include <fstream>
#include <thread>

#include "proto/core/v1/blob.pb.h"
#include "proto/core/v1/repository.pb.h"
#include "server/journal.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// 1,048,576 bytes. The tests multiply it to put file sizes at 4 MiB, one byte past it, and at 5
// MiB.
constexpr int64_t kMiB = 1 << 20;

// Adds nothing to WorkspaceE2E; it only gives these tests a suite name of their own. gtest builds
// a new fixture object for each test, so each one calls Start() before it commits or runs tw.
class InitE2E : public WorkspaceE2E {};

TEST_F(InitE2E, ChecksOutASliceMixingModesLinksAndFolders) {
  Start();
  // Eight files and one empty folder lie under /acme/app. The eight hold six distinct contents:
  // both links hold "guide.md", and same1.txt and same2.txt hold "same". That is where the 8 files
  // and 6 misses below come from.
  std::string head = Commit({
      {"/acme/app/README.md", File("hello\n")},
      {"/acme/app/bin/run.sh", File("#!/bin/sh\n", 0100755)},
      {"/acme/app/docs/guide.md", File("guide")},
      {"/acme/app/docs/link.md", File("guide.md", 0120000)},  // a FILE whose mode makes it a link
      {"/acme/app/docs/server-link", ServerLink("guide.md")},  // the server's SYMLINK kind: a link too
      {"/acme/app/escape", File("../../../etc/passwd", 0120000)},  // unsafe: kept as text
      {"/acme/app/empty", EmptyFolder()},
      {"/acme/app/same1.txt", File("same")},
      {"/acme/app/same2.txt", File("same")},
      {"/acme/other/x", File("not in the slice")},
  });
  fs::path ws = MakeDir("ws");
  RunResult r = TwIn(ws, {"init", "acme:app"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A cold cache: the contents came inside the checkout, each counted once.
  EXPECT_EQ(r.out,
            "initialized workspace for acme:app\n"
            "files are under ./acme/app\n"
            "hydrated 8 file(s) through cache (0 hit(s), 6 miss(es))\n");
  // The link kept as text is named, never silent.
  EXPECT_EQ(r.err,
            "note: /acme/app/escape is a link to \"../../../etc/passwd\", outside the workspace, so it is held here "
            "as a plain file of that text; an edit to it makes it a plain file\n");

  // Tree writes a folder with a trailing slash and a link with a trailing @. So escape, listed
  // bare, is a regular file, and the missing acme/other shows that nothing outside the slice was
  // written.
  EXPECT_EQ(Tree(ws), (std::vector<std::string>{
                          ".tw/", ".tw/base_snapshot.bin", ".tw/base_snapshot.json", ".tw/slice.json",
                          ".tw/stat_cache.bin", ".tw/stat_cache.json", ".tw/state.json",
                          "acme/", "acme/app/", "acme/app/README.md", "acme/app/bin/", "acme/app/bin/run.sh",
                          "acme/app/docs/", "acme/app/docs/guide.md", "acme/app/docs/link.md@",
                          "acme/app/docs/server-link@", "acme/app/empty/",
                          "acme/app/escape", "acme/app/same1.txt", "acme/app/same2.txt"}));
  EXPECT_EQ(ReadText(ws / "acme/app/README.md"), "hello\n");
  EXPECT_EQ(Mode(ws / "acme/app/bin/run.sh"), 0755);
  EXPECT_EQ(Mode(ws / "acme/app/README.md"), 0644);
  EXPECT_EQ(fs::read_symlink(ws / "acme/app/docs/link.md").string(), "guide.md");
  EXPECT_EQ(fs::read_symlink(ws / "acme/app/docs/server-link").string(), "guide.md");
  EXPECT_EQ(ReadText(ws / "acme/app/escape"), "../../../etc/passwd");
  EXPECT_EQ(Mode(ws / "acme/app/escape"), 0644);

  const testserver::Slice* slice = server().model().FindSlice("acme", "app");
  ASSERT_NE(slice, nullptr);
  // The text is compared whole, so key order, indentation and the final newline are all part of
  // what is checked.
  EXPECT_EQ(ReadText(ws / ".tw/slice.json"),
            "{\n  \"account\": \"acme\",\n  \"slice\": \"app\",\n  \"slice_id\": \"" + slice->id +
                "\",\n  \"definition_hash\": \"" + slice->definitionHash +
                "\",\n  \"included_paths\": [\n    \"/acme/app\"\n  ],\n  \"base_commit_id\": \"" + head + "\"\n}\n");
  EXPECT_EQ(ReadText(ws / ".tw/state.json"),
            "{\n  \"current_changeset_id\": \"\",\n  \"current_patchset_id\": \"\",\n  \"base_commit_id\": \"" + head +
                "\"\n}\n");
  Json snap = ReadJSON(ws / ".tw/base_snapshot.json");
  EXPECT_EQ(snap["commit_id"], head);
  // The empty folder exists on disk but has no entry here; only the eight files do.
  ASSERT_EQ(snap["files"].size(), 8u);
  // 40960 is octal 0120000, the link mode, written in decimal because JSON has no octal numbers.
  // The size is that of the link's target text: "guide.md" is 8 bytes.
  EXPECT_EQ(snap["files"]["/acme/app/docs/link.md"],
            Json::parse(R"({"path": "/acme/app/docs/link.md", "rel_path": "acme/app/docs/link.md", "content_hash": ")" +
                        HashOf("guide.md") + R"(", "mode": 40960, "size": 8})"));
  // The snapshot keeps the file type bits (0100755), while Mode on the file in the workspace gives
  // the permissions alone (0755).
  EXPECT_EQ(snap["files"]["/acme/app/bin/run.sh"]["mode"], 0100755);
  // The stat cache vouches for every regular file written, links aside.
  Json stat = ReadJSON(ws / ".tw/stat_cache.json");
  // Eight files less the two links. The escape entry counts among the six because it was written
  // as a plain file.
  EXPECT_EQ(stat["files"].size(), 6u);
  EXPECT_EQ(stat["files"]["acme/app/README.md"]["content_hash"], HashOf("hello\n"));
  EXPECT_EQ(Mode(ws / ".tw/stat_cache.json"), 0600);
  EXPECT_EQ(Mode(ws / ".tw"), 0755);
  EXPECT_EQ(Mode(ws / ".tw/slice.json"), 0644);

  // The workspace's files are copies of their own: edits in place (an
  // editor that writes into the file) leave the cache's objects whole.
  for (const char* rel : {"acme/app/README.md", "acme/app/same1.txt"}) {
    // Opening for both in and out does not truncate, so the write lands on the existing bytes:
    // "hello\n" becomes "EDITo\n" and "same" becomes "EDIT". Had the workspace file been a hard
    // link to the cache's object, the object would change with it. The stream closes at the end of
    // each pass, which flushes the edit before the next init.
    std::fstream f(ws / rel, std::ios::in | std::ios::out | std::ios::binary);
    f << "EDIT";
  }
  std::ofstream(ws / "acme/app/same2.txt", std::ios::app) << " and more";

  // The same slice again: everything from the cache now, as it was sent.
  fs::path again = MakeDir("again");
  r = TwIn(again, {"init", "acme:app"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Hits are counted per file and misses per distinct content, so the run that missed 6 now hits
  // 8, duplicates included.
  EXPECT_EQ(r.out,
            "initialized workspace for acme:app\nfiles are under ./acme/app\n"
            "hydrated 8 file(s) through cache (8 hit(s), 0 miss(es))\n");
  // These three files were edited in the first workspace. Their original text here shows that the
  // edits did not reach the cache this run read from.
  EXPECT_EQ(ReadText(again / "acme/app/README.md"), "hello\n");
  EXPECT_EQ(ReadText(again / "acme/app/same1.txt"), "same");
  EXPECT_EQ(ReadText(again / "acme/app/same2.txt"), "same");
}

TEST_F(InitE2E, JSONQuietAndSeveralIncludedPaths) {
  Start();
  std::string head = Commit({{"/acme/app/a", File("a")}, {"/acme/lib/b", File("b")}});
  fs::path ws = MakeDir("ws");
  RunResult r = TwIn(ws, {"init", "acme/multi", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto doc = ParseJSON(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  // The whole key list is compared, so a key added to or dropped from the JSON fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"base_commit_id", "client_object_cache", "files_under", "hydrated",
                                            "included_paths", "slice_id", "slice_ref", "workspace"}));
  // The command named the slice with a slash. The workspace field gives it with a colon, while
  // slice_ref has the slash form.
  EXPECT_EQ((*doc)["workspace"], "acme:multi");
  EXPECT_EQ((*doc)["slice_ref"], "acme/multi");
  EXPECT_EQ((*doc)["base_commit_id"], head);
  // With two included paths there is no single folder to name, so the field is empty; the one-path
  // slice at the end of this test gets "./acme/lib".
  EXPECT_EQ((*doc)["files_under"], "");
  EXPECT_EQ((*doc)["client_object_cache"], CacheRoot().string());
  EXPECT_EQ((*doc)["included_paths"], Json::parse(R"(["/acme/app", "/acme/lib"])"));
  EXPECT_EQ((*doc)["hydrated"], Json::parse(R"({"cache_hits": 0, "cache_misses": 2, "file_count": 2})"));

  fs::path quiet = MakeDir("quiet");
  r = TwIn(quiet, {"init", "acme:lib", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(quiet / "acme/lib/b"));
  // A trailing slash on the included path is trimmed for files_under.
  fs::path both = MakeDir("both");
  // Naming fields after --json= limits the document to those, and --quiet does not suppress it.
  // The one hit is the content of /acme/lib/b, which the earlier inits had already brought into
  // the cache.
  r = TwIn(both, {"init", "acme:lib", "--quiet", "--json=files_under,hydrated"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value(), Json::parse(R"({"files_under": "./acme/lib", "hydrated": {"cache_hits": 1,
                                                      "cache_misses": 0, "file_count": 1}})"));
}

TEST_F(InitE2E, CountsSharedContentOnce) {
  Start();
  // Warm the cache with something else, so the checkout lists only.
  Commit({{"/acme/lib/warm", File("warm")}});
  ASSERT_EQ(TwIn(MakeDir("warm"), {"init", "acme:lib", "--quiet"}).exitCode, 0);
  // Three files with two contents, of which "warm" is already cached. Only "twice" has to be
  // fetched.
  Commit({{"/acme/app/one", File("twice")}, {"/acme/app/two", File("twice")}, {"/acme/app/warm", File("warm")}});
  // Drops the calls recorded during the warm-up, so the entries counted below belong to the next
  // init alone.
  server().journal().Clear();
  RunResult r = TwIn(MakeDir("ws"), {"init", "acme:app"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Hits and misses need not add up to the file count: the warm file is the hit, and one and two
  // share a single miss.
  EXPECT_NE(r.out.find("hydrated 3 file(s) through cache (1 hit(s), 1 miss(es))\n"), std::string::npos) << r.out;
  auto reads = server().journal().Entries("RepositoryService/ReadFiles");
  ASSERT_EQ(reads.size(), 1u);
  auto req = reads[0].Request<api::ReadFilesRequest>();
  // Only the first of the two paths with the same content is asked for; the other file is filled
  // from that one answer.
  EXPECT_EQ(std::vector<std::string>(req.paths().begin(), req.paths().end()),
            std::vector<std::string>{"/acme/app/one"});
}

TEST_F(InitE2E, FilesOfExactly4MiBGoInBatchesLargerOnesStream) {
  Start();
  Commit({{"/acme/lib/warm", File("warm")}});
  // With something in the cache the checkout only lists, so both files below must be fetched by
  // separate calls, which the journal can then tell apart.
  ASSERT_EQ(TwIn(MakeDir("warm"), {"init", "acme:lib", "--quiet"}).exitCode, 0);
  FileChange exact, over;
  // 4,194,304 bytes, the largest size still read in a batch. The next file, at 4,194,305, is the
  // smallest that streams, so the pair pins the limit from both sides.
  exact.data = std::string(4 * kMiB, 'e');
  over.data = std::string(4 * kMiB + 1, 'o');
  // The executable mode checks that a streamed file gets its permissions too, not just its bytes.
  over.mode = 0100755;
  Commit({{"/acme/app/exact", exact}, {"/acme/app/over", over}});
  server().journal().Clear();
  fs::path ws = MakeDir("ws");
  RunResult r = TwIn(ws, {"init", "acme:app", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value()["hydrated"],
            Json::parse(R"({"cache_hits": 0, "cache_misses": 2, "file_count": 2})"));
  EXPECT_EQ(ReadText(ws / "acme/app/exact"), exact.data);
  EXPECT_EQ(ReadText(ws / "acme/app/over"), over.data);
  EXPECT_EQ(Mode(ws / "acme/app/over"), 0755);

  auto batches = server().journal().Entries("RepositoryService/ReadFiles");
  // One batch and, below, one stream: each file went by one route only, with no retry by the
  // other.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].Request<api::ReadFilesRequest>().paths(0), "/acme/app/exact");
  auto streams = server().journal().Entries("BlobService/ReadBlobStream");
  ASSERT_EQ(streams.size(), 1u);
  auto sreq = streams[0].Request<api::ReadBlobStreamRequest>();
  // A stream asks for the content by hash and names the slice it is read through, where the batch
  // asks by path.
  EXPECT_EQ(sreq.content_hash(), HashOf(over.data));
  EXPECT_EQ(sreq.slice().account(), "acme");
  EXPECT_EQ(sreq.slice().slice(), "app");
  // Streamed into the cache too.
  EXPECT_EQ(ReadText(ObjectPath(HashOf(over.data))).size(), over.data.size());
}

// A cached object that no longer holds what its name says is fetched again:
// the workspace file holds the verified bytes and the object is repaired.
TEST_F(InitE2E, DamagedCachedObjectsGiveWayToVerifiedFetches) {
  Start();
  FileChange big;
  // Above the 4 MiB limit, so the repair of this object runs through the stream, while the small
  // file's runs through a batch.
  big.data = std::string(5 * kMiB, 'b');
  Commit({{"/acme/lib/small", File("small content")}, {"/acme/lib/big", big}});
  ASSERT_EQ(TwIn(MakeDir("first"), {"init", "acme:lib", "--quiet"}).exitCode, 0);
  for (const std::string& data : {std::string("small content"), big.data}) {
    fs::path obj = ObjectPath(HashOf(data));
    ASSERT_TRUE(fs::exists(obj));
    // Gives the owner write permission first, so that the overwrite works whatever mode the cache
    // left on the object.
    fs::permissions(obj, fs::perms::owner_read | fs::perms::owner_write);
    WriteText(obj, "rotten");
  }
  fs::path ws = MakeDir("ws");
  RunResult r = TwIn(ws, {"init", "acme:lib", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A damaged object counts as a miss, not a hit, although a file of that name is in the cache.
  EXPECT_EQ(ParseJSON(r.out).value()["hydrated"],
            Json::parse(R"({"cache_hits": 0, "cache_misses": 2, "file_count": 2})"));
  EXPECT_EQ(ReadText(ws / "acme/lib/small"), "small content");
  EXPECT_EQ(ReadText(ws / "acme/lib/big"), big.data);
  EXPECT_EQ(ReadText(ObjectPath(HashOf("small content"))), "small content");
  EXPECT_EQ(ReadText(ObjectPath(HashOf(big.data))).size(), big.data.size());
}

// A cached listing cut short or emptied (as a crash can leave it: the
// cache is not synced) is never taken for the commit's listing: the next
// workspace still gets every file.
TEST_F(InitE2E, DamagedCachedListingIsAskedForAgain) {
  Start();
  Commit({{"/acme/lib/a", File("a\n")}, {"/acme/lib/b", File("b\n")}, {"/acme/lib/c/d", File("d\n")},
          {"/acme/lib/e", File("e\n")}});
  ASSERT_EQ(TwIn(MakeDir("first"), {"init", "acme:lib", "--quiet"}).exitCode, 0);
  // The first init ran on a cold cache and this one runs on a warm one, so the listings kept by
  // either kind of run are there to be damaged.
  ASSERT_EQ(TwIn(MakeDir("second"), {"init", "acme:lib", "--quiet"}).exitCode, 0);
  std::vector<fs::path> listings;
  for (const auto& e : fs::recursive_directory_iterator(CacheRoot() / "listings")) {
    if (e.path().extension() == ".pb") listings.push_back(e.path());
  }
  // With no listing found, the loops below would damage nothing and the test would pass without
  // checking anything.
  ASSERT_FALSE(listings.empty());
  const std::vector<std::string> want = {"acme/", "acme/lib/", "acme/lib/a", "acme/lib/b", "acme/lib/c/",
                                         "acme/lib/c/d", "acme/lib/e"};
  for (const char* how : {"half", "empty"}) {
    SCOPED_TRACE(how);
    for (const auto& l : listings) {
      // The init of the "half" pass may have removed or replaced a listing, and both file_size and
      // resize_file throw on a missing file.
      if (!fs::exists(l)) continue;
      // Zero length is a case of its own: empty bytes parse as a valid, empty protobuf message, so
      // a successful parse alone would not tell such a file from a commit without files.
      fs::resize_file(l, std::string(how) == "half" ? fs::file_size(l) / 2 : 0);
    }
    fs::path ws = MakeDir(std::string("ws-") + how);
    RunResult r = TwIn(ws, {"init", "acme:lib", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    std::vector<std::string> got;
    for (const auto& p : Tree(ws)) {
      // Leaves out .tw and everything under it, so that only the checked-out files and folders are
      // compared.
      if (p.rfind(".tw", 0) != 0) got.push_back(p);
    }
    EXPECT_EQ(got, want);
    // The files on disk and the recorded base must agree as well, which a right-looking tree alone
    // would not show.
    r = TwIn(ws, {"status"});
    EXPECT_EQ(r.out, "workspace: acme:lib\nstatus: clean\n") << r.Describe();
  }
}

// Bad listings fail naming the path, and the folder is empty again.
TEST_F(InitE2E, RefusesBadListings) {
  Start();
  Commit({{"/acme/app/ok", File("ok")}});
  // commit holds the paths to land before the init, stray the paths the server adds to its
  // checkout listing by itself, and err a piece of the expected error text. The messages name the
  // path only up to its first bad segment: "/acme/app/../../etc/evil" is reported as
  // "/acme/app/..".
  struct Case {
    const char* name;
    Changes commit;
    std::vector<std::string> stray;
    std::string err;
  } cases[] = {
      {"dot-dot segments", {{"/acme/app/../../etc/evil", File("x")}}, {},
       "the server listed an invalid path \"/acme/app/..\""},
      {"a .tw segment", {{"/acme/app/.tw/slice.json", File("{}")}}, {},
       "the server sent a path this client will not write: path refers to reserved .tw metadata: /acme/app/.tw\n"
       "hint: The slice's owner must rename or remove it on the server (tw slice members acme:app lists who can); "
       "nothing in the workspace was written for it.\n"},
      {"outside the slice", {}, {"/other/stray"},
       "path is outside the workspace slice: /other/stray\nhint: Use a path under the workspace's bound slice.\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.commit.empty()) Commit(c.commit);
    // Set on every pass, even with an empty list, so stray paths from one case do not carry over
    // to the next. Starting from the current behaviour keeps its other settings.
    auto b = content().Behaviour();
    b.checkoutStrayPaths = c.stray;
    content().SetBehaviour(b);
    fs::path ws = MakeDir(std::string("bad-") + c.name);
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // The valid file /acme/app/ok is in the slice as well, so an empty tree means that neither it
    // nor .tw was left behind.
    EXPECT_EQ(Tree(ws), std::vector<std::string>{}) << c.name;
    // Emptying each change and committing the same paths again takes the bad path off the server.
    // Otherwise a later case could fail on this one's path instead of its own.
    for (auto& [path, change] : c.commit) change.reset();
    if (!c.commit.empty()) Commit(c.commit);
  }
}

// Before anything landed: a coded error that says so and leaves the folder
// empty (an unknown slice is still the server's not-found); once a first
// commit lands, the same folder initialises.
TEST_F(InitE2E, ARepositoryWithoutACommitHasNothingToCheckOut) {
  Start();
  fs::path ws = MakeDir("ws");
  RunResult r = TwIn(ws, {"init", "acme:app"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "the repository has no commit yet, so acme:app has nothing to check out\n"
            "hint: Land a first commit under the slice's paths (tw import <git-repository> --mount <path> --slice "
            "acme:app), then run tw init acme:app again.\n");
  EXPECT_EQ(Tree(ws), std::vector<std::string>{});
  r = TwIn(ws, {"init", "acme:app", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // With --json the failure is a JSON document on standard error, and scripts can go by its code
  // rather than the wording.
  auto doc = ParseJSON(r.err);
  ASSERT_TRUE(doc.ok()) << r.Describe();
  EXPECT_EQ((*doc)["error"]["code"], "empty_repository") << r.err;

  r = TwIn(ws, {"init", "acme:nothing"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // An unknown slice must not be reported as an empty repository, even though both are true here.
  EXPECT_EQ(r.err.find("no commit yet"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
  EXPECT_EQ(Tree(ws), std::vector<std::string>{});

  // A folder named for the workspace is made for it, and goes again when
  // the init fails; one that was there stays.
  fs::path parent = MakeDir("parent");
  // The second name needs three nested folders. The parent must end up empty, so the folders made
  // on the way to the workspace go too, not just the last one.
  for (const char* dir : {"fresh", "deep/er/ws"}) {
    SCOPED_TRACE(dir);
    r = TwIn(parent, {"init", "acme:nothing", dir});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(Tree(parent), std::vector<std::string>{});
  }
  // This folder existed before the command and is given by its full path, so the failed init may
  // not remove it.
  r = TwIn(parent, {"init", "acme:nothing", ws.string()});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_TRUE(fs::is_directory(ws));

  Commit({{"/acme/app/first", File("first\n")}});
  // The same folder has been through several failed inits by now; success shows that none of them
  // left anything that blocks a new one.
  r = TwIn(ws, {"init", "acme:app", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/first"), "first\n");
}

TEST_F(InitE2E, AFailureMidHydrationEmptiesTheFolder) {
  Start();
  Commit({{"/acme/lib/shared", File("shared")}});
  // Puts "shared" into the cache, so later inits of acme:app can write that file without waiting
  // for the server. Both halves of the test rely on files being written before the failure.
  ASSERT_EQ(TwIn(MakeDir("warm"), {"init", "acme:lib", "--quiet"}).exitCode, 0);
  FileChange big;
  big.data = std::string(5 * kMiB, 'x');
  Commit({{"/acme/app/a/shared", File("shared")},
          {"/acme/app/a/big", big},
          {"/acme/app/b/fresh", File("fresh")},
          {"/acme/app/c/lost", File("lost content")}});

  // A content the server lost: the files written before stay no longer.
  auto b = content().Behaviour();
  b.lostContents = {HashOf("lost content")};
  content().SetBehaviour(b);
  fs::path ws = MakeDir("lost");
  RunResult r = TwIn(ws, {"init", "acme:app"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("the server did not send the content of /acme/app/c/lost (" + HashOf("lost content") + ")"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Tree(ws), std::vector<std::string>{});
  // Back to the defaults, so that the second half fails through the scripted fault and not through
  // the lost content.
  content().SetBehaviour(testserver::ContentBehaviour{});

  // A failing batch while someone else puts files into the folder: those
  // stay, everything this init made goes.
  testserver::Fault fault;
  fault.code = grpc::StatusCode::INTERNAL;
  fault.message = "disk on fire";
  // The delay holds the batch open for 3 seconds, which leaves time to see the first file appear
  // and add others before the failure arrives. A batch is still needed here, since "lost content"
  // never reached the cache.
  fault.delay = std::chrono::seconds(3);
  ASSERT_FALSE(server().ScriptFault("RepositoryService/ReadFiles", fault));
  fs::path other = MakeDir("other");
  // Unlike TwIn, this returns while the command is still running, so the test can act on the
  // folder in the meantime.
  auto pty = TwPty({"init", "acme:app"}, In(other));
  ASSERT_NE(pty, nullptr);
  bool appeared = false;
  // Polls for up to 500 times 10 ms, about 5 seconds. The file waited for comes from the cache, so
  // its appearance shows that writing has begun while the batch is still held back.
  for (int i = 0; i < 500 && !appeared; i++) {
    appeared = fs::exists(other / "acme/app/a/shared");
    if (!appeared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(appeared);
  WriteText(other / "notes.txt", "mine");
  // One file goes beside what init makes and one deep inside a folder init created, so the
  // clean-up has to tell its own entries from others within the same folder.
  WriteText(other / "acme/app/a/mine.txt", "mine too");
  RunResult done = pty->Wait(std::chrono::seconds(20));
  EXPECT_EQ(done.exitCode, 1) << done.Describe();
  // A terminal carries a single output stream, so the error text is looked for in out, not err.
  EXPECT_NE(done.out.find("disk on fire"), std::string::npos) << done.out;
  // acme/app/a and its parents stay only because mine.txt is in them. The shared file, the other
  // folders and .tw are gone.
  EXPECT_EQ(Tree(other), (std::vector<std::string>{"acme/", "acme/app/", "acme/app/a/", "acme/app/a/mine.txt",
                                                   "notes.txt"}));
}

}  // namespace
}  // namespace tw::e2e
