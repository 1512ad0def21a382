// The MCP server's line loop, dispatch and replies.
#include "mcpserver/server.h"

#include <cstring>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/text.h"
#include "mcpserver/json_members.h"

namespace tw::mcpserver {
namespace {

// What an over-long line is replaced by: a request without an id.
constexpr std::string_view kTooLarge = R"({"jsonrpc":"2.0","method":"tw/too-large"})";

constexpr const char* kInstructions =
    "These tools work on slices of one Tarnwick repository without a checkout. Paths are repository "
    "paths rooted at an account, such as /acme/app/src/main.go; a path without a leading slash is "
    "taken inside the slice's included folder. Changes are changesets: create_changeset makes one from "
    "a list of edits and, with submit: true, submits it. A submit can be refused for a reason the "
    "answer names (status blocked with blocked_reason: a required check without a result yet, a "
    "conflict); the changeset then stays open. get_changeset says where a changeset stands, and "
    "submit_changeset tries the submit again.";

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

Json errorObject(int code, const std::string& message) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  return e;
}

// Replies are framed by newlines, so a reply has to be encoded without any line breaks of its own;
// reply() adds the single closing newline itself.
constexpr JSONWriteOptions kCompact{.indent = -1, .trailingNewline = false};

// One line of input: its text, and whether the read that ended it hit the
// end of the input or failed.
struct lineRead {
  std::string line;
  bool end = false;
  Err err;
};

class lineReader {
 public:
  // Keeps a reference to the read function, not a copy, so that function must outlive the reader.
  explicit lineReader(const ReadFunc& in) : in_(in), buf_(kReadBufferBytes) {}

  // Builds one line from as many reads as it takes. pos_ and end_ carry over between calls,
  // because one read may bring the end of this line together with several lines after it. When the
  // input ends or fails midway, the text gathered so far is returned along with end or err.
  lineRead next() {
    lineRead r;
    size_t count = 0;
    bool over = false;
    for (;;) {
      if (pos_ == end_) {
        auto n = in_(buf_.data(), buf_.size());
        if (!n) {
          r.err = n.error();
          break;
        }
        if (*n == 0) {
          r.end = true;
          break;
        }
        pos_ = 0;
        end_ = *n;
      }
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      // The piece includes the newline when there is one, so the newline counts towards the limit:
      // a line of exactly 67108864 bytes (64 << 20), newline included, still passes, and one byte
      // more is over.
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
      count += take;
      pos_ += take;
      // Past the limit the line is dropped as it arrives: what was kept goes
      // before the piece that crosses it is copied, so an over-long line
      // never holds more than the limit.
      if (!over && count > kMaxLineBytes) {
        over = true;
        // Swapping with an empty string gives the memory back, whereas clear() may keep the
        // capacity.
        std::string().swap(r.line);
      }
      if (!over) r.line.append(start, take);
      // An over-long line is still read up to its newline, so the next call starts at a fresh line
      // and not in the middle of the dropped one.
      if (nl) break;
    }
    if (over) r.line = kTooLarge;
    return r;
  }

