// Home-slice paths and the file mutator: titles, summaries, time limits, and
// whole applications against the in-process test server.
#include "homefs/mutator.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/home_slice.h"
#include "homefs/home_scope.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "server/content_model.h"
#include "server/test_server.h"

namespace tw::homefs {
namespace {

namespace v1 = tarnwick::core::v1;

// Builds a home slice in memory, so the path tests need no server. The slice name is fixed as
// "home"; the included paths are what each test varies, with an empty list giving a slice without
// a root.
v1::Slice homeOf(const std::string& account, std::vector<std::string> paths) {
  v1::Slice s;
  s.mutable_ref()->set_account(account);
  s.mutable_ref()->set_slice("home");
  for (const auto& p : paths) s.mutable_definition()->add_included_paths(p);
  return s;
}

TEST(HomePathTest, Normalize) {
  v1::Slice zorn = homeOf("zorn", {"/zorn/"});
  // An empty code marks a row that must succeed and compares want; otherwise the call must fail
  // and want is ignored.
  struct Case {
    std::string in;
    bool rootAllowed;
    std::string want;  // or the error's code and message
    std::string code, message;
  };
  const Case cases[] = {
      {" /zorn/notes/../a.md", false, "/zorn/a.md", "", ""},
      // A name keeps its blanks: "a.md " is another file.
      {"/zorn/a.md ", false, "/zorn/a.md ", "", ""},
      {"/zorn/\t", false, "/zorn/\t", "", ""},
      // A backslash is a name character, not a separator.
      {"/zorn\\notes", false, "", "outside_home", "path is outside the home slice: /zorn\\notes"},
      {"/zorn/a\\notes", false, "/zorn/a\\notes", "", ""},
      {"/zorn", true, "/zorn", "", ""},
      {"/zorn/", true, "/zorn", "", ""},
      {"/zorn", false, "", "invalid_path", "cannot mutate the home root: /zorn"},
      {"zorn/notes", false, "", "invalid_path", "tw fs paths must be absolute: zorn/notes"},
      {"", false, "", "invalid_path", "tw fs paths must be absolute: "},
      {"\\zorn\\notes", false, "", "invalid_path", "tw fs paths must be absolute: \\zorn\\notes"},
      {"/zornx/a", false, "", "outside_home", "path is outside the home slice: /zornx/a"},
      {"/", true, "", "outside_home", "path is outside the home slice: /"},
      {"/zorn/../other", false, "", "outside_home", "path is outside the home slice: /other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The slice includes "/zorn/" with a trailing slash while the results start with "/zorn", so
    // each row also relies on the root being cleaned.
    auto got = normalizeHomePath(&zorn, c.in, c.rootAllowed);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(c.want, *got);
      continue;
    }
    // Asserted rather than expected, because the lines below read the error and then dereference
    // the coded error found in it.
    ASSERT_FALSE(got);
    auto e = AsError(got.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(c.code, e->Code);
    EXPECT_EQ(c.message, e->Message);
  }
  // Hints are checked apart from the table: "x" fails for not being absolute, "/q" for lying
  // outside the root. Both hints name /zorn, the root of the slice passed in.
  EXPECT_EQ("Use an absolute path such as /zorn/notes/readme.md.", AsError(normalizeHomePath(&zorn, "x", true).error())->Hint);
  EXPECT_EQ("Use a path under /zorn.", AsError(normalizeHomePath(&zorn, "/q", true).error())->Hint);
  // A slice without included paths and a null slice give the same message, so callers of
  // homeSliceRoot need no null check of their own.
  v1::Slice empty = homeOf("zorn", {});
  EXPECT_EQ("home slice has no included paths", normalizeHomePath(&empty, "/zorn/a", true).error().Text());
  EXPECT_EQ("home slice has no included paths", homeSliceRoot(nullptr).error().Text());
  EXPECT_EQ("/zorn", *homeSliceRoot(&zorn));
}

TEST(MutatorTest, TitlesSummariesAndTimeLimits) {
  EXPECT_EQ("file mkdir", mutationTitle("mkdir", {}));
  EXPECT_EQ("file rm /a", mutationTitle("rm", {"/a"}));
  // The count leaves out the path already shown: two paths give "and 1 more paths", with the
  // plural kept even for one.
  EXPECT_EQ("file mv /a and 1 more paths", mutationTitle("mv", {"/a", "/b"}));
  std::string longPath = "/" + std::string(300, 'p');
  // "file write " is 11 bytes and the path 301, so the full title would be 312 bytes and is cut to
  // 180.
  EXPECT_EQ(180u, mutationTitle("write", {longPath}).size());
  // The cut never splits a character: "é" is 2 bytes, "€" 3, "😀" 4.
  struct Cut {
    std::string in;
    size_t want;
  };
  const Cut cuts[] = {
      {std::string(179, 'a') + "\u00e9", 179},           // 181 bytes: é would end at 181
      {std::string(178, 'a') + "\u00e9" + "z", 180},     // é ends at 180: kept
      {std::string(178, 'a') + "\u20ac", 178},           // € would end at 181
      {std::string(177, 'a') + "\U0001F600" + "b", 177}, // 😀 would end at 181
      {std::string(176, 'a') + "\U0001F600" + "b", 180},
      {std::string(180, 'a'), 180},
  };
  // Each result must also be a prefix of its input, which rules out a cut that reaches the right
  // size by replacing or dropping bytes elsewhere.
  for (const Cut& c : cuts) {
    std::string got = cutToBytes(c.in, 180);
    EXPECT_EQ(c.want, got.size()) << c.in.size();
    EXPECT_EQ(c.in.substr(0, got.size()), got);
  }

  EXPECT_EQ("0 paths", changedPathsSummary({}));
  // Five paths are still listed by name; the sixth switches the summary to a bare count.
  EXPECT_EQ("/1, /2, /3, /4, /5", changedPathsSummary({"/1", "/2", "/3", "/4", "/5"}));
  EXPECT_EQ("6 paths", changedPathsSummary({"/1", "/2", "/3", "/4", "/5", "/6"}));

  using std::chrono::seconds;
  // The rows fit 120 seconds plus one for each full hundred edits, capped at 900: 250 edits give
  // 122, 78000 give exactly 900, and 500000 would give 5120 but stay at 900.
  const std::pair<size_t, seconds> limits[] = {{1, seconds(120)},   {99, seconds(120)},   {250, seconds(122)},
                                               {78000, seconds(900)}, {500000, seconds(900)}};
  for (const auto& [edits, want] : limits) EXPECT_EQ(want, mutationPublishTimeout(edits)) << edits;

  // The changed paths are the sorted, distinct paths and old paths.
  v1::Slice zorn = homeOf("zorn", {"/zorn"});
  // Three paths go in and two come out: "/zorn/b/" loses its slash and then equals the old path of
  // the rename.
  std::vector<v1::FileEdit> edits(2);
  edits[0].set_op("rename");
  edits[0].set_old_path("/zorn/b");
  edits[0].set_path(" /zorn/a");
  edits[1].set_op("mkdir");
  edits[1].set_path("/zorn/b/");
  auto changed = normalizeMutationEdits(&zorn, &edits);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ((std::vector<std::string>{"/zorn/a", "/zorn/b"}), *changed);
  // The edits are rewritten in place, so the leading blank is gone from the edit itself and not
  // just from the returned list.
  EXPECT_EQ("/zorn/a", edits[0].path());
}

// Each test gets its own server holding one user and one commit, and a mutator for that user's
// home slice whose standard output is captured in out_. Calls such as Seed and Start return an
// error value, so ASSERT_FALSE means they succeeded.
class MutatorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Seed(Json::parse(R"({"users": [{"username": "zorn", "token": "tok-z"}]})")));
    testserver::Content(server_).Commit({{"/zorn/readme", testserver::FileChange()}});
    ASSERT_FALSE(server_.Start());
    auto conn = cli::Runner{}.dialServer(Context::Background(), server_.address());
    ASSERT_TRUE(conn);
    cli::UserConfig cfg;
    cfg.Token = "tok-z";
    v1::Slice home;
    // The slice lookup takes its token from the context, while the mutator gets the same token
    // through cfg; both must match the seeded user.
    Err e = cli::personalHomeSlice(Context::Background().WithToken("tok-z"), *conn, &home);
    ASSERT_FALSE(e) << e.Text();
    runner_.Stdout = &out_;
    m_ = std::make_unique<remoteFileMutator>(runner_, cfg, *conn, home);
  }
  std::vector<v1::FileEdit> mkdir(const std::string& path) {
    std::vector<v1::FileEdit> e(1);
    e[0].set_op("mkdir");
    e[0].set_path(path);
    return e;
  }
  // Members are destroyed in reverse order, so the mutator goes before the stream it prints to and
  // the server it talks to.
  testserver::TestServer server_;
  cli::Runner runner_;
  std::ostringstream out_;
  std::unique_ptr<remoteFileMutator> m_;
};

