// The tools' backend on fakes: paths, slice choice, summaries, binary
// detection, ranges and cuts, listing limits and descent, search limits,
// batch contents, edit conversion and the submit step.
#include "mcpserver/backend.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "store/content_hash.h"

namespace tw::mcpserver {
namespace {

// One fake for all four services: a tree of files per folder, answers and
// failures set by the test, and every request recorded.
struct fakeServer : SliceClient, RepositoryClient, ChangesetClient, CheckClient {
  // One folder by default, so relative paths resolve; tests replace this with two folders or none.
  std::vector<std::string> folders{"/acme/app"};
  std::string head = "c1";
  // path -> entries listed there (one level); pages of `pageSize`.
  std::map<std::string, std::vector<v1::TreeEntry>> dirs;
  // The fake pages by this number and ignores the page_size of the request, which tests read back
  // from `lists`.
  int pageSize = 1000;
  // Makes every later page that has a successor hand out its own start as the next cursor.
  bool loopCursor = false;
  v1::ListCommitsResponse commits;
  v1::BlameFileResponse blameResp;
  v1::Changeset changeset;
  // An empty Err means success, so calls succeed until a test sets one of these.
  Err updateErr, submitErr, runsErr;
  v1::SubmitChangesetResponse submitResp;
  v1::ListCheckRunsResponse runs;

  // The client interfaces are const, so whatever the fake records has to be mutable.
  mutable std::vector<v1::ListDirectoryRequest> lists;
  mutable std::vector<v1::ListCommitsRequest> commitReqs;
  // Holds slice resolution, ref lookups and changeset writes, in order. Listings, history, blame,
  // changeset reads and check runs leave no entry here.
  mutable std::vector<std::string> calls;
  mutable std::vector<v1::UpdateChangesetRequest> updates;

