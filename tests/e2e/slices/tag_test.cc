// tag create and tag list through the binary.
#include "base/strings.h"
#include "e2e/slices/slices_e2e.h"
#include "proto/core/v1/slice.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Runs tw tag create and tw tag list through the binary, both from a workspace bound to acme/app,
// where the slice comes from the binding, and from outside one, where --slice has to name it.
// SetUp seeds the server, adds a reader to acme and makes the workspace ws_. The tests then
// compare the output with the commits they made and with the requests in the server's journal, and
// check which refusals are given before the server is asked.
class TagE2E : public SlicesE2E {
 protected:
  void SetUp() override {
    Start();
    // This second seed adds to the first: rita joins acme as a reader, while the slices and
    // members from Start stay in place.
    Seed(R"({"users": [{"username": "rita", "token": "tok-rita"}],
             "accounts": [{"name": "acme", "members": [{"username": "rita", "role": "reader"}]}]})");
    ws_ = Workspace("ws", R"({"account":"acme","slice":"app","included_paths":["/acme/app"]})");
  }
  // The form in which the output shows a commit: the seven characters of "sha256:" go, then twelve
  // are kept, so sha256:0123456789abcdef becomes 0123456789ab.
  static std::string Short(const std::string& id) {
    std::string s = HasPrefix(id, "sha256:") ? id.substr(7) : id;
    return s.substr(0, 12);
  }
  std::filesystem::path ws_;
};

TEST_F(TagE2E, CreateOnTheHeadAndOnAGivenCommitThenListNewestFirst) {
  // Two commits, so that a tag on the head can be told from one on a named older commit.
  std::string first = Commit({{"/acme/app/a.txt", "1\n"}});
  std::string head = Commit({{"/acme/app/a.txt", "2\n"}});

  RunResult onHead = TwAt({"tag", "create", "release-1"}, ws_);
  ASSERT_EQ(0, onHead.exitCode) << onHead.Describe();
  EXPECT_EQ("tagged " + Short(head) + " as release-1 in acme/app\n", onHead.out);
  auto req = LastRequest<api::CreateTagRequest>("SliceService/CreateTag");
  EXPECT_EQ("acme", req.slice().account());
  EXPECT_EQ("app", req.slice().slice());
  // Without --commit the request leaves the commit empty, so it is the server that picks the head
  // named in the output above.
  EXPECT_EQ("", req.commit_id());

  // Name and commit go trimmed, the message as typed.
  RunResult given = TwAt({"tag", "create", "  release-0 ", "--commit", " " + first + " ", "-m", "  first cut "}, ws_);
  ASSERT_EQ(0, given.exitCode) << given.Describe();
  req = LastRequest<api::CreateTagRequest>("SliceService/CreateTag");
  EXPECT_EQ("release-0", req.name());
  EXPECT_EQ(first, req.commit_id());
  EXPECT_EQ("  first cut ", req.message());

  RunResult list = Tw({"tag", "list", "--slice", "acme/app"});
  ASSERT_EQ(0, list.exitCode) << list.Describe();
  auto lines = Split(list.out, "\n");
  // Two tags give three pieces, since the text after the last newline counts as an empty one.
  ASSERT_EQ(3u, lines.size()) << list.out;
  EXPECT_TRUE(HasPrefix(lines[0], "release-0\t" + Short(first) + "\t")) << lines[0];
  EXPECT_TRUE(HasPrefix(lines[1], "release-1\t" + Short(head) + "\t")) << lines[1];

  RunResult json = TwAt({"tag", "list", "--json"}, ws_);
  ASSERT_EQ(0, json.exitCode) << json.Describe();
  Json tags = ParseOut(json.out)["tags"];
  ASSERT_EQ(2u, tags.size());
  // created_at is copied from the result because it differs from run to run; the other members are
  // pinned.
  EXPECT_EQ((Json{{"slice", "acme/app"},
                  {"name", "release-0"},
                  {"commit_id", first},
                  {"definition_version", 1},
                  {"message", "  first cut "},
                  {"created_by", "alice"},
                  {"created_at", tags[0]["created_at"]}}),
            tags[0]);
  EXPECT_EQ("slice", tags[0].begin().key());
}

