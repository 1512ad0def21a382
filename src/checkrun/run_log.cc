// Reading check run logs from the server's log stream.
#include "checkrun/run_log.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/heap.h"
#include "base/strings.h"
#include "cli/model.h"
#include "cli/test_wait.h"
#include "proto/core/v1/check.grpc.pb.h"
#include "rpc/call.h"

namespace tw::checkrun {
namespace v1 = tarnwick::core::v1;
namespace {

// One read of the stream: a piece of the log, or its end (with the error
// that ended it, none for the server's own end).
struct logEntry {
  bool end = false;
  Err err;
  std::string chunk;
};

// The queue of capacity one between the receiving task and the reader.
// Closing it releases a receiving task that waits to put an entry.
class oneSlot {
 public:
  // False once the queue is closed.
  bool put(logEntry e) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || closed_; });
    if (closed_) return false;
    slot_ = std::move(e);
    cv_.notify_all();
    return true;
  }
  // The next entry; none when `wait` (if given) passed first.
  std::optional<logEntry> take(std::optional<Duration> wait) {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return slot_.has_value(); };
    if (wait) {
      if (!cv_.wait_for(lock, *wait, ready)) return std::nullopt;
    } else {
      cv_.wait(lock, ready);
    }
    std::optional<logEntry> e = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return e;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<logEntry> slot_;
  bool closed_ = false;
};

}  // namespace

std::string tailLines(std::string_view text, int n) {
  lineTail t(n);
  t.add(text);
  return t.text();
}

void lineTail::confirm(std::string line) {
  if (n_ == 0) return;
  for (size_t i = 0; i < std::min(emptyRun_, n_); ++i) lines_.emplace_back();
  emptyRun_ = 0;
  lines_.push_back(std::move(line));
  while (lines_.size() > n_) lines_.pop_front();
}

void lineTail::add(std::string_view piece) {
  if (blank_ && !TrimSpace(piece).empty()) blank_ = false;
  while (!piece.empty()) {
    size_t nl = piece.find('\n');
    open_.append(piece.substr(0, nl));
    if (open_.size() > kMaxLineBytes) open_.erase(0, open_.size() - kMaxLineBytes);
    if (nl == std::string_view::npos) break;
    // Empty lines count only once text follows them: trailing line feeds
    // are no lines of the tail.
    if (open_.empty()) {
      ++emptyRun_;
    } else {
      confirm(std::move(open_));
    }
    open_.clear();
    piece.remove_prefix(nl + 1);
  }
}

std::string lineTail::text() const {
  std::deque<std::string> lines = lines_;
  if (!open_.empty() && n_ > 0) {
    for (size_t i = 0; i < std::min(emptyRun_, n_); ++i) lines.emplace_back();
    lines.push_back(open_);
    while (lines.size() > n_) lines.pop_front();
  }
  if (lines.empty()) return "";
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

Duration logPause(const cli::Runner& r) {
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(1) * cli::testWaitScale(r));
}

Err streamCheckRunLog(const Context& ctx, const rpc::Conn& conn, const v1::CheckRun& run, bool follow,
                      const logSink& sink, Duration pause, const cli::UserConfig& cfg) {
  RetainFreedHeap(32 << 20);
  auto [streamCtx, cancel] = tokenContext(ctx, cfg).WithCancel();
  v1::StreamCheckRunRequest req;
  req.set_run_id(run.id());
  auto stub = v1::CheckService::NewStub(conn.Channel());
  auto stream = rpc::OpenStream(conn, streamCtx, "CheckService/StreamCheckRun",
                                [&](grpc::ClientContext& c) { return stub->StreamCheckRun(&c, req); });
  if (!stream) {
    cancel();
    return stream.error();
  }
  oneSlot queue;
  std::thread receiver([&queue, &s = *stream] {
    v1::CheckRunLog piece;
    while (s->Read(&piece)) {
      if (!queue.put(logEntry{false, {}, std::move(*piece.mutable_chunk())})) return;
    }
    (void)queue.put(logEntry{true, s.Finish(), {}});
  });
  // Every way out ends the stream and releases the task before it is joined.
  struct stopOnReturn {
    Context::CancelFunc& cancel;
    oneSlot& queue;
    std::thread& receiver;
    ~stopOnReturn() {
      cancel();
      queue.close();
      receiver.join();
    }
  } stop{cancel, queue, receiver};

  const bool waitAlways = follow || model::IsTerminalCheckRunStatus(run.status());
  for (;;) {
    std::optional<logEntry> e = queue.take(waitAlways ? std::nullopt : std::optional<Duration>(pause));
    if (!e) return {};
    if (e->end) return e->err;
    if (Err err = sink(e->chunk)) return err;
  }
}

checkRunLogTail readCheckRunLogTail(const Context& ctx, const rpc::Conn& conn, const v1::CheckRun& run, bool follow,
                                    Duration pause, const cli::UserConfig& cfg, int n) {
  checkRunLogTail out{lineTail(n), {}};
  out.err = streamCheckRunLog(
      ctx, conn, run, follow,
      [&](std::string_view piece) -> Err {
        out.tail.add(piece);
        return {};
      },
      pause, cfg);
  return out;
}

}  // namespace tw::checkrun