  Result<v1::Slice> ResolveSlice(const Context&, const v1::ResolveSliceRequest& req) const override {
    calls.push_back("ResolveSlice");
    v1::Slice s;
    *s.mutable_ref() = req.ref();
    for (const auto& f : folders) s.mutable_definition()->add_included_paths(f);
    return s;
  }
  Result<v1::BlameFileResponse> BlameFile(const Context&, const v1::BlameFileRequest&) const override {
    return blameResp;
  }
  Result<v1::Ref> GetRef(const Context&, const v1::GetRefRequest&) const override {
    calls.push_back("GetRef");
    v1::Ref r;
    r.set_commit_id(head);
    return r;
  }
  Result<v1::ListCommitsResponse> ListCommits(const Context&, const v1::ListCommitsRequest& req) const override {
    commitReqs.push_back(req);
    return commits;
  }
  Result<v1::ListDirectoryResponse> ListDirectory(const Context&, const v1::ListDirectoryRequest& req) const override {
    lists.push_back(req);
    // An unknown path lists as empty instead of failing. The conditional yields a copy, which the
    // reference keeps alive to the end of the method.
    const auto& all = dirs.count(req.path()) ? dirs.at(req.path()) : std::vector<v1::TreeEntry>{};
    // A cursor is the decimal index of the next entry: 30 entries in pages of 10 give "10", then
    // "20", then none.
    size_t start = req.cursor().empty() ? 0 : std::stoul(req.cursor());
    v1::ListDirectoryResponse resp;
    size_t end = std::min(all.size(), start + static_cast<size_t>(pageSize));
    for (size_t i = start; i < end; i++) *resp.add_entries() = all[i];
    if (end < all.size()) resp.set_next_cursor(std::to_string(end));
    // The first page is left alone, so the repeat shows only on the second: it starts at 10 and
    // answers "10" again.
    if (loopCursor && !resp.next_cursor().empty() && start > 0) resp.set_next_cursor(std::to_string(start));
    return resp;
  }
  Result<v1::Empty> AbandonChangeset(const Context&, const v1::AbandonChangesetRequest& req) const override {
    calls.push_back("Abandon " + req.changeset_id());
    return v1::Empty();
  }
  Result<v1::Changeset> CreateChangeset(const Context&, const v1::CreateChangesetRequest& req) const override {
    calls.push_back("Create");
    v1::Changeset cs;
    // The id is fixed, so tests can expect the short handle 0123456789 and the full id in the
    // abandon call.
    cs.set_id("cs_0123456789abcdef");
    cs.set_title(req.title());
    return cs;
  }
  Result<v1::Changeset> GetChangeset(const Context&, const v1::GetChangesetRequest&) const override {
    return changeset;
  }
  Result<v1::SubmitChangesetResponse> SubmitChangeset(const Context&, const v1::SubmitChangesetRequest&) const override {
    // Recorded before the failure is returned, so a refused submit still shows in `calls`.
    calls.push_back("Submit");
    if (submitErr) return submitErr;
    return submitResp;
  }
  Result<v1::Patchset> UpdateChangeset(const Context&, const v1::UpdateChangesetRequest& req) const override {
    calls.push_back("Update");
    updates.push_back(req);
    if (updateErr) return updateErr;
    v1::Patchset p;
    p.set_id("ps_1");
    p.set_number(1);
    return p;
  }
  Result<v1::ListCheckRunsResponse> ListCheckRuns(const Context&, const v1::ListCheckRunsRequest&) const override {
    if (runsErr) return runsErr;
    return runs;
  }
};

// An empty hash stands for an entry whose content can be found by path alone.
v1::TreeEntry file(const std::string& path, int64_t size, const std::string& hash = "") {
  v1::TreeEntry e;
  e.set_path(path);
  e.set_kind(v1::ENTRY_KIND_FILE);
  e.set_size(size);
  e.set_content_hash(hash);
  return e;
}
v1::TreeEntry dir(const std::string& path) {
  v1::TreeEntry e;
  e.set_path(path);
  e.set_kind(v1::ENTRY_KIND_DIRECTORY);
  return e;
}

// Wires a Backend to the fake server and to the maps below. make() copies deps, so a test must
// change deps before calling it. Changes to `fake` and `files` are still seen afterwards, because
// the copy shares the fake through its pointer and the functions hold the fixture itself.
class BackendTest : public ::testing::Test {
 protected:
  BackendTest() {
    fake = std::make_shared<fakeServer>();
    deps.Slices = fake;
    deps.Repo = fake;
    deps.Changesets = fake;
    deps.Checks = fake;
    deps.DefaultSlice = "acme/app";
    deps.ResolveSliceRef = [](const Context&, const std::string& text) -> Result<v1::SliceRef> {
      v1::SliceRef r;
      // Splits at the first slash: "acme/app" becomes account "acme" and slice "app".
      r.set_account(text.substr(0, text.find('/')));
      r.set_slice(text.substr(text.find('/') + 1));
      return r;
    };
    deps.FetchSingle = [this](const Context&, const v1::SliceRef&, const std::string&,
                              const std::string& path) -> Result<FetchedFile> {
      auto it = files.find(path);
      // A missing file is an answer with Found false, not an error; turning it into NotFound is
      // left to the backend.
      if (it == files.end()) return FetchedFile{};
      // Size keeps its default of -1, which says that Data is the whole file.
      return FetchedFile{it->second, true};
    };
    deps.PrefetchToCache = [this](const Context&, const v1::SliceRef&, const std::string&,
                                  const std::vector<ReadTarget>& targets)
        -> Result<std::map<std::string, std::string>> {
      // Records how many targets each call had, so tests can tell one batch from several.
      prefetches.push_back(targets.size());
      std::map<std::string, std::string> out;
      for (const auto& t : targets) {
        // Paths without content are left out without an error, so the caller has to notice the gap
        // itself.
        if (files.count(t.Path)) out[t.Path] = files[t.Path];
      }
      return out;
    };
    deps.UploadEdits = [this](const Context&, const v1::SliceRef&, std::vector<v1::FileEdit>& edits,
                              const std::map<std::string, std::string>& contents) -> Err {
      uploads.push_back(contents);
      for (auto& e : edits) {
        // The six characters after the first seven of the hash make the blob id. Edits without
        // content, such as a delete, get none.
        if (!e.content_hash().empty()) e.set_blob_id("blob-" + e.content_hash().substr(7, 6));
      }
      return {};
    };
  }
  Backend make() { return Backend(deps); }
  Json ok(Result<Json> r) {
    // EXPECT is used because ASSERT cannot return from a method with a result; a failure is noted
    // and the test goes on with a null Json.
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : Json();
  }
  // Falls back to the error's text when it has no code, so a failed comparison shows what really
  // came back.
  std::string code(const Result<Json>& r) {
    if (r.ok()) return "(ok)";
    auto e = AsError(r.error());
    return e ? e->Code : r.error().Text();
  }

