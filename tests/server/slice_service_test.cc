// SliceService of the test server: resolving and paged listing.
#include <gtest/gtest.h>

#include "proto/core/v1/slice.grpc.pb.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Starts a seeded server for each test and calls it over a real gRPC channel, so the tests share
// no state. Alice is a writer in acme and bob belongs to no seeded account, which makes him the
// outsider in the access cases.
class SliceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seed and Start return something that is true on error, hence ASSERT_FALSE. The slices leave
    // out most fields on purpose of the later checks: only docs is public, only old is archived
    // and only tools names its paths.
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok-alice"},
                {"username": "bob", "token": "tok-bob"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "writer"}]}],
      "slices": [
        {"account": "acme", "name": "app", "former_names": ["legacy"], "description": "the app"},
        {"account": "acme", "name": "docs", "visibility": "public"},
        {"account": "acme", "name": "old", "archived": true},
        {"account": "acme", "name": "tools", "included_paths": ["/acme/tools", "/acme/scripts"]},
        {"account": "acme", "name": "web"}
      ]
    })")));
    ASSERT_FALSE(server_.Start());
    // The address is read after Start, once the server is listening.
    stub_ = api::SliceService::NewStub(DialInsecure(server_.address()));
  }

  grpc::Status resolve(const std::string& token, const std::string& account, const std::string& name,
                       api::Slice* out) {
    // A gRPC client context serves a single call, so each request makes its own.
    auto ctx = CallContext(token);
    api::ResolveSliceRequest req;
    req.mutable_ref()->set_account(account);
    req.mutable_ref()->set_slice(name);
    return stub_->ResolveSlice(ctx.get(), req, out);
  }

  // Every page of a listing, as tw's paged listing walks it.
  std::vector<std::string> listAll(const std::string& token, bool archived, int pageSize, int* pages) {
    std::vector<std::string> names;
    std::string cursor;
    *pages = 0;
    // The first request has an empty cursor and an empty one in a reply ends the walk, so the body
    // runs at least once.
    do {
      auto ctx = CallContext(token);
      api::ListSlicesRequest req;
      req.set_account("acme");
      req.set_cursor(cursor);
      req.set_page_size(pageSize);
      req.set_include_archived(archived);
      api::ListSlicesResponse resp;
      grpc::Status st = stub_->ListSlices(ctx.get(), req, &resp);
      // EXPECT rather than ASSERT, since ASSERT needs a function that returns void; the break
      // below stops the walk instead.
      EXPECT_TRUE(st.ok()) << st.error_message();
      // Guards against a listing that never ends: the 21st page breaks off before its names are
      // added. A failed call isn't counted as a page.
      if (!st.ok() || ++*pages > 20) break;
      for (const auto& s : resp.slices()) names.push_back(s.ref().slice());
      cursor = resp.next_cursor();
    } while (!cursor.empty());
    return names;
  }

  // Declared before the stub, so it is destroyed after it.
  TestServer server_;
  std::unique_ptr<api::SliceService::Stub> stub_;
};

