// The bridge as a job sees it: run-service endpoints (masking, the run
// token, relayed answers), the router's answers, artifacts and caches
// forwarded with the run token, and forwarding under scripted failures.
#include <gtest/gtest.h>

#include "e2e/runner/runner_e2e.h"

namespace tw::e2e {
namespace {

// A job script that calls the bridge with curl and prints what it got.
std::string bridgeJob(const std::string& script) {
  // The script lands in a YAML block scalar, so its lines must sit deeper than `run:`, which has 8
  // spaces; the loop below gives each one 10.
  std::string yaml = "  bridge:\n    on: [manual]\n    secrets: [API_KEY]\n    action:\n      bash:\n"
                     "        runs_on: [box]\n        checkout: none\n        run: |\n";
  size_t start = 0;
  // For "a\nb" the first pass takes "a" and moves start to 2; the second finds no newline, takes
  // "b" and sets start to the size, which ends the loop. A closing newline adds no blank line.
  while (start < script.size()) {
    size_t nl = script.find('\n', start);
    yaml += "          " + script.substr(start, nl - start) + "\n";
    start = nl == std::string::npos ? script.size() : nl + 1;
  }
  return yaml;
}

// Runs a curl script as a real job, then compares what the job printed with what the server's
// journal recorded.
class BridgeE2E : public RunnerE2E {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, so a machine without curl skips the test before a server is
    // started.
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    RunnerE2E::SetUp();
  }
  // Runs the script as a job; returns its log.
  std::string RunJob(const std::string& script, std::string* runID = nullptr) {
    Automations(bridgeJob(script));
    std::string run = Queue("tools/bridge");
    // A failing script also leaves the runner's exit code at 0, so this checks the runner alone;
    // the script's results must be read from the log.
    RunResult r = Runner();
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    if (runID) *runID = run;
    return Logs(run);
  }
  // Parses the newest request to a run-service method. With no call recorded the test fails and
  // gets a null Json, as back() on an empty list is undefined.
  Json LastBody(const std::string& method) {
    auto e = server().journal().Entries("/tarnwick.core.v1.AutomationRunService/" + method);
    EXPECT_FALSE(e.empty()) << method;
    return e.empty() ? Json() : Json::parse(e.back().requests.at(0));
  }
};

// Prints the answer's body, a space, the status and a newline. With `-o /dev/null` just " 404"
// remains, and a body that ends in a newline puts the status on its own line.
constexpr const char* kCurl = "c() { curl -s -w ' %{http_code}\\n' \"$@\"; }";

TEST_F(BridgeE2E, RunServiceEndpoints) {
  std::string run;
  // The first body is in double quotes so that the shell expands $API_KEY into it. `--path-as-is`
  // stops curl from resolving the `..` itself before it sends the last request.
  std::string log = RunJob(std::string(kCurl) + R"(
c -X POST "$TARNWICK_BRIDGE_URL/tw/output/set" -d "{\"key\":\"k\",\"value\":\"v $API_KEY\",\"runToken\":\"forged\"}"
c "$TARNWICK_BRIDGE_URL/tw/state/set" -d '{"stateJson":"{\"n\":1}","n":7}'
c "$TARNWICK_BRIDGE_URL/tw/state/get" -X GET -d '{}'
c "$TARNWICK_BRIDGE_URL/tw/details-url/set" -d null
c "$TARNWICK_BRIDGE_URL/tw/check/create" -d '{"name":"lint","status":"running"}'
c "$TARNWICK_BRIDGE_URL/tw/check/update" -d '{"checkRunId":"chk_1","status":"success"}'
c "$TARNWICK_BRIDGE_URL/tw/output/set" -X POST
c "$TARNWICK_BRIDGE_URL/tw/output/set" -d '[1]'
c "$TARNWICK_BRIDGE_URL/tw/output/set/" -d '{}'
c "$TARNWICK_BRIDGE_URL/tw/nothing" -d '{}'
c "$TARNWICK_BRIDGE_URL/cache/" -o /dev/null
c "$TARNWICK_BRIDGE_URL/tw" -o /dev/null
c "$TARNWICK_BRIDGE_URL/tw/../artifacts" -o /dev/null --path-as-is
)",
                           &run);
  // One answer for each call, in script order. A missing body and an array are both refused as
  // invalid JSON, and a trailing slash makes the endpoint unknown.
  EXPECT_EQ(log,
            "{\"ok\":true} 200\n"
            "{\"ok\":true} 200\n"
            "{\"stateJson\":\"{\\\"n\\\":1}\"} 200\n"
            "{\"ok\":true} 200\n"
            "{\"id\":\"chk_1\",\"name\":\"lint\",\"status\":\"running\",\"summary\":\"\",\"detailsUrl\":\"\",\"annotations\":[]} 200\n"
            "{\"id\":\"chk_1\",\"name\":\"lint\",\"status\":\"success\",\"summary\":\"\",\"detailsUrl\":\"\",\"annotations\":[]} 200\n"
            "invalid JSON\n 400\n"
            "invalid JSON\n 400\n"
            "unknown bridge endpoint\n 404\n"
            "unknown bridge endpoint\n 404\n"
            " 404\n"
            " 301\n"
            " 301\n");
  // The value went masked, with the job's own run token.
  auto outputs = server().journal().Entries("/tarnwick.core.v1.AutomationRunService/SetRunOutput");
  // Four calls aimed at output/set, but just the valid one reached the service.
  ASSERT_EQ(outputs.size(), 1u);
  Json set = Json::parse(outputs[0].requests.at(0));
  EXPECT_EQ(set["value"], "v ***");
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(set["runToken"].get<std::string>().rfind("rtok_", 0), 0u);
  EXPECT_NE(set["runToken"], "forged");
  EXPECT_EQ(Show(run)["outputs"]["k"], "v ***");
  // Numbers travel as doubles; null is an empty object.
  EXPECT_EQ(LastBody("SetRunState")["n"], 7.0);
  // The job sent null, so the one member here was added on the way to the service.
  EXPECT_EQ(LastBody("SetRunDetailsUrl").size(), 1u);
}