TEST_F(TagE2E, RefusalsAndWhereTheyComeFrom) {
  ASSERT_EQ(0, TwAt({"tag", "create", "v1"}, ws_).exitCode);

  RunResult taken = TwAt({"tag", "create", "v1"}, ws_);
  EXPECT_EQ(1, taken.exitCode);
  // Only the hint is pinned, not the message before it.
  EXPECT_TRUE(HasSuffix(taken.err, "\nhint: Tags are immutable; pick a new name.\n")) << taken.err;
  EXPECT_EQ("tag_exists", ErrorCode(TwAt({"tag", "create", "v1", "--json"}, ws_)));

  // This holds for the rest of the test, so the commands below run as rita too.
  SignInAs("tok-rita");  // reads acme's slices, may not write
  RunResult denied = TwAt({"tag", "create", "v2", "--json"}, ws_);
  EXPECT_EQ(1, denied.exitCode);
  Json err = ParseOut(denied.err)["error"];
  EXPECT_EQ("permission_denied", err["code"]) << denied.err;
  EXPECT_EQ("Creating tags needs write access to the slice.", err["hint"]);
  RunResult readerList = TwAt({"tag", "list"}, ws_);  // reading is fine
  EXPECT_EQ(0, readerList.exitCode) << readerList.Describe();

  // Emptied so that the count of zero below covers just the two commands without a slice: both are
  // refused before any request goes out.
  server().journal().Clear();
  RunResult outside = Tw({"tag", "create", "v3"});
  EXPECT_EQ(1, outside.exitCode);
  EXPECT_EQ("--slice is required outside a workspace\nhint: Pass --slice account/slice.\n", outside.err);
  EXPECT_EQ("slice_required", ErrorCode(Tw({"tag", "list", "--json"})));
  EXPECT_EQ(0u, Calls());

  RunResult badSlice = Tw({"tag", "list", "--slice", "acme:"});
  EXPECT_EQ(1, badSlice.exitCode);
  EXPECT_EQ("slice must be account:slice\nhint: Pass a slice reference such as acme:payment.\n", badSlice.err);
}

TEST_F(TagE2E, QuietHomeColumnAndEmptyLists) {
  RunResult empty = TwAt({"tag", "list"}, ws_);
  ASSERT_EQ(0, empty.exitCode) << empty.Describe();
  EXPECT_EQ("", empty.out);
  RunResult emptyJSON = TwAt({"tag", "list", "--json"}, ws_);
  // An empty list is still an array in JSON, whereas the plain output prints nothing at all.
  EXPECT_EQ("{\n  \"tags\": []\n}\n", emptyJSON.out);

  RunResult quiet = TwAt({"tag", "create", "v1", "--quiet"}, ws_);
  ASSERT_EQ(0, quiet.exitCode) << quiet.Describe();
  EXPECT_EQ("", quiet.out);
  // --quiet silences the confirmation of create, but the rows of list are its result and stay.
  RunResult quietList = TwAt({"tag", "list", "--quiet"}, ws_);
  EXPECT_TRUE(HasPrefix(quietList.out, "v1\t")) << quietList.out;
  // Three pieces mean two tabs in the single row; a slice column, as home has below, would add a
  // third.
  EXPECT_EQ(3u, Split(quietList.out, "\t").size());  // no slice column outside home

  ASSERT_EQ(0, Tw({"tag", "create", "h1", "--slice", "acme:home"}).exitCode);
  RunResult home = Tw({"tag", "list", "--slice", "acme:home"});
  ASSERT_EQ(0, home.exitCode) << home.Describe();
  EXPECT_TRUE(HasPrefix(home.out, "h1\tacme/home\t")) << home.out;
}

}  // namespace
}  // namespace tw::e2e