// A private slice must look missing to bob, with the same NOT_FOUND as an unknown name. Alice's
// home slice resolves although the seed doesn't list it.
TEST_F(SliceServiceTest, ResolveSlice) {
  struct Case {
    const char* name;
    std::string token, account, slice;
    grpc::StatusCode code;
    std::string wantName;
  } cases[] = {
      {"by name", "tok-alice", "acme", "app", grpc::StatusCode::OK, "app"},
      {"letter case ignored", "tok-alice", "ACME", "App", grpc::StatusCode::OK, "app"},
      {"former name", "tok-alice", "acme", "legacy", grpc::StatusCode::OK, "app"},
      {"archived still resolves", "tok-alice", "acme", "old", grpc::StatusCode::OK, "old"},
      {"home slice", "tok-alice", "alice", "home", grpc::StatusCode::OK, "home"},
      {"missing", "tok-alice", "acme", "nope", grpc::StatusCode::NOT_FOUND, ""},
      {"private to non-member", "tok-bob", "acme", "app", grpc::StatusCode::NOT_FOUND, ""},
      {"public to non-member", "tok-bob", "acme", "docs", grpc::StatusCode::OK, "docs"},
      {"no account", "tok-alice", "", "app", grpc::StatusCode::INVALID_ARGUMENT, ""},
      {"no token", "", "acme", "app", grpc::StatusCode::UNAUTHENTICATED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Slice s;
    grpc::Status st = resolve(c.token, c.account, c.slice, &s);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (c.code == grpc::StatusCode::OK) {
      // The reply carries the slice's current name, so "legacy" and "App" both have to come back
      // as "app".
      EXPECT_EQ(s.ref().slice(), c.wantName);
    }
  }
}

TEST_F(SliceServiceTest, ResolvedSliceCarriesDefinition) {
  api::Slice s;
  ASSERT_TRUE(resolve("tok-alice", "acme", "tools", &s).ok());
  EXPECT_FALSE(s.id().empty());
  EXPECT_EQ(s.ref().account(), "acme");
  EXPECT_EQ(s.definition().slice_id(), s.id());
  // ASSERT, because the next line reads index 1. That "/acme/scripts" is second shows the seeded
  // order is kept, not sorted.
  ASSERT_EQ(s.definition().included_paths_size(), 2);
  EXPECT_EQ(s.definition().included_paths(1), "/acme/scripts");
  // The seed gives tools no visibility, so this checks the default.
  EXPECT_EQ(s.definition().visibility(), "private");
  EXPECT_FALSE(s.definition_hash().empty());

  api::Slice home, app;
  ASSERT_TRUE(resolve("tok-alice", "alice", "home", &home).ok());
  EXPECT_EQ(home.definition().included_paths(0), "/alice");
  ASSERT_TRUE(resolve("tok-alice", "acme", "app", &app).ok());
  // App was seeded without paths; the expected one is made of its account and name.
  EXPECT_EQ(app.definition().included_paths(0), "/acme/app");
  EXPECT_EQ(app.former_names(0), "legacy");
  EXPECT_EQ(app.description(), "the app");
  EXPECT_NE(app.definition_hash(), s.definition_hash());
}

// The page counts pin down the last cursor: four slices in pages of two must take 2 calls, so a
// full last page may not promise another. Five in pages of two take 3, as 2 + 2 + 1.
TEST_F(SliceServiceTest, ListSlicesPagesAndFilters) {
  struct Case {
    const char* name;
    std::string token;
    bool archived;
    int pageSize;
    std::vector<std::string> want;
    int wantPages;
  } cases[] = {
      {"one page", "tok-alice", false, 100, {"app", "docs", "tools", "web"}, 1},
      {"pages of two", "tok-alice", false, 2, {"app", "docs", "tools", "web"}, 2},
      {"pages of three", "tok-alice", false, 3, {"app", "docs", "tools", "web"}, 2},
      {"with archived", "tok-alice", true, 2, {"app", "docs", "old", "tools", "web"}, 3},
      {"default page size", "tok-alice", false, 0, {"app", "docs", "tools", "web"}, 1},
      {"non-member sees public only", "tok-bob", false, 100, {"docs"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pages = 0;
    // Compares order as well as content, so a slice repeated or lost between pages fails here.
    EXPECT_EQ(listAll(c.token, c.archived, c.pageSize, &pages), c.want);
    EXPECT_EQ(pages, c.wantPages);
  }
}

// Unlike a private slice, these cases fail on the request itself: a missing account, an unknown
// one and a cursor the server didn't hand out.
TEST_F(SliceServiceTest, ListSlicesErrors) {
  struct Case {
    const char* name;
    std::string account, cursor;
    grpc::StatusCode code;
  } cases[] = {
      {"no account", "", "", grpc::StatusCode::INVALID_ARGUMENT},
      {"unknown account", "nowhere", "", grpc::StatusCode::NOT_FOUND},
      {"foreign cursor", "acme", "garbage", grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = CallContext("tok-alice");
    api::ListSlicesRequest req;
    req.set_account(c.account);
    req.set_cursor(c.cursor);
    api::ListSlicesResponse resp;
    EXPECT_EQ(stub_->ListSlices(ctx.get(), req, &resp).error_code(), c.code);
  }
  // A fresh context for a valid call, which also checks the account kind; the seed doesn't state
  // one for acme.
  auto ctx = CallContext("tok-alice");
  api::ListSlicesRequest req;
  req.set_account("acme");
  api::ListSlicesResponse resp;
  ASSERT_TRUE(stub_->ListSlices(ctx.get(), req, &resp).ok());
  EXPECT_EQ(resp.account_kind(), "organization");
}

}  // namespace
}  // namespace tw::testserver