  std::shared_ptr<fakeServer> fake;
  BackendDeps deps;
  std::map<std::string, std::string> files;
  std::vector<size_t> prefetches;
  std::vector<std::map<std::string, std::string>> uploads;
};

TEST_F(BackendTest, RepositoryPaths) {
  // The reference can stay empty, since RepoPath reads only Folders.
  Slice one{{}, {"/acme/app"}};
  struct Case {
    std::string in, want;
  };
  // Leading blanks go but a trailing blank stays, as it may belong to a file name. A relative path
  // may climb with ".." to a sibling folder, while ".." at the root stays at the root.
  for (const Case& c : std::vector<Case>{{"main.go", "/acme/app/main.go"},
                                          {"./main.go", "/acme/app/main.go"},
                                          {"main.go ", "/acme/app/main.go "},
                                          {"  /acme/app/x", "/acme/app/x"},
                                          {"", "/acme/app"},
                                          {"/acme/lib/x", "/acme/lib/x"},
                                          {"//acme//lib/./x/", "/acme/lib/x"},
                                          {"../lib/x", "/acme/lib/x"},
                                          {"/../../x", "/x"}}) {
    SCOPED_TRACE(c.in);
    auto p = one.RepoPath(c.in);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, c.want);
  }
  Slice two{{}, {"/acme/app", "/acme/lib"}};
  auto e = AsError(two.RepoPath("main.go").error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "absolute_path_required");
  EXPECT_EQ(e->Hint, "Such as /acme/app or /acme/lib.");
  // A blank argument trims to nothing, so the answer asks for a path at all instead of for an
  // absolute one.
  e = AsError(two.RepoPath(" ").error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "path_required");
  EXPECT_EQ(e->Hint, "Use an absolute path such as /acme/app or /acme/lib.");
  // An absolute path needs no folder to join, so several folders are no obstacle.
  EXPECT_EQ(*two.RepoPath("/acme/lib/x"), "/acme/lib/x");
}

TEST_F(BackendTest, NoSliceFailsBeforeAnyServerCall) {
  // A default of blanks must count as no default.
  deps.DefaultSlice = " ";
  Backend b = make();
  EXPECT_EQ(code(b.readFile(Context::Background(), R"({"path":"a"})")), "slice_required");
  // Shows that the refusal comes before any slice or ref lookup is made.
  EXPECT_TRUE(fake->calls.empty());
  // Arguments of the wrong type; unknown members are fine.
  EXPECT_EQ(code(b.readFile(Context::Background(), R"({"path":5})")), "invalid_arguments");
  // The default slice is still blank, so getting this code also shows that arguments are checked
  // before the slice is chosen. A fraction is not rounded to a line number.
  EXPECT_EQ(code(b.readFile(Context::Background(), R"({"path":"a","start_line":1.5})")), "invalid_arguments");
  EXPECT_EQ(code(b.readFile(Context::Background(), R"([1])")), "invalid_arguments");
  // The unknown member passes, and the call gets as far as the missing slice.
  EXPECT_EQ(code(b.readFile(Context::Background(), R"({"path":"a","whatever":[1]})")), "slice_required");
}

TEST_F(BackendTest, CommitSummariesAndHandles) {
  v1::Commit c;
  c.set_id("sha256:1");
  c.set_author("alice");
  c.set_message("m");
  c.set_created_at("t");
  c.set_changeset_id("cs_0123456789abcdef");
  // The comparison is on the dumped text, so it fixes the order of the members as well as their
  // values.
  EXPECT_EQ(commitSummary(&c).dump(),
            R"({"author":"alice","changeset":"0123456789","commit":"sha256:1","created_at":"t","message":"m"})");
  // Without the "cs_" prefix the handle is simply the first ten characters.
  c.set_changeset_id("abcdefghijklmnop");
  EXPECT_EQ(commitSummary(&c)["changeset"], "abcdefghij");
  c.clear_changeset_id();
  EXPECT_FALSE(commitSummary(&c).contains("changeset"));
  EXPECT_EQ(commitSummary(nullptr).dump(), "{}");
}

TEST_F(BackendTest, BinaryContent) {
  // 9000 bytes reach 1000 past the window, so changes can be placed on either side of its end.
  std::string text(9000, 'a');
  struct Case {
    const char* name;
    std::string data;
    bool binary;
  };
  std::string zeroAt7999 = text, zeroAt8000 = text, invalid = text, cutChar = text;
  // Index 7999 is the last byte inside the window and 8000 the first one outside it.
  zeroAt7999[7999] = '\0';
  zeroAt8000[8000] = '\0';
  invalid[100] = '\xff';
  // A three-byte character starting at byte 7998 crosses the window's end.
  cutChar.replace(7998, 3, "\xE2\x82\xAC");
  std::string cutBad = text;
  // 0x41 is no continuation byte, so the sequence stays invalid even when it is decoded with the
  // byte past the window.
  cutBad.replace(7998, 3, "\xE2\x82\x41");
  // The short file has nothing after its window, so its unfinished character is invalid. The last
  // cases aim at the eight-byte steps: twelve letters take one step and four single bytes before
  // the bad one, and the two-byte character after seven letters starts in the first step's last
  // byte.
  for (const Case& c : std::vector<Case>{{"text", text, false},
                                          {"zero at 7999", zeroAt7999, true},
                                          {"zero at 8000", zeroAt8000, false},
                                          {"invalid early", invalid, true},
                                          {"character cut by the window", cutChar, false},
                                          {"bad sequence at the window", cutBad, true},
                                          {"short file ending mid-character", "ab\xE2\x82", true},
                                          {"replacement character itself", "a\xEF\xBF\xBD", false},
                                          {"invalid after an ASCII tail", "abcdefghijkl\xff", true},
                                          {"character between ASCII runs", "abcdefg\xC3\xA9hijklmnopq", false},
                                          {"empty", "", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBinary(c.data), c.binary);
  }
}

TEST_F(BackendTest, ReadFileRangesAndCuts) {
  // 14 bytes and four lines: the newline at the end starts an empty fourth line.
  files["/acme/app/t.txt"] = "one\ntwo\nthree\n";
  Backend b = make();
  struct Case {
    std::string args;
    std::string content;
    int64_t start, end;  // 0: no line members
  };
  for (const Case& c : std::vector<Case>{{R"({"path":"t.txt"})", "one\ntwo\nthree\n", 0, 0},
                                          {R"({"path":"t.txt","start_line":2})", "two\nthree\n", 2, 4},
                                          {R"({"path":"t.txt","start_line":5})", "", 5, 4},
                                          {R"({"path":"t.txt","end_line":1})", "one\n", 1, 1},
                                          {R"({"path":"t.txt","start_line":-3,"end_line":2})", "one\ntwo\n", 1, 2}}) {
    SCOPED_TRACE(c.args);
    Json r = ok(b.readFile(Context::Background(), c.args));
    EXPECT_EQ(r["content"], c.content);
    // The line members appear only when the call asked for a range.
    EXPECT_EQ(r.contains("start_line"), c.start != 0);
    if (c.start != 0) {
      EXPECT_EQ(r["start_line"], c.start);
      EXPECT_EQ(r["end_line"], c.end);
    }
    EXPECT_EQ(r["size"], 14);
    EXPECT_EQ(r["commit"], "c1");
  }
  files["/acme/app/big"] = std::string(600000, 'x');
  // 600000 bytes are more than the limit of 512 * 1024 = 524288.
  Json r = ok(b.readFile(Context::Background(), R"({"path":"big"})"));
  EXPECT_EQ(r["content"].get<std::string>().size(), 524288u);
  EXPECT_EQ(r["truncated"], true);
  // A character across the cut moves it back to the character's start.
  std::string multi(524287, 'x');
  // The two-byte character takes indexes 524287 and 524288, so a cut at 524288 would split it; the
  // cut moves back to 524287.
  multi += "\xC3\xA9" + std::string(10, 'y');
  files["/acme/app/multi"] = multi;
  r = ok(b.readFile(Context::Background(), R"({"path":"multi"})"));
  EXPECT_EQ(r["content"].get<std::string>().size(), 524287u);
  // The length is given because the constructor from a literal alone would stop at the zero byte.
  files["/acme/app/bin"] = std::string("a\0b", 3);
  r = ok(b.readFile(Context::Background(), R"({"path":"bin"})"));
  // Binary files are described without a content member. Comparing the dump also pins the member
  // order.
  EXPECT_EQ(r.dump(), R"({"path":"/acme/app/bin","kind":"file","size":3,"commit":"c1","binary":true})");

  auto missing = b.readFile(Context::Background(), R"({"path":"nope"})");
  ASSERT_FALSE(missing.ok());
  // Stops here if the error carries no status, since the next lines dereference it.
  ASSERT_NE(StatusOf(missing.error()), nullptr);
  EXPECT_EQ(StatusOf(missing.error())->code, StatusCode::NotFound);
  EXPECT_EQ(StatusOf(missing.error())->message, "file not found: /acme/app/nope");
}

TEST_F(BackendTest, ALargeFileIsReadOnlyAsFarAsTheAnswerNeeds) {
  // 3 MiB of numbered lines, handed out as a first window plus ranges.
  std::string big;
  // The loop ends after a whole line, so the text always ends in a newline.
  for (int i = 1; big.size() < (3u << 20); i++) big += "line " + std::to_string(i) + "\n";
  // One more than the newlines, for the empty piece after the last of them.
  int64_t lines = static_cast<int64_t>(std::count(big.begin(), big.end(), '\n')) + 1;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  deps.FetchSingle = [&big](const Context&, const v1::SliceRef&, const std::string&,
                            const std::string&) -> Result<FetchedFile> {
    // The window is 524288 + 4 bytes. Giving the whole size and a hash marks the data as partial
    // and lets the backend read on.
    return FetchedFile{big.substr(0, kReadWindowBytes), true, static_cast<int64_t>(big.size()), "sha256:big"};
  };
  deps.ReadRange = [&](const Context&, const v1::SliceRef&, const std::string& hash, int64_t off,
                       int64_t len) -> Result<std::string> {
    EXPECT_EQ(hash, "sha256:big");
    ranges.emplace_back(off, len);
    // substr shortens a length that runs past the end, so the last chunk may be smaller than
    // asked.
    return big.substr(static_cast<size_t>(off), static_cast<size_t>(len));
  };
  Backend b = make();
  Json r = ok(b.readFile(Context::Background(), R"({"path":"big"})"));
  EXPECT_EQ(r["size"], big.size());
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["content"].get<std::string>(), big.substr(0, kReadFileMaxBytes));
  // The window already covers the answer and its cut, so no range may be requested.
  EXPECT_TRUE(ranges.empty());

  // A range inside the window needs nothing more.
  r = ok(b.readFile(Context::Background(), R"({"path":"big","start_line":2,"end_line":3})"));
  EXPECT_EQ(r["content"], "line 2\nline 3\n");
  EXPECT_TRUE(ranges.empty());

  // An open range reads on to the end, to count the lines.
  r = ok(b.readFile(Context::Background(), R"({"start_line":)" + std::to_string(lines - 2) + R"(,"path":"big"})"));
  // The number of the last line is known only after the whole file has been read.
  EXPECT_EQ(r["end_line"], lines);
  // The last two numbered lines, then the empty piece after the last newline.
  int64_t k = lines - 1;
  EXPECT_EQ(r["content"], "line " + std::to_string(k - 1) + "\nline " + std::to_string(k) + "\n");
  EXPECT_FALSE(r.contains("truncated"));
  ASSERT_FALSE(ranges.empty());
  // Reading goes on exactly where the window ended, without fetching it again.
  EXPECT_EQ(ranges.front().first, static_cast<int64_t>(kReadWindowBytes));
  int64_t read = static_cast<int64_t>(kReadWindowBytes);
  // A chunk may ask for more than is left, so each length is capped at the end of the file. A sum
  // equal to the file's size means that no bytes were requested twice.
  for (const auto& [off, len] : ranges) read += std::min<int64_t>(len, static_cast<int64_t>(big.size()) - off);
  EXPECT_EQ(read, static_cast<int64_t>(big.size()));
}

TEST_F(BackendTest, ListingLimitsAndDescent) {
  // One entry more than the tool's limit of 2000.
  for (int i = 0; i < 2001; i++) fake->dirs["/acme/app"].push_back(file("/acme/app/f" + std::to_string(i), 1));
  Backend b = make();
  auto l = b.list(Context::Background(), {}, "c1", "/acme/app", false, 2001);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->entries.size(), 2001u);
  // Reaching the limit exactly is not truncation, as nothing was left out.
  EXPECT_FALSE(l->truncated);
  Json r = ok(b.listDirectory(Context::Background(), "{}"));
  EXPECT_EQ(r["entries"].size(), 2000u);
  // The same 2001 entries through the tool lose one, and the answer has to say so.
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(fake->lists.back().page_size(), 1000);