TEST_F(BridgeE2E, ArtifactsAndCacheAreForwardedWithTheRunToken) {
  // `-D -` puts the answer's headers in the output, where grep picks them; tr drops the carriage
  // return that ends a header line, and sort fixes their order.
  std::string log = RunJob(std::string(kCurl) + R"(
c -X PUT --data-binary 'artifact bytes' -H 'X-Digest: abc' -H 'Content-Type: text/plain' "$TARNWICK_BRIDGE_URL/artifacts/dir/a%3Fb.txt?x=1" -D - -o /dev/null | grep -i '^x-artifact' | tr -d '\r'
c "$TARNWICK_BRIDGE_URL/artifacts/dir/a%3Fb.txt"
c -X PUT --data-binary 'cached' "$TARNWICK_BRIDGE_URL/cache?key=k1" -o /dev/null
c "$TARNWICK_BRIDGE_URL/cache?key=k1" -D - | grep -i '^x-cache' | tr -d '\r' | sort
c "$TARNWICK_BRIDGE_URL/cache/plan?ignored=1" -d '{"key":"k2","restore_keys":["k1"]}'
)");
  std::string sha = "X-Artifact-SHA256: ";
  EXPECT_NE(log.find(sha), std::string::npos) << log;
  EXPECT_NE(log.find("artifact bytes 200\n"), std::string::npos) << log;
  EXPECT_NE(log.find("X-Cache-Hit: true\nX-Cache-Key: k1\n"), std::string::npos) << log;
  // The plan asks for k2, which was never stored, and hits k1 through restore_keys.
  EXPECT_NE(log.find("{\"hit\":true,\"key\":\"k1\"} 200"), std::string::npos) << log;
  // %3F stays encoded on the way: decoded, it would start the query and cut the name to "a". The
  // upload precedes the download of the same path, so entry 0 is the PUT.
  auto puts = server().journal().Entries("/automation-artifacts/dir/a%3Fb.txt");
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts[0].Metadata(":method"), "PUT");
  EXPECT_EQ(puts[0].Authorization().rfind("Bearer rtok_", 0), 0u);
  EXPECT_EQ(puts[0].Metadata("content-type"), "text/plain");
  // The job's other headers stay with the job.
  EXPECT_EQ(puts[0].Metadata("x-digest"), "");
  auto plan = server().journal().Entries("/automation-cache/plan");
  ASSERT_EQ(plan.size(), 1u);
}