 private:
  const ReadFunc& in_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace

struct Server::request {
  std::string id;  // raw JSON text; empty when there was none
  std::string method;
  std::string params;
};

// A method's outcome: a result, or a JSON-RPC error (code not 0).
struct Server::dispatched {
  Json result{};
  int code = 0;
  std::string message{};
  std::string resultText{};  // the result already encoded; used when not empty
};

Json defaultFormatToolError(const Err& err) {
  Json o = Json::object();
  if (!err) {
    o["code"] = "error";
    return o;
  }
  // A coded error is found under wrapping too; its own message is used then, and the text added by
  // the wrapping is left out.
  if (auto e = AsError(err)) {
    o["code"] = e->Code;
    o["message"] = e->Message;
    if (!e->Hint.empty()) o["hint"] = e->Hint;
    return o;
  }
  o["code"] = "error";
  o["message"] = err.Text();
  return o;
}

Err Server::Serve(const Context& ctx, std::istream* in) {
  if (in == nullptr) return MakeError("tw mcp needs stdin");
  return Serve(ctx, [in](char* buf, size_t n) -> Result<size_t> {
    // What is buffered already, else block for one byte: a reply must not
    // wait for a full buffer.
    std::streamsize got = in->readsome(buf, static_cast<std::streamsize>(n));
    if (got > 0) return static_cast<size_t>(got);
    // readsome can itself discover the end and set eofbit, so this is checked before the blocking
    // read.
    if (in->eof()) return size_t{0};
    // Blocks until one byte arrives; whatever came in with it is picked up by readsome on the next
    // call.
    in->read(buf, 1);
    if (in->gcount() > 0) return static_cast<size_t>(in->gcount());
    if (in->eof()) return size_t{0};
    return MakeError("reading standard input failed");
  });
}

// Lines are handled one after another on the calling thread, so a slow tool call holds up the
// requests behind it.
Err Server::Serve(const Context& ctx, const ReadFunc& in) {
  if (!in) return MakeError("tw mcp needs stdin");
  lineReader reader(in);
  for (;;) {
    lineRead r = reader.next();
    // The line is handled before end and err are looked at, so a last request without a newline is
    // still answered, even when the read after it failed.
    if (!blank(r.line)) handleLine(ctx, r.line);
    if (r.end) return {};
    if (r.err) return r.err;
  }
}

void Server::handleLine(const Context& ctx, std::string_view line) {
  auto members = objectMembers(line);
  request req;
  Err bad = members ? Err() : members.error();
  if (members) {
    // The id stays raw JSON text so that it can be echoed exactly: 7 goes back as 7, and "a" keeps
    // its quotes.
    req.id = std::string(member(*members, "id"));
    req.params = std::string(member(*members, "params"));
    auto method = memberString("method", member(*members, "method"));
    auto version = memberString("jsonrpc", member(*members, "jsonrpc"));
    if (!method) bad = method.error();
    if (!version) bad = version.error();
    if (method && *method) req.method = **method;
  }
  if (bad) {
    reply("null", dispatched{.code = -32700, .message = "not JSON: " + bad.Text()});
    return;
  }
  if (req.method == "tw/too-large") {
    reply("null", dispatched{.code = -32600, .message = fmt::format("message over {} bytes", kMaxLineBytes)});
    return;
  }
  // Dispatch comes before the id check, so a tools/call sent as a notification still runs its
  // tool.
  dispatched d = dispatch(ctx, req);
  // A request without an id is a notification: no reply, whatever happened.
  if (!req.id.empty()) reply(req.id, d);
}

Server::dispatched Server::dispatch(const Context& ctx, const request& req) {
  const std::string& m = req.method;
  if (m == "ping" || m == "notifications/initialized" || m == "notifications/cancelled") {
    return {.result = Json::object()};
  }
  if (m == "initialize") return {.result = initializeResult(req.params)};
  if (m == "tools/list") {
    // A list that cannot be encoded goes the general way, to its error.
    if (const std::string& text = toolsListText(); !text.empty()) return {.resultText = text};
    return {.result = toolsListResult()};
  }
  if (m == "tools/call") return callTool(ctx, req.params);
  return {.code = -32601, .message = "method not found: " + m};
}

Json Server::initializeResult(std::string_view params) const {
  std::string asked;
  if (auto members = objectMembers(params)) {
    if (auto v = memberString("protocolVersion", member(*members, "protocolVersion")); v && *v) asked = **v;
  }
  // Starts from the default and changes it only on an exact match: a client asking for 2024-11-05
  // gets that, while one asking for an unlisted version, or for none, gets 2025-06-18.
  std::string chosen = kProtocolVersions[0];
  for (const char* v : kProtocolVersions) {
    if (asked == v) chosen = v;
  }
  Json r = Json::object();
  r["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  r["instructions"] = kInstructions;
  r["protocolVersion"] = chosen;
  r["serverInfo"] = Json{{"name", "tarnwick"}, {"version", Version}};
  return r;
}

// Failures take two forms. Unusable params or an unknown tool become a JSON-RPC error (-32602); a
// tool that ran and failed becomes an ordinary result with isError true, whose body describes the
// error.
Server::dispatched Server::callTool(const Context& ctx, std::string_view params) {
  std::string name;
  std::string args;
  {
    auto members = params.empty() ? Result<std::map<std::string, std::string>>(MakeError("unexpected end of JSON input"))
                                  : objectMembers(params);
    Err bad = members ? Err() : members.error();
    if (members) {
      auto n = memberString("name", member(*members, "name"));
      if (!n) bad = n.error();
      else if (*n) name = **n;
      // Kept as raw text and handed on undecoded; the tool does its own decoding.
      args = std::string(member(*members, "arguments"));
    }
    if (bad) return {.code = -32602, .message = "tools/call params: " + bad.Text()};
  }
  const Tool* tool = nullptr;
  // The first match wins, so a later tool with the same name is never reached.
  for (const auto& t : Tools) {
    if (t.Name == name) {
      tool = &t;
      break;
    }
  }
  if (tool == nullptr) return {.code = -32602, .message = "no tool named " + name};
  if (blank(args) || args == "null") args = "{}";

  auto start = Clock::now();
  // Calling an empty std::function would throw, so a tool without one is turned into an ordinary
  // tool error.
  Result<Json> out = tool->Call ? tool->Call(ctx, args) : Result<Json>(MakeError("tool has no implementation"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

  Json record = Json::object();
  record["duration_ms"] = ms;
  if (!out) record["error"] = out.error().Text();
  record["ok"] = out.ok();
  record["tool"] = name;

  Json value;
  if (out) {
    value = SortedKeys(*out);
  } else {
    Json body = FormatError ? FormatError(out.error()) : defaultFormatToolError(out.error());
    value = Json::object();
    value["error"] = SortedKeys(body);
  }
  // Sent before the result is encoded, so ok tells whether the tool succeeded, not whether its
  // reply could be written: a result holding NaN is traced as ok and still answered with an error.
  if (Trace) Trace(std::move(record));

  // The same value is sent twice, as indented text here and as structuredContent below. If it
  // cannot be encoded, the text becomes a small hand-built error object instead.
  auto text = MarshalJSON(value, {.indent = 2, .trailingNewline = false});
  std::string shown = text ? *text : R"({"error":{"message":)" + GoQuote(text.error().Text()) + "}}";
  Json content = Json::object();
  content["text"] = std::move(shown);
  content["type"] = "text";
  Json result = Json::object();
  result["content"] = Json::array({std::move(content)});
  result["isError"] = !out.ok();
  // Must come after the text is made, since it moves value away. A result that is an array or a
  // plain value is sent as text only.
  if (value.is_object()) result["structuredContent"] = std::move(value);
  return {.result = std::move(result)};
}

Json Server::toolsListResult() const {
  Json tools = Json::array();
  for (const auto& t : Tools) {
    Json o = Json::object();
    o["name"] = t.Name;
    o["description"] = t.Description;
    o["inputSchema"] = SortedKeys(t.InputSchema);
    tools.push_back(std::move(o));
  }
  Json result = Json::object();
  result["tools"] = std::move(tools);
  return result;
}

const std::string& Server::toolsListText() {
  // Runs once per server, even if the encoding fails, so Tools must be complete before the first
  // tools/list; tools added later would not show up.
  std::call_once(toolsOnce_, [this] {
    auto enc = MarshalJSON(toolsListResult(), kCompact);
    if (enc) toolsListText_ = std::move(*enc);
  });
  return toolsListText_;
}

// Puts the reply together from text because id is already JSON. The body is encoded before
// anything is written, so a failed encoding can still be replaced by a whole -32603 reply.
void Server::reply(std::string_view id, const dispatched& d) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += id;
  Result<std::string> enc = std::string();
  if (d.code != 0) {
    enc = MarshalJSON(errorObject(d.code, d.message), kCompact);
  } else if (!d.resultText.empty()) {
    enc = d.resultText;
  } else {
    enc = MarshalJSON(d.result, kCompact);
  }
  if (!enc) {
    // Answered with the request's id, so the client can match it.
    line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":-32603,"message":)" +
           GoQuote(enc.error().Text()) + "}}";
  } else {
    line += d.code != 0 ? R"(,"error":)" : R"(,"result":)";
    line += *enc;
    line += "}";
  }
  line += "\n";
  // Held only for the write, so lines from concurrent calls cannot mix. A write error is dropped,
  // and the serving loop goes on.
  std::lock_guard<std::mutex> lock(outMu_);
  if (Out) (void)Out(line);
}

}  // namespace tw::mcpserver