  // Breadth first when the server does not recurse itself.
  fake->dirs.clear();
  fake->lists.clear();
  // The fake answers one level whatever the request says, so list has to descend by itself.
  fake->dirs["/r"] = {dir("/r/a"), file("/r/x", 1), dir("/r/b")};
  fake->dirs["/r/a"] = {dir("/r/a/deep")};
  fake->dirs["/r/b"] = {file("/r/b/y", 2)};
  fake->dirs["/r/a/deep"] = {file("/r/a/deep/z", 3)};
  l = b.list(Context::Background(), {}, "c1", "/r", true, 100);
  ASSERT_TRUE(l.ok());
  std::vector<std::string> paths;
  for (const auto& e : l->entries) paths.push_back(e.path());
  // Entries of one level keep the server's order and come before anything deeper: z, three levels
  // down, is last.
  EXPECT_EQ(paths, (std::vector<std::string>{"/r/a", "/r/x", "/r/b", "/r/a/deep", "/r/b/y", "/r/a/deep/z"}));
  // Recursion is still asked of the server first; the descent is what happens when it answers one
  // level.
  EXPECT_TRUE(fake->lists[0].recursive());

  // A cursor handed out twice ends the listing.
  fake->dirs["/r"].clear();
  for (int i = 0; i < 30; i++) fake->dirs["/r"].push_back(file("/r/f" + std::to_string(i), 1));
  // Three pages are needed. The second one repeats cursor "10", which without a check would make
  // the listing loop forever.
  fake->pageSize = 10;
  fake->loopCursor = true;
  l = b.list(Context::Background(), {}, "c1", "/r", false, 1000);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Text(), "directory pagination did not advance for /r");
}

