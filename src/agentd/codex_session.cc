// The codex runtime's sessions: one `codex app-server` child per
// conversation, contained (a keeper of its own, the child subreaper of
// everything it starts) so that closing the session, or the daemon's end
// however it comes, ends the runtime and every command it started, also
// one that left its group or session.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "agentd/codex_client.h"
#include "base/process.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "cli/user_config.h"

namespace tw::agentd {

namespace {

// How long an error waits for the runtime's last standard-error lines to
// arrive once its output has ended.
constexpr auto kStderrGrace = std::chrono::milliseconds(250);

class codexSession : public Session, public std::enable_shared_from_this<codexSession> {
 public:
  codexSession(Process proc, std::shared_ptr<DaemonClock> clock)
      : proc_(std::move(proc)),
        clock_(std::move(clock)),
        client_(proc_.stdinFd(), clock_),
        stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~codexSession() override {
    Close();
    // Left open by a Close from the reader's own task, which still polled it.
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  // Starts the waiter, the standard-error copier and the reader; the end of
  // `ctx` kills the child.
  void start(const Context& ctx) {
    client_.setStuckWriteHandler([this] { killGroup(); });
    ctxReg_ = ctx.OnCancel([this] { killGroup(); });
    std::optional<Clock::time_point> deadline = ctx.Deadline();
    waiter_ = std::thread([this, deadline] { waitExit(deadline); });
    errCopier_ = std::thread([this] { copyStderr(); });
    reader_ = std::thread([this] {
      client_.readLoop(proc_.stdoutFd(), stopFd_);
      // Closed from an emit: the session was kept for this task, which may
      // now end it.
      std::shared_ptr<codexSession> keep;
      std::lock_guard<std::mutex> lock(mu_);
      keep = std::move(keepAlive_);
    });
  }

  bool Alive() override { return !client_.closed(); }

  void Close() override {
    std::call_once(closeOnce_, [this] {
      // Killed first: a write blocked on a runtime that stopped reading holds
      // the write lock until the pipe breaks.
      killGroup();
      client_.CloseWriter([this] { proc_.CloseStdin(); });
      if (waiter_.joinable()) waiter_.join();
      // The child has exited: stop reading even when something it started
      // elsewhere still holds the pipes.
      if (stopFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
      }
      // Closed from an emit (the reader's own task): it ends by itself once
      // the call returns, and keeps the session (its client, pipes and
      // descriptor) until then.
      bool fromReader = false;
      if (reader_.joinable()) {
        fromReader = reader_.get_id() == std::this_thread::get_id();
        if (fromReader) {
          std::lock_guard<std::mutex> lock(mu_);
          keepAlive_ = weak_from_this().lock();
          reader_.detach();
        } else {
          reader_.join();
        }
      }
      if (errCopier_.joinable()) errCopier_.join();
      ctxReg_ = Context::Registration();
      // The detached reader may still poll it: closed with the session.
      if (stopFd_ >= 0 && !fromReader) {
        ::close(stopFd_);
        stopFd_ = -1;
      }
    });
  }

  Err RunTurn(const Context& ctx, const std::string& text, const RuntimeEmitFunc& emit) override {
    if (client_.closed()) return stderrErr(MakeError("codex app-server is not running"));
    auto turn = std::make_shared<CodexTurn>(emit, clock_, [this] { client_.wake(); });
    client_.setTurn(turn);
    struct clearTurn {
      CodexClient& c;
      ~clearTurn() { c.setTurn(nullptr); }
    } clear{client_};
    auto r = client_.callEncoded(ctx, "turn/start", TurnStartParams(threadID_, text));
    if (!r) return stderrErr(Wrap(r.error(), "codex turn/start failed"));
    // The reply's turn id, when it carries one, settles which notifications
    // are this turn's.
    if (std::string id = ParseTurnID(*r); !id.empty()) turn->setID(std::move(id));
    switch (client_.waitTurn(ctx, *turn)) {
      case 0:
        return turn->outcome();
      case 2:
        return ctx.Error();
      default:
        if (Err e = ctx.Error()) return e;
        return stderrErr(MakeError("codex app-server exited before the turn completed"));
    }
  }

  std::string ThreadID() override { return threadID_; }

  // The error followed by the runtime's last five standard-error lines.
  Err stderrErr(Err err) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, kStderrGrace, [this] { return stderrDone_; });
    }
    std::string text = TrimSpace(stderr_.String());
    if (text.empty()) return err;
    return WrapText(err, err.Text() + ": " + LastLines(text, 5));
  }

  CodexClient& client() { return client_; }
  void setThreadID(std::string id) { threadID_ = std::move(id); }

 private:
  // Kills the runtime and everything it started (the keeper does, told
  // through its pidfd: safe while the waiter reaps it).
  void killGroup() { (void)proc_.Signal(SIGKILL); }

  void waitExit(std::optional<Clock::time_point> deadline) {
    // Once the runtime has exited, what it started goes with it (Wait stops
    // the keeper); at the deadline everything goes.
    Context ctx = Context::Background();
    Context::CancelFunc release = [] {};
    if (deadline) std::tie(ctx, release) = Context::Background().WithDeadline(*deadline);
    auto st = proc_.Wait(ctx);
    release();
    // Something it started elsewhere may still hold the pipes: what the
    // runtime wrote is read, then reading ends (a turn waiting for it fails
    // instead of waiting on).
    if (stopFd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    }
    std::lock_guard<std::mutex> lock(mu_);
    exit_ = st ? *st : ExitStatus{};
    cv_.notify_all();
  }

