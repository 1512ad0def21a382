// The daemon record, the connection loop and the life of one stream.
#include "agentd/daemon.h"

#include "agentd/conversation.h"
#include "agentd/record_key.h"
#include "agentd/relay_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/random.h"
#include "base/time_format.h"
#include "checkexec/isolation.h"
#include "checkexec/runtime.h"
#include <grpcpp/channel.h>

#include "proto/core/v1/agent.grpc.pb.h"
#include "rpc/call.h"
#include "rpc/target_policy.h"

namespace tw::agentd {
namespace {

using ConnectStream = grpc::ClientReaderWriter<v1::DaemonMessage, v1::ServerMessage>;

// Adapts the gRPC stream to the StreamWriter interface that SendQueue writes through. It borrows
// the stream and does not own it, so the stream has to outlive the queue's thread; ServeConnection
// joins the queue in its cleanup for that reason.
class grpcWriter : public StreamWriter {
 public:
  explicit grpcWriter(ConnectStream* s) : s_(s) {}
  bool Write(const v1::DaemonMessage& msg) override { return s_->Write(msg); }
  void CloseSend() override { s_->WritesDone(); }

 private:
  ConnectStream* s_;
};

}  // namespace

// Returned for a stream that finished without an error status. It is one shared static value that
// callers test for with Is, so an orderly end can be told from a failure.
const Err& ErrEndOfStream() {
  static const Err e = MakeError("EOF");
  return e;
}

// ServeConnection returns this when the stream ended because the daemon detached on purpose. Run
// reacts by going to standby or reconnecting at once, with no warning and no reconnect delay.
const Err& ErrDetached() {
  static const Err e = MakeError("agent daemon detached");
  return e;
}

// The lambdas handed to checks_, keys_ and lazy_ capture this and read the fields when called, not
// now. A WorkingDir or Slots set after construction is therefore seen, as is the base context that
// Run swaps in. It also means the Daemon must stay at one address while these helpers are in use.
Daemon::Daemon(const Context& ctx, HostCallbacks host)
    : Host(std::move(host)),
      baseCtx_(ctx),
      checks_(Host, CheckRunDeps{
                        .baseCtx = [this] { return BaseCtx(); },
                        .queue = [this] { return currentQueue(); },
                        .slots = [this] { return Slots; },
                        .workingDir = [this] { return WorkingDir; },
                        .dial = [this](const Context& c, const std::string& addr) { return dial(c, addr); },
                        .authContext = [this](const Context& c) { return authContext(c); },
                        .writeErr = [this](const std::string& text) { writeErr(text); },
                        .recordDir = [this] { return openAgentFolder({".tw-agent", "check-runs"}); },
                        .removalDir = [this] { return openRecordsToRemove({"check-runs"}); },
                    }),
      keys_(Host, ConversationKeyDeps{
                      .dial = [this](const Context& c, const std::string& addr) { return dial(c, addr); },
                      .authContext = [this](const Context& c) { return authContext(c); },
                      .daemonID = [this] { return CurrentDaemonID(); },
                      .workingDir = [this] { return WorkingDir; },
                      .runHomeDir = [this](const std::string& id) { return conversationRunHomeDir(id); },
                  }),
      lazy_(Host, LazyWorkspaceDeps{
                      .runTW = [this](const Context& c, const std::string& dir, const EnvMap& env,
                                      const std::vector<std::string>& args) { return runTWWithEnv(c, dir, env, args); },
                      .writeErr = [this](const std::string& text) { writeErr(text); },
                  }) {
  Getenv = [](const std::string& name) {
    // std::getenv gives null for an unset name, and a std::string must not be built from null.
    // Unset and empty variables look the same to callers.
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  // Needs Getenv, so it comes after the assignment above.
  Slots = CheckSlotsFromEnv(Getenv);
  InstanceID = NewInstanceID();
}

// Both joins come before any member is destroyed, because the stop thread and the tasks work on
// this object.
Daemon::~Daemon() {
  joinFatalStop();
  joinTasks();
  ClosePollConnection();
}

std::string Daemon::getenv(const std::string& name) const { return Getenv ? Getenv(name) : std::string(); }

// Returns a copy made under the lock, since Run replaces baseCtx_ while other threads may be
// asking for it.
Context Daemon::BaseCtx() const {
  std::lock_guard<std::mutex> lock(baseMu_);
  return baseCtx_;
}

std::shared_ptr<SendQueue> Daemon::currentQueue() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_;
}

void Daemon::writeErr(const std::string& text) const {
  if (Host.Stderr == nullptr) return;
  // Notes carry server status messages, ids and paths: escaped here, once.
  std::string safe = TerminalSafe(text);
  // Shared with writeOut, so notes from different threads do not mix within a line, even when both
  // streams go to one terminal.
  std::lock_guard<std::mutex> lock(writeMu_);
  *Host.Stderr << safe;
  Host.Stderr->flush();
}

// Unlike writeErr, this writes the text as given. Callers escape the parts that come from outside,
// as ServeConnection does with the daemon id.
void Daemon::writeOut(const std::string& text) {
  if (Host.Stdout == nullptr) return;
  std::lock_guard<std::mutex> lock(writeMu_);
  *Host.Stdout << text;
  Host.Stdout->flush();
}

// For notes that may be dropped under Quiet. Warnings that must show regardless go to writeErr
// directly.
void Daemon::say(const std::string& line) {
  if (Quiet) return;
  writeErr(line + "\n");
}

// ---- defaults of the host callbacks ----

Result<rpc::Conn> Daemon::dial(const Context& ctx, const std::string& addr) const {
  if (Host.Dial) return Host.Dial(ctx, addr);
  // Without a host callback just loopback addresses can be dialled, and those are dialled with the
  // insecure setting; any other address is an error here.
  if (!IsLoopbackDialAddr(addr)) return MakeError("agent daemon dial callback is not configured");
  return rpc::dial(ctx.WithInsecure(true), addr);
}

Result<rpc::Conn> Daemon::dialStream(const Context& ctx, const std::string& addr) const {
  if (Host.DialStream) return Host.DialStream(ctx, addr);
  return dial(ctx, addr);
}

Result<rpc::Conn> Daemon::dialLazy(const std::string& addr, bool insecure) const {
  if (Host.DialLazy) return Host.DialLazy(addr, insecure);
  return dial(Context::Background(), addr);
}

Context Daemon::authContext(const Context& ctx) const {
  if (Host.AuthContext) return Host.AuthContext(ctx);
  // A token made of blanks counts as no token, and the context then goes back unchanged.
  std::string token = TrimSpace(Host.Token);
  if (token.empty()) return ctx;
  return ctx.WithToken(token);
}

bool Daemon::usesNonLoopbackTLS(const std::string& addr) const {
  if (Host.UsesNonLoopbackTLS) return Host.UsesNonLoopbackTLS(addr);
  std::string a = TrimSpace(addr);
  return !a.empty() && !IsLoopbackDialAddr(a) && !Host.Insecure;
}

bool Daemon::insecureFromContext(const Context& ctx) const {
  if (Host.InsecureFromContext) return Host.InsecureFromContext(ctx);
  return Host.Insecure;
}

// The first non-blank value wins: the host callback if set, otherwise TW_SERVER_ADDR, then
// TARNWICK_SERVER_ADDR. A variable holding spaces falls through to the next one.
std::string Daemon::envServerAddr() const {
  if (Host.EnvServerAddr) return Host.EnvServerAddr();
  std::string v = TrimSpace(getenv("TW_SERVER_ADDR"));
  if (!v.empty()) return v;
  return TrimSpace(getenv("TARNWICK_SERVER_ADDR"));
}

std::string Daemon::version() const {
  std::string v = TrimSpace(Host.Version);
  return v.empty() ? "dev" : v;
}

// ---- small operations ----

void Daemon::SetDaemonID(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  daemonID_ = TrimSpace(id);
}

std::string Daemon::CurrentDaemonID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return daemonID_;
}

