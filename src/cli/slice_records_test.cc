// The slice vocabulary: --include splitting, on/off words, records and their
// text form, and the paged listings against the in-process test server.
#include "cli/slice_records.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/runner.h"
#include "proto/core/v1/slice.pb.h"
#include "server/test_server.h"

namespace tw::cli {
namespace {

namespace v1 = tarnwick::core::v1;

// An empty list is no error, since it holds no piece at all. The failing rows put the empty piece
// at the end, at the start, in the middle, in a value of its own and as mere blanks, because each
// of them must be refused and not dropped.
TEST(SliceRecordsTest, ExpandIncludedPaths) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;  // empty with `fails`
    bool fails = false;
  };
  const Case cases[] = {
      {{}, {}, false},
      {{"/acme/a", "/acme/b"}, {"/acme/a", "/acme/b"}, false},
      {{"/acme/a, /acme/b"}, {"/acme/a", "/acme/b"}, false},
      {{" /acme/a ,/acme/a", "/acme/c"}, {"/acme/a", "/acme/a", "/acme/c"}, false},
      {{"/acme/a,"}, {}, true},
      {{",/acme/a"}, {}, true},
      {{"/acme/a,,/acme/b"}, {}, true},
      {{"/acme/a", ""}, {}, true},
      {{"/acme/a, \t ,/acme/b"}, {}, true},
  };
  for (const Case& c : cases) {
    auto got = expandSliceIncludedPaths(c.in);
    if (c.fails) {
      ASSERT_FALSE(got);
      // An error without a code gives an empty result here, so the assertion has to come before
      // the members are read.
      auto e = AsError(got.error());
      ASSERT_TRUE(e);
      EXPECT_EQ("invalid_include", e->Code);
      EXPECT_EQ("included path is required", e->Message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(c.want, *got);
  }
}

TEST(SliceRecordsTest, ParseOnOff) {
  for (const char* on : {"1", "on", "ON", " Yes ", "true", "TRUE"}) {
    auto v = parseOnOff(on);
    ASSERT_TRUE(v) << on;
    EXPECT_TRUE(*v) << on;
  }
  for (const char* off : {"0", "off", "No", " false\t"}) {
    auto v = parseOnOff(off);
    ASSERT_TRUE(v) << off;
    EXPECT_FALSE(*v) << off;
  }
  // Trimming touches the ends only, so a blank inside the word still spoils it.
  for (const char* bad : {"enable", "", "2", "o n"}) EXPECT_FALSE(parseOnOff(bad)) << bad;
  // The message quotes the word as it was passed, blanks included, although matching works on the
  // trimmed form.
  EXPECT_EQ("not on or off: \" maybe \"", parseOnOff(" maybe ").error().Text());
}

TEST(SliceRecordsTest, RecordsWithoutDefinitionOrSlice) {
  // A null slice still gives a full record: strings come out empty and the paths null. The web_url
  // member is the exception, left out of the JSON instead of written as an empty string.
  Json none = sliceToOutput(nullptr).ToJSON();
  EXPECT_EQ("", none["id"]);
  EXPECT_EQ("", none["ref"]);
  EXPECT_TRUE(none["included_paths"].is_null());
  EXPECT_FALSE(none.contains("web_url"));

  v1::Slice bare;
  bare.set_id("slc_1");
  bare.mutable_ref()->set_account("acme");
  bare.mutable_ref()->set_slice("app");
  Json j = sliceToOutput(&bare).ToJSON();
  // Null says that the slice has no definition at all; a definition with nothing in a list gives
  // an empty array, as the required_checks assertion further down shows.
  EXPECT_TRUE(j["included_paths"].is_null());
  EXPECT_TRUE(j["required_checks"].is_null());
  EXPECT_EQ(0, j["version"]);
  std::ostringstream text;
  writeSliceText(text, &bare);
  // Comparing the whole text fixes the order of the lines and also which ones are left out: with
  // no description, archived flag or former names there is no line for them, while an empty
  // visibility or hash keeps its label.
  EXPECT_EQ("ref: acme:app\nid: slc_1\nversion: 0\nvisibility: \nci_daemon_id: none\nrequired_approvals: 0\n"
            "required_human_approvals: 0\nmerge_on_submit: off\nrequired_checks: none\ndefinition_hash: \n"
            "included_paths:\n",
            text.str());

  // The record copies the message's lists; a pool of one prints no pool line.
  bare.mutable_definition()->add_included_paths("/acme/app");
  bare.add_ci_daemon_ids("d1");
  sliceOutput rec = sliceToOutput(&bare);
  // The message is changed after the record was built, so a record that merely referred to the
  // message would show "/changed" below.
  bare.mutable_definition()->set_included_paths(0, "/changed");
  EXPECT_EQ("/acme/app", (*rec.IncludedPaths)[0]);
  EXPECT_EQ("[]", rec.ToJSON()["required_checks"].dump());
  std::ostringstream one;
  writeSliceText(one, &bare);
  EXPECT_EQ(std::string::npos, one.str().find("ci_daemons:"));
  // Server text is escaped on the terminal, not in JSON.
  bare.set_description("line\x1b[2J\nnext");
  std::ostringstream esc;
  writeSliceText(esc, &bare);
  // The escape byte becomes the four visible characters \x1b. The line break stays, but the next
  // line is indented by two spaces, so it does not start where field labels do.
  EXPECT_NE(std::string::npos, esc.str().find("description: line\\x1b[2J\n  next\n")) << esc.str();
}

TEST(SliceRecordsTest, WebLink) {
  v1::SliceRef ref;
  EXPECT_EQ("", webSliceResourceURL(nullptr));
  // A blank account counts as missing even though the slice name is set.
  ref.set_account(" ");
  ref.set_slice("app");
  EXPECT_EQ("", webSliceResourceURL(&ref));
  ref.set_account("acme");
  std::string link = webSliceResourceURL(&ref);
  // Only the path is compared, which leaves the host of the link open.
  EXPECT_NE(std::string::npos, link.find("/slices/acme/app")) << link;
  EXPECT_EQ("acme:app", sliceRefLabel(&ref));
  EXPECT_EQ("", sliceRefLabel(nullptr));
}

// Each test gets its own running server, a connection to it and a context that carries a token.
// The server must be started before its address is dialled, and a step that fails in SetUp ends
// the test before its body runs.
class SliceListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Start());
    auto conn = Runner{}.dialServer(Context::Background(), server_.address());
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;
    // The connection is dialled without a token; the token travels with the context of each call,
    // and the server knows it as user_x's.
    ctx_ = Context::Background().WithToken("tok");
    server_.model().AddToken("tok", "user_x");
  }
  // ListSlices answers the pages in order: (slice names, next cursor).
  void Pages(std::vector<std::pair<std::vector<std::string>, std::string>> pages) {
    // The counter is shared through a pointer because the handler outlives this method and a
    // lambda's captured copies are const. A further call to Pages starts again at the first page.
    auto next = std::make_shared<size_t>(0);
    server_.Handle<v1::ListSlicesRequest, v1::ListSlicesResponse>(
        "SliceService/ListSlices",
        [pages, next](testserver::CallCtx&, const v1::ListSlicesRequest&, v1::ListSlicesResponse* out) {
          // Calls beyond the script get the last page again: with three pages the fourth call
          // reads index min(3, 2) = 2. The list must therefore hold at least one page.
          const auto& page = pages[std::min(*next, pages.size() - 1)];
          (*next)++;
          for (const auto& n : page.first) out->add_slices()->mutable_ref()->set_slice(n);
          out->set_next_cursor(page.second);
          return grpc::Status::OK;
        });
  }
  testserver::TestServer server_;
  rpc::Conn conn_;
  Context ctx_ = Context::Background();
};

