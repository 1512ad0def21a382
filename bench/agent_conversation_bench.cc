// Agent conversations through a running `tw agent start` (started by
// bench/run-agent-conversations with the stand-in runtime on PATH) and a
// tw-testserver process.
//
//   tw-bench-agent-conv latency ADDR DAEMON STATE N  N messages to one warm
//       conversation: agent.send to the runtime reading turn/start (the time
//       the stand-in logs), and to the first event back as the server stored
//       it (its arrival time, agent.events arrivals_since): the turn's first
//       streaming update and its first durable event; the anchors: a unary
//       round trip on the server and the stand-in's own pipe round trip
//       (standin/ping)
//   tw-bench-agent-conv cold ADDR DAEMON STATE      the first message of new
//       conversations (runtime start, handshake, thread) against the
//       stand-in started and handshaken directly
//   tw-bench-agent-conv stream ADDR DAEMON PID      one turn streaming 10 MiB
//       of deltas: events sent, bytes, time, the daemon's peak RSS
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "server/control.h"

namespace {

using namespace tw;
using namespace std::chrono_literals;
using Sys = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

double nowSeconds() { return std::chrono::duration<double>(Sys::now().time_since_epoch()).count(); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

Json must(testserver::Controller& ctl, const std::string& op, const Json& args) {
  auto r = ctl.Control(op, args);
  if (!r) {
    std::cerr << op << ": " << r.error().Text() << "\n";
    std::exit(1);
  }
  return *r;
}

void send(testserver::Controller& ctl, const std::string& daemon, const Json& msg) {
  must(ctl, "agent.send", {{"daemon_id", daemon}, {"message", msg}});
}

void startConversation(testserver::Controller& ctl, const std::string& daemon, const std::string& conv) {
  send(ctl, daemon,
       {{"start", {{"conversation_id", conv}, {"slice", {{"account", "bench"}, {"slice", "web"}}}, {"role", "writer"}}}});
  for (;;) {
    Json c = must(ctl, "agent.conversations", {{"conversation_id", conv}});
    if (c.is_object() && c["status"] == "active") return;
    std::this_thread::sleep_for(1ms);
  }
}

int64_t contiguous(testserver::Controller& ctl, const std::string& conv) {
  return must(ctl, "agent.events", {{"conversation_id", conv}, {"count_only", true}})["contiguous"].get<int64_t>();
}

// Waits on the server until events 1..n of the conversation are stored;
// how many are.
int64_t waitContiguous(testserver::Controller& ctl, const std::string& conv, int64_t n) {
  for (;;) {
    Json r = must(ctl, "agent.events",
                  {{"conversation_id", conv}, {"count_only", true}, {"wait_contiguous", n}, {"timeout_ms", 10000}});
    if (int64_t c = r["contiguous"].get<int64_t>(); c >= n) return c;
  }
}

// Reads the lines appended to a file since the last call.
class Tail {
 public:
  // The folder is watched, not the file: the file is made by the runtime's
  // first start, after the watch is set (a watch on a missing file fails,
  // and every wait would then last its whole timeout).
  explicit Tail(std::string path) : path_(std::move(path)), notify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    std::string dir = path_.substr(0, path_.rfind('/') + 1);
    if (notify_ >= 0 && ::inotify_add_watch(notify_, dir.empty() ? "." : dir.c_str(), IN_MODIFY | IN_CREATE) < 0) {
      ::close(notify_);
      notify_ = -1;
    }
  }
  ~Tail() {
    if (notify_ >= 0) ::close(notify_);
  }
  // Blocks until the file changes (or 10 ms pass): waiting must not load the
  // machine that runs what is measured.
  void Wait() {
    if (notify_ < 0) {
      std::this_thread::sleep_for(50us);
      return;
    }
    struct pollfd fd = {notify_, POLLIN, 0};
    if (::poll(&fd, 1, 10) > 0) {
      char buf[4096];
      while (::read(notify_, buf, sizeof buf) > 0) {
      }
    }
  }
  std::vector<std::string> Lines() {
    std::ifstream in(path_);
    in.seekg(static_cast<std::streamoff>(off_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a partial line: read again next time
      off_ += line.size() + 1;
      out.push_back(line);
    }
    return out;
  }

 private:
  std::string path_;
  size_t off_ = 0;
  int notify_;
};

// The time of the next turn/start the stand-in read.
double waitTurnStart(Tail& tail) {
  for (;;) {
    for (const auto& l : tail.Lines()) {
      if (l.find("turn/start") != std::string::npos) return Json::parse(l)["t"].get<double>();
    }
    tail.Wait();
  }
}

// The stand-in started directly, on two pipes.
class Standin {
 public:
  Standin() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Closing its pipes mid-turn makes the stand-in complain: not ours to see.
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 2);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("codex", "codex", "app-server", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    w_ = in[1];
    r_ = ::fdopen(out[0], "r");
  }
  ~Standin() {
    ::close(w_);
    std::fclose(r_);
    ::waitpid(pid_, nullptr, 0);
  }
  void Write(const Json& m) {
    std::string s = m.dump() + "\n";
    (void)!::write(w_, s.data(), s.size());
  }
  Json Read() {
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&line, &cap, r_);
    std::string s = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string("null");
    std::free(line);
    return Json::parse(s);
  }
  // Reads until the answer to `id`.
  Json Answer(int id) {
    for (;;) {
      Json m = Read();
      if (m.is_null() || (m.contains("id") && m["id"] == id)) return m;
    }
  }