// An empty AllowedSlices means no restriction. Otherwise the pair is turned into its canonical key
// and compared exactly, so the entries of AllowedSlices must already be in canonical form. A pair
// with no canonical key is refused once a list is set.
bool Daemon::AllowsSlice(const std::string& account, const std::string& slice) const {
  if (AllowedSlices.empty()) return true;
  std::string key = CanonicalSliceKey(account, slice);
  if (key.empty()) return false;
  for (const auto& s : AllowedSlices) {
    if (s == key) return true;
  }
  return false;
}

bool Daemon::streamEndedCleanly(const Context& ctx, const Err& err) {
  return err.Is(ErrEndOfStream()) || ctx.Done();
}

std::optional<CheckSlots> CheckSlotsFromEnv(const std::function<std::string(const std::string&)>& getenv) {
  std::string v = TrimSpace(getenv ? getenv("TARNWICK_CHECK_CONCURRENCY") : std::string());
  // At most nine digits get through, so the largest value, 999999999, fits an int and atoi cannot
  // overflow. "08" gives 8 slots, while "0", "4x" and a blank value all give nullopt, meaning no
  // limit.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    // A sign is allowed by the decimal reading; a negative value is no limit anyway.
    return std::nullopt;
  }
  int n = std::atoi(v.c_str());
  if (n <= 0) return std::nullopt;
  return CheckSlots{n};
}