TEST_F(SliceListingTest, PagesUntilAnEmptyCursor) {
  // The second page is empty but has a cursor, so the walk must go on; only the empty cursor of
  // the third page ends it. The fourth page would show up as an extra slice and an extra call.
  Pages({{{"a", "b"}, "c1"}, {{}, "c2"}, {{"c"}, ""}, {{"never"}, ""}});
  auto got = listAllSlicesIncluding(ctx_, conn_, "acme", true);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(3u, got->size());
  auto calls = server_.journal().Entries("SliceService/ListSlices");
  ASSERT_EQ(3u, calls.size());
  auto first = calls[0].Request<v1::ListSlicesRequest>();
  EXPECT_EQ("acme", first.account());
  EXPECT_EQ(100, first.page_size());
  EXPECT_TRUE(first.include_archived());
  EXPECT_EQ("c2", calls[2].Request<v1::ListSlicesRequest>().cursor());
}

TEST_F(SliceListingTest, ARepeatedCursorEndsTheWalk) {
  // Not only the cursor just sent: any cursor seen before.
  Pages({{{"a"}, "c1"}, {{"b"}, "c2"}, {{"c"}, "c1"}});
  auto got = listAllSlicesIncluding(ctx_, conn_, "acme", false);
  ASSERT_FALSE(got);
  EXPECT_EQ("listing_cursor_repeated", AsError(got.error())->Code);
  // The repeat is noticed on the third answer, before a fourth request goes out.
  EXPECT_EQ(3u, server_.journal().Count("SliceService/ListSlices"));
  // A failed page is the listing's error.
  Pages({{{"a"}, "c1"}, {{"b"}, ""}});
  // The fault is built in place by a lambda called at once. With times set to 1 it hits the first
  // page request, and the walk must report it instead of returning a partial list.
  server_.faults().Add("SliceService/ListSlices", [] {
    testserver::Fault f;
    f.code = grpc::StatusCode::INTERNAL;
    f.times = 1;
    return f;
  }());
  auto failed = listAllSlicesIncluding(ctx_, conn_, "acme", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(StatusCode::Internal, StatusCodeOf(failed.error()));
}

TEST_F(SliceListingTest, SharedSlicesOfAServerWithoutThem) {
  server_.RemoveHandler("SliceService/ListSharedSlices");
  auto got = listSharedSlices(ctx_, conn_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->empty());
  // Only the absent call reads as an empty list; a refused one must stay an error.
  server_.faults().Add("SliceService/ListSharedSlices", [] {
    testserver::Fault f;
    f.code = grpc::StatusCode::PERMISSION_DENIED;
    f.times = 1;
    return f;
  }());
  EXPECT_FALSE(listSharedSlices(ctx_, conn_));
}

}  // namespace
}  // namespace tw::cli
