// Helpers of the daemon's tests: a thread-safe text sink, waiting for a
// condition, and a daemon wired to the in-process test server.
#ifndef TW_AGENTD_DAEMON_TESTING_H_
#define TW_AGENTD_DAEMON_TESTING_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "agentd/daemon.h"
#include "server/agent_model.h"
#include "server/test_server.h"

namespace tw::agentd::testing {

// An ostream whose text several threads may write while a test reads it.
class SyncSink : public std::streambuf {
 public:
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  std::ostream& stream() { return os_; }

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::ostream os_{this};
};

// Polls `pred` every few milliseconds for up to `limit`.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return pred();
}

// Moves the manual clock on in steps until `pred` holds (tasks that wait
// on the clock see every step).
inline bool AdvanceUntil(ManualClock& clock, const std::function<bool()>& pred,
                         Duration step = std::chrono::seconds(1), int maxSteps = 600) {
  for (int i = 0; i < maxSteps; ++i) {
    if (pred()) return true;
    clock.Advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Moves the manual clock from the end of one wait to the next until `pred`
// holds, for up to `limit` of real time: every wait ends exactly at its
// deadline, however slowly the code between two waits runs.
inline bool AdvanceWaitsUntil(ManualClock& clock, const std::function<bool()>& pred,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    if (!clock.AdvanceToNextDeadline()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// A runtime that opens no session, counting how often it was asked.
class CountingRuntime : public Runtime {
 public:
  Result<std::shared_ptr<Session>> OpenSession(const Context&, const std::string&, const std::string&,
                                               const std::string&, const TranscriptFunc&) override {
    ++opened;
    return MakeError("no runtime in this test");
  }
  std::atomic<int> opened{0};
};

// The test server (alice, token tok-alice) and daemons pointed at it.
class DaemonEnv {
 public:
  DaemonEnv() { server.model().AddUser({.username = "alice", .token = "tok-alice"}); }
  Err Start() { return server.Start(); }
  // Starts the server with alice an admin of the organization acme and its
  // slice acme/web, what the conversation tests work in.
  Err StartWithAcmeWeb() {
    if (auto err = Start()) return err;
    auto r = server.Control("seed", Json::parse(R"({"accounts": [{"name": "acme", "kind": "organization",
                                                 "members": [{"username": "alice", "role": "admin"}]}],
                                                 "slices": [{"account": "acme", "name": "web"}]})"));
    return r ? Err() : r.error();
  }

  std::unique_ptr<Daemon> NewDaemon(std::shared_ptr<DaemonClock> clock, const std::string& name = "d1") {
    HostCallbacks h;
    h.ServerAddr = server.address();
    h.Token = "tok-alice";
    h.Stdout = &out.stream();
    h.Stderr = &err.stream();
    auto d = std::make_unique<Daemon>(Context::Background(), h);
    d->Name = name;
    d->clock = std::move(clock);
    d->Getenv = [this](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    d->Slots = CheckSlotsFromEnv(d->Getenv);
    d->DetectContainerRuntime = [](const Context&) { return std::string(); };
    return d;
  }

  testserver::AgentModel& agents() { return testserver::Agents(server); }
  // The daemon record registered under `name`, as JSON (null when none).
  Json Record(const std::string& name) {
    auto all = server.Control("agent.daemons", Json::object());
    if (!all) return nullptr;
    for (const auto& d : *all) {
      if (d["name"] == name) return d;
    }
    return nullptr;
  }
  Json Control(const std::string& op, const Json& args) {
    auto r = server.Control(op, args);
    return r ? *r : Json(r.error().Text());
  }

  testserver::TestServer server;
  SyncSink out, err;
  std::map<std::string, std::string> env;
};

}  // namespace tw::agentd::testing

#endif  // TW_AGENTD_DAEMON_TESTING_H_