std::string NewInstanceID() {
  auto hex = RandomHex(8);
  if (hex) return *hex;
  // Used when no random bytes could be had, for example "p4321" for process 4321. It differs from
  // other processes running on this host, but a process id can come round again later.
  return "p" + std::to_string(::getpid());
}

v1::DaemonMessage RegisterDaemonMessage(const std::string& name, const std::string& runtime,
                                        const std::string& version, const std::string& instanceID,
                                        int checkConcurrency, bool allowHostExec,
                                        const std::vector<std::string>& containerRuntimes) {
  v1::DaemonMessage msg;
  // The trailing underscore comes from protobuf, which renames fields that clash with C++ keywords
  // such as register.
  auto* r = msg.mutable_register_();
  // Protobuf string fields must hold valid UTF-8, so the name, runtime and version, which are free
  // text, are converted first.
  r->set_name(ToValidUTF8(ResolvedAgentName(name)));
  r->set_runtime(ToValidUTF8(runtime));
  std::string v = TrimSpace(version);
  r->set_version(ToValidUTF8(v.empty() ? "dev" : v));
  for (const auto& c : containerRuntimes) r->add_container_runtimes(c);
  r->set_allow_host_exec(allowHostExec);
  r->set_instance_id(instanceID);
  r->set_check_concurrency(checkConcurrency);
  return msg;
}

// With the DetectContainerRuntime callback set, the list has one name or none. An empty name gives
// an empty list, not a list with an empty entry.
std::vector<std::string> Daemon::containerRuntimes() const {
  if (!DetectContainerRuntime) return DetectContainerRuntimes();
  std::string name = DetectContainerRuntime(BaseCtx());
  if (name.empty()) return {};
  return {name};
}

bool Daemon::allowHostExec() const {
  std::string v = ToLowerASCII(TrimSpace(getenv("TARNWICK_CHECKS_REQUIRE_CONTAINER")));
  // Host execution is refused for "1" and for "true" in any letter case, with blanks around it
  // ignored. Any other value, such as "yes" or "0", leaves it allowed.
  return !(v == "1" || v == "true");
}

v1::DaemonMessage Daemon::registerDaemonMessage(const std::string& name, const std::string& runtimeName) {
  // A concurrency of 0 tells the server that no limit is set, since a parsed limit is at least 1.
  return RegisterDaemonMessage(name, runtimeName, Host.Version, InstanceID, Slots ? Slots->capacity : 0,
                               allowHostExec(), containerRuntimes());
}

// ---- tasks ----

void Daemon::startTask(std::function<void()> fn) { tasks_.Run(std::move(fn)); }

void Daemon::joinTasks() { tasks_.Join(); }

// ---- the connection loop ----