TEST_F(BackendTest, SearchLimitsLinesAndFolders) {
  std::string many;
  // 1200 matching lines are more than both the default of 100 and the maximum of 1000.
  for (int i = 0; i < 1200; i++) many += "hit\n";
  // The accented character takes bytes 299 and 300, so a cut at 300 bytes would split it and has
  // to fall back to 299.
  std::string longLine = std::string(299, 'h') + "\xC3\xA9" + std::string(99, 'x');
  files["/acme/app/many.txt"] = many;
  files["/acme/app/long.txt"] = longLine + "\nhit\r\n";
  // Exactly 1 MiB is still searched; one byte more is skipped.
  files["/acme/app/exact"] = std::string(1 << 20, 'h');
  files["/acme/app/over"] = std::string((1 << 20) + 1, 'h');
  // Matches come in the order of this listing, which the indexes checked below rely on.
  fake->dirs["/acme/app"] = {file("/acme/app/long.txt", static_cast<int64_t>(files["/acme/app/long.txt"].size())),
                             file("/acme/app/exact", 1 << 20), file("/acme/app/over", (1 << 20) + 1),
                             file("/acme/app/many.txt", static_cast<int64_t>(many.size()))};
  Backend b = make();
  Json r = ok(b.search(Context::Background(), R"({"pattern":"h"})"));
  // The default limit: two lines of long.txt, one of exact, and the other 97 from many.txt.
  EXPECT_EQ(r["matches"].size(), 100u);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["matches"][0]["text"], std::string(299, 'h') + "\u2026");
  // The carriage return before the newline is not part of the reported text.
  EXPECT_EQ(r["matches"][1]["text"], "hit");
  EXPECT_EQ(r["matches"][2]["path"], "/acme/app/exact");
  // The file over the size limit is not counted; the one in which the search stopped is.
  EXPECT_EQ(r["files_searched"], 3);
  r = ok(b.search(Context::Background(), R"({"pattern":"hit","max_results":5000})"));
  // The request for 5000 is lowered to 1000, and 1201 lines match, so the result is truncated.
  EXPECT_EQ(r["matches"].size(), 1000u);
  EXPECT_EQ(r["truncated"], true);
  // Exactly the limit with nothing after it is not truncation.
  r = ok(b.search(Context::Background(), R"({"pattern":"HIT","ignore_case":true,"glob":"long*","max_results":1})"));
  EXPECT_EQ(r["matches"].dump(), R"([{"line":2,"path":"/acme/app/long.txt","text":"hit"}])");
  EXPECT_EQ(r["truncated"], false);
  r = ok(b.search(Context::Background(), R"({"pattern":"^h+$","max_results":1000})"));
  // Only the file of nothing but h matches; its line is shown as 300 bytes and the ellipsis.
  EXPECT_EQ(r["matches"].dump(), R"([{"line":1,"path":"/acme/app/exact","text":")" + std::string(300, 'h') +
                                       "\u2026\"}]");

  // Two folders and no path: both; none: nothing searched.
  fake->folders = {"/a", "/b"};
  fake->dirs["/a"] = {file("/a/1", 3)};
  fake->dirs["/b"] = {file("/b/2", 3)};
  files["/a/1"] = "hit";
  files["/b/2"] = "hit";
  r = ok(b.search(Context::Background(), R"({"pattern":"hit"})"));
  EXPECT_EQ(r["files_searched"], 2);
  fake->folders.clear();
  r = ok(b.search(Context::Background(), R"({"pattern":"hit"})"));
  // A slice without folders is an empty result and not an error, and the commit is still named.
  EXPECT_EQ(r.dump(), R"({"commit":"c1","files_searched":0,"matches":[],"truncated":false})");
}

