// The agent daemon's outbox and idle costs, against a tw-testserver process
// (so that this process's memory is the client's alone).
//
//   tw-bench-agent outbox ADDR            10,000 events of 1 KiB queued with no
//                                         stream, then a registration: time
//                                         until the server holds them all in
//                                         order, and RSS growth; the same
//                                         messages from a plain gRPC client
//                                         on one bidi stream; then with the
//                                         server acknowledging every 100
//   tw-bench-agent anchor-idle ADDR SECS  a minimal client holding one idle
//                                         Connect stream with keepalive; prints
//                                         its CPU seconds and RSS at the end
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "agentd/daemon.h"
#include "bench_util.h"
#include "proto/core/v1/agent.grpc.pb.h"
#include "rpc/conn.h"
#include "server/control.h"

namespace {

using namespace tw;
using namespace std::chrono_literals;
namespace v1 = tarnwick::core::v1;
using Steady = std::chrono::steady_clock;

// Times the agent daemon's outbox against a bare gRPC stream carrying the same events, and
// separately measures what one idle stream costs. outbox() sets the server's ack behaviour over a
// control connection, then calls anchorRun once and daemonRun twice. Both send what event() builds
// and leave it to waitHeld to poll the server and stop the clock. Each run needs a conversation
// name of its own, since waitHeld expects a count of exactly kEvents. anchorIdle shares only the
// dialling and registration steps.
constexpr int kEvents = 10000;

// Skips the six characters of "VmRSS:"; stol then passes over the blanks and stops before the
// unit, so "VmRSS:  20480 kB" gives 20480. Without such a line the result is 0.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Leaves client_seq unset: anchorRun numbers its events itself, while daemonRun hands them to the
// daemon as they are. The text is one letter repeated, chosen by index, so event 27 is 1,024 times
// 'b'.
v1::AgentEvent event(const std::string& conv, int i) {
  v1::AgentEvent ev;
  ev.set_conversation_id(conv);
  ev.set_role("agent");
  ev.set_type("message");
  ev.set_text(std::string(1024, static_cast<char>('a' + i % 26)));
  return ev;
}

// Waits until the server holds all events of the conversation in order.
double waitHeld(testserver::Controller& ctl, const std::string& conv, Steady::time_point start) {
  for (;;) {
    auto r = ctl.Control("agent.events", {{"conversation_id", conv}, {"count_only", true}});
    // A failed control call counts as "not yet" and is tried again after the pause.
    if (r && (*r)["contiguous"] == kEvents) {
      if (!(*r)["notes"].empty()) std::cerr << "server noted: " << (*r)["notes"].dump() << "\n";
      return std::chrono::duration<double>(Steady::now() - start).count();
    }
    std::this_thread::sleep_for(2ms);
  }
}

struct Figures {
  double seconds = 0;
  long rssGrowthKiB = 0;
};

Figures daemonRun(testserver::Controller& ctl, const std::string& addr, const std::string& conv) {
  agentd::HostCallbacks h;
  h.ServerAddr = addr;
  h.Token = "tok-bench";
  agentd::Daemon d(Context::Background(), h);
  d.Name = "bench-" + conv;
  d.DetectContainerRuntime = [](const Context&) { return std::string(); };
  auto c = d.AddConversation(conv);
  // Taken once the daemon and its conversation exist, so the growth covers the queued events and
  // the run, not the set-up.
  long before = rssKiB();
  for (int i = 0; i < kEvents; ++i) d.emitConversationEvent(*c, event(conv, i));
  long queued = rssKiB();
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto start = Steady::now();
  // The init-capture gives the thread its own ctx; C++17 lambdas cannot capture a structured
  // binding directly.
  std::thread run([&, ctx = ctx] { (void)d.Run(ctx, "automation", 0s, true); });
  Figures f;
  f.seconds = waitHeld(ctl, conv, start);
  // Memory may already have shrunk by the time the server holds everything, so the larger sample
  // counts: 20,000 before, 34,000 queued and 31,000 now give 14,000 KiB.
  f.rssGrowthKiB = std::max(queued, rssKiB()) - before;
  // Cancelling comes first because join waits for Run to return; the join must precede the return,
  // as the thread uses d by reference.
  cancel();
  run.join();
  return f;
}

Figures anchorRun(testserver::Controller& ctl, const std::string& addr, const std::string& conv) {
  long before = rssKiB();
  auto conn = rpc::dialAgentStream(Context::Background(), addr);
  if (!conn) {
    std::cerr << conn.error().Text() << "\n";
    std::exit(1);
  }
  auto stub = v1::AgentService::NewStub(conn->Channel());
  grpc::ClientContext cctx;
  cctx.AddMetadata("authorization", "Bearer tok-bench");
  // The clock starts before the stream opens, so registration is part of the time, as it is in
  // daemonRun.
  auto start = Steady::now();
  auto stream = stub->Connect(&cctx);
  v1::DaemonMessage reg;
  reg.mutable_register_()->set_name("anchor-" + conv);
  stream->Write(reg);
  v1::ServerMessage reply;
  stream->Read(&reply);
  // Drains whatever the server sends while the main thread writes; gRPC allows one reader and one
  // writer at a time on a stream.
  std::thread reader([&] {
    v1::ServerMessage m;
    while (stream->Read(&m)) {
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    v1::DaemonMessage m;
    *m.mutable_event() = event(conv, i);
    // Numbers run from 1 to 10,000, so the last one equals the count waitHeld looks for.
    m.mutable_event()->set_client_seq(i + 1);
    stream->Write(m);
  }
  Figures f;
  f.seconds = waitHeld(ctl, conv, start);
  f.rssGrowthKiB = rssKiB() - before;
  // Makes the reader's pending Read return false; otherwise join would wait for the server to end
  // the stream.
  cctx.TryCancel();
  reader.join();
  (void)stream->Finish();
  return f;
}

int outbox(const std::string& addr) {
  testserver::RemoteControl ctl(addr);
  (void)ctl.Control("agent.behaviour", {{"ping_interval_ms", 20000}, {"ack", "auto"}, {"ack_every", kEvents}});
  // These two runs share an ack interval as long as a whole run, and the third lowers it to 100.
  // Growth is measured from each run's own start, so reordering the runs changes how much freed
  // heap a later one can reuse.
  Figures anchor = anchorRun(ctl, addr, "anchor");
  Figures daemon = daemonRun(ctl, addr, "daemon");
  (void)ctl.Control("agent.behaviour", {{"ack_every", 100}});
  Figures acked = daemonRun(ctl, addr, "acked");
  // A double, so that the payload ratio below keeps its fraction: 14,000 KiB of growth prints as
  // 1.40x.
  double payloadKiB = kEvents;  // 1 KiB each
  std::printf("outbox: %d events of 1 KiB (payload %.0f KiB)\n", kEvents, payloadKiB);
  std::printf("  plain client, one bidi stream: %.3f s, RSS growth %ld KiB\n", anchor.seconds, anchor.rssGrowthKiB);
  std::printf("  daemon outbox, no acks:        %.3f s (%.2fx), RSS growth %ld KiB (%.2fx payload)\n", daemon.seconds,
              daemon.seconds / anchor.seconds, daemon.rssGrowthKiB, daemon.rssGrowthKiB / payloadKiB);
  std::printf("  daemon outbox, ack every 100:  %.3f s (%.2fx the run without acks), RSS growth %ld KiB\n",
              acked.seconds, acked.seconds / daemon.seconds, acked.rssGrowthKiB);
  return 0;
}

int anchorIdle(const std::string& addr, int secs) {
  auto conn = rpc::dialAgentStream(Context::Background(), addr);
  if (!conn) return 1;
  auto stub = v1::AgentService::NewStub(conn->Channel());
  grpc::ClientContext cctx;
  cctx.AddMetadata("authorization", "Bearer tok-bench");
  auto stream = stub->Connect(&cctx);
  v1::DaemonMessage reg;
  reg.mutable_register_()->set_name("anchor-idle");
  stream->Write(reg);
  // After the registration only this thread writes, so heartbeats never overlap another Write on
  // the stream.
  std::thread reader([&] {
    v1::ServerMessage m;
    while (stream->Read(&m)) {
      if (m.has_ping()) {
        v1::DaemonMessage hb;
        hb.mutable_heartbeat();
        stream->Write(hb);
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  // CPU time counts from process start, so dialling and registration are included, but the
  // teardown below is not.
  std::printf("anchor cpu_ms=%.1f rss_kib=%ld\n", bench::cpuSeconds() * 1000, rssKiB());
  std::fflush(stdout);
  cctx.TryCancel();
  reader.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "outbox" && argc > 2) return outbox(argv[2]);
  if (mode == "anchor-idle" && argc > 3) return anchorIdle(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: tw-bench-agent outbox ADDR | anchor-idle ADDR SECS\n");
  return 2;
}
