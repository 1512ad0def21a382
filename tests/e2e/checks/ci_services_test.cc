// Service containers through `tw ci` and the stand-in runtime: the run's
// network and services, readiness (ready, never, a probe that hangs, a
// service that exits), a service that fails to start, host networking and
// the capped limits; every container and network made is removed.
#include <filesystem>
#include <fstream>

#include "checks_e2e.h"

namespace tw::e2e {
namespace {

class CiServicesE2E : public ChecksE2E {
 protected:
  fs::path Setup(const std::string& checks) {
    fs::path ws = Checkout({{"/acme/app/.tarnwick/checks.yaml", checks}, {"/acme/app/a.txt", "a\n"}});
    Write(ws / "acme/app/a.txt", "b\n");
    SetEnv("TARNWICK_CHECK_CACHE_DIR", MakeDir("check-cache").string());
    tmp_ = MakeDir("tmp");
    SetEnv("TMPDIR", tmp_.string());
    InstallRuntime("docker");
    return ws;
  }
  Json Ci(const fs::path& ws) {
    RunResult r = Tw({"ci", "--json"}, In(ws));
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return Json::parse(r.out)["results"][0];
  }
  void Script(const std::string& name, const std::string& text) {
    std::ofstream(runtimeDir() / name, std::ios::binary | std::ios::trunc) << text;
  }
  std::vector<std::vector<std::string>> Argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& j : Journal()) out.push_back(j["argv"].get<std::vector<std::string>>());
    return out;
  }
  // Everything made was removed: no container or network left.
  void ExpectNothingLeft() const {
    std::ifstream in(runtimeDir() / "state.json");
    ASSERT_TRUE(in);
    Json st = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_TRUE(st["containers"].empty()) << st.dump();
    EXPECT_TRUE(st["networks"].empty()) << st.dump();
    EXPECT_TRUE(fs::is_empty(tmp_)) << "environment files left behind";
  }
  fs::path tmp_;
};

// The services; readyTimeout "" leaves the default limit (a minute).
std::string twoServices(const std::string& readyTimeout) {
  return R"(version: 1
services:
  db:
    image: postgres:16
    env: {POSTGRES_PASSWORD: pw}
    ready: pg_isready
)" + (readyTimeout.empty() ? std::string() : "    ready_timeout: " + readyTimeout + "\n") +
         R"(    memory: 64g
  cache:
    image: redis:7
checks:
  itest:
    image: alpine:3
    services: [db, cache]
    run: echo testing
)";
}

TEST_F(CiServicesE2E, ReadyServicesOnAPrivateNetworkThenRemoved) {
  fs::path ws = Setup(twoServices(""));
  Script("service-db", "ready after 2\n");
  Json res = Ci(ws);
  EXPECT_EQ(res["status"], "passed") << res.dump(2);
  EXPECT_TRUE(std::regex_match(res["log"].get<std::string>(),
                               std::regex("\\[tarnwick\\] started services: db \\(postgres:16, ready in [0-9.]+m?s\\), "
                                          "cache \\(redis:7, ready in [0-9.]+m?s\\)\ntesting\n")))
      << res["log"];
  auto calls = Argvs();
  // info, network create, db run, two probes and a look between, cache
  // run, the check, then the removals in order.
  ASSERT_GE(calls.size(), 10u);
  ASSERT_EQ(calls[1].size(), 5u);
  std::string net = calls[1][4];
  EXPECT_TRUE(std::regex_match(net, std::regex("tarnwick-net-[0-9a-f]{16}"))) << net;
  EXPECT_EQ(calls[1], (std::vector<std::string>{"network", "create", "--internal", "--", net}));
  std::string db = calls[2][3];
  ASSERT_TRUE(std::regex_match(db, std::regex("tarnwick-svc-[0-9a-f]{16}"))) << db;
  ASSERT_GE(calls[2].size(), 14u);
  EXPECT_EQ(std::vector<std::string>(calls[2].begin(), calls[2].begin() + 12),
            (std::vector<std::string>{"run", "-d", "--name", db, "--network", net, "--security-opt=no-new-privileges",
                                      "--pids-limit=2048", "--memory=16g", "--cpus=1", "--network-alias", "db"}));
  EXPECT_EQ(calls[2][12], "--env-file");
  EXPECT_EQ(Journal()[2]["env_file"]["content"], "POSTGRES_PASSWORD=pw\n");
  EXPECT_EQ(std::vector<std::string>(calls[2].end() - 2, calls[2].end()),
            (std::vector<std::string>{"--", "postgres:16"}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"exec", "--", db, "sh", "-c", "pg_isready"}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"inspect", "--format", "{{.State.Running}}", "--", db}));
  EXPECT_EQ(calls[5], calls[3]);
  std::string cache = calls[6][3];
  EXPECT_EQ(std::count(calls[6].begin(), calls[6].end(), "--env-file"), 0);
  EXPECT_EQ(calls[7][0], "run");
  EXPECT_NE(std::find(calls[7].begin(), calls[7].end(), "--network=" + net), calls[7].end());
  EXPECT_EQ(std::vector<std::vector<std::string>>(calls.end() - 3, calls.end()),
            (std::vector<std::vector<std::string>>{{"rm", "-f", "-v", "--", db},
                                                   {"rm", "-f", "-v", "--", cache},
                                                   {"network", "rm", "--", net}}));
  ExpectNothingLeft();
}