Err Daemon::Run(const Context& ctx, const std::string& runtimeName, Duration idleTimeout, bool checksOnly) {
  auto [dctx, dcancel] = ctx.WithCancel();
  {
    // BaseCtx now hands out this run's context, and stopRun_ lets agentFolderHeld end the run from
    // any thread. Clearing fatal_ keeps the reason of an earlier run from being returned by this
    // one.
    std::lock_guard<std::mutex> lock(baseMu_);
    baseCtx_ = dctx;
    stopRun_ = dcancel;
    fatal_ = {};
  }
  if (!agentFolderHeld()) return fatalErr();
  // The key of the records read back, opened before any is read. Without
  // it the daemon could record nothing (a run killed mid-way would stay
  // running for good): it does not go online.
  if (!TrimSpace(WorkingDir).empty()) {
    if (auto key = DaemonRecordKey(WorkingDir); !key) return key.error();
  }
  // Check runs an earlier daemon here left open: their final updates wait
  // in their outboxes for the first stream.
  checks_.RecoverCheckRuns();
  // A checks-only daemon hosts no conversations: nothing to re-attach or
  // load.
  if (!checksOnly && RuntimeImpl) {
    ReattachLazyWorkspaces(dctx);
    LoadExistingConversations();
    RecoverOpenTurns();
    releaseUnloadedReattachments();
  }
  {
    std::lock_guard<std::mutex> lock(idleMu_);
    // Set just before the idle monitor starts, so time spent recovering and loading above does not
    // count as idle. isIdle treats an unset time as not idle.
    lastActivity_ = clock->Now();
  }
  std::thread idle;
  if (idleTimeout > Duration::zero()) {
    // The contexts are captured as named copies because C++17 does not let a lambda capture
    // structured bindings directly.
    idle = std::thread([this, dctx = dctx, dcancel = dcancel, idleTimeout] { runIdleMonitor(dctx, dcancel, idleTimeout); });
  }
  bool first = true;
  for (;;) {
    Err err = ServeConnection(dctx, Name, runtimeName, first);
    first = false;
    if (err.Is(ErrDetached())) {
      // Standby is entered just when no check run is open. With one open, the loop reconnects at
      // once so that its updates still have a stream to go out on. A true result from Standby ends
      // the run.
      if (checks_.ChecksIdle()) {
        if (Standby(dctx)) break;
      }
      continue;
    }
    // An empty error is an orderly end, so a server that closes a registered stream without an
    // error ends the run. Other errors lead to a new connection after the delay.
    if (!err || dctx.Done()) break;
    // A warning about a lost stream: written under --quiet too.
    writeErr("agent stream disconnected: " + err.Text() + "; reconnecting...\n");
    if (Sleep(*clock, dctx, timings.reconnectDelay)) break;
  }
  if (IdleShutdownRequested()) say("agent daemon exited after idle timeout");
  // The order matters: runs and sessions are cancelled first, then the context, and after that the
  // threads are joined. Joining before the cancel could wait for work that nobody has told to
  // stop.
  CancelAll();
  dcancel();
  if (idle.joinable()) idle.join();
  joinTasks();
  joinFatalStop();
  // Keys minted to mount workspaces again that no conversation took over.
  releaseUnloadedReattachments(true);
  ClosePollConnection();
  {
    std::lock_guard<std::mutex> lock(baseMu_);
    stopRun_ = nullptr;
  }
  return fatalErr();
}

Err Daemon::fatalErr() const {
  std::lock_guard<std::mutex> lock(baseMu_);
  return fatal_;
}

// Checks that the paths still lead to the folders whose descriptors the daemon holds. The first
// failed check stores the fatal error and starts the stop; later ones just return false. A
// negative descriptor means that folder is not checked.
bool Daemon::agentFolderHeld() const {
  if (HeldAgentFolder < 0) return true;
  auto stillNamed = [](int fd, const std::string& path) {
    struct stat held, named;
    // Device and inode together identify a file, so a new folder under the old name does not
    // match: held inode 100 against inode 200 at the path fails. lstat does not follow a symbolic
    // link, so a link put in the folder's place fails too, and so does a missing path.
    return fd < 0 || (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                      held.st_ino == named.st_ino);
  };
  std::string shown = WorkingDir + "/.tw-agent";
  if (stillNamed(HeldAgentFolder, shown)) {
    shown = WorkingDir + "/conversations";
    if (stillNamed(HeldConversationsFolder, shown)) return true;
  }
  Context::CancelFunc stop;
  std::string why;
  {
    std::lock_guard<std::mutex> lock(baseMu_);
    if (fatal_) return false;
    fatal_ = Error("agent_folder_replaced",
                   "agent folder " + TerminalSafeLine(shown) + " was moved or replaced while the daemon ran",
                   "Another daemon could have taken the folder now at that path: this one stopped. Put the folder "
                   "back (or remove what replaced it) and start the daemon again.");
    // Copied out so that the lock is released before stopAfterWork, which takes the same
    // non-recursive mutex.
    stop = stopRun_;
    why = fatal_.Text();
  }
  writeErr("agent daemon stopping: " + why + "\n");
  // stopRun_ is null once Run has ended; there is then no run to cancel.
  if (!stop) return false;
  // What is under way says its outcome on the live stream first (a message
  // refused as unrecordable, a check run errored): its records cannot be
  // written, so a later start would know nothing of it. The work that
  // found the folder gone (or comes after) hands its refusal to the outbox
  // before it ends.
  (void)stopAfterWork(stop, why, true);
  return false;
}

