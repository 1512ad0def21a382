// The daemon's side of the codex app server's JSON-RPC dialect: line
// framing, calls and their replies, answers to the runtime's own requests,
// opening or resuming the runtime thread, and the translation of a turn's
// notifications into RuntimeEvents. Used by codex_session.cc and its tests.
#ifndef TW_AGENTD_CODEX_CLIENT_H_
#define TW_AGENTD_CODEX_CLIENT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/clock.h"
#include "agentd/runtime.h"
#include "base/context.h"
#include "base/err.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::agentd {

// Lines longer than this end reading, as the end of the output does.
inline constexpr size_t kCodexMaxLine = 16u << 20;
// What reading still takes from the pipe once it is told to stop (the pipe
// holds at most 1 MiB of what the child wrote).
inline constexpr size_t kCodexStopDrain = 1u << 20;
// Deltas of one item are emitted at most this often.
inline constexpr Duration kCodexDeltaInterval = std::chrono::milliseconds(60);

// One line of the dialect, its members kept as raw JSON text.
struct RPCMessage {
  std::string id;  // raw JSON; empty when absent
  std::string method;
  std::string params;  // raw JSON; empty when absent
  std::string result;  // raw JSON; empty when absent
  std::string error;   // raw JSON; empty when absent
};
// Decodes one trimmed line; nullopt when it is not a JSON object.
std::optional<RPCMessage> DecodeRPCLine(std::string_view line);

// The raw text of one member of a JSON object; empty when the text is not
// an object or lacks the member.
std::string RawJSONMember(std::string_view obj, std::string_view name);

// An error member of a response: "jsonrpc error %d: %s".
class JSONRPCError : public ErrorNode {
 public:
  JSONRPCError(int64_t code, std::string message) : code(code), message(std::move(message)) {}
  std::string Text() const override;
  int64_t code;
  std::string message;
};

// The runtime's item as read from item/completed.
struct CodexItem {
  std::string id, type, text, command, server, tool, query;
  std::vector<std::string> changePaths;
};
// Decodes an item; nullopt when it is not an object of that shape.
std::optional<CodexItem> DecodeCodexItem(std::string_view raw);
// A one-line label for a tool or other item.
std::string CodexItemLabel(const CodexItem& item);
// The text of an `error` notification's error member.
std::string CodexErrorMessage(std::string_view raw);
// The id of the result's thread object; empty when there is none.
std::string ParseThreadID(std::string_view result);
// The id of the result's turn object (a turn/start reply); empty when there
// is none.
std::string ParseTurnID(std::string_view result);
// The turn a notification names: its `turnId`, else the id of its `turn`
// object; empty when it names none.
std::string NotificationTurnID(std::string_view params);

// One running turn: translates notifications into events and carries the
// turn's outcome.
class CodexTurn {
 public:
  // `wake` runs after the outcome is set (the client wakes its waiters).
  CodexTurn(RuntimeEmitFunc emit, std::shared_ptr<DaemonClock> clock, std::function<void()> wake = {});
  void HandleNotification(std::string_view method, std::string_view params);
  // Only the first outcome counts.
  void finish(Err err);
  bool done() const { return done_.load(); }
  Err outcome() const;
  // The runtime's id for this turn: set from the turn/start reply, else
  // taken from the first notification that names one. `claim` is true when
  // `id` is (or now becomes) this turn's id.
  bool claim(const std::string& id);
  void setID(std::string id);
  std::string id() const;
  // Items with deltas accumulated and not yet completed.
  size_t openItems() const { return accum_.size(); }

 private:
  struct DeltaAccum {
    std::string typ;
    std::string buf;
    TimePoint lastFlush{};
    bool flushed = false;
  };
  void accumulate(std::string_view params, const char* type);
  void itemCompleted(std::string_view params);
  void runtimeError(std::string_view params);

  RuntimeEmitFunc emit_;
  std::shared_ptr<DaemonClock> clock_;
  std::function<void()> wake_;
  std::map<std::string, DeltaAccum> accum_;  // reader task only
  mutable std::mutex mu_;
  Err outcome_;
  std::string id_;
  std::atomic<bool> done_{false};
};

// The client of one runtime child.
class CodexClient {
 public:
  // Writes go to `writeFd` (the child's standard input) until CloseWriter.
  CodexClient(int writeFd, std::shared_ptr<DaemonClock> clock);