TEST_F(CiServicesE2E, ServicesThatAreNeverReadyHangExitOrFailToStart) {
  fs::path ws = Setup(twoServices("2s"));
  Script("service-db-logs", "FATAL: no disk\n");
  struct Case {
    std::string db, cache;  // scripts
    std::string readyTimeout;  // only the cases that run to the limit have a short one
    std::string summary, log;
  };
  const Case cases[] = {
      {"never", "", "2s", "service db was not ready after 2s",
       "service db (postgres:16) was not ready after 2s; its last log lines:\nFATAL: no disk\n"},
      // The probe itself never returns: bounded by the readiness limit.
      {"hang", "", "2s", "service db was not ready after 2s",
       "service db (postgres:16) was not ready after 2s; its last log lines:\nFATAL: no disk\n"},
      // Each probe and look starts the stand-in runtime, which a loaded
      // machine can keep past a 2 s limit.
      {"exits", "", "", "service db exited before it was ready",
       "service db (postgres:16) exited before it was ready; its last log lines:\nFATAL: no disk\n"},
      {"", "fail-start\nError: image redis:7 not found\n", "", "service cache did not start",
       "Error: image redis:7 not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    Write(ws / "acme/app/.tarnwick/checks.yaml", twoServices(c.readyTimeout));
    Script("service-db", c.db);
    Script("service-cache", c.cache);
    fs::remove(runtimeDir() / "journal.jsonl");
    auto started = std::chrono::steady_clock::now();
    Json res = Ci(ws);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << c.db;
    EXPECT_EQ(res["status"], "errored") << c.db;
    EXPECT_EQ(res["exit_code"], -1);
    EXPECT_EQ(res["summary"], c.summary);
    EXPECT_EQ(res["log"], c.log);
    auto calls = Argvs();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const auto& a) { return a[0] == "run" && a[1] != "-d"; }),
              0)
        << "the check ran";
    // The network goes last, after every container started or tried.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()[0] + " " + calls.back()[1], "network rm") << c.db;
    ExpectNothingLeft();
  }
}

TEST_F(CiServicesE2E, HostNetworkingAndCappedLimits) {
  fs::path ws = Setup(twoServices(""));
  RunOptions o = In(ws);
  o.env = {{"TARNWICK_CHECK_HOST_NETWORK", "1"}, {"TARNWICK_CHECK_MAX_MEMORY", "512m"},
           {"TARNWICK_CHECK_MAX_CPUS", "0.5"}};
  RunResult r = Tw({"ci", "--json"}, o);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Json::parse(r.out)["results"][0]["status"], "passed") << r.out;
  auto calls = Argvs();
  for (const auto& a : calls) EXPECT_NE(a[0], "network") << "no network under host networking";
  std::vector<std::vector<std::string>> services;
  std::vector<std::string> check;
  for (const auto& a : calls) {
    if (a[0] == "run" && a[1] == "-d") services.push_back(a);
    if (a[0] == "run" && a[1] != "-d") check = a;
  }
  ASSERT_EQ(services.size(), 2u);
  for (const auto& s : services) {
    EXPECT_EQ(std::vector<std::string>(s.begin() + 4, s.begin() + 10),
              (std::vector<std::string>{"--network", "host", "--security-opt=no-new-privileges", "--pids-limit=2048",
                                        "--memory=512m", "--cpus=0.5"}));
    EXPECT_EQ(std::count(s.begin(), s.end(), "--network-alias"), 0);
  }
  auto at = std::find(check.begin(), check.end(), "--network=host");
  ASSERT_NE(at, check.end());
  EXPECT_EQ(std::vector<std::string>(at + 1, at + 5),
            (std::vector<std::string>{"--add-host", "db:127.0.0.1", "--add-host", "cache:127.0.0.1"}));
  ExpectNothingLeft();
}

}  // namespace
}  // namespace tw::e2e
