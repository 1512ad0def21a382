// The trace writer: record shape, time format, concurrent appends.
#include "rpc/trace.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "rpc/test_server_util.h"

namespace tw::rpc {
namespace {

namespace fs = std::filesystem;

// Covers no fraction at all, a fraction with its trailing zeros cut, and the smallest one, whose
// eight leading zeros must stay.
TEST(Trace, TimeFormat) {
  using namespace std::chrono;
  sys_days day = year(2026) / 3 / 4;
  EXPECT_EQ("2026-03-04T05:06:07Z", formatTraceTime(day + hours(5) + minutes(6) + seconds(7)));
  EXPECT_EQ("2026-03-04T00:00:00.12Z", formatTraceTime(day + milliseconds(120)));
  EXPECT_EQ("2026-03-04T00:00:00.000000001Z", formatTraceTime(day + nanoseconds(1)));
}

TEST(Trace, RecordForms) {
  auto start = Clock::now();
  auto ok = traceCall("/p.S/M", start, {}, false);
  // The JSON object keeps its keys sorted, so the list is in alphabetical order, not in the order
  // of insertion. A successful unary call has neither `error` nor `stream`.
  EXPECT_EQ((std::vector<std::string>{"code", "duration_ms", "rpc"}), [&] {
    std::vector<std::string> keys;
    for (auto& [k, v] : ok.items()) keys.push_back(k);
    return keys;
  }());
  auto plain = traceCall("/p.S/M", start, MakeError("dial failed"), true);
  EXPECT_EQ("Unknown", plain["code"]);
  EXPECT_EQ("dial failed", plain["error"]);
  EXPECT_EQ(true, plain["stream"]);
  // The status sits inside a wrapper, yet its code is found and the added "ctx" stays out of the
  // recorded error.
  auto st = traceCall("/p.S/M", start, Wrap(StatusError(StatusCode::NotFound, "gone"), "ctx"), false);
  EXPECT_EQ("NotFound", st["code"]);
  EXPECT_EQ("gone", st["error"]);
}

TEST(Trace, RedactsSecretEverywhere) {
  nlohmann::json rec = {{"error", "bad key k-1 and k-1 again"}, {"nested", {{"x", "k-1"}}}, {"n", 3}};
  redactSecret(rec, "k-1");
  EXPECT_EQ("bad key [redacted] and [redacted] again", rec["error"]);
  EXPECT_EQ("[redacted]", rec["nested"]["x"]);
  // An empty secret must leave the record untouched.
  redactSecret(rec, "");
  EXPECT_EQ(3, rec["n"]);
}

// Eight threads append 50 records each to one file, so 400 lines must come back, and every one
// must parse.
TEST(Trace, ConcurrentWritersKeepLinesWhole) {
  fs::path path = fs::temp_directory_path() / ("tw_rpc_trace_" + std::to_string(::getpid()));
  // The writer appends, so lines left by an earlier run would spoil the count.
  fs::remove(path);
  // The threads share this function by reference; that works because it only looks names up in its
  // map.
  auto env = testing::MapEnv({{"TW_TRACE", path.string()}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        // The padding makes each line over 500 bytes long, so that mixed writes would show.
        traceEvent({{"tool", "t" + std::to_string(t)}, {"pad", std::string(500, 'x')}}, env);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line); n++) {
    // A torn or merged line makes parse throw, which fails the test.
    auto rec = nlohmann::json::parse(line);
    EXPECT_TRUE(rec.contains("time"));
  }
  EXPECT_EQ(400, n);
  fs::remove(path);
}

}  // namespace
}  // namespace tw::rpc
