// `tw agent start` as a background process: its output goes to files the
// test reads while it runs; it is stopped with a signal.
#ifndef TW_TESTS_E2E_AGENT_AGENT_E2E_H_
#define TW_TESTS_E2E_AGENT_AGENT_E2E_H_

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "harness/tw_fixture.h"
#include "server/agent_model.h"

namespace tw::e2e {

class AgentProcess {
 public:
  AgentProcess(const Command& cmd, const std::filesystem::path& dir) : out_(dir / "agent.out"), err_(dir / "agent.err") {
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    internal::ChildStreams s;
    s.out = o;
    s.err = e;
    auto pid = internal::Spawn(cmd.program, cmd.args, cmd.env, cmd.cwd, s);
    ::close(o);
    ::close(e);
    if (pid) pid_ = *pid;
  }
  ~AgentProcess() {
    if (pid_ > 0) internal::KillAndReap(pid_);
  }
  bool started() const { return pid_ > 0; }
  std::string Out() const { return read(out_); }
  std::string Err() const { return read(err_); }
  // Waits until the text shows up on standard error (or output).
  bool WaitErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    return waitFor([&] { return Err().find(text) != std::string::npos; }, limit);
  }
  bool WaitOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    return waitFor([&] { return Out().find(text) != std::string::npos; }, limit);
  }
  // Sends the signal and waits for the exit; the exit code, -1 on timeout.
  int Stop(int sig = SIGINT, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    ::kill(pid_, sig);
    auto code = internal::WaitUntil(pid_, std::chrono::steady_clock::now() + limit);
    if (!code) return -1;
    pid_ = 0;
    RunResult r;
    internal::SetExit(r, *code);
    return r.exitCode;
  }
  // Sends the signal without waiting.
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string Describe() const { return "--- stdout ---\n" + Out() + "--- stderr ---\n" + Err(); }

  static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
};

class AgentE2E : public TwTest {
 protected:
  void SetUp() override {
    auto& s = StartServer();
    s.model().AddUser({.username = "alice", .token = "tok-alice"});
    SetEnv("TW_TOKEN", "tok-alice");
    // The daemon's waits run twenty times faster (reconnection 100 ms,
    // heartbeat 750 ms, watchdog limit 2.5 s); the server pings every second.
    SetEnv("TW_TEST_WAIT_SCALE", "0.05");
    SetEnv("PATH", "/usr/bin:/bin");  // no container runtime to ask
  }
  std::unique_ptr<AgentProcess> StartAgent(const std::vector<std::string>& args, const RunOptions& opts = {}) {
    auto p = std::make_unique<AgentProcess>(TwCommand(args, opts), MakeDir("agent-io-" + std::to_string(++n_)));
    EXPECT_TRUE(p->started());
    return p;
  }
  Json Record(const std::string& name) {
    for (const auto& d : Control("agent.daemons")) {
      if (d["name"] == name) return d;
    }
    return nullptr;
  }

 private:
  int n_ = 0;
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_AGENT_AGENT_E2E_H_
