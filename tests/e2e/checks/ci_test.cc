// `tw ci` on the host through the real binary: every kind of result in
// text, JSON and --quiet, a clean workspace, a change without checks, the
// host environment and folder, the container requirement and bad input.
#include <filesystem>

#include "checks_e2e.h"

namespace tw::e2e {
namespace {

constexpr const char* kChecks = R"(version: 1
checks:
  pass:
    run: echo ok
  fail:
    run: echo broken; exit 3
  docs:
    run: echo docs
    paths: ['docs/**']
  wide:
    run: echo wide
    include: [/acme/shared]
  slow:
    run: echo slow; sleep 20
    timeout: 1s
  container:
    image: alpine:3
    run: echo boxed
  bad:
    run: echo bad
    timeout: "10"
)";

class CiE2E : public ChecksE2E {};

TEST_F(CiE2E, EveryResultKindInTextJSONAndQuiet) {
  fs::path ws = Checkout({{"/acme/app/.tarnwick/checks.yaml", kChecks}, {"/acme/app/src/main.c", "int x;\n"}});
  // The edit gives `tw ci` a changed path to work on. Without one it stops at "no changes to
  // check" and no check is started.
  Write(ws / "acme/app/src/main.c", "int y;\n");

  RunResult r = Tw({"ci"}, In(ws));
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // The expected text has T where a run time stands, so varying durations cannot break the
  // comparison, while the configured limit of 1s stays literal. The check skipped by its paths
  // filter comes first, then the others by name.
  EXPECT_EQ(StableTimes(r.out),
            "acme/app/docs: skipped (paths filter did not match changed paths)\n"
            "acme/app/bad: errored (run T, check \"bad\" timeout: parse duration \"10\": time: missing unit in "
            "duration \"10\")\n"
            "acme/app/container: errored (run T, no container runtime found (install docker or podman))\n"
            "acme/app/fail: failed (run T, exit 3)\n"
            "acme/app/pass: passed (run T)\n"
            "acme/app/slow: errored (run T, timed out after 1s)\n"
            "acme/app/wide: skipped-locally (requires files outside workspace slice; runs on the slice's CI daemon)\n")
      << r.out;
  EXPECT_EQ(r.err, "one or more checks failed\nhint: Fix failing checks and rerun tw ci.\n");

  // With --json the exit code is 0 although the same checks fail: callers must read the status of
  // each result. Text and --quiet runs exit 1 for the same workspace.
  r = Tw({"ci", "--json"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["workspace"], "acme:app");
  EXPECT_EQ(doc["changed_path_count"], 1);
  EXPECT_EQ(doc["changed_paths"], Json::array({"/acme/app/src/main.c"}));
  // Keying by name makes the lookups independent of the order of results. The size is asserted
  // first because operator[] on a missing name would quietly add a null entry.
  std::map<std::string, Json> byName;
  for (const auto& res : doc["results"]) byName[res["name"].get<std::string>()] = res;
  ASSERT_EQ(byName.size(), 7u) << doc.dump(2);
  EXPECT_EQ(byName["acme/app/pass"]["status"], "passed");
  EXPECT_EQ(byName["acme/app/pass"]["exit_code"], 0);
  EXPECT_EQ(byName["acme/app/pass"]["summary"], "exit 0");
  EXPECT_EQ(byName["acme/app/pass"]["log"], "ok\n");
  EXPECT_EQ(byName["acme/app/fail"]["exit_code"], 3);
  EXPECT_EQ(byName["acme/app/fail"]["log"], "broken\n");
  EXPECT_EQ(byName["acme/app/slow"]["status"], "errored");
  // An exit code of -1 marks a check that gave none of its own: `slow` was stopped at its limit
  // and `bad` could not be started with its timeout.
  EXPECT_EQ(byName["acme/app/slow"]["exit_code"], -1);
  EXPECT_EQ(byName["acme/app/container"]["unrunnable"], true);
  EXPECT_EQ(byName["acme/app/wide"]["out_of_slice"], true);
  // `wide` did not run here and still carries exit code 0, so out_of_slice, not the exit code,
  // tells it from a pass.
  EXPECT_EQ(byName["acme/app/wide"]["exit_code"], 0);
  EXPECT_EQ(byName["acme/app/docs"]["status"], "skipped");
  EXPECT_FALSE(byName["acme/app/docs"].contains("log"));
  EXPECT_EQ(byName["acme/app/bad"]["exit_code"], -1);

  r = Tw({"ci", "--quiet"}, In(ws));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  r = Tw({"ci", "extra"}, In(ws));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Usage: tw ci"), std::string::npos) << r.err;
}

TEST_F(CiE2E, NoEditsAndNoChecks) {
  // The check sits in lib and would exit 1, so starting it by mistake would turn the expected
  // successes below into failures.
  fs::path ws = Checkout({{"/acme/app/lib/.tarnwick/checks.yaml", "version: 1\nchecks:\n  t:\n    run: exit 1\n"},
                          {"/acme/app/readme.md", "hi\n"}});
  RunResult r = Tw({"ci"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "no changes to check\n");
  r = Tw({"ci", "--json"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // With no edits `results` is null while `changed_paths` is an empty array, so a reader of this
  // JSON has to accept both forms.
  EXPECT_EQ(Json::parse(r.out).dump(),
            Json({{"workspace", "acme:app"}, {"changed_path_count", 0}, {"changed_paths", Json::array()},
                  {"results", nullptr}})
                .dump());
  // A change outside every checks file's folder triggers nothing.
  Write(ws / "acme/app/readme.md", "changed\n");
  r = Tw({"ci"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
}

TEST_F(CiE2E, HostFolderAndEnvironment) {
  // working_dir counts from the folder that holds .tarnwick, so `sub` means acme/app/sub. The
  // ${NAME:-} forms print nothing for an unset variable, which makes a removed variable show as an
  // empty value in the log.
  fs::path ws = Checkout({{"/acme/app/.tarnwick/checks.yaml", R"(version: 1
checks:
  env:
    working_dir: sub
    env: {FOO: bar}
    run: 'pwd; echo "foo=$FOO token=${TW_TOKEN:-} api=${TARNWICK_API_TOKEN:-} ld=${LD_TW_PROBE:-} keep=$KEEP_ME"'
)"},
                          {"/acme/app/sub/x.txt", "x\n"}});
  Write(ws / "acme/app/sub/x.txt", "y\n");
  RunOptions o = In(ws);
  // The first two variables must be kept from the check and KEEP_ME must reach it, so the log
  // shows that the environment is filtered rather than emptied.
  o.env = {{"TARNWICK_API_TOKEN", "secret-2"}, {"LD_TW_PROBE", "1"}, {"KEEP_ME", "kept"}};
  RunResult r = Tw({"ci", "--json"}, o);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json res = Json::parse(r.out)["results"][0];
  EXPECT_EQ(res["status"], "passed") << res.dump();
  EXPECT_EQ(res["log"], fs::canonical(ws / "acme/app/sub").string() + "\nfoo=bar token= api= ld= keep=kept\n");
}

TEST_F(CiE2E, ContainerRequirementRefusesHostChecks) {
  // `touch ran` leaves a file behind, which shows whether the command really started,
  // independently of what the report says.
  fs::path ws = Checkout({{"/acme/app/.tarnwick/checks.yaml", "version: 1\nchecks:\n  host:\n    run: touch ran\n"},
                          {"/acme/app/a.txt", "a\n"}});
  Write(ws / "acme/app/a.txt", "b\n");
  RunOptions o = In(ws);
  o.env = {{"TARNWICK_CHECKS_REQUIRE_CONTAINER", "TRUE"}};
  RunResult r = Tw({"ci"}, o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(StableTimes(r.out),
            "acme/app/host: errored (run T, check \"acme/app/host\" must declare an image or setup: host-mode "
            "execution is disabled when TARNWICK_CHECKS_REQUIRE_CONTAINER is set)\n");
  EXPECT_FALSE(fs::exists(ws / "acme/app/ran"));
  // "TRUE" in capitals switches the requirement on, but "yes" does not: the same check then runs
  // on the host and leaves its file.
  o.env = {{"TARNWICK_CHECKS_REQUIRE_CONTAINER", "yes"}};
  r = Tw({"ci"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(fs::exists(ws / "acme/app/ran"));
}

TEST_F(CiE2E, BadInput) {
  // The raw string leaves the backslashes to later readers. In double quotes YAML itself turns \0
  // into a NUL and \e and \a into control bytes; in single quotes the octal escapes reach printf
  // unchanged.
  fs::path ws = Checkout({{"/acme/app/.tarnwick/checks.yaml", R"(version: 1
checks:
  nul:
    run: "echo a\0b"
  binary:
    run: printf 'caf\303\251 \377\376 end'
  escape:
    run: "printf '\e]0;title\a'; exit 1"
)"},
                          {"/acme/app/a.txt", "a\n"}});
  Write(ws / "acme/app/a.txt", "b\n");
  RunResult r = Tw({"ci", "--json"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = Json::parse(r.out);  // valid JSON whatever the checks print
  std::map<std::string, Json> byName;
  for (const auto& res : doc["results"]) byName[res["name"].get<std::string>()] = res;
  EXPECT_EQ(byName["acme/app/nul"]["status"], "errored");
  EXPECT_EQ(byName["acme/app/nul"]["summary"], "check \"nul\" run must not contain NUL");
  // \303\251 is the valid UTF-8 pair c3 a9 and is kept. The bytes \377\376 are not valid UTF-8,
  // and the two together become a single U+FFFD, written ef bf bd.
  EXPECT_EQ(byName["acme/app/binary"]["log"], "caf\xc3\xa9 \xef\xbf\xbd end");

  // Text output shows what checks print escaped, never raw.
  r = Tw({"ci"}, In(ws));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;

  // This breaks the workspace's own metadata, so it has to stay the last step. With --json the
  // error object goes to standard error and standard output stays empty.
  Write(ws / ".tw/slice.json", "{not json");
  r = Tw({"ci", "--json"}, In(ws));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  Json err = Json::parse(r.err)["error"];
  EXPECT_EQ(err["code"], "metadata_damaged") << r.err;
  EXPECT_NE(err["message"].get<std::string>().find(".tw/slice.json"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tw::e2e