// Starts the one thread that ends check runs, waits for their outcome to be delivered and then
// calls stop. It returns false when such a thread already exists, which Stop uses to turn a second
// request into an immediate one. With waitForTurns it also waits for active work and for the
// conversation outboxes.
bool Daemon::stopAfterWork(Context::CancelFunc stop, const std::string& why, bool waitForTurns) const {
  std::lock_guard<std::mutex> lock(baseMu_);
  if (fatalStop_.joinable()) return false;
  fatalStop_ = std::thread([this, stop, why, waitForTurns, grace = timings.fatalStopGrace] {
    // One deadline covers both waits below. With a grace of 5 s, turns that take 4 s to end leave
    // about 1 s for the acknowledgements.
    auto until = std::chrono::steady_clock::now() + grace;
    checks_.StopAll(why);
    if (waitForTurns) {
      std::unique_lock<std::mutex> lock(idleMu_);
      workEnded_.wait_until(lock, until, [this] { return activeWork_ == 0; });
    }
    auto acked = [&] { return waitForTurns ? outboxesAcked() : checks_.ChecksIdle(); };
    // Polls, since an acknowledgement does not signal a condition here. A base context that is
    // already done ends the wait early, as nothing more can be delivered in this run.
    while (std::chrono::steady_clock::now() < until && !BaseCtx().Done() && !acked()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
  });
  return true;
}

void Daemon::Stop(Context::CancelFunc now) {
  // Check runs end errored "the daemon stopped" and the server has that
  // before the stream closes (a record would carry only the final update
  // to the next start, not the log before it). A second signal stops at
  // once.
  if (!stopAfterWork(now, "", false)) now();
}

void Daemon::joinFatalStop() const {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(baseMu_);
    // The thread is moved out under the lock and joined without it. It calls BaseCtx, which takes
    // baseMu_, so joining with the lock held would deadlock.
    t = std::move(fatalStop_);
  }
  if (t.joinable()) t.join();
}

// True when no check run is open and no conversation has a pending outbox entry. The conversations
// are copied under mu_ first, so mu_ and an outbox lock are not held together.
bool Daemon::outboxesAcked() const {
  if (!checks_.ChecksIdle()) return false;
  std::vector<std::shared_ptr<Conversation>> convs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, c] : conversations_) convs.push_back(c);
  }
  for (const auto& c : convs) {
    std::lock_guard<std::mutex> lock(c->Outbox.outMu_);
    if (!c->Outbox.st_.pending.empty()) return false;
  }
  return true;
}

void Daemon::CancelAll() {
  // Works on a copy so that cancelling and closing run without mu_ held. The shared pointers keep
  // the conversations alive even if they leave the map meanwhile.
  std::vector<std::shared_ptr<Conversation>> convs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, c] : conversations_) convs.push_back(c);
  }
  for (auto& c : convs) {
    c->cancelRun();
    closeConversationSession(*c);
  }
}