// The whole-file first pass must find the same lines as the line-by-line
// search: anchors meet at line ends, matches that only span lines are none,
// and line numbers count from the top however far the first pass skips.
TEST_F(BackendTest, SearchFindsTheSameLinesWhateverThePattern) {
  // The last line has no newline, and "end" and "beta" meet once across a line break and once
  // within a line.
  files["/acme/app/t.txt"] = "alpha end\nbeta\nalpha\nend beta\nlast alpha";
  fake->dirs["/acme/app"] = {file("/acme/app/t.txt", static_cast<int64_t>(files["/acme/app/t.txt"].size()))};
  Backend b = make();
  struct Case {
    std::string pattern;
    std::vector<int> lines;
  };
  for (const Case& c : std::vector<Case>{{"^alpha", {1, 3}},
                                         {"alpha$", {3, 5}},
                                         {"^beta$", {2}},
                                         {"end\\sbeta", {4}},
                                         {"end\\s+beta", {4}},
                                         {"alpha[^x]*beta", {}},
                                         {"\\Abeta", {2}},
                                         {"alpha\\z", {3, 5}},
                                         {"(?-m)^end", {4}},
                                         {"(?s)end.beta", {4}},
                                         {"last", {5}},
                                         {"x*", {1, 2, 3, 4, 5}},
                                         {"nothing", {}}}) {
    SCOPED_TRACE(c.pattern);
    Json args = Json::object();
    // Building the arguments as Json escapes the backslashes of the pattern correctly.
    args["pattern"] = c.pattern;
    Json r = ok(b.search(Context::Background(), args.dump()));
    std::vector<int> got;
    for (const auto& m : r["matches"]) got.push_back(m["line"].get<int>());
    EXPECT_EQ(got, c.lines);
  }
}

