/*
 * Tests which setup images are picked for removal, how a base image and its setup commands become
 * a Dockerfile and a tag, and how such an image is built once when two runs want it. The first two
 * tests mostly compare returned values; the others drive prepareContainerImage against a runtime
 * program linked into a temporary folder as docker. A test may write a build script into rt/, runs
 * the build, then reads rt/journal.jsonl back to see which commands the runtime received. TMPDIR
 * points into the same folder, so an empty tmp/ afterwards shows that no build context was left
 * behind.
 */
#include "checkexec/images.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_tmpdir.h"
#include "checkexec/test_env.h"
#include "store/content_hash.h"

namespace tw::checkexec {
namespace {

namespace fs = std::filesystem;

TEST(ImagesTest, PruneCandidates) {
  // Creation times sort newest first whatever order the runtime lists.
  const std::string listing =
      "\n2026-01-02 15:04:07 +0000 UTC\ttarnwick-ci/build-f:c\n"
      "2026-01-02 15:04:09 +0000 UTC\ttarnwick-ci/build-f:e\n"
      "2026-01-02 15:04:05 +0000 UTC\ttarnwick-ci/build-f:a\n"
      "2026-01-02 15:04:08 +0000 UTC\t<none>:<none>\n"
      "2026-01-02 15:04:06 +0000 UTC\ttarnwick-ci/build-f:b \r\n"
      "2026-01-02 15:04:04 +0000 UTC\ttarnwick-ci/build-f:<none>\n"
      "2026-01-02 15:04:03 +0000 UTC\t<none>:x\n"
      "2026-01-02 15:04:02 +0000 UTC\t--force:latest\n"
      "2026-01-02 15:04:01 +0000 UTC\t\n"
      "garbage without a tab\n";
  struct Case {
    size_t leave;
    std::string keep;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The <none> line counts among the two left but is never removed.
      {2, "", {"tarnwick-ci/build-f:c", "tarnwick-ci/build-f:b", "tarnwick-ci/build-f:a"}},
      {4, "", {"tarnwick-ci/build-f:b", "tarnwick-ci/build-f:a"}},
      // The tag just built stays even when it sorts below the others.
      {2, "tarnwick-ci/build-f:a", {"tarnwick-ci/build-f:c", "tarnwick-ci/build-f:b"}},
      {2, "tarnwick-ci/build-f:b", {"tarnwick-ci/build-f:c", "tarnwick-ci/build-f:a"}},
      {20, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pruneCandidates(listing, c.leave, c.keep), c.want) << c.leave << c.keep;
  // Blank lines yield nothing even when no image is to be left.
  EXPECT_TRUE(pruneCandidates(" \n\t\n", 0, "").empty());
}

TEST(ImagesTest, SetupDockerfileAndTag) {
  auto df = setupDockerfile("alpine:3", {"apk add make", "make -v"});
  ASSERT_TRUE(df.ok()) << df.error().Text();
  EXPECT_EQ(*df, "FROM alpine:3\nRUN apk add make\nRUN make -v\n");
  std::string tag = preparedImageTag("alpine:3", {"apk add make", "make -v"});
  // The hash covers the base image and the commands joined by line breaks; the tag skips the first
  // seven characters of the hash text and takes the next 24.
  EXPECT_EQ(tag, "tarnwick-ci/" + store::RawContentHash("alpine:3\napk add make\nmake -v").substr(7, 24));
  // Each variant differs in one respect: the base image, the order of the commands, an added
  // command, or the case of one letter.
  for (const auto& other : {preparedImageTag("alpine:3.20", {"apk add make", "make -v"}),
                            preparedImageTag("alpine:3", {"make -v", "apk add make"}),
                            preparedImageTag("alpine:3", {"apk add make", "make -v", "true"}),
                            preparedImageTag("alpine:3", {"apk add make", "make -V"})}) {
    EXPECT_NE(other, tag);
  }
  auto bad = setupDockerfile("alpine:3 --privileged", {"true"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("setup base image: ", 0), 0u) << bad.error().Text();
  // The length is given because a string made from the literal alone would end at the NUL and
  // become a harmless "a".
  auto badCmd = setupDockerfile("alpine:3", {std::string("a\0b", 3)});
  ASSERT_FALSE(badCmd.ok());
  EXPECT_EQ(badCmd.error().Text().rfind("setup commands: ", 0), 0u) << badCmd.error().Text();
  // Refused before any runtime call.
  auto none = prepareContainerImage(Context::Background(), "/nonexistent/docker", "bad image", {"true"},
                                    std::chrono::seconds(1));
  ASSERT_FALSE(none.ok());
}

// Builds through the stand-in runtime as `docker`.
class ImageBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "rt");
    fs::create_directories(dir_ / "tmp");
    fs::create_symlink(TW_FAKE_RUNTIME, dir_ / "bin/docker");
  }
  std::string runtime() { return dir_ / "bin/docker"; }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // build can read it.
  void script(const std::string& text) { std::ofstream(dir_ / "rt/docker-build") << text; }
  // Returns the journal entries whose first or second argument matches, so "inspect" also finds
  // "image inspect". With no journal yet the loop ends at once and the list is empty.
  std::vector<Json> calls(const std::string& first) {
    std::vector<Json> out;
    std::ifstream in(dir_ / "rt/journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      if (j["argv"][0] == first || (j["argv"].size() > 1 && j["argv"][1] == first)) out.push_back(j);
    }
    return out;
  }
  // The inputs are fixed, so all runs of one test compete for the same tag.
  Result<setupImageOutcome> prepare(const Context& ctx) {
    return prepareContainerImage(ctx, runtime(), "alpine:3", {"apk add make"}, std::chrono::seconds(20));
  }
  // Must stay ahead of the two settings below, whose initialisers read it. Members are destroyed
  // in reverse, so the settings go before the folder.
  testing::TempDir dir_;
  ScopedEnv rtDir_{"TW_FAKE_RUNTIME_DIR", (dir_ / "rt").c_str()};
  ScopedEnv tmp_{"TMPDIR", (dir_ / "tmp").c_str()};
};

TEST_F(ImageBuildTest, RunsNeedingOneTagBuildItOnce) {
  // Half a second keeps the first build running while the second run arrives.
  script("sleep 0.5\n");
  // The async policy forces a thread for each run; a deferred one would start only at get(), and
  // the two would never overlap.
  auto a = std::async(std::launch::async, [&] { return prepare(Context::Background()); });
  auto b = std::async(std::launch::async, [&] { return prepare(Context::Background()); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok()) << ra.error().Text();
  ASSERT_TRUE(rb.ok()) << rb.error().Text();
  EXPECT_FALSE(ra->failed);
  EXPECT_FALSE(rb->failed);
  EXPECT_EQ(calls("build").size(), 1u);
  // Each run probes for the tag once, and the one that reports a cached image can only have probed
  // after the build had finished.
  EXPECT_EQ(calls("inspect").size(), 2u);
  // One built it (taking the script's half second), the other found it.
  EXPECT_NE(ra->cached, rb->cached);
  EXPECT_GE((ra->cached ? rb : ra)->ms, 500);
  EXPECT_EQ((ra->cached ? ra : rb)->ms, 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(ImageBuildTest, AWaiterCancelledWhileAnotherBuildsBuildsNothing) {
  // Three seconds outlast the 200 ms before the cancel, so the cancel arrives while the build
  // still holds the lock.
  script("sleep 3\n");
  auto a = std::async(std::launch::async, [&] { return prepare(Context::Background()); });
  // Wait until the first run is building, then wait for its lock.
  for (int i = 0; i < 500 && calls("build").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The polling gives up after 500 steps of 10 ms, about five seconds, so a build that does not
  // start fails here instead of hanging.
  ASSERT_EQ(calls("build").size(), 1u);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto waited = prepare(ctx);
  // Joined before any assertion can return, as destroying a joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(Canceled())) << waited.error().Text();
  auto built = a.get();
  ASSERT_TRUE(built.ok()) << built.error().Text();
  EXPECT_FALSE(built->cached);
  EXPECT_EQ(calls("build").size(), 1u);
  // The single probe belongs to the builder: the waiter gave up before it reached its own.
  EXPECT_EQ(calls("inspect").size(), 1u);
}

TEST_F(ImageBuildTest, SetupBuildCommandLine) {
  ScopedEnv host("TARNWICK_CHECK_HOST_NETWORK", "1");
  auto out = prepare(Context::Background());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  auto builds = calls("build");
  ASSERT_EQ(builds.size(), 1u);
  std::string folder = builds[0]["build"]["folder"];
  EXPECT_EQ(folder.rfind((dir_ / "tmp/tarnwick-ci-context-"), 0), 0u) << folder;
  // "-f -" makes the runtime read the Dockerfile from standard input, so the folder serves only as
  // the build context.
  EXPECT_EQ(builds[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"build", "--label", "io.tarnwick.ci.setup=1", "-t", out->tag, "-f", "-",
                                      "--network=host", folder}));
  EXPECT_EQ(builds[0]["build"]["dockerfile"], "FROM alpine:3\nRUN apk add make\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  // The probe and the prune's listing.
  EXPECT_EQ(calls("inspect")[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"image", "inspect", "--", out->tag}));
  // The filter names the label that the build sets, which limits the listing to images made this
  // way.
  EXPECT_EQ(calls("ls")[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"image", "ls", "--filter", "label=io.tarnwick.ci.setup=1", "--format",
                                      "{{.CreatedAt}}\t{{.Repository}}:{{.Tag}}"}));
}

TEST_F(ImageBuildTest, BuildFailingToStartIsAnErroredResult) {
  auto r = prepareContainerImage(Context::Background(), dir_ / "bin/missing", "alpine:3", {"true"},
                                 std::chrono::seconds(5));
  // A missing runtime program is reported through failed inside a good Result, not as an error of
  // the call.
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(r->failed);
  EXPECT_EQ(r->failed->Status, "errored");
  EXPECT_EQ(r->failed->Summary.rfind("setup failed: ", 0), 0u) << r->failed->Summary;
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

}  // namespace
}  // namespace tw::checkexec