TEST_F(MutatorServerTest, SubmitsAndLands) {
  mutationOptions mo;
  // A title of blanks counts as no title, so the generated one must appear in the request.
  mo.Title = "   ";
  ASSERT_FALSE(m_->applyWithOptions(Context::Background(), "mkdir", mkdir("/zorn/docs"), mo));
  EXPECT_EQ("file mkdir /zorn/docs",
            server_.journal().Last("ChangesetService/CreateChangeset")->Request<v1::CreateChangesetRequest>().title());
  std::string text = out_.str();
  // Position 0 pins this as the start of the output; the view and commit lines need only begin a
  // later line.
  EXPECT_EQ(0u, text.find("created /zorn/docs in zorn:home through changeset ")) << text;
  EXPECT_NE(std::string::npos, text.find("\nview: ")) << text;
  EXPECT_NE(std::string::npos, text.find("\nlanded as commit sha256:")) << text;
  EXPECT_TRUE(m_->last.Submitted);
  EXPECT_EQ(testserver::Content(server_).Head(), m_->last.NewRefCommitID);
  auto entry = testserver::Content(server_).Entry(testserver::Content(server_).Head(), "/zorn/docs");
  ASSERT_TRUE(entry);
  EXPECT_EQ(v1::ENTRY_KIND_DIRECTORY, entry->kind());

  // Outside the home slice: refused before anything is created.
  server_.journal().Clear();
  Err outside = m_->applyWithOptions(Context::Background(), "mkdir", mkdir("/other/x"), mo);
  EXPECT_EQ("outside_home", AsError(outside)->Code);
  EXPECT_EQ(0u, server_.journal().Count());
  EXPECT_EQ("empty_mutation", AsError(m_->applyWithOptions(Context::Background(), "mkdir", {}, mo))->Code);
}

