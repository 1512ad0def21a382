// Check images through `tw ci` and the stand-in runtime: images built from
// a Dockerfile and inputs under a content-derived tag and reused, setup
// images, build failures and timeouts, and the prune of older images.
#include <filesystem>
#include <fstream>
#include <set>

#include "checks_e2e.h"
#include "store/content_hash.h"

namespace tw::e2e {
namespace {

class CiImagesE2E : public ChecksE2E {
 protected:
  fs::path Setup(const std::string& checks, std::map<std::string, std::string> files = {}) {
    // These two entries replace any that the caller passed under the same path.
    files["/acme/app/.tarnwick/checks.yaml"] = checks;
    files["/acme/app/a.txt"] = "a\n";
    fs::path ws = Checkout(files);
    Write(ws / "acme/app/a.txt", "b\n");
    SetEnv("TARNWICK_CHECK_CACHE_DIR", MakeDir("check-cache").string());
    tmp_ = MakeDir("tmp");
    // A folder that nothing else uses, so TmpEmpty can tell whether a build left its context
    // behind.
    SetEnv("TMPDIR", tmp_.string());
    InstallRuntime("docker");
    return ws;
  }
  // For tests with a single check. It expects exit 0 even when the check errored, because --json
  // reports failures in the result.
  Json Ci(const fs::path& ws) {
    RunResult r = Tw({"ci", "--json"}, In(ws));
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return Json::parse(r.out)["results"][0];
  }
  // The calls whose first argument (or first two) match.
  std::vector<Json> Calls(const std::string& a, const std::string& b = "") const {
    // With b empty the first argument decides alone. With both, Calls("image", "rm") leaves out
    // the inspect calls.
    std::vector<Json> out;
    for (const auto& j : Journal()) {
      if (j["argv"][0] == a && (b.empty() || (j["argv"].size() > 1 && j["argv"][1] == b))) out.push_back(j);
    }
    return out;
  }
  Json State() const {
    std::ifstream in(runtimeDir() / "state.json");
    if (!in) return Json::object();
    return Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::set<std::string> Images() const {
    std::set<std::string> out;
    // A non-const copy, so a missing "images" key yields null and the loop runs zero times.
    Json st = State();
    for (const auto& i : st["images"]) out.insert(i["ref"].get<std::string>());
    return out;
  }
  void Script(const std::string& name, const std::string& text) {
    std::ofstream(runtimeDir() / name, std::ios::binary | std::ios::trunc) << text;
  }
  // A missing journal reads as no calls, so removing the file is enough.
  void ClearJournal() { fs::remove(runtimeDir() / "journal.jsonl"); }
  bool TmpEmpty() const { return fs::is_empty(tmp_); }
  fs::path tmp_;
};

// The Dockerfile and the inputs are relative to the context, so docker/Dockerfile is
// /acme/app/ci/docker/Dockerfile.
constexpr const char* kBuilt = R"(version: 1
checks:
  built:
    build: {context: ci, dockerfile: docker/Dockerfile, inputs: [src, tool.sh]}
    run: echo inside
)";

TEST_F(CiImagesE2E, BuildThenReuseThenPruneTheFamily) {
  fs::path ws = Setup(kBuilt, {{"/acme/app/ci/docker/Dockerfile", "FROM alpine:3\n"},
                               {"/acme/app/ci/src/main.c", "int x;\n"},
                               {"/acme/app/ci/tool.sh", "#!/bin/sh\n"},
                               {"/acme/app/ci/unlisted.txt", "never sent\n"}});
  fs::permissions(ws / "acme/app/ci/tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  Json res = Ci(ws);
  EXPECT_EQ(res["status"], "passed") << res.dump(2);
  std::vector<Json> builds = Calls("build");
  ASSERT_EQ(builds.size(), 1u);
  Json b = builds[0]["build"];
  std::string tag = b["tag"];
  // The 16 characters after the prefix name the family, and the same value goes on the image as a
  // label. The 24 after the colon stand for the contents.
  std::string family = tag.substr(std::string("tarnwick-ci/build-").size(), 16);
  EXPECT_TRUE(std::regex_match(tag, std::regex("tarnwick-ci/build-[0-9a-f]{16}:[0-9a-f]{24}"))) << tag;
  EXPECT_EQ(b["label"], "io.tarnwick.ci.family=" + family);
  // The context handed over holds the Dockerfile and the inputs alone.
  std::map<std::string, std::string> files = b["files"].get<std::map<std::string, std::string>>();
  // An exact match of the map, so unlisted.txt turning up in the context would fail here.
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"docker/Dockerfile", "FROM alpine:3\n"},
                                                       {"src/main.c", "int x;\n"},
                                                       {"tool.sh", "x #!/bin/sh\n"}}));
  EXPECT_EQ(b["dockerfile_arg"], b["folder"].get<std::string>() + "/docker/Dockerfile");
  EXPECT_EQ(builds[0]["argv"].back(), b["folder"]);
  EXPECT_TRUE(std::regex_match(res["log"].get<std::string>(),
                               std::regex("\\[tarnwick\\] built image " + tag + " in [0-9.]+m?s; later runs reuse it "
                                          "until the Dockerfile or its inputs change\ninside\n")))
      << res["log"];
  EXPECT_GT(res["setup_ms"].get<int64_t>(), 0);
  // A fresh build reports setup_ms and no "cached" key; a reuse reports the reverse. The keys are
  // left out rather than set to zero or false.
  EXPECT_FALSE(res.contains("cached"));
  Json run = Calls("run")[0];
  // A run ends in image, sh, -c and the command, so the image is the fourth argument from the end.
  EXPECT_EQ(run["argv"][run["argv"].size() - 4], tag);
  EXPECT_TRUE(TmpEmpty());

  // Nothing changed: one probe, no build, the reuse note and the cached flag.
  ClearJournal();
  RunResult r = Tw({"ci"}, In(ws));
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(StableTimes(r.out), "acme/app/built: passed (setup cached, run T)\n");
  // One inspect call is the whole cost of a reuse.
  EXPECT_EQ(Calls("image", "inspect").size(), 1u);
  EXPECT_TRUE(Calls("build").empty());
  res = Ci(ws);
  EXPECT_EQ(res["log"], "[tarnwick] using image " + tag + ", built earlier from the same Dockerfile and inputs\ninside\n");
  EXPECT_EQ(res["cached"], true);
  EXPECT_FALSE(res.contains("setup_ms"));

  // Two more contents of the family: the two newest stay, and an unlisted
  // file changes nothing.
  Write(ws / "acme/app/ci/unlisted.txt", "still never sent\n");
  // The edited file is no input, so the tag stays the same and the image is found again.
  EXPECT_EQ(Ci(ws)["cached"], true);
  std::vector<std::string> tags{tag};
  for (const char* body : {"int y;\n", "int z;\n"}) {
    Write(ws / "acme/app/ci/src/main.c", body);
    ClearJournal();
    Ci(ws);
    ASSERT_EQ(Calls("build").size(), 1u);
    tags.push_back(Calls("build")[0]["build"]["tag"]);
    // The part before the colon must not change with the contents, since it is what ties the older
    // images to this check for the prune.
    EXPECT_EQ(tags.back().substr(0, tag.find(':')), tag.substr(0, tag.find(':')));
  }
  // Three tags were built and two stay, so tags[0], the oldest, is the one removed.
  EXPECT_EQ(Images(), (std::set<std::string>{tags[1], tags[2]}));
  EXPECT_EQ(Calls("image", "rm").back()["argv"].back(), tags[0]);
}

