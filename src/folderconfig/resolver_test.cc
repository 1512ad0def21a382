/*
 * Exercises the caching resolver against an in-memory tree and a tiny parser. The single-threaded
 * tests count reads per tree and path, which shows both which candidates Nearest tried and whether
 * a second lookup came from the cache. The threaded tests supply their own readers and count
 * calls, since there the question is which result is stored when two lookups of one key overlap.
 * Parsed values are shared pointers, so comparing them tells one stored object from two equal
 * parses.
 */
#include "folderconfig/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

namespace tw::tarnwickcfg {
namespace {

using Value = std::shared_ptr<const std::string>;

// A tree of files by path that counts its reads.
struct FakeTree {
  std::map<std::string, std::string> files;
  // Keyed "tree:path", as in "t1:/acme/.tarnwick/merge.yaml", so the same path in two trees is
  // counted separately.
  std::map<std::string, int> reads;
  std::mutex mu;

  // The returned function holds a pointer to this object, so the tree must outlive each call of
  // it.
  ReadConfigFunc Reader() {
    return [this](const Context&, const std::string& tree, const std::string& path)
               -> Result<std::optional<std::string>> {
      std::lock_guard<std::mutex> lock(mu);
      // Counted before the outcome is known, so failed and missing reads show up too.
      ++reads[tree + ":" + path];
      if (path.find("broken") != std::string::npos) return Errorf("read {}: permission denied", path);
      auto it = files.find(path);
      // A missing file is a successful read of nullopt; an error here would make Nearest stop
      // instead of trying the next candidate.
      if (it == files.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
  }
};

// Puts the folder into the value, so a test also sees which folder the resolver derived from the
// path: "near" in /acme/a becomes "/acme/a=near". The content "bad" stands for a file that does
// not parse.
ParseConfigFunc<Value> parser() {
  return [](const std::string& folder, const std::string& bytes) -> Result<Value> {
    if (bytes == "bad") return Errorf("{}: invalid", folder);
    return std::make_shared<const std::string>(folder + "=" + bytes);
  };
}

// The farther file is invalid on purpose: had Nearest gone on to it, its error or its read count
// would show.
TEST(ResolverTest, NearestExistingFileWins) {
  FakeTree tree;
  tree.files["/acme/a/.tarnwick/merge.yaml"] = "near";
  tree.files["/acme/.tarnwick/merge.yaml"] = "bad";
  Resolver<Value> r(".tarnwick/merge.yaml", tree.Reader(), parser());
  auto got = r.Nearest(Context::Background(), "t1", "", "/acme/a/b/f");
  ASSERT_TRUE(got.ok);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.path, "/acme/a/.tarnwick/merge.yaml");
  EXPECT_EQ(*got.value, "/acme/a=near");
  // The invalid farther file is never read.
  EXPECT_EQ(tree.reads.count("t1:/acme/.tarnwick/merge.yaml"), 0u);
}

TEST(ResolverTest, InvalidNearestFileHidesFartherOnes) {
  FakeTree tree;
  tree.files["/acme/a/.tarnwick/checks.yaml"] = "bad";
  tree.files["/acme/.tarnwick/checks.yaml"] = "good";
  Resolver<Value> r("checks.yaml", tree.Reader(), parser());
  auto got = r.Nearest(Context::Background(), "", "", "/acme/a/f");
  EXPECT_FALSE(got.ok);
  // The folder in the message proves that the error comes from the nearer file; the farther one is
  // valid and would have given a value.
  EXPECT_EQ(got.err.Text(), "/acme/a: invalid");
  EXPECT_EQ(got.path, "");
}

TEST(ResolverTest, NothingFound) {
  FakeTree tree;
  Resolver<Value> r("checks.yaml", tree.Reader(), parser());
  auto got = r.Nearest(Context::Background(), "", "", "/acme/a/f");
  // Neither ok nor an error is how a caller recognises that no candidate exists.
  EXPECT_FALSE(got.ok);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.path, "");
  // The misses are recorded under two different paths: Nearest went through both candidates before
  // giving up.
  EXPECT_EQ(tree.reads.size(), 2u);
}

// A failed read is stored like a value, so the second lookup repeats the error without a read.
TEST(ResolverTest, FailuresAreCachedPerTree) {
  FakeTree tree;
  Resolver<Value> r("checks.yaml", tree.Reader(), parser());
  auto first = r.Resolve(Context::Background(), "t", "/broken/.tarnwick/checks.yaml");
  auto second = r.Resolve(Context::Background(), "t", "/broken/.tarnwick/checks.yaml");
  EXPECT_EQ(first.err.Text(), "read /broken/.tarnwick/checks.yaml: permission denied");
  EXPECT_EQ(second.err.Text(), first.err.Text());
  EXPECT_EQ(tree.reads["t:/broken/.tarnwick/checks.yaml"], 1);
  // Another tree is another key.
  (void)r.Resolve(Context::Background(), "u", "/broken/.tarnwick/checks.yaml");
  // The tree id is part of the cache key, so the failure stored for "t" does not answer for "u".
  EXPECT_EQ(tree.reads["u:/broken/.tarnwick/checks.yaml"], 1);
}

// Either function may be null; Resolve reports that before it reads, and Nearest passes the error
// on from its first candidate.
TEST(ResolverTest, NotConfigured) {
  Resolver<Value> r("checks.yaml", nullptr, parser());
  auto got = r.Resolve(Context::Background(), "", "/acme/.tarnwick/checks.yaml");
  EXPECT_EQ(got.err.Text(), "config resolver is not configured");
  // The tree and the resolver live only until the end of this statement. The result is held by
  // value, and the null parser stops Resolve before the reader is called.
  auto nearest = NewResolver<Value>("checks.yaml", FakeTree().Reader(), nullptr)
                     ->Nearest(Context::Background(), "", "", "/acme/f");
  EXPECT_EQ(nearest.err.Text(), "config resolver is not configured");
}

TEST(ResolverTest, TwoThreadsFirstStoredWins) {
  // Both threads read the same key at once; the reads are held until both
  // are inside, so both parse, and both must return the one stored entry.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::atomic<int> calls{0};
  ReadConfigFunc read = [&](const Context&, const std::string&, const std::string&) -> Result<std::optional<std::string>> {
    // Numbers the reads so that they return different bytes, v1 and v2, and the two parses could
    // not pass for one.
    int n = ++calls;
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    // Waiting releases `mu`, which lets the other thread in. If the resolver held its own lock
    // during a read, the second thread would never arrive and the test would hang.
    cv.wait(lock, [&] { return inside == 2; });
    return std::optional<std::string>("v" + std::to_string(n));
  };
  Resolver<Value> r("checks.yaml", read, parser());
  Value a, b;
  std::thread t1([&] { a = r.Resolve(Context::Background(), "", "/acme/.tarnwick/checks.yaml").value; });
  std::thread t2([&] { b = r.Resolve(Context::Background(), "", "/acme/.tarnwick/checks.yaml").value; });
  // Each thread writes its own variable; the joins make both writes visible before the comparison.
  t1.join();
  t2.join();
  EXPECT_EQ(calls.load(), 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a, b);  // the same stored value, not two parses
  // This has to come from the cache: a third read would raise `inside` to 3 and wait for ever.
  auto later = r.Resolve(Context::Background(), "", "/acme/.tarnwick/checks.yaml");
  EXPECT_EQ(later.value, a);
  EXPECT_EQ(calls.load(), 2);
}

// Nothing holds the reads together here, so the threads may overlap or not: one read or two are
// both right. What must hold is that the stored failure answers the later lookup without another
// read.
TEST(ResolverTest, CachedFailureUnderTwoThreads) {
  std::atomic<int> calls{0};
  ReadConfigFunc read = [&](const Context&, const std::string&, const std::string&) -> Result<std::optional<std::string>> {
    ++calls;
    return Errorf("unreachable");
  };
  Resolver<Value> r("checks.yaml", read, parser());
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] { (void)r.Resolve(Context::Background(), "", "/acme/.tarnwick/checks.yaml"); });
  }
  for (auto& t : threads) t.join();
  int before = calls.load();
  EXPECT_LE(before, 2);
  EXPECT_EQ(r.Resolve(Context::Background(), "", "/acme/.tarnwick/checks.yaml").err.Text(), "unreachable");
  EXPECT_EQ(calls.load(), before);
}

}  // namespace
}  // namespace tw::tarnwickcfg
