// Container runs of `tw ci` through a stand-in docker or podman: the
// command line, the environment file, caches, staging, removal after a
// timeout, and runtimes that fail or print garbage.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "checks_e2e.h"

namespace tw::e2e {
namespace {

class CiContainerE2E : public ChecksE2E {
 protected:
  fs::path Setup(const std::string& checks) {
    fs::path ws = Checkout({{"/acme/app/.tarnwick/checks.yaml", checks}, {"/acme/app/a.txt", "a\n"}});
    // A local edit on top of the commit. It is two bytes long, which the staging test uses to show
    // that the file was left alone.
    Write(ws / "acme/app/a.txt", "b\n");
    cache_ = MakeDir("check-cache");
    // Keeps the caches out of the user's real folder and lets a test count what was created.
    SetEnv("TARNWICK_CHECK_CACHE_DIR", cache_.string());
    return ws;
  }
  // The journal's "run" call, or null.
  Json RunCall() const {
    // The first "run" in the journal wins, and the info probes before it are skipped. Null means
    // that no container was started.
    for (const auto& j : Journal()) {
      if (j["argv"][0] == "run") return j;
    }
    return nullptr;
  }
  std::vector<std::string> Argv(const Json& call) const { return call["argv"].get<std::vector<std::string>>(); }
  fs::path cache_;
};

TEST_F(CiContainerE2E, DockerRunArgumentsEnvironmentFileAndCache) {
  fs::path ws = Setup(R"(version: 1
checks:
  unit:
    image: alpine:3
    env: {FOO: bar, BASH_ENV: allowed-in-containers}
    cache: [/root/.cache/]
    run: 'pwd; echo "foo=$FOO"; echo made > made-here'
)");
  InstallRuntime("docker");
  RunResult r = Tw({"ci", "--json"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json res = Json::parse(r.out)["results"][0];
  EXPECT_EQ(res["status"], "passed") << res.dump(2);
  std::string root = fs::canonical(ws).string();
  EXPECT_EQ(res["log"], root + "/acme/app\nfoo=bar\n");
  // The workspace is mounted, so the check's file is there.
  EXPECT_TRUE(fs::exists(ws / "acme/app/made-here"));

  std::vector<Json> calls = Journal();
  // One probe and one run. --rm leaves the cleanup to the runtime, so a normal end needs no third
  // call.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["name"], "docker");
  EXPECT_EQ(Argv(calls[0]), (std::vector<std::string>{"info", "--format", "{{json .SecurityOptions}}"}));
  std::vector<std::string> argv = Argv(calls[1]);
  ASSERT_GE(argv.size(), 4u);
  // The name and the environment file's path are read from the call itself, so that the full
  // comparison below can include them.
  std::string name = argv[3];
  EXPECT_EQ(name.rfind("tarnwick-run-", 0), 0u) << name;
  std::string envFile = calls[1]["env_file"]["path"].get<std::string>();
  // The one cache folder, under the cache root.
  std::vector<fs::path> cacheDirs;
  for (const auto& e : fs::directory_iterator(cache_)) cacheDirs.push_back(e.path());
  ASSERT_EQ(cacheDirs.size(), 1u);
  // The whole command line is compared, so a dropped limit or an added option fails. The trailing
  // slash of /root/.cache/ is gone in the mount, and "--" keeps the image name from being read as
  // an option.
  EXPECT_EQ(argv, (std::vector<std::string>{"run", "--rm", "--name", name, "--security-opt=no-new-privileges",
                                            "--cap-drop=ALL", "--pids-limit=2048", "--memory=4g", "--cpus=2", "-v",
                                            root + ":/workspace", "-v", cacheDirs[0].string() + ":/root/.cache", "-w",
                                            "/workspace/acme/app", "--network=none", "--env-file", envFile, "--",
                                            "alpine:3", "sh", "-c",
                                            "pwd; echo \"foo=$FOO\"; echo made > made-here"}));
  // The variables come out sorted by name, although the check lists FOO first.
  EXPECT_EQ(calls[1]["env_file"]["content"], "BASH_ENV=allowed-in-containers\nFOO=bar\n");
  // Readable by its owner alone while the container runs, and gone afterwards, as the next line
  // shows.
  EXPECT_EQ(calls[1]["env_file"]["mode"], "600");
  EXPECT_FALSE(fs::exists(envFile));
  // The same scope and path reuse the folder.
  r = Tw({"ci", "--json"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Counts the entries of the cache root: a second run must not add a folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_), fs::directory_iterator()), 1);
}

TEST_F(CiContainerE2E, RootlessPodmanAndStaging) {
  fs::path ws = Setup(R"(version: 1
checks:
  staged:
    image: registry.example.com/tools:1.2
    run: 'ls -A ../..; echo changed > a.txt; cat a.txt'
)");
  InstallRuntime("podman");
  std::ofstream(runtimeDir() / "podman-info") << "true\n";
  RunOptions o = In(ws);
  // The size is given as 2G and reaches the tmpfs option in lower case, as size=2g.
  o.env = {{"TARNWICK_CHECK_STAGE_WORKSPACE", "on"}, {"TARNWICK_CHECK_STAGE_SIZE", "2G"}};
  RunResult r = Tw({"ci", "--json"}, o);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json res = Json::parse(r.out)["results"][0];
  EXPECT_EQ(res["status"], "passed") << res.dump(2);
  // The copy has the workspace's files but not .tw, and changes stay in it.
  EXPECT_EQ(res["log"], "acme\nchanged\n");
  // Still "b\n". A write through to the workspace would have left "changed\n", eight bytes.
  EXPECT_EQ(fs::file_size(ws / "acme/app/a.txt"), 2u);
  Json call = RunCall();
  ASSERT_FALSE(call.is_null());
  EXPECT_EQ(call["name"], "podman");
  std::vector<std::string> argv = Argv(call);
  std::string root = fs::canonical(ws).string();
  auto at = [&](const std::string& s) { return std::find(argv.begin(), argv.end(), s) - argv.begin(); };
  EXPECT_EQ(argv[9], "--userns=keep-id");
  // The workspace is mounted read-only beside the real target, and /workspace is a tmpfs that
  // receives the copy.
  EXPECT_EQ(argv[at("-v") + 1], root + ":/.tarnwick-workspace-src:ro");
  EXPECT_EQ(argv[at("--tmpfs") + 1], "/workspace:exec,size=2g,mode=1777");
  // The work folder is the top of the copy, not the check's folder, which is passed as an argument
  // near the end instead.
  EXPECT_EQ(argv[at("-w") + 1], "/workspace");
  // The check sets no variables, so no file is written or passed.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--env-file"), 0);
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"tarnwick-stage", "/workspace/acme/app",
                                      "ls -A ../..; echo changed > a.txt; cat a.txt"}));
}

