// The checkout stream against the test server, with the listing cache.
#include "store/checkout.h"

#include <fstream>
#include <set>

#include "base/coded_error.h"
#include "store/content_hash.h"
#include "store/transfer_fixture.h"

namespace tw::store {
namespace {

using testing::TransferTest;

std::vector<std::string> paths(const Listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e.path());
  return out;
}

class CheckoutTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    ::unsetenv("TW_LISTING_CACHE");
  }
  std::vector<testserver::JournalEntry> checkouts() { return calls("RepositoryService/Checkout"); }
};

TEST_F(CheckoutTest, SecondCheckoutStopsAtTheHeader) {
  commit({{"/alice/a", "a"}, {"/alice/dir/b", "b"}, {"/bob/x", "x"}});
  auto first = receiveCheckoutListing(ctx(), *repo_, ref_, &cache_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(paths(first->entries), (std::vector<std::string>{"/alice/a", "/alice/dir", "/alice/dir/b"}));
  EXPECT_EQ(first->commitID, content().Head());
  EXPECT_TRUE(first->slice.has_definition());
  auto req1 = checkouts()[0].Request<v1::CheckoutRequest>();
  EXPECT_EQ(req1.since_commit_id(), "");
  EXPECT_FALSE(req1.include_content());
  EXPECT_EQ(checkouts()[0].compression, "gzip");

  // The server pauses after its header: a client that reads on would wait.
  behave([](auto& b) { b.checkoutHeaderPauseMs = 30000; });
  auto second = receiveCheckoutListing(ctx(), *repo_, ref_, &cache_);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(paths(second->entries), paths(first->entries));
  auto c = waitCalls("RepositoryService/Checkout", 2);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].Request<v1::CheckoutRequest>().since_commit_id(), first->commitID);
  EXPECT_EQ(c[1].Request<v1::CheckoutRequest>().since_definition_hash(), first->slice.definition_hash());
  EXPECT_EQ(c[1].responseSizes.size(), 1u);  // the header only
  EXPECT_EQ(c[1].code, grpc::StatusCode::CANCELLED);
}