  void copyStderr() {
    int fd = proc_.stderrFd();
    char buf[16 << 10];
    // After the stop, what is already in the pipe is still taken (a bounded
    // amount), so an error can quote the runtime's last lines.
    size_t drainLeft = 1u << 20;
    bool stopping = false;
    for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int n = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (!stopping && fds[1].revents) {
        stopping = true;
        continue;
      }
      if (!fds[0].revents) break;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) break;
      stderr_.Write(std::string_view(buf, static_cast<size_t>(r)));
      if (stopping) {
        if (drainLeft <= static_cast<size_t>(r)) break;
        drainLeft -= static_cast<size_t>(r);
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    stderrDone_ = true;
    cv_.notify_all();
  }

  Process proc_;
  std::shared_ptr<DaemonClock> clock_;
  CodexClient client_;
  SafeBuffer stderr_;
  int stopFd_;
  std::string threadID_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ExitStatus> exit_;
  bool stderrDone_ = false;

  std::shared_ptr<codexSession> keepAlive_;  // under mu_

  Context::Registration ctxReg_;
  std::once_flag closeOnce_;
  std::thread waiter_, errCopier_, reader_;
};

}  // namespace

size_t SafeBuffer::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.append(data);
  // Trimmed in batches, so appending stays linear.
  if (buf_.size() > 2 * keep_) buf_.erase(0, buf_.size() - keep_);
  return data.size();
}

std::string SafeBuffer::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (buf_.size() <= keep_) return buf_;
  return buf_.substr(buf_.size() - keep_);
}

std::string LastLines(const std::string& text, size_t count) {
  std::vector<std::string> lines = Split(TrimSpace(text), "\n");
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(count));
  return Join(lines, "\n");
}

std::string TurnStartParams(const std::string& threadID, const std::string& text) {
  std::string p = "{\"threadId\":";
  AppendJSONString(p, threadID, false);
  p.append(",\"input\":[{\"type\":\"text\",\"text\":");
  AppendJSONString(p, text, false);
  p.append("}],\"summary\":\"detailed\"}");
  return p;
}

Json InitializeParams(const std::string& version) {
  std::string v = TrimSpace(version);
  Json info = Json::object();
  info["name"] = "tarnwick";
  info["title"] = "tarnwick agent";
  info["version"] = v.empty() ? "dev" : v;
  Json p = Json::object();
  p["clientInfo"] = std::move(info);
  return p;
}

Result<std::shared_ptr<Session>> CodexRuntime::OpenSession(const Context& ctx, const std::string& workDir,
                                                           const std::string& threadID,
                                                           const std::string& instructions,
                                                           const TranscriptFunc& transcript) {
  ProcessOptions opts;
  opts.argv = {Binary.empty() ? "codex" : Binary, "app-server"};
  std::vector<std::string> host = HostEnv ? HostEnv() : Environ();
  auto vars = RuntimeEnvFrom(ctx).value_or(std::map<std::string, std::string>{});
  // Where the key is kept is for this start only, never the runtime's.
  std::string keySource;
  if (auto it = vars.find(kRuntimeKeySourceVar); it != vars.end()) {
    keySource = it->second;
    vars.erase(it);
  }
  opts.env = MergeEnv(SanitizedRuntimeEnv(host, Getenv), vars);
  opts.dir = workDir;
  opts.in = Stdio::Pipe;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  opts.contain = true;
  // Isolated like repository code: its own namespaces (no other process's
  // environment or memory in reach), its workspace, its home and the
  // runtime's own settings in sight, every daemon's state and the other
  // conversations' workspaces and homes hidden.
  std::vector<std::string> own;
  for (const auto& e : *opts.env) {
    for (std::string_view name : {"HOME=", "CODEX_HOME="}) {
      if (HasPrefix(e, name) && e.size() > name.size() && e[name.size()] == '/') own.push_back(e.substr(name.size()));
    }
  }
  RunAsRepoCode(opts, own);
  // It edits the workspace's files, never tw's metadata of it, which the
  // daemon's capture reads.
  opts.readOnlyInside.push_back(workDir + "/.tw");
  if (!keySource.empty()) {
    auto file = vars.find(cli::kTokenFileEnv);
    if (file == vars.end()) return MakeError("the runtime's key is kept at " + keySource + " but no file names it");
    opts.bindFiles.emplace_back(keySource, file->second);
  }
  auto proc = Process::Start(opts);
  if (!proc) return proc.error();
  auto s = std::make_shared<codexSession>(std::move(*proc), Clock ? Clock : std::make_shared<RealClock>());
  s->start(ctx);

  auto fail = [&](Err e) -> Result<std::shared_ptr<Session>> {
    s->Close();
    return s->stderrErr(std::move(e));
  };
  if (auto r = s->client().call(ctx, "initialize", InitializeParams(Version)); !r) {
    return fail(Wrap(r.error(), "codex initialize failed"));
  }
  if (Err e = s->client().notify("initialized", Json::object())) {
    return fail(Wrap(e, "codex initialized notify failed"));
  }
  auto id = s->client().openThread(ctx, workDir, threadID, instructions, transcript, CodexSandboxMode(Getenv));
  if (!id) return fail(id.error());
  s->setThreadID(*id);
  return std::shared_ptr<Session>(s);
}

}  // namespace tw::agentd