TEST_F(BridgeE2E, ForwardingUnderScriptedFailures) {
  // A fault's path also matches longer paths, so call order matters: the cache request uses up the
  // single 429 before the plan request, which then meets the lasting 502.
  Control("runner.http",
          {{"faults",
            {{{"path", "/automation-artifacts/"}, {"status", 503}, {"body", "down"}, {"count", 2}},
             {{"path", "/automation-cache"}, {"status", 429}, {"body", "slow down"}, {"count", 1}},
             {{"path", "/automation-cache/plan"}, {"status", 502}, {"body", "bad"}, {"count", -1}}}}});
  std::string log = RunJob(std::string(kCurl) + R"(
c -X PUT --data-binary 'x' "$TARNWICK_BRIDGE_URL/artifacts/one"
c "$TARNWICK_BRIDGE_URL/cache?key=k"
c "$TARNWICK_BRIDGE_URL/cache/plan" -d '{}'
)");
  // The 503s are retried out of the job's sight, the 429 is relayed as it came, and the lasting
  // 502 ends in the bridge's own text.
  EXPECT_EQ(log,
            "{\"name\":\"one\",\"size\":1} 201\n"
            "slow down\n 429\n"
            "upstream unavailable\n 502\n");
  // Two refused attempts and the one that succeeded make 3; the 429 was not retried, and the 502
  // was given up after 6 attempts.
  EXPECT_EQ(server().journal().Entries("/automation-artifacts/one").size(), 3u);
  EXPECT_EQ(server().journal().Entries("/automation-cache").size(), 1u);
  EXPECT_EQ(server().journal().Entries("/automation-cache/plan").size(), 6u);
}

// Uploads past what the bridge holds in memory, and uploads of unknown
// length, are spooled to the job folder and sent from the file: whole, again
// from its start when the service asks for a retry, and the file is gone
// once the upload is answered.
TEST_F(BridgeE2E, LargeAndChunkedUploadsAreSpooledAndResent) {
  // The single 503 falls on big.bin, the first upload, so streamed.bin meets no refusal.
  Control("runner.http",
          {{"faults", {{{"path", "/automation-artifacts/"}, {"status", 503}, {"body", "busy"}, {"count", 1}}}}});
  // The SH delimiter is needed because the script itself contains `)"`, which would end a plain
  // raw string. The file is 9 MiB plus one byte, and random, so lost or repeated parts change its
  // digest.
  std::string log = RunJob(std::string(kCurl) + R"SH(
spool=$(dirname "$TARNWICK_EVENT_FILE")
head -c 9437185 /dev/urandom >big.bin
want=$(sha256sum <big.bin | cut -c1-64)
c -X PUT --data-binary @big.bin "$TARNWICK_BRIDGE_URL/artifacts/big.bin" -o /dev/null
cat big.bin | c -X PUT -T - -H 'Transfer-Encoding: chunked' "$TARNWICK_BRIDGE_URL/artifacts/streamed.bin" -o /dev/null
for name in big.bin streamed.bin; do
  got=$(curl -s "$TARNWICK_BRIDGE_URL/artifacts/$name" | sha256sum | cut -c1-64)
  [ "$got" = "$want" ] && echo "$name intact" || echo "$name differs"
done
echo "spooled files left: $(ls "$spool" | grep -c '^bridge-upload-')"
)SH");
  EXPECT_EQ(log,
            " 201\n"
            " 201\n"
            "big.bin intact\n"
            "streamed.bin intact\n"
            "spooled files left: 0\n");
  // The refused first attempt and the retry carried the same bytes.
  auto puts = server().journal().Entries("/automation-artifacts/big.bin");
  std::vector<std::string> bodies;
  for (const auto& e : puts) {
    // The job's later download is journaled under the same path, so only PUTs are kept.
    if (e.Metadata(":method") == "PUT") bodies.push_back(e.requests.at(0));
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].size(), 9437185u);
  EXPECT_EQ(bodies[0], bodies[1]);
  auto streamed = server().journal().Entries("/automation-artifacts/streamed.bin");
  ASSERT_FALSE(streamed.empty());
  // Both uploads read the same big.bin, so the chunked one must match it byte for byte.
  EXPECT_EQ(streamed[0].requests.at(0), bodies[0]);
}

// The service's error text repeats the secret, and the job's log must show it masked.
TEST_F(BridgeE2E, RunServiceFailuresAreMasked) {
  Control("runner.http", {{"faults",
                           {{{"path", "/tarnwick.core.v1.AutomationRunService/SetRunOutput"},
                             {"status", 400},
                             {"body", std::string("rejected ") + kSecretValue}}}}});
  std::string log = RunJob(std::string(kCurl) + R"(
c "$TARNWICK_BRIDGE_URL/tw/output/set" -d '{"key":"k","value":"v"}'
)");
  // The service's 400 reaches the job as a 502, with the method and the original status in the
  // body.
  EXPECT_EQ(log, "SetRunOutput HTTP 400: rejected ***\n 502\n");
}

}  // namespace
}  // namespace tw::e2e