// A delta that removes a folder drops everything below it but not a
// sibling whose name shares its prefix; a file added below it stays.
TEST_F(CheckoutTest, DeltaRemovingAFolder) {
  commit({{"/alice/dir/a", "1"}, {"/alice/dir/sub/b", "2"}, {"/alice/dir2/c", "3"}, {"/alice/top", "4"}});
  ASSERT_TRUE(receiveCheckoutListing(ctx(), *repo_, ref_, &cache_).ok());
  std::map<std::string, std::optional<testserver::FileChange>> changes;
  changes["/alice/dir/a"] = std::nullopt;
  changes["/alice/dir/sub/b"] = std::nullopt;
  testserver::FileChange top;
  top.data = "changed";
  changes["/alice/top"] = top;
  content().Commit(changes);
  changes.clear();
  testserver::FileChange fresh;
  fresh.data = "fresh";
  changes["/alice/dir/new"] = fresh;
  std::string head = content().Commit(changes);

  auto got = receiveCheckoutListing(ctx(), *repo_, ref_, &cache_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto c = checkouts().back();
  ASSERT_EQ(c.Request<v1::CheckoutRequest>().since_commit_id().empty(), false);
  EXPECT_EQ(paths(got->entries),
            (std::vector<std::string>{"/alice/dir", "/alice/dir/new", "/alice/dir2", "/alice/dir2/c", "/alice/top"}));
  for (const auto& e : got->entries) {
    if (e.path() == "/alice/top") {
      EXPECT_EQ(e.content_hash(), RawContentHash("changed"));
    }
  }
  // The assembled listing is cached: a fresh full checkout agrees with it.
  auto cached = ReadCachedListing(&cache_, &got->slice, head);
  ASSERT_TRUE(cached);
  EXPECT_EQ(paths(*cached), paths(got->entries));
}

// A named listing that cannot be read when the server answers with a delta
// is removed, and the checkout is asked again in full, naming none.
TEST_F(CheckoutTest, DamagedNamedListingForcesARestart) {
  commit({{"/alice/a", "1"}});
  auto first = receiveCheckoutListing(ctx(), *repo_, ref_, &cache_);
  ASSERT_TRUE(first.ok());
  commit({{"/alice/b", "2"}});
  auto base = NewestCachedListingMeta(&cache_, &ref_);
  ASSERT_TRUE(base);
  std::string file = cache_.Root() + "/listings/" + base->SliceID + "/" + base->DefinitionHash + "@" +
                     base->CommitID.substr(7) + ".pb";
  std::ofstream(file, std::ios::trunc) << "\xff\xff\xff not a listing";

  auto got = receiveCheckoutListing(ctx(), *repo_, ref_, &cache_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(paths(got->entries), (std::vector<std::string>{"/alice/a", "/alice/b"}));
  auto c = waitCalls("RepositoryService/Checkout", 3);
  ASSERT_EQ(c.size(), 3u);
  // The journal lists calls as they ended on the server: the delta, given
  // up by the client, may end after the full checkout asked behind it.
  std::multiset<std::string> since{c[1].Request<v1::CheckoutRequest>().since_commit_id(),
                                   c[2].Request<v1::CheckoutRequest>().since_commit_id()};
  EXPECT_EQ(since, (std::multiset<std::string>{"", first->commitID}));
  EXPECT_FALSE(std::ifstream(file).good());
}

TEST_F(CheckoutTest, ContentsIntoAnEmptyCache) {
  commit({{"/alice/a", "alpha"}, {"/alice/b", "alpha"}, {"/alice/c", "gamma"}});
  ASSERT_TRUE(cache_.Empty());
  auto got = receiveCheckout(ctx(), *repo_, ref_, &cache_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(checkouts()[0].Request<v1::CheckoutRequest>().include_content());
  EXPECT_EQ(got->fetched, (std::set<std::string>{RawContentHash("alpha"), RawContentHash("gamma")}));
  EXPECT_EQ(cache_.Read(RawContentHash("gamma")).value(), "gamma");
  // No listing is stored when contents were asked for; the reference is.
  EXPECT_FALSE(ReadCachedListing(&cache_, &got->slice, got->commitID));
  EXPECT_TRUE(NewestCachedListingMeta(&cache_, &ref_) == std::nullopt);
  EXPECT_TRUE(std::ifstream(cache_.Root() + "/listings/refs/alice@home").good());

  // The cache is no longer empty: the next checkout asks for the listing only.
  ASSERT_TRUE(receiveCheckout(ctx(), *repo_, ref_, &cache_).ok());
  EXPECT_FALSE(checkouts()[1].Request<v1::CheckoutRequest>().include_content());
}

// Streams a server might send, and what the client makes of them.
TEST_F(CheckoutTest, BrokenStreams) {
  commit({{"/alice/a", "alpha"}});
  struct Case {
    const char* name;
    std::function<void(testserver::MessageWriter<v1::CheckoutResponse>&)> send;
    std::string want;
  } cases[] = {
      {"no header",
       [](auto& w) {
         v1::CheckoutResponse m;
         m.mutable_entries()->add_entries()->set_path("/alice/a");
         w.Write(m);
       },
       "checkout stream ended without its header"},
      {"unasked delta",
       [](auto& w) {
         v1::CheckoutResponse m;
         m.mutable_header()->set_delta(true);
         w.Write(m);
       },
       "checkout sent changes since a listing this client did not name"},
      {"removed outside a delta",
       [](auto& w) {
         v1::CheckoutResponse h;
         h.mutable_header()->mutable_slice()->set_id("s");
         h.mutable_header()->mutable_slice()->mutable_definition();
         h.mutable_header()->set_commit_id("c");
         w.Write(h);
         v1::CheckoutResponse m;
         m.mutable_removed()->add_paths("/alice/a");
         w.Write(m);
       },
       "checkout sent removed paths outside a delta"},
      {"bad content",
       [](auto& w) {
         v1::CheckoutResponse m;
         auto* c = m.mutable_contents()->add_contents();
         c->set_content_hash(RawContentHash("claimed"));
         c->set_data("actual");
         w.Write(m);
       },
       "checkout content hash mismatch: got " + RawContentHash("actual") + ", want " + RawContentHash("claimed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.HandleServerStream<v1::CheckoutRequest, v1::CheckoutResponse>(
        "RepositoryService/Checkout", [&](testserver::CallCtx&, const v1::CheckoutRequest&, auto& w) {
          c.send(w);
          return grpc::Status::OK;
        });
    auto got = receiveCheckoutListing(ctx(), *repo_, ref_, &cache_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The mismatched bytes stay under their true hash.
  EXPECT_TRUE(cache_.Exists(RawContentHash("actual")));
}

TEST_F(CheckoutTest, ListingCacheOffNamesNothing) {
  commit({{"/alice/a", "1"}});
  ::setenv("TW_LISTING_CACHE", "off", 1);
  ASSERT_TRUE(receiveCheckoutListing(ctx(), *repo_, ref_, &cache_).ok());
  ASSERT_TRUE(receiveCheckoutListing(ctx(), *repo_, ref_, &cache_).ok());
  EXPECT_EQ(checkouts()[1].Request<v1::CheckoutRequest>().since_commit_id(), "");
  ::unsetenv("TW_LISTING_CACHE");
}

}  // namespace
}  // namespace tw::store