 private:
  pid_t pid_ = -1;
  int w_ = -1;
  FILE* r_ = nullptr;
};

int latency(const std::string& addr, const std::string& daemon, const std::string& state, int n) {
  testserver::RemoteControl ctl(addr);
  // A conversation of this run's own: its message numbers start at 1.
  const std::string conv = "warm-" + std::to_string(::getpid());
  startConversation(ctl, daemon, conv);
  Tail tail(state + "/input.jsonl");
  std::vector<double> read, first, durable, back, pushed, onward;
  int64_t seen = contiguous(ctl, conv);
  for (int i = 0; i <= n; ++i) {
    double t0 = nowSeconds();
    send(ctl, daemon, {{"user_message", {{"conversation_id", conv}, {"text", "x"}, {"seq", i + 1}}}});
    // agent.send answers once the server's write to the daemon is done.
    double tPushed = nowSeconds();
    double tRead = waitTurnStart(tail);
    // The whole turn (its closing event too) before the next message; the
    // times are the server's, taken as each event was stored.
    int64_t before = seen;
    seen = waitContiguous(ctl, conv, seen + 2);
    Json got = must(ctl, "agent.events", {{"conversation_id", conv}, {"count_only", true}, {"arrivals_since", t0}});
    double tFirst = 0, tDurable = 0;
    for (const auto& a : got["arrivals"]) {
      double at = a[0].get<double>();
      if (tFirst == 0) tFirst = at;
      if (tDurable == 0 && a[1].get<int64_t>() == before + 1) tDurable = at;
    }
    if (i == 0) continue;  // the first message opens the session
    read.push_back((tRead - t0) * 1000);
    first.push_back((tFirst - t0) * 1000);
    durable.push_back((tDurable - t0) * 1000);
    back.push_back((tFirst - tRead) * 1000);
    pushed.push_back((tPushed - t0) * 1000);
    onward.push_back((tRead - tPushed) * 1000);
  }
  std::vector<double> unary;
  for (int i = 0; i < 500; ++i) {
    auto s = Steady::now();
    must(ctl, "agent.daemons", Json::object());
    unary.push_back(std::chrono::duration<double, std::milli>(Steady::now() - s).count());
  }
  std::vector<double> pipeRT;
  {
    Standin s;
    s.Write({{"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "bench"}}}}}});
    s.Answer(1);
    for (int i = 0; i < 500; ++i) {
      auto t = Steady::now();
      s.Write({{"id", 10 + i}, {"method", "standin/ping"}, {"params", Json::object()}});
      s.Answer(10 + i);
      pipeRT.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
    }
  }
  double anchor = pct(unary, 0.5) + pct(pipeRT, 0.5);
  std::printf("dispatch, %d messages to a warm conversation (ms):\n", n);
  std::printf("  agent.send -> runtime reads turn/start: p50 %.3f  p99 %.3f\n", pct(read, 0.5), pct(read, 0.99));
  std::printf("  agent.send -> first event back (streaming update), stored: p50 %.3f  p99 %.3f\n", pct(first, 0.5),
              pct(first, 0.99));
  std::printf("    of which agent.send answered (written to the daemon): p50 %.3f; then -> runtime reads: p50 %.3f\n",
              pct(pushed, 0.5), pct(onward, 0.5));
  std::printf("  of which runtime reads turn/start -> first event stored: p50 %.3f  p99 %.3f\n", pct(back, 0.5),
              pct(back, 0.99));
  std::printf("  agent.send -> first durable event back (message), stored: p50 %.3f  p99 %.3f\n", pct(durable, 0.5),
              pct(durable, 0.99));
  std::printf("  anchor: unary round trip p50 %.3f + stand-in pipe round trip p50 %.3f = %.3f\n", pct(unary, 0.5),
              pct(pipeRT, 0.5), anchor);
  std::printf("  goal: p50 within 2x anchor (%.3f), p99 under 10\n", 2 * anchor);
  return 0;
}

int cold(const std::string& addr, const std::string& daemon, const std::string& state) {
  testserver::RemoteControl ctl(addr);
  std::vector<double> viaDaemon, direct;
  for (int i = 0; i < 7; ++i) {
    std::string conv = "cold" + std::to_string(i);
    startConversation(ctl, daemon, conv);
    auto t0 = Steady::now();
    send(ctl, daemon, {{"user_message", {{"conversation_id", conv}, {"text", "x"}, {"seq", 1}}}});
    waitContiguous(ctl, conv, 1);
    viaDaemon.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  (void)state;
  for (int i = 0; i < 7; ++i) {
    auto t0 = Steady::now();
    Standin s;
    s.Write({{"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "bench"}}}}}});
    s.Answer(1);
    s.Write({{"method", "initialized"}, {"params", Json::object()}});
    s.Write({{"id", 2}, {"method", "thread/start"}, {"params", {{"cwd", "/tmp"}}}});
    Json th = s.Answer(2);
    s.Write({{"id", 3},
             {"method", "turn/start"},
             {"params", {{"threadId", th["result"]["thread"]["id"]}, {"input", {{{"type", "text"}, {"text", "x"}}}}}}});
    for (;;) {
      Json m = s.Read();
      if (m.is_null() || m.value("method", "") == "item/completed") break;
    }
    direct.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  double d = pct(direct, 0.5);
  std::printf("cold first message (ms, median of 7):\n");
  std::printf("  through the daemon: %.2f   stand-in directly: %.2f   goal: under %.2f (1.2x + 5)\n",
              pct(viaDaemon, 0.5), d, 1.2 * d + 5);
  return 0;
}

long peakRSS(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
long currentRSS(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int stream(const std::string& addr, const std::string& daemon, int pid) {
  testserver::RemoteControl ctl(addr);
  startConversation(ctl, daemon, "stream");
  send(ctl, daemon, {{"user_message", {{"conversation_id", "stream"}, {"text", "warm up"}, {"seq", 1}}}});
  while (contiguous(ctl, "stream") < 2) std::this_thread::sleep_for(1ms);
  long before = currentRSS(pid);
  Json base = must(ctl, "agent.events", {{"conversation_id", "stream"}, {"count_only", true}});
  auto t0 = Steady::now();
  send(ctl, daemon, {{"user_message", {{"conversation_id", "stream"}, {"text", "@stream 10485760 4096"}, {"seq", 2}}}});
  long peak = 0;
  Json ev;
  for (;;) {
    ev = must(ctl, "agent.events", {{"conversation_id", "stream"}, {"count_only", true}});
    peak = std::max(peak, currentRSS(pid));
    if (ev["contiguous"].get<int64_t>() >= 4) break;
    std::this_thread::sleep_for(5ms);
  }
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  std::printf("one turn streaming 10 MiB of deltas:\n");
  std::printf("  %.2f s; ephemeral updates sent: %lld (%.1f MiB in all); durable events: 2\n", secs,
              static_cast<long long>(ev["unsequenced_count"].get<int64_t>() - base["unsequenced_count"].get<int64_t>()),
              static_cast<double>(ev["unsequenced_bytes"].get<int64_t>() - base["unsequenced_bytes"].get<int64_t>()) /
                  (1 << 20));
  std::printf("  daemon RSS: %ld KiB before, %ld KiB at most while streaming (sampled), peak of the process %ld KiB\n",
              before, peak, peakRSS(pid));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "latency") return latency(a[1], a[2], a[3], std::stoi(a[4]));
  if (a.size() == 4 && a[0] == "cold") return cold(a[1], a[2], a[3]);
  if (a.size() == 4 && a[0] == "stream") return stream(a[1], a[2], std::stoi(a[3]));
  std::cerr << "usage: tw-bench-agent-conv latency ADDR DAEMON STATE N | cold ADDR DAEMON STATE | stream ADDR DAEMON PID\n";
  return 2;
}