TEST_F(CiContainerE2E, TimeoutRemovesTheContainerAndTheEnvironmentFile) {
  fs::path ws = Setup(R"(version: 1
checks:
  hang:
    image: alpine:3
    env: {A: "1"}
    timeout: 3s
    run: echo waiting; sleep 30
)");
  InstallRuntime("docker");
  RunResult r = Tw({"ci"}, In(ws));
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(StableTimes(r.out), "acme/app/hang: errored (run T, timed out after 3s)\n");
  std::vector<Json> calls = Journal();
  // Info, run and the removal. Stopping the client alone could leave a container running, so a
  // timeout adds an explicit rm.
  ASSERT_EQ(calls.size(), 3u) << r.Describe();
  std::string name = calls[1]["argv"][3].get<std::string>();
  // The name must be the one given to run; -f also takes a container that is still running, and -v
  // its anonymous volumes.
  EXPECT_EQ(Argv(calls[2]), (std::vector<std::string>{"rm", "-f", "-v", "--", name}));
  // Removed before the container: the removal call no longer finds it.
  EXPECT_FALSE(fs::exists(calls[1]["env_file"]["path"].get<std::string>()));
}

TEST_F(CiContainerE2E, RuntimesThatFailOrPrintGarbage) {
  fs::path ws = Setup(R"(version: 1
checks:
  boxed:
    image: alpine:3
    run: touch ran
)");
  InstallRuntime("docker");
  // Scripts a failing info call: an exit code, then output with invalid UTF-8 and a clear-screen
  // sequence. The message expected below quotes the last line alone, so none of the garbage
  // reaches the terminal.
  std::ofstream(runtimeDir() / "docker-info", std::ios::binary)
      << "exit 1\n\xff\xfe garbage\x1b[2J\nCannot connect to the Docker daemon\n";
  RunResult r = Tw({"ci"}, In(ws));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(StableTimes(r.out),
            "acme/app/boxed: errored (run T, docker is installed but does not answer: Cannot connect to the Docker "
            "daemon)\n");
  r = Tw({"ci", "--json"}, In(ws));
  // With --json the command exits 0 and reports the trouble in the result, while the text form
  // above exits 1 for the same state.
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json res = Json::parse(r.out)["results"][0];
  EXPECT_EQ(res["unrunnable"], true);
  // The check must not fall back to running on the host, where it would have created this file.
  EXPECT_FALSE(fs::exists(ws / "acme/app/ran"));

  // Podman answering when docker does not: podman runs the check.
  InstallRuntime("podman");
  r = Tw({"ci", "--json"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Json::parse(r.out)["results"][0]["status"], "passed");
  // docker is still on PATH and still failing. RunCall returns the earliest run, so this also
  // shows that docker was never asked to start one.
  EXPECT_EQ(RunCall()["name"], "podman");
}

}  // namespace
}  // namespace tw::e2e
