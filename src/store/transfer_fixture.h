// A test server on loopback with a signed-in user, a connection, the two
// clients and a temporary object cache, for the transfer tests.
#ifndef TW_STORE_TRANSFER_FIXTURE_H_
#define TW_STORE_TRANSFER_FIXTURE_H_

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "proto/core/v1/blob.pb.h"
#include "proto/core/v1/repository.pb.h"
#include "rpc/conn.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "store/clients.h"
#include "store/object_cache.h"
#include "store/test_tmpdir.h"

namespace tw::store::testing {

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::UserSeed alice;
    alice.username = "alice";
    alice.token = "tok-alice";
    server_.model().AddUser(alice);
    ASSERT_FALSE(server_.Start());
    auto conn = rpc::dial(Context::Background(), server_.address());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    conn_ = *conn;
    repo_.emplace(conn_);
    blob_.emplace(conn_);
    cache_ = ObjectCache::New(tmp_ / "cache").value();
    ref_.set_account("alice");
    ref_.set_slice("home");
  }
  void TearDown() override { server_.Stop(); }

  Context ctx() const { return Context::Background().WithToken("tok-alice"); }
  // The journal of a method once it holds `n` calls (a call is journaled
  // when the server's side of it ends, which may trail the client's).
  std::vector<testserver::JournalEntry> waitCalls(std::string_view method, size_t n) {
    for (int i = 0; i < 500 && server_.journal().Count(method) < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return calls(method);
  }
  testserver::ContentModel& content() { return testserver::Content(server_); }
  std::vector<testserver::JournalEntry> calls(std::string_view method) { return server_.journal().Entries(method); }
  void behave(const std::function<void(testserver::ContentBehaviour&)>& f) {
    auto b = content().Behaviour();
    f(b);
    content().SetBehaviour(b);
  }
  // Commits files (path -> content) and returns the commit id.
  std::string commit(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::optional<testserver::FileChange>> changes;
    for (const auto& [p, d] : files) {
      testserver::FileChange c;
      c.data = d;
      changes[p] = c;
    }
    return content().Commit(changes);
  }
  void fault(std::string_view method, grpc::StatusCode code, int times = 1) {
    testserver::Fault f;
    f.code = code;
    f.times = times;
    server_.faults().Add(method, f);
  }

  TempDir tmp_;
  testserver::TestServer server_;
  rpc::Conn conn_;
  std::optional<RepositoryServiceClient> repo_;
  std::optional<BlobServiceClient> blob_;
  ObjectCache cache_;
  v1::SliceRef ref_;
};

// Deterministic bytes that do not compress.
inline std::string Noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace tw::store::testing

#endif  // TW_STORE_TRANSFER_FIXTURE_H_