TEST_F(BackendTest, ContentsReadTheCacheFirstAndFailOnLostContent) {
  std::map<std::string, std::string> cached = {{"h1", "one"}};
  deps.ReadCached = [&cached](const std::string& h) -> Result<std::optional<std::string>> {
    auto it = cached.find(h);
    // A miss is an empty optional inside a successful result; an error would mean that the lookup
    // itself failed.
    if (it == cached.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  };
  files["/p/u"] = "unhashed";
  Backend b = make();
  // Without an object cache the hash is never looked up first.
  v1::TreeEntry a = file("/p/a", 3, "h1"), u = file("/p/u", 8), lost = file("/p/lost", 1, "h2");
  auto got = b.Contents(Context::Background(), {}, "c1", {&a, &u});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // `files` has no /p/a, so these bytes can only have come through ReadCached.
  EXPECT_EQ(got->at("/p/a"), "one");
  EXPECT_EQ(got->at("/p/u"), "unhashed");
  // Both entries travel in one prefetch, the hashed one included.
  EXPECT_EQ(prefetches, (std::vector<size_t>{2}));
  got = b.Contents(Context::Background(), {}, "c1", {&lost});
  ASSERT_FALSE(got.ok());
  // Neither the prefetch nor the cache has the content. This must fail with path and hash instead
  // of returning a map that lacks the file.
  EXPECT_EQ(got.error().Text(), "missing fetched content for /p/lost (h2)");
}

TEST_F(BackendTest, HistoryLimitsAndBlameWithoutItsCommit) {
  Backend b = make();
  // A missing limit and 0 both mean the default of 20, and 1000 is lowered to 200.
  for (auto [in, want] : std::vector<std::pair<const char*, int>>{{"{}", 20}, {R"({"limit":0})", 20},
                                                                   {R"({"limit":1000})", 200}, {R"({"limit":7})", 7}}) {
    SCOPED_TRACE(in);
    Json r = ok(b.history(Context::Background(), in));
    EXPECT_EQ(fake->commitReqs.back().limit(), want);
    EXPECT_EQ(fake->commitReqs.back().ref_name(), "refs/global/main");
    EXPECT_EQ(r["more"], false);
    // No path argument stays an empty path; it is not replaced by the slice's folder.
    EXPECT_EQ(r["path"], "");
  }
  fake->commits.set_next_page_token("before:x");
  // The fake returns no commits here, so "more" follows from the page token alone.
  EXPECT_EQ(ok(b.history(Context::Background(), R"({"path":"a"})"))["more"], true);
  EXPECT_EQ(fake->commitReqs.back().path(), "/acme/app/a");

  auto* range = fake->blameResp.add_ranges();
  range->set_start_line(1);
  range->set_line_count(2);
  // The response holds no commit with this id, so there is no author or message to add.
  range->set_commit_id("gone");
  Json r = ok(b.blame(Context::Background(), R"({"path":"a"})"));
  // The range is kept with its bare commit id instead of being dropped.
  EXPECT_EQ(r["ranges"].dump(), R"([{"commit":"gone","line_count":2,"start_line":1}])");
}

TEST_F(BackendTest, EditsBecomeFileEditsAndOneUploadPerContent) {
  Backend b = make();
  Slice s{{}, {"/acme/app"}};
  // Two writes share one content and a third is empty, so three writes hold two distinct contents.
  std::vector<EditSpec> edits = {{"write", "a.txt", "", std::string("same")},
                                 {"write", "b.txt", "", std::string("same")},
                                 {"write", "empty", "", std::string("")},
                                 {"delete", "old", "", std::nullopt},
                                 {"mkdir", "dir", "", std::nullopt},
                                 {"move", "to", "from", std::nullopt},
                                 {"copy", "/acme/x", "/acme/y", std::nullopt}};
  auto fe = b.FileEdits(Context::Background(), s, edits);
  ASSERT_TRUE(fe.ok()) << fe.error().Text();
  ASSERT_EQ(fe->size(), 7u);
  EXPECT_EQ((*fe)[0].op(), "upsert");
  EXPECT_EQ((*fe)[0].content_hash(), store::RawContentHash("same"));
  EXPECT_EQ((*fe)[0].content_hash(), (*fe)[1].content_hash());
  EXPECT_EQ((*fe)[0].mode(), 0100644u);
  EXPECT_FALSE((*fe)[0].blob_id().empty());
  // Empty content is hashed like any other; it is not taken for a write without content.
  EXPECT_EQ((*fe)[2].content_hash(), store::RawContentHash(""));
  EXPECT_EQ((*fe)[3].op(), "delete");
  EXPECT_EQ((*fe)[4].op(), "mkdir");
  EXPECT_EQ((*fe)[5].op(), "rename");
  // A relative source is joined to the folder just as the target is.
  EXPECT_EQ((*fe)[5].old_path(), "/acme/app/from");
  EXPECT_EQ((*fe)[6].op(), "copy");
  EXPECT_EQ((*fe)[6].old_path(), "/acme/y");
  ASSERT_EQ(uploads.size(), 1u);
  // The map is keyed by hash: "same" once and the empty content once.
  EXPECT_EQ(uploads[0].size(), 2u);

  // No write, no upload; a relative source in a slice of two folders.
  uploads.clear();
  // An edit without content must not reach UploadEdits at all.
  ASSERT_TRUE(b.FileEdits(Context::Background(), s, {{"delete", "x", "", std::nullopt}}).ok());
  EXPECT_TRUE(uploads.empty());
  Slice two{{}, {"/a", "/b"}};
  auto bad = b.FileEdits(Context::Background(), two, {{"move", "/a/to", "rel", std::nullopt}});
  ASSERT_FALSE(bad.ok());
  // The source path gets its own code, and the message counts edits from 1, so the caller can find
  // the wrong one.
  EXPECT_EQ(AsError(bad.error())->Code, "from_required");
  EXPECT_EQ(AsError(bad.error())->Message, "edit 1 (move) needs from, the source path");
}

TEST_F(BackendTest, CreateSubmitsAndAbandonsAfterAFailedUpdate) {
  Backend b = make();
  // The check's name is taken from this wording, so the quotes around it matter.
  fake->submitErr = Err(StatusError(StatusCode::FailedPrecondition, "required check \"build\" has no result"));
  Json r = ok(b.createChangeset(Context::Background(),
                                R"({"title":"t","submit":true,"edits":[{"op":"delete","path":"x"}]})"));
  // A refused submit is still a successful call, because the changeset exists by then and the
  // caller needs its handle.
  EXPECT_EQ(r["status"], "blocked");
  EXPECT_EQ(r["waiting_for_check"], "build");
  EXPECT_EQ(r["blocked_reason"], "required check \"build\" has no result");
  EXPECT_EQ(r["blocked_code"], "failedprecondition");
  EXPECT_EQ(r["changeset"], "0123456789");
  EXPECT_EQ(r["patchset"], 1);
  // The fake's patchset lists no changed paths, which comes out as null and not as an empty list.
  EXPECT_TRUE(r["changed_paths"].is_null());
  // No WebResourceURL was injected, so the member is left out.
  EXPECT_FALSE(r.contains("url"));

  fake->submitErr = {};
  r = ok(b.createChangeset(Context::Background(), R"({"title":"t","submit":true,"edits":[{"op":"delete","path":"x"}]})"));
  EXPECT_EQ(r["status"], "submitted");
  // The fake's response names no commit, and an empty id is not reported.
  EXPECT_FALSE(r.contains("commit_id"));

  fake->calls.clear();
  fake->updateErr = MakeError("update failed");
  auto failed = b.createChangeset(Context::Background(), R"({"title":"t","edits":[{"op":"delete","path":"x"}]})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "update failed");
  // The new changeset is abandoned by its full id so that no empty one stays behind, and the
  // caller still gets the update's error.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"ResolveSlice", "GetRef", "Create", "Update",
                                                   "Abandon cs_0123456789abcdef"}));
}