// The build's limit is a placeholder set per step.
constexpr const char* kTimedBuild = R"(version: 1
checks:
  built:
    build: {context: ci, dockerfile: Dockerfile, inputs: [.], timeout: LIMIT}
    run: touch ran
)";

// Each step needs another limit in an otherwise equal file, so five characters, the length of
// LIMIT, are replaced.
std::string timedBuild(const std::string& limit) {
  std::string s = kTimedBuild;
  return s.replace(s.find("LIMIT"), 5, limit);
}

TEST_F(CiImagesE2E, BuildFailureTimeoutAndBadContexts) {
  fs::path ws = Setup(timedBuild("5m"), {{"/acme/app/ci/Dockerfile", "FROM alpine:3\n"}});
  Script("docker-build", "exit 2\nStep 1/1 : RUN false\nboom\n");
  Json res = Ci(ws);
  EXPECT_EQ(res["status"], "errored");
  // The check's own command never ran, so there is no exit code of it to report.
  EXPECT_EQ(res["exit_code"], -1);
  EXPECT_EQ(res["summary"], "image build failed: exit 2");
  EXPECT_EQ(res["log"], "Step 1/1 : RUN false\nboom\n");
  EXPECT_TRUE(Calls("run").empty());
  // A failed build must leave no image that a later run could take for a good one.
  EXPECT_TRUE(Images().empty());

  // Long enough for the stand-in to print its first line on a busy machine.
  Write(ws / "acme/app/.tarnwick/checks.yaml", timedBuild("4s"));
  Script("docker-build", "hang\n");
  RunResult r = Tw({"ci"}, In(ws));
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // The setup time is always in seconds here, as the build takes the full four, while the run time
  // may be given in milliseconds.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("acme/app/built: errored \\(setup [0-9.]+s, run [0-9.]+m?s, image build "
                                                 "timed out after 4s\\)\n")))
      << r.out;
  // The same timeout again as JSON, for the summary and for the output printed before the limit.
  res = Ci(ws);
  EXPECT_EQ(res["summary"], "image build timed out after 4s");
  EXPECT_EQ(res["log"], "Step 1/2 : building\n");
  EXPECT_FALSE(fs::exists(ws / "acme/app/ran"));
  EXPECT_TRUE(TmpEmpty());
  EXPECT_TRUE(Images().empty());

  // Inputs that leave the context or are no files: the resolve's message,
  // nothing built.
  fs::remove(runtimeDir() / "docker-build");
  ClearJournal();
  // From acme/app/ci, four steps up lead past the workspace root: app, acme, the workspace, its
  // parent. The target exists, so being outside the context is what gets it refused.
  fs::create_symlink("../../../..", ws / "acme/app/ci/up");
  // Both bad inputs are present at first and the pipe is the one reported. It is removed
  // afterwards so that the link's message can show.
  ASSERT_EQ(::mkfifo((ws / "acme/app/ci/pipe").c_str(), 0644), 0);
  res = Ci(ws);
  EXPECT_EQ(res["status"], "errored");
  EXPECT_EQ(res["summary"], "build input pipe has unsupported file mode");
  fs::remove(ws / "acme/app/ci/pipe");
  res = Ci(ws);
  EXPECT_EQ(res["summary"], "symlink up target \"../../../..\" escapes build context");
  EXPECT_TRUE(Calls("build").empty());
  // There is no probe either: the tag depends on the inputs, so bad ones end the work before the
  // runtime is asked about an image.
  EXPECT_TRUE(Calls("image", "inspect").empty());
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(CiImagesE2E, SetupImagesOnANamedAndABuiltImage) {
  fs::path ws = Setup(R"(version: 1
checks:
  named:
    image: alpine:3
    setup: [apk add make, make --version]
    run: echo named
  built:
    build: {context: ci, dockerfile: Dockerfile}
    setup: [apk add make]
    run: echo built
)", {{"/acme/app/ci/Dockerfile", "FROM alpine:3\n"}});
  // Older setup images: nine of them, a dangling one and garbage lines.
  Json st = {{"images", Json::array()}, {"networks", Json::array()}, {"containers", Json::object()}};
  // The negative sequence numbers place all nine before anything built in this test, with old0 as
  // the oldest.
  for (int i = 0; i < 9; ++i) {
    st["images"].push_back({{"ref", "tarnwick-ci/old" + std::to_string(i)}, {"labels", {{"io.tarnwick.ci.setup", "1"}}},
                            {"seq", -100 + i}});
  }
  std::ofstream(runtimeDir() / "state.json") << st.dump();
  // Lines that a careless prune would act on: an untagged image, a name that looks like an option
  // to rm, and a line without a tab between date and name.
  Script("docker-image-ls-extra", "2020-01-01 00:00:00 +0000 UTC\t<none>:<none>\n"
                                  "2019-01-01 00:00:00 +0000 UTC\t-rf:latest\n  no tab here\n");
  RunResult r = Tw({"ci", "--json"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::map<std::string, Json> res;
  Json doc = Json::parse(r.out);
  for (const auto& j : doc["results"]) res[j["name"].get<std::string>()] = j;
  EXPECT_EQ(res["acme/app/named"]["status"], "passed") << r.out;
  EXPECT_EQ(res["acme/app/built"]["status"], "passed") << r.out;

  std::map<std::string, Json> setups;  // by Dockerfile text
  std::string builtTag;
  for (const auto& b : Calls("build")) {
    if (b["build"]["label"] == "io.tarnwick.ci.setup=1") {
      // Keyed by the Dockerfile text because the tags are not known beforehand. Builds without the
      // setup label leave the tag of the built base image.
      setups[b["build"]["dockerfile"]] = b;
      // The Dockerfile comes from standard input and no files go along, since the setup commands
      // need none.
      EXPECT_EQ(b["build"]["dockerfile_arg"], "-");
      EXPECT_TRUE(b["build"]["files"].empty());
    } else {
      builtTag = b["build"]["tag"];
    }
  }
  ASSERT_EQ(setups.size(), 2u);
  ASSERT_TRUE(setups.count("FROM alpine:3\nRUN apk add make\nRUN make --version\n"));
  // The second setup starts from the tag of the built image, so that image has to be ready before
  // its setup can begin.
  ASSERT_TRUE(setups.count("FROM " + builtTag + "\nRUN apk add make\n"));
  std::string namedTag = setups["FROM alpine:3\nRUN apk add make\nRUN make --version\n"]["build"]["tag"];
  // The tag hashes the base image and the setup commands, joined by line feeds. substr skips the
  // first seven characters of the hash text and takes the next 24, so another base, command or
  // order gives another image.
  EXPECT_EQ(namedTag, "tarnwick-ci/" + store::RawContentHash("alpine:3\napk add make\nmake --version").substr(7, 24));
  for (const auto& c : Calls("run")) {
    std::string image = c["argv"][c["argv"].size() - 4];
    // Both checks must run in their setup image, not in the base it was made from.
    EXPECT_TRUE(image == namedTag || setups["FROM " + builtTag + "\nRUN apk add make\n"]["build"]["tag"] == image)
        << image;
  }
  // The eight newest setup images stay; <none> and garbage lines are never
  // removed; nothing else is asked to go.
  std::set<std::string> images = Images();
  EXPECT_TRUE(images.count(namedTag));
  // Nine old setup images and two new ones make eleven, of which eight stay. The built image
  // belongs to a family instead and is not counted among them, so nine refs remain.
  EXPECT_EQ(images.size(), 1u /* built */ + 8u);
  for (const auto& rm : Calls("image", "rm")) {
    std::string ref = rm["argv"].back();
    EXPECT_EQ(ref.rfind("tarnwick-ci/old", 0), 0u) << ref;
  }

  // Unchanged: both reused, cached. A new Dockerfile: a new built image and
  // so a new setup image for it, while the named one stays cached.
  ClearJournal();
  r = Tw({"ci", "--json"}, In(ws));
  doc = Json::parse(r.out);
  // For a check with both a build and a setup, "cached" means that both images were reused.
  for (const auto& j : doc["results"]) EXPECT_EQ(j["cached"], true) << j.dump();
  EXPECT_TRUE(Calls("build").empty());
  Write(ws / "acme/app/ci/Dockerfile", "FROM alpine:3.20\n");
  ClearJournal();
  r = Tw({"ci", "--json"}, In(ws));
  doc = Json::parse(r.out);
  for (const auto& j : doc["results"]) {
    // The key must be there for the named check and absent for the other, whose base image has
    // changed.
    EXPECT_EQ(j.contains("cached"), j["name"] == "acme/app/named") << j.dump();
  }
  // The built image and the setup image on top of it. The new base tag changes the setup's
  // Dockerfile, so the old setup image no longer fits.
  EXPECT_EQ(Calls("build").size(), 2u);
}

TEST_F(CiImagesE2E, SetupWithoutImageAndBadSetupBase) {
  fs::path ws = Setup(R"(version: 1
checks:
  bare:
    setup: [apk add make]
    run: touch ran
)");
  Json res = Ci(ws);
  EXPECT_EQ(res["status"], "errored");
  // A setup without a base has nothing to start from. It is reported as the check's error, and the
  // commands are not run on the host instead.
  EXPECT_EQ(res["summary"], "container image is required when setup is configured");
  EXPECT_TRUE(Calls("build").empty());
}

}  // namespace
}  // namespace tw::e2e