// Serves one stream from dial to end: register, wait for the acknowledgement, start the helper
// threads, then read until the stream ends. An empty result means an orderly end, ErrDetached a
// wanted one, and anything else makes Run reconnect.
Err Daemon::ServeConnection(const Context& ctx, const std::string& name, const std::string& runtimeName,
                            bool first) {
  auto conn = dialStream(ctx, Host.ServerAddr);
  if (!conn) return conn.error();
  auto [sctx, scancel] = ctx.WithCancel();
  auto stub = v1::AgentService::NewStub(conn->Channel());
  auto opened = rpc::OpenStream(*conn, authContext(sctx), "AgentService/Connect",
                                [&](grpc::ClientContext& c) { return stub->Connect(&c); });
  if (!opened) {
    scancel();
    return opened.error();
  }
  auto& stream = *opened;
  grpcWriter writer(&*stream);
  auto queue = std::make_shared<SendQueue>(sctx, &writer, kSendQueueCapacity);
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_ = queue;
  }
  std::vector<std::thread> streamTasks;
  bool finished = false;
  Err finishErr;
  // A gRPC stream may be finished just once, yet several paths need its status, so the first
  // result is kept and returned again.
  auto finish = [&]() -> Err {
    if (!finished) {
      finished = true;
      finishErr = stream.Finish();
    }
    return finishErr;
  };
  // The context is cancelled first because that is what wakes the queue's thread and the helper
  // threads; without it the joins would hang. The queue is joined before finish so that its
  // closing write is done by then. queue_ is reset just if it still holds this stream's queue.
  auto cleanup = [&, c = scancel] {
    c();
    queue->Join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_ == queue) queue_.reset();
    }
    for (auto& t : streamTasks) t.join();
    (void)finish();
  };

  if (Err e = queue->Send(sctx, registerDaemonMessage(name, runtimeName))) {
    cleanup();
    return e;
  }
  v1::ServerMessage reply;
  if (!stream->Read(&reply)) {
    Err e = finish();
    cleanup();
    // An end before the acknowledgement is returned as an error even when the status is fine, so
    // Run tries again instead of exiting.
    return e ? e : ErrEndOfStream();
  }
  if (!reply.has_registered() || TrimSpace(reply.registered().daemon_id()).empty()) {
    cleanup();
    return Error("agent_protocol_error", "server did not acknowledge agent daemon registration",
                 "Try restarting the daemon.");
  }
  SetDaemonID(reply.registered().daemon_id());
  auto inbound = std::make_shared<InboundState>();
  // Marked before the watchdog starts, because InboundStale takes an unset time as not stale and
  // would not notice a server that goes silent right after registering.
  inbound->Mark(clock->Now());
  if (first) {
    std::string id = CurrentDaemonID();
    if (Host.ReportOnline) {
      if (Err e = Host.ReportOnline(id)) {
        cleanup();
        return e;
      }
    } else if (!Quiet) {
      writeOut("agent daemon " + TerminalSafeLine(id) + " online\n");
    }
  }
  // Runs on its own thread, so that reading from the server can begin without waiting for it.
  streamTasks.emplace_back([this] { resendPendingAll(); });
  streamTasks.emplace_back([this, sctx = sctx, scancel = scancel] { runHeartbeat(sctx, scancel); });
  if (DetachAfter > Duration::zero() && !StandbyUnsupported.load()) {
    streamTasks.emplace_back([this, sctx = sctx] { runDetachWatch(sctx); });
  }
  streamTasks.emplace_back(
      [this, sctx = sctx, scancel = scancel, inbound] { runInboundWatchdog(sctx, scancel, inbound); });

  // The stream is read on task threads: the one that reads a user message
  // runs its turn at once and another reads on (RelayReader).
  auto reader = RelayReader<v1::ServerMessage>::Make(
      [this](std::function<void()> fn) { startTask(std::move(fn)); },
      [this, &stream, inbound](v1::ServerMessage& m) {
        if (!stream->Read(&m)) return false;
        // Any message counts as a sign of life, whatever it carries.
        inbound->Mark(clock->Now());
        return true;
      },
      [this, sctx = sctx](const v1::ServerMessage& m) { return claimServerMessage(sctx, m); },
      [this, sctx = sctx, scancel = scancel](const v1::ServerMessage& m) { HandleServerMessage(sctx, scancel, m); });
  reader->Start();
  reader->Wait();
  Err recvErr = finish();
  if (!recvErr) recvErr = ErrEndOfStream();
  scancel();
  cleanup();
  // The exchange stands first so that the flag is cleared even when the stream failed. Otherwise a
  // later stream that ended normally would be taken for a detach.
  if (Detaching.exchange(false) && recvErr.Is(ErrEndOfStream())) return ErrDetached();
  if (streamEndedCleanly(ctx, recvErr)) return {};
  // A failed write often explains why the stream broke, so its text is added to the read error.
  // Canceled is left out, as it just reflects the cancel above.
  if (Err se = queue->SendErr(); se && !se.Is(Canceled())) return Wrap(recvErr, se.Text());
  return recvErr;
}

// ---- send queue ----

const Err& ErrQueueClosed() {
  static const Err e = MakeError("agent send queue closed");
  return e;
}

SendQueue::SendQueue(const Context& streamCtx, StreamWriter* writer, size_t capacity)
    : ctx_(streamCtx), writer_(writer), capacity_(capacity) {
  // Numbers the queues across the process, starting at 1, so that one stream's queue can be told
  // from the next.
  static std::atomic<uint64_t> serials{0};
  serial_ = ++serials;
  // The callback takes mu_ before notifying. Without that, a cancel falling between a waiter's
  // check and its sleep would be missed.
  cancelReg_ = ctx_.OnCancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  thread_ = std::thread([this] { run(); });
}

SendQueue::~SendQueue() {
  Join();
}