TEST_F(BackendTest, GetChangesetPicksThePatchsetAndItsChecks) {
  // Set before make(), which copies deps.
  deps.WebResourceURL = [](const std::string& route) { return "https://web.test" + route; };
  Backend b = make();
  v1::Changeset& cs = fake->changeset;
  cs.set_id("cs_abcdef0123456789");
  cs.set_title("t");
  cs.set_status("submitted");
  // A reason left over on a submitted changeset; the answer must not show it.
  cs.set_submit_blocked_reason("stale");
  // Matches neither patchset, so the tool has to fall back to the last one, number 2.
  cs.set_current_patchset_id("ps_unknown");
  auto* p1 = cs.add_patchsets();
  p1->set_id("ps_1");
  p1->set_number(1);
  auto* p2 = cs.add_patchsets();
  p2->set_id("ps_2");
  p2->set_number(2);
  p2->add_changed_paths("/a");
  p2->add_conflicts()->set_path("/a");
  auto* run = fake->runs.add_runs();
  run->set_check_name("build");
  // Tied to the second patchset, the one the answer is about.
  run->set_patchset_id("ps_2");
  run->set_status("passed");

  // The blanks around the handle are accepted. The fake returns its changeset for any id.
  Json r = ok(b.getChangeset(Context::Background(), R"({"changeset":" abcdef "})"));
  EXPECT_EQ(r["patchset"], 2);
  EXPECT_FALSE(r.contains("blocked_reason"));
  EXPECT_EQ(r["conflicts"], Json({"/a"}));
  EXPECT_EQ(r["checks"].dump(), R"([{"name":"build","status":"passed"}])");
  // The link uses the short handle: the ten characters after "cs_".
  EXPECT_EQ(r["url"], "https://web.test/cs/abcdef0123");

  fake->runs.clear_runs();
  // An empty list says that the checks were asked for and there are none.
  EXPECT_EQ(ok(b.getChangeset(Context::Background(), R"({"changeset":"x"})"))["checks"], Json::array());
  fake->runsErr = MakeError("down");
  // When the checks cannot be read the member is missing, which differs from an empty list, and
  // the rest of the answer still arrives.
  EXPECT_FALSE(ok(b.getChangeset(Context::Background(), R"({"changeset":"x"})")).contains("checks"));
}

}  // namespace
}  // namespace tw::mcpserver
