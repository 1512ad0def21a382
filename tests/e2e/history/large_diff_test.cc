// A commit diff of many files through the real binary: contents read in
// batches, served from the object cache the second time, and a reader that
// goes away ends the diff.
#include <set>

#include "base/strings.h"
#include "harness/process.h"
#include "history_e2e.h"
#include "proto/core/v1/repository.pb.h"
#include "server/journal.h"

namespace tw::e2e {
namespace {

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

class LargeDiffE2E : public HistoryE2E {
 protected:
  // Changes every one of `n` files spread over ten folders; the commit's id.
  std::string ChangeAll(int n, const std::string& version) {
    Changes changes;
    for (int i = 0; i < n; i++) {
      changes["/acme/app/d" + std::to_string(i % 10) + "/f" + std::to_string(1000 + i) + ".txt"] =
          File("file " + std::to_string(i) + "\n" + version + "\n");
    }
    return Commit(changes, Info("alice", version));
  }
  // Calls that read file contents.
  size_t ContentReads() {
    return server().journal().Count("RepositoryService/ReadFiles") +
           server().journal().Count("RepositoryService/ReadFile") +
           server().journal().Count("BlobService/ReadBlobStream");
  }
  std::set<std::string> PathsRead() {
    std::set<std::string> out;
    for (const auto& e : server().journal().Entries("RepositoryService/ReadFiles")) {
      const auto req = e.Request<tarnwick::core::v1::ReadFilesRequest>();
      for (const auto& p : req.paths()) out.insert(p);
    }
    return out;
  }
};

TEST_F(LargeDiffE2E, ContentsComeInBatchesAndFromTheCacheTheSecondTime) {
  Start();
  ChangeAll(300, "one");
  std::string c2 = ChangeAll(300, "two");
  server().journal().Clear();

  RunResult first = Tw({"show", Short(c2), "--patch"});
  ASSERT_EQ(first.exitCode, 0) << first.Describe();
  EXPECT_EQ(Occurrences(first.out, "diff --git "), 300u);
  EXPECT_NE(first.out.find("-one\n+two\n"), std::string::npos);
  // Two sides of 300 files: two batches each, one listing per folder and
  // side; never a read per file.
  EXPECT_EQ(server().journal().Count("RepositoryService/ReadFiles"), 4u);
  EXPECT_EQ(server().journal().Count("RepositoryService/ReadFile"), 0u);
  EXPECT_EQ(server().journal().Count("RepositoryService/ResolvePath"), 0u);
  EXPECT_EQ(server().journal().Count("RepositoryService/ListDirectory"), 20u);
  server().journal().Clear();

  RunResult second = Tw({"show", Short(c2), "--patch"});
  ASSERT_EQ(second.exitCode, 0) << second.Describe();
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(ContentReads(), 0u);
  server().journal().Clear();

  // The same objects serve the diff between the two commits; the stat form
  // reads nothing either.
  RunResult stat = Tw({"diff", Short(c2), "--stat"});
  ASSERT_EQ(stat.exitCode, 0) << stat.Describe();
  EXPECT_TRUE(stat.out.starts_with("300 changed path(s), +300 -300\n")) << stat.out;
  EXPECT_EQ(ContentReads(), 0u);
}

// The reader of `tw show | head -1` takes one line and goes: the diff stops
// at the next round of files instead of reading the rest.
TEST_F(LargeDiffE2E, AClosedPipeEndsTheDiff) {
  Start();
  ChangeAll(1100, "one");
  std::string c2 = ChangeAll(1100, "two");
  server().journal().Clear();
  Command cmd = TwCommand({"show", Short(c2), "--patch"});
  std::vector<std::string> args = {"-c", "\"$0\" \"$@\" | head -1", cmd.program.string()};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  cmd.program = "/bin/sh";
  cmd.args = args;
  cmd.timeout = std::chrono::seconds(60);
  auto r = RunCommand(cmd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_FALSE(r->timedOut) << r->Describe();
  EXPECT_EQ(r->out, "diff --git a/acme/app/d0/f1000.txt b/acme/app/d0/f1000.txt\n");
  // Paths are read in sorted order, 1024 a round: the last folder's files
  // were never asked for.
  auto read = PathsRead();
  EXPECT_FALSE(read.empty());
  EXPECT_EQ(read.count("/acme/app/d9/f2099.txt"), 0u);
  EXPECT_LT(read.size(), 1100u);
}

}  // namespace
}  // namespace tw::e2e