TEST_F(MutatorServerTest, LeftOpenAndQuiet) {
  mutationOptions mo;
  mo.NoSubmit = true;
  mo.Output.Format = "json";
  mo.Title = std::string(200, 't');
  ASSERT_FALSE(m_->applyWithOptions(Context::Background(), "mkdir", mkdir("/zorn/a"), mo));
  // NoSubmit still creates the changeset but must not send the submit request.
  EXPECT_EQ(0u, server_.journal().Count("ChangesetService/SubmitChangeset"));
  // A title given by the caller is cut to the same 180 bytes as a generated one.
  EXPECT_EQ(180u, server_.journal().Last("ChangesetService/CreateChangeset")->Request<v1::CreateChangesetRequest>()
                      .title()
                      .size());
  Json j = Json::parse(out_.str());
  EXPECT_EQ(false, j["submitted"]);
  // The key must be absent, not empty, when nothing has landed.
  EXPECT_FALSE(j.contains("commit_id"));
  EXPECT_EQ("[\"/zorn/a\"]", j["changed_paths"].dump());

  out_.str("");
  // Fresh options drop the JSON format, so that Quiet is tested alone: it silences the output, yet
  // the change is still submitted.
  mo.Output = cli::Options();
  mo.Output.Quiet = true;
  mo.NoSubmit = false;
  ASSERT_FALSE(m_->applyWithOptions(Context::Background(), "mkdir", mkdir("/zorn/b"), mo));
  EXPECT_EQ("", out_.str());
  EXPECT_TRUE(m_->last.Submitted);

  cli::Options json;
  json.Format = "json";
  ASSERT_FALSE(m_->writeUpToDateWithSkipped("write", 3, json));
  // Parsing works without clearing out_ again because the quiet run wrote nothing to it.
  Json up = Json::parse(out_.str());
  EXPECT_EQ(true, up["up_to_date"]);
  EXPECT_EQ(false, up["submitted"]);
  // An up-to-date record keeps its changeset and changed_paths keys, as an empty string and an
  // empty array, so readers find them in either case.
  EXPECT_EQ("", up["changeset"]);
  EXPECT_EQ("[]", up["changed_paths"].dump());
  EXPECT_EQ(3, up["skipped_paths"]);
}

}  // namespace
}  // namespace tw::homefs