// Waits for the thread but does not stop it: the stream context must be cancelled, or a write must
// have failed, for run to end. Later calls find nothing to join.
void SendQueue::Join() {
  std::lock_guard<std::mutex> lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void SendQueue::run() {
  for (;;) {
    v1::DaemonMessage msg;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // A SendNow under way writes first, and alone: the stream takes one
      // write at a time, the closing one included.
      cv_.wait(lock, [&] { return stopped_ || (!writing_ && (!ch_.empty() || ctx_.Done())); });
      if (stopped_) break;
      // After a cancel the queued messages are dropped, not flushed. CloseSend runs without the
      // lock, and no direct write can slip in meanwhile because writeIfIdle refuses once the
      // context is done.
      if (ch_.empty() || ctx_.Done()) {
        ch_.clear();
        lock.unlock();
        writer_->CloseSend();
        lock.lock();
        sendErr_ = ctx_.Error() ? ctx_.Error() : Canceled();
        stopped_ = true;
        cv_.notify_all();
        break;
      }
      msg = std::move(ch_.front().msg);
      ch_.pop_front();
      // A message with no payload takes its turn in the queue but is not written, so it must not
      // mark the stream as busy.
      writing_ = msg.payload_case() != v1::DaemonMessage::PAYLOAD_NOT_SET;
      cv_.notify_all();
    }
    if (msg.payload_case() == v1::DaemonMessage::PAYLOAD_NOT_SET) continue;
    bool ok = writer_->Write(msg);
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    cv_.notify_all();
    if (!ok) {
      sendErr_ = MakeError("writing to the agent stream failed");
      stopped_ = true;
      ch_.clear();
      break;
    }
  }
  done_.Raise();
}

// Success means the message is queued, not that it was written. When the queue is full, this
// blocks until there is room, the queue stops or ctx ends. Room is checked before ctx, so a
// message can still be queued under a context that has ended.
Err SendQueue::Send(const Context& ctx, v1::DaemonMessage msg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || ctx_.Done()) return sendErr_ ? sendErr_ : (ctx_.Done() ? ctx_.Error() : ErrQueueClosed());
  }
  // Registered before taking the lock: a context already cancelled runs the
  // callback at once.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopped_ || ctx_.Done()) return sendErr_ ? sendErr_ : (ctx_.Done() ? ctx_.Error() : ErrQueueClosed());
    if (ch_.size() < capacity_) {
      ch_.push_back({std::move(msg), {}});
      cv_.notify_all();
      return {};
    }
    if (Err e = ctx.Error()) return e;
    // Deadlines are only seen when asked: look again now and then.
    cv_.wait_for(lock, std::chrono::milliseconds(ctx.Deadline() ? 50 : 1000));
  }
}

// Writes on the caller's thread if the stream is free. False means msg was left untouched and can
// still be queued; true means a write was tried and *err has its result. Requiring an empty queue
// keeps messages in order, and writing_ holds back the queue's thread while the lock is released.
bool SendQueue::writeIfIdle(v1::DaemonMessage& msg, Err* err) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_ || ctx_.Done() || writing_ || !ch_.empty() || msg.ByteSizeLong() > kSendNowMaxBytes) return false;
  writing_ = true;
  lock.unlock();
  bool ok = writer_->Write(msg);
  lock.lock();
  writing_ = false;
  if (!ok && !stopped_) {
    sendErr_ = MakeError("writing to the agent stream failed");
    stopped_ = true;
    ch_.clear();
  }
  cv_.notify_all();
  *err = ok ? Err() : sendErr_;
  return true;
}

Err SendQueue::SendNow(const Context& ctx, v1::DaemonMessage msg) {
  if (Err err; writeIfIdle(msg, &err)) return err;
  return Send(ctx, std::move(msg));
}

// Does not wait for room: a full or stopped queue gives false and the message is dropped.
bool SendQueue::TrySend(v1::DaemonMessage msg) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || ctx_.Done() || ch_.size() >= capacity_) return false;
  ch_.push_back({std::move(msg), {}});
  cv_.notify_all();
  return true;
}

// Keeps at most the newest text for a key waiting. A queued entry is overwritten in place and
// keeps its position, so with "a" queued under a key, a following "ab" replaces it and just "ab"
// is written.
Err SendQueue::SendLatest(const Context& ctx, const std::string& key, v1::DaemonMessage msg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& e : ch_) {
      if (e.latestKey == key) {
        e.msg = std::move(msg);
        return {};
      }
    }
  }
  if (Err err; writeIfIdle(msg, &err)) return err;
  Err err = Send(ctx, std::move(msg));
  if (!err) {
    // Mark the entry just queued (the last one of this key) as replaceable.
    std::lock_guard<std::mutex> lock(mu_);
    // Searched from the back because the new entry is the most recent one. If the queue's thread
    // has already taken it, no entry is marked and the next message is queued as usual.
    for (auto it = ch_.rbegin(); it != ch_.rend(); ++it) {
      if (it->latestKey.empty() && it->msg.has_event() && it->msg.event().ephemeral() &&
          it->msg.event().conversation_id() + "\n" + it->msg.event().item_id() == key) {
        it->latestKey = key;
        break;
      }
    }
  }
  return err;
}

