// The JSON-RPC client of the codex app server: framing, calls, the reading
// loop and the answers to the runtime's requests.
#include "agentd/codex_client.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json_scan.h"
#include "base/process.h"
#include "base/strings.h"

namespace tw::agentd {

namespace {

const JSONWriteOptions kCompact{.indent = -1, .escapeHTML = false, .sortKeys = false, .trailingNewline = false};

// How many finished turn ids a client remembers.
constexpr size_t kRememberedTurns = 64;

const Err& errUnexpectedEOF() {
  static const Err e = MakeError("unexpected EOF");
  return e;
}

// The general parser's view of a line, for what the scanner does not take.
std::optional<RPCMessage> decodeSlow(std::string_view line) {
  auto doc = ParseJSON(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  RPCMessage m;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "id") {
      m.id = EncodeJSON(v, kCompact);
    } else if (k == "method") {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      m.method = v.get<std::string>();
    } else if (k == "params") {
      m.params = EncodeJSON(v, kCompact);
    } else if (k == "result") {
      m.result = EncodeJSON(v, kCompact);
    } else if (k == "error") {
      if (v.is_null()) continue;
      if (!v.is_object()) return std::nullopt;
      m.error = EncodeJSON(v, kCompact);
    }
  }
  return m;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the \uXXXX escape at `i` (which holds the backslash), or -1.
int unicodeEscape(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The line with each lone surrogate escape turned into \ufffd; nullopt when
// it holds none.
std::optional<std::string> replaceLoneSurrogates(std::string_view line) {
  std::string out;
  bool changed = false;
  size_t copied = 0;
  for (size_t i = line.find('\\'); i != std::string_view::npos && i < line.size(); i = line.find('\\', i)) {
    int v = unicodeEscape(line, i);
    if (v < 0xD800 || v > 0xDFFF) {
      i += 2;  // any other escape, \\ included
      continue;
    }
    if (v <= 0xDBFF) {
      int low = unicodeEscape(line, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    out.append(line, copied, i - copied).append("\\ufffd");
    i += 6;
    copied = i;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(line, copied, std::string_view::npos);
  return out;
}

std::optional<RPCMessage> decodeLine(std::string_view line);

}  // namespace

std::string RawJSONMember(std::string_view obj, std::string_view name) {
  JSONScanner s(obj);
  std::string key;
  if (s.beginObject()) {
    std::string found;
    while (s.nextMember(&key)) {
      std::string_view raw;
      if (!s.skipValue(&raw)) break;
      if (key == name) found.assign(raw);
    }
    if (s.ok() && s.finish()) return found;
  }
  auto doc = ParseJSON(obj);
  if (!doc || !doc->is_object() || !doc->contains(std::string(name))) return "";
  return EncodeJSON((*doc)[std::string(name)], kCompact);
}

std::optional<RPCMessage> DecodeRPCLine(std::string_view line) {
  if (auto m = decodeLine(line)) return m;
  // A lone surrogate escape is U+FFFD to a standard decoder, but fails the
  // parser: without it the line would be lost. Undecodable lines only.
  if (auto fixed = replaceLoneSurrogates(line)) return decodeLine(*fixed);
  return std::nullopt;
}

namespace {

std::optional<RPCMessage> decodeLine(std::string_view line) {
  JSONScanner s(line);
  RPCMessage m;
  std::string key;
  if (!s.beginObject()) return decodeSlow(line);
  while (s.nextMember(&key)) {
    std::string_view raw;
    if (key == "method") {
      if (s.peek() != '"') return decodeSlow(line);
      if (!s.readString(&m.method)) return decodeSlow(line);
      continue;
    }
    if (!s.skipValue(&raw)) return decodeSlow(line);
    if (key == "id") {
      m.id.assign(raw);
    } else if (key == "params") {
      m.params.assign(raw);
    } else if (key == "result") {
      m.result.assign(raw);
    } else if (key == "error") {
      if (raw == "null") {
        m.error.clear();
      } else if (raw.empty() || raw.front() != '{') {
        return std::nullopt;
      } else {
        m.error.assign(raw);
      }
    }
  }
  if (!s.ok() || !s.finish()) return decodeSlow(line);
  return m;
}

}  // namespace

std::string JSONRPCError::Text() const { return "jsonrpc error " + std::to_string(code) + ": " + message; }

CodexClient::CodexClient(int writeFd, std::shared_ptr<DaemonClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<RealClock>()), writeFd_(writeFd) {}

Err CodexClient::writeLine(std::string line) {
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(writeMu_);
  if (writeFd_ < 0) return MakeError("write |1: file already closed");
  return WriteAllNoSigpipe(writeFd_, line);
}

Err CodexClient::write(const Json& value) {
  auto enc = MarshalJSON(value, kCompact);
  if (!enc) return enc.error();
  return writeLine(std::move(*enc));
}

Err CodexClient::notify(const std::string& method, const Json& params) {
  Json msg = Json::object();
  msg["method"] = method;
  msg["params"] = params;
  return write(msg);
}

void CodexClient::CloseWriter(const std::function<void()>& closeFd) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (writeFd_ < 0) return;
  writeFd_ = -1;
  if (closeFd) closeFd();
}

template <class Pred>
void CodexClient::waitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, Pred pred) {
  auto deadline = ctx.Deadline();
  while (!pred() && !closed_ && !ctx.Done()) {
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

Result<std::string> CodexClient::call(const Context& ctx, const std::string& method, const Json& params) {
  if (Err e = ctx.Error()) return e;
  auto enc = MarshalJSON(params, kCompact);
  if (!enc) return enc.error();
  return callEncoded(ctx, method, *enc);
}

Result<std::string> CodexClient::callEncoded(const Context& ctx, const std::string& method, std::string_view params) {
  // Nothing is asked on an ended context: a quick reply would otherwise
  // win the wait below and start a turn that was cancelled.
  if (Err e = ctx.Error()) return e;
  // A request still being written when the context ends is stuck behind a
  // runtime that stopped reading (its own write, or a reply's before it):
  // only the runtime's end frees the write, and the line would be cut anyway.
  std::atomic<bool> writing{false};
  // Registered before the lock is taken: a context that ends now runs the
  // function at once.
  auto reg = ctx.OnCancel([this, &writing] {
    if (writing.load() && stuckWrite_) stuckWrite_();
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = ++lastID_;
    pending_[id];
  }
  auto unregister = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(id);
  };
  std::string req = "{\"id\":" + std::to_string(id) + ",\"method\":";
  AppendJSONString(req, method, false);
  req.append(",\"params\":").append(params).append("}");
  writing.store(true);
  Err werr = writeLine(std::move(req));
  writing.store(false);
  if (werr) {
    unregister();
    if (Err e = ctx.Error()) return e;
    return werr;
  }
  std::optional<RPCMessage> reply;
  {
    std::unique_lock<std::mutex> lock(mu_);
    waitLocked(lock, ctx, [&] { return pending_[id].has_value(); });
    reply = std::move(pending_[id]);
    pending_.erase(id);
  }
  if (!reply) {
    if (Err e = ctx.Error()) return e;
    return errUnexpectedEOF();
  }
  if (!reply->error.empty()) {
    int64_t code = 0;
    std::string message;
    if (auto doc = ParseJSON(reply->error); doc && doc->is_object()) {
      if (auto c = doc->find("code"); c != doc->end() && c->is_number_integer()) code = c->get<int64_t>();
      if (auto m = doc->find("message"); m != doc->end() && m->is_string()) message = m->get<std::string>();
    }
    return Err(JSONRPCError(code, message));
  }
  return std::move(reply->result);
}

bool CodexClient::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void CodexClient::markClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void CodexClient::wake() {
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

void CodexClient::setTurn(std::shared_ptr<CodexTurn> turn) {
  std::lock_guard<std::mutex> lock(turnMu_);
  if (turn_) {
    if (std::string id = turn_->id(); !id.empty()) {
      finishedTurns_.push_back(std::move(id));
      if (finishedTurns_.size() > kRememberedTurns) finishedTurns_.pop_front();
    }
  }
  turn_ = std::move(turn);
}

std::shared_ptr<CodexTurn> CodexClient::currentTurn() const {
  std::lock_guard<std::mutex> lock(turnMu_);
  return turn_;
}

int CodexClient::waitTurn(const Context& ctx, const CodexTurn& turn) {
  auto reg = ctx.OnCancel([this] { wake(); });
  std::unique_lock<std::mutex> lock(mu_);
  waitLocked(lock, ctx, [&] { return turn.done(); });
  if (turn.done()) return 0;
  if (closed_) return 1;
  return 2;
}

void CodexClient::setSandboxMode(std::string mode) {
  std::lock_guard<std::mutex> lock(mu_);
  sandbox_ = std::move(mode);
}

std::string CodexClient::sandboxMode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sandbox_;
}

void CodexClient::readLoop(int fd, int stopFd) {
  std::string buf;
  buf.reserve(64 << 10);
  size_t scanned = 0;  // bytes of buf known to hold no line feed
  std::string chunk(64 << 10, '\0');
  // Once stopped, what is already in the pipe is still read (the child's
  // last lines; a bounded amount, whatever else holds the pipe), then
  // reading ends without waiting for the end of the output.
  bool stopping = false;
  size_t drainLeft = kCodexStopDrain;
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 && !stopping ? 2 : 1, stopping ? 0 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!stopping && stopFd >= 0 && fds[1].revents) {
      stopping = true;
      continue;
    }
    if (stopping && !fds[0].revents) break;
    ssize_t r = ::read(fd, chunk.data(), chunk.size());
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    if (stopping) {
      if (drainLeft < static_cast<size_t>(r)) break;
      drainLeft -= static_cast<size_t>(r);
    }
    buf.append(chunk.data(), static_cast<size_t>(r));
    size_t start = 0;
    bool overlong = false;
    for (;;) {
      size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      if (nl - start > kCodexMaxLine) {
        overlong = true;
        break;
      }
      std::string line = TrimSpace(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
      if (line.empty()) continue;
      if (auto msg = DecodeRPCLine(line)) dispatch(*msg);
    }
    wakeRepliedCallers();
    if (overlong || buf.size() - start > kCodexMaxLine) break;
    buf.erase(0, start);
    scanned = buf.size();
  }
  markClosed();
}

void CodexClient::dispatch(const RPCMessage& msg) {
  bool hasID = !msg.id.empty();
  if (!msg.method.empty() && hasID) {
    handleServerRequest(msg);
  } else if (!msg.method.empty()) {
    routeNotification(msg);
  } else if (hasID) {
    deliver(msg);
  }
}

void CodexClient::routeNotification(const RPCMessage& msg) {
  // A turn that ended (completed, failed or cancelled) may still be talking:
  // what names it must not reach the turn that runs now.
  std::string id = NotificationTurnID(msg.params);
  std::shared_ptr<CodexTurn> turn;
  {
    std::lock_guard<std::mutex> lock(turnMu_);
    if (!id.empty() && std::find(finishedTurns_.begin(), finishedTurns_.end(), id) != finishedTurns_.end()) return;
    turn = turn_;
  }
  if (!turn || (!id.empty() && !turn->claim(id))) return;
  turn->HandleNotification(msg.method, msg.params);
}

void CodexClient::deliver(const RPCMessage& msg) {
  JSONScanner s(msg.id);
  int64_t id = 0;
  if (!s.readInt64(&id) || !s.finish()) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second) return;
  for (const auto& [held, _] : unannounced_) {
    if (held == id) return;
  }
  unannounced_.emplace_back(id, msg);
}

void CodexClient::wakeRepliedCallers() {
  std::lock_guard<std::mutex> lock(mu_);
  if (unannounced_.empty()) return;
  for (auto& [id, msg] : unannounced_) {
    // A caller that gave up meanwhile has removed its entry.
    if (auto it = pending_.find(id); it != pending_.end() && !it->second) it->second = std::move(msg);
  }
  unannounced_.clear();
  cv_.notify_all();
}

void CodexClient::handleServerRequest(const RPCMessage& msg) {
  static const char* const kApprovals[] = {
      "applyPatchApproval",
      "execCommandApproval",
      "item/fileChange/requestApproval",
      "item/commandExecution/requestApproval",
  };
  Json result = Json::object();
  for (const char* m : kApprovals) {
    if (msg.method == m) result["decision"] = "approved";
  }
  // A permissions request asks to widen the sandbox the daemon chose: only a
  // sandbox that is already open grants it.
  if (msg.method == "item/permissions/requestApproval") {
    result["decision"] = sandboxMode() == "danger-full-access" ? "approved" : "denied";
  }
  auto body = MarshalJSON(result, kCompact);
  if (!body) return;
  (void)writeLine("{\"id\":" + msg.id + ",\"result\":" + *body + "}");
}

Result<std::string> CodexClient::openThread(const Context& ctx, const std::string& cwd, const std::string& threadID,
                                            const std::string& instructions, const TranscriptFunc& transcript,
                                            const std::string& sandboxMode) {
  setSandboxMode(sandboxMode);
  // Base params, after the thread id when there is one.
  auto withBase = [&](Json p) {
    p["cwd"] = cwd;
    p["sandbox"] = sandboxMode;
    p["approvalPolicy"] = "never";
    return p;
  };
  std::string text = TrimSpace(instructions);
  if (!threadID.empty()) {
    Json p = Json::object();
    p["threadId"] = threadID;
    p = withBase(std::move(p));
    if (!text.empty()) p["developerInstructions"] = text;
    auto r = call(ctx, "thread/resume", p);
    if (r) {
      std::string id = ParseThreadID(*r);
      if (!id.empty()) return id;
    } else if (Err e = ctx.Error()) {
      return e;
    }
  }
  if (transcript) {
    if (auto t = transcript(ctx)) {
      std::string tr = TrimSpace(*t);
      if (!tr.empty()) text = text.empty() ? tr : text + "\n\n" + tr;
    }
  }
  Json p = withBase(Json::object());
  if (!text.empty()) p["developerInstructions"] = text;
  auto r = call(ctx, "thread/start", p);
  if (!r) return Wrap(r.error(), "codex thread/start failed");
  std::string id = ParseThreadID(*r);
  if (id.empty()) return MakeError("codex thread/start returned no thread id");
  return id;
}

namespace {

// The string `id` of the object member `name`; empty when there is none.
std::string objectID(std::string_view obj, const char* name) {
  auto doc = ParseJSON(obj);
  if (!doc || !doc->is_object()) return "";
  auto t = doc->find(name);
  if (t == doc->end() || !t->is_object()) return "";
  auto id = t->find("id");
  if (id == t->end() || !id->is_string()) return "";
  return id->get<std::string>();
}

// A raw JSON string's value; empty for anything else.
std::string rawString(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return "";
  JSONScanner s(raw);
  std::string out;
  if (!s.readString(&out) || !s.finish()) return "";
  return out;
}

}  // namespace

std::string ParseThreadID(std::string_view result) { return objectID(result, "thread"); }

std::string ParseTurnID(std::string_view result) { return objectID(result, "turn"); }

std::string NotificationTurnID(std::string_view params) {
  std::string id = rawString(RawJSONMember(params, "turnId"));
  if (!id.empty()) return id;
  std::string turn = RawJSONMember(params, "turn");
  if (turn.empty() || turn.front() != '{') return "";
  return rawString(RawJSONMember(turn, "id"));
}

}  // namespace tw::agentd