  // One compact JSON line, written whole.
  Err write(const Json& value);
  Err writeLine(std::string line);
  // A request; its result (raw, possibly empty) or the error of the reply,
  // the end of reading ("unexpected EOF") or the context.
  Result<std::string> call(const Context& ctx, const std::string& method, const Json& params);
  // As call, with the params already encoded (compact JSON): a turn's
  // request is written without building a document for it.
  Result<std::string> callEncoded(const Context& ctx, const std::string& method, std::string_view params);
  Err notify(const std::string& method, const Json& params);
  // Runs when a call's context ends while its request is still being
  // written (the runtime stopped reading): it ends the runtime, which frees
  // the write. Set before the first call.
  void setStuckWriteHandler(std::function<void()> fn) { stuckWrite_ = std::move(fn); }

  // Reads the child's output until it ends, a line is over-long, or
  // `stopFd` becomes readable and what the pipe then holds is read; then
  // the client is closed for good.
  void readLoop(int fd, int stopFd);
  bool closed() const;

  // The turn that was current is remembered as finished: notifications
  // naming it later are dropped instead of reaching the next turn.
  void setTurn(std::shared_ptr<CodexTurn> turn);
  std::shared_ptr<CodexTurn> currentTurn() const;
  // Waits for the turn's outcome, the end of reading, or the end of ctx.
  // 0: the turn finished; 1: closed; 2: the context ended.
  int waitTurn(const Context& ctx, const CodexTurn& turn);
  // Wakes every waiter (a turn finished).
  void wake();

  // Resumes the thread or starts a new one; the thread id. The sandbox mode
  // is kept for the answers to permission requests.
  Result<std::string> openThread(const Context& ctx, const std::string& cwd, const std::string& threadID,
                                 const std::string& instructions, const TranscriptFunc& transcript,
                                 const std::string& sandboxMode);
  std::string sandboxMode() const;
  void setSandboxMode(std::string mode);

  // Stops writing; `closeFd` (which closes the descriptor) runs under the
  // write lock, so no write uses a closed descriptor.
  void CloseWriter(const std::function<void()>& closeFd);

 private:
  void dispatch(const RPCMessage& msg);
  void routeNotification(const RPCMessage& msg);
  void deliver(const RPCMessage& msg);
  // Wakes the callers whose replies the lines read so far brought.
  void wakeRepliedCallers();
  void handleServerRequest(const RPCMessage& msg);
  void markClosed();
  // Waits under mu_ until pred holds, reading ends, or ctx ends.
  template <class Pred>
  void waitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, Pred pred);

  std::shared_ptr<DaemonClock> clock_;
  std::function<void()> stuckWrite_;
  std::mutex writeMu_;
  int writeFd_;

  mutable std::mutex mu_;  // pending map, last id, closed, sandbox mode
  std::condition_variable cv_;
  int64_t lastID_ = 0;
  std::map<int64_t, std::optional<RPCMessage>> pending_;
  bool closed_ = false;
  // Replies read but not handed to their callers yet: the reader hands them
  // over once it has passed on the lines read with them, so that a turn's
  // first events go out before a thread switch to the caller. Held apart
  // from `pending_` so that no wake-up of the caller (another reply, a turn's
  // end, a spurious one) can take a reply early.
  std::vector<std::pair<int64_t, RPCMessage>> unannounced_;
  std::string sandbox_;

  mutable std::mutex turnMu_;  // turn_, finishedTurns_
  std::shared_ptr<CodexTurn> turn_;
  std::deque<std::string> finishedTurns_;  // the last ids, oldest first
};

// The runtime's standard error: appended by its copier, read for error
// messages. Only the last `keep` bytes are kept (only the last lines are
// ever read).
class SafeBuffer {
 public:
  explicit SafeBuffer(size_t keep = 64u << 10) : keep_(keep) {}
  size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  size_t keep_;
  std::string buf_;
};

// The last `count` lines of the trimmed text, joined by line feeds.
std::string LastLines(const std::string& text, size_t count);
// The params of `initialize`: clientInfo with name, title and version.
Json InitializeParams(const std::string& version);
// The params of `turn/start`, encoded (compact): threadId, input (one text
// item) and summary "detailed".
std::string TurnStartParams(const std::string& threadID, const std::string& text);

}  // namespace tw::agentd

#endif  // TW_AGENTD_CODEX_CLIENT_H_