Err SendQueue::SendErr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sendErr_;
}

// ---- inbound state ----

void InboundState::Mark(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  last_ = t;
}

TimePoint InboundState::LastSeen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

bool InboundStale(TimePoint lastSeen, TimePoint now, Duration limit) {
  // An unset time, a limit of zero or less, and a clock that went backwards all count as not
  // stale. The comparison is strict: with a limit of 90 s, a gap of exactly 90 s still passes and
  // 91 s does not.
  if (lastSeen == TimePoint{} || limit <= Duration::zero() || now < lastSeen) return false;
  return now - lastSeen > limit;
}

// ---- activity ----

void Daemon::markActivity() {
  std::lock_guard<std::mutex> lock(idleMu_);
  lastActivity_ = clock->Now();
}

void Daemon::beginWork() {
  std::lock_guard<std::mutex> lock(idleMu_);
  ++activeWork_;
  lastActivity_ = clock->Now();
}

void Daemon::endWork() {
  {
    std::lock_guard<std::mutex> lock(idleMu_);
    if (activeWork_ > 0) --activeWork_;
    lastActivity_ = clock->Now();
  }
  // Wakes the stop thread, which waits for activeWork_ to reach zero.
  workEnded_.notify_all();
}

int Daemon::activeWork() const {
  std::lock_guard<std::mutex> lock(idleMu_);
  return activeWork_;
}

bool Daemon::isIdle(TimePoint now, Duration timeout) const {
  std::lock_guard<std::mutex> lock(idleMu_);
  // Running work rules out idleness however long it takes, and endWork restarts the clock, so the
  // timeout is measured from the end of the last work.
  return timeout > Duration::zero() && activeWork_ == 0 && lastActivity_ != TimePoint{} &&
         now - lastActivity_ > timeout;
}

void Daemon::requestIdleShutdown() {
  std::lock_guard<std::mutex> lock(idleMu_);
  idleShutdown_ = true;
}

bool Daemon::IdleShutdownRequested() const {
  std::lock_guard<std::mutex> lock(idleMu_);
  return idleShutdown_;
}

// The smaller of the two, so a short timeout is checked often enough: 30 s with a cap of 60 s
// gives 30 s, and 10 min gives 60 s.
Duration IdleTick(Duration timeout, Duration cap) { return timeout > cap ? cap : timeout; }

void Daemon::runHeartbeat(Context streamCtx, Context::CancelFunc cancel) {
  TimePoint next = clock->Now();
  for (;;) {
    // Counted from the previous target, not from now, so slow sends do not shift the schedule:
    // with a 10 s interval and a 2 s send, the next beat is due at 20 s, not 22 s.
    next += timings.heartbeat;
    if (SleepUntil(*clock, streamCtx, next)) return;
    v1::DaemonMessage hb;
    hb.mutable_heartbeat();
    if (sendDaemonMessage(streamCtx, std::move(hb))) {
      cancel();
      return;
    }
  }
}

void Daemon::runInboundWatchdog(Context streamCtx, Context::CancelFunc cancel, std::shared_ptr<InboundState> in) {
  if (!in) return;
  TimePoint next = clock->Now();
  for (;;) {
    next += timings.watchdogTick;
    if (SleepUntil(*clock, streamCtx, next)) return;
    // Returns without cancelling: the stop thread started by agentFolderHeld ends the run itself,
    // after giving pending outcomes time to go out on this stream.
    if (!agentFolderHeld()) return;
    TimePoint last = in->LastSeen();
    TimePoint now = clock->Now();
    if (InboundStale(last, now, timings.watchdogLimit)) {
      auto secs = std::chrono::round<std::chrono::seconds>(now - last);
      writeErr("no server message in " + FormatDuration(secs) + "; assuming half-open stream, reconnecting\n");
      cancel();
      return;
    }
  }
}

void Daemon::runIdleMonitor(Context ctx, Context::CancelFunc cancel, Duration timeout) {
  Duration tick = IdleTick(timeout, timings.idleTickCap);
  TimePoint next = clock->Now();
  for (;;) {
    next += tick;
    if (SleepUntil(*clock, ctx, next)) return;
    if (isIdle(clock->Now(), timeout)) {
      writeErr("no conversation activity for " + FormatDuration(timeout) +
               "; disconnecting and exiting (run 'tw agent start' to resume)\n");
      // Set before the cancel, so that Run, woken by it, already sees the request and reports the
      // idle exit.
      requestIdleShutdown();
      cancel();
      return;
    }
  }
}

}  // namespace tw::agentd
