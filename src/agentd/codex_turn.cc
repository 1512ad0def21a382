// One turn of the codex app server: its notifications become RuntimeEvents
// (streamed text coalesced per item), and its outcome is handed over once.
#include <optional>

#include "agentd/codex_client.h"
#include "base/json_scan.h"
#include "base/strings.h"

namespace tw::agentd {

namespace {

const Json* member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A string member: false when present with another type.
bool stringMember(const Json& obj, const char* name, std::string* out) {
  const Json* v = member(obj, name);
  if (!v) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// The delta and item id of a delta notification's params; false when the
// params are not an object or either member is there with another type. A
// delta arrives for every piece of streamed text: the usual shape (string
// members) is scanned, anything else goes to the general parser.
bool deltaMembers(std::string_view params, std::string* delta, std::string* itemID) {
  JSONScanner s(params);
  std::string key, d, id;
  bool fast = s.beginObject();
  while (fast && s.nextMember(&key)) {
    std::string* out = key == "delta" ? &d : key == "itemId" ? &id : nullptr;
    fast = out ? s.peek() == '"' && s.readString(out) : s.skipValue();
  }
  if (fast && s.ok() && s.finish()) {
    *delta = std::move(d);
    *itemID = std::move(id);
    return true;
  }
  auto doc = ParseJSON(params);
  if (!doc || !doc->is_object()) return false;
  return stringMember(*doc, "delta", delta) && stringMember(*doc, "itemId", itemID);
}

}  // namespace

std::optional<CodexItem> DecodeCodexItem(std::string_view raw) {
  auto doc = ParseJSON(raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  CodexItem item;
  std::string ignored;
  for (auto [name, out] : {std::pair{"id", &item.id}, {"type", &item.type}, {"text", &item.text},
                           {"command", &item.command}, {"server", &item.server}, {"tool", &item.tool},
                           {"query", &item.query}, {"aggregatedOutput", &ignored}, {"status", &ignored}}) {
    if (!stringMember(*doc, name, out)) return std::nullopt;
  }
  if (const Json* code = member(*doc, "exitCode"); code && !code->is_number_integer()) return std::nullopt;
  if (const Json* changes = member(*doc, "changes")) {
    if (!changes->is_array()) return std::nullopt;
    for (const Json& c : *changes) {
      if (c.is_null()) {
        item.changePaths.emplace_back();
        continue;
      }
      if (!c.is_object()) return std::nullopt;
      std::string path, kind;
      if (!stringMember(c, "path", &path) || !stringMember(c, "kind", &kind)) return std::nullopt;
      item.changePaths.push_back(path);
    }
  }
  return item;
}

std::string CodexItemLabel(const CodexItem& item) {
  const std::string& t = item.type;
  if (t == "todoList") return "todo list";
  if (t == "webSearch") {
    std::string q = TrimSpace(item.query);
    return q.empty() ? "web search" : "search: " + q;
  }
  if (t == "fileChange" || t == "patchApply") {
    std::vector<std::string> paths;
    for (const auto& p : item.changePaths) {
      if (!TrimSpace(p).empty()) paths.push_back(p);
    }
    return paths.empty() ? "file change" : "edit " + Join(paths, ", ");
  }
  if (t == "mcpToolCall") {
    std::string label = item.server.empty() ? TrimSpace(item.tool) : TrimSpace(item.server) + "." + TrimSpace(item.tool);
    return label.empty() ? "tool call" : label;
  }
  if (t == "commandExecution") return TrimSpace(item.command);
  std::string text = TrimSpace(item.text);
  return text.empty() ? TrimSpace(item.type) : text;
}

std::string CodexErrorMessage(std::string_view raw) {
  if (raw.empty()) return "agent runtime reported an error";
  if (auto doc = ParseJSON(raw)) {
    if (doc->is_string() && !TrimSpace(doc->get<std::string>()).empty()) return doc->get<std::string>();
    if (doc->is_object()) {
      std::string msg;
      if (stringMember(*doc, "message", &msg) && !TrimSpace(msg).empty()) return msg;
    }
  }
  return TrimSpace(raw);
}

CodexTurn::CodexTurn(RuntimeEmitFunc emit, std::shared_ptr<DaemonClock> clock, std::function<void()> wake)
    : emit_(std::move(emit)), clock_(clock ? std::move(clock) : std::make_shared<RealClock>()), wake_(std::move(wake)) {}

void CodexTurn::HandleNotification(std::string_view method, std::string_view params) {
  // Nothing of a finished turn is passed on, late notifications included.
  if (done()) return;
  if (method == "item/agentMessage/delta") {
    accumulate(params, "message_delta");
  } else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    accumulate(params, "reasoning_delta");
  } else if (method == "item/completed") {
    itemCompleted(params);
  } else if (method == "turn/completed") {
    finish({});
  } else if (method == "error") {
    runtimeError(params);
  }
}

void CodexTurn::accumulate(std::string_view params, const char* type) {
  std::string delta, itemID;
  if (!deltaMembers(params, &delta, &itemID) || itemID.empty()) return;
  auto [it, fresh] = accum_.try_emplace(itemID);
  DeltaAccum& acc = it->second;
  if (fresh) acc.typ = type;
  // An item's text cannot be longer than a line: past that its completion
  // would end reading anyway, so the text stops growing there.
  if (acc.buf.size() < kCodexMaxLine) acc.buf.append(delta, 0, kCodexMaxLine - acc.buf.size());
  if (acc.flushed && clock_->Now() - acc.lastFlush < kCodexDeltaInterval) return;
  acc.flushed = true;
  RuntimeEvent ev;
  ev.Role = "agent";
  ev.Type = type;
  ev.Text = acc.buf;
  ev.ItemID = itemID;
  ev.Ephemeral = true;
  if (emit_) emit_(std::move(ev));
  // The pause counts from the end of the emit: an update of a long text can
  // take longer than the pause, and counted from its start every later delta
  // would send the whole text again.
  acc.lastFlush = clock_->Now();
}

void CodexTurn::itemCompleted(std::string_view params) {
  std::string itemJSON = RawJSONMember(params, "item");
  if (itemJSON.empty() || itemJSON == "null") return;
  auto item = DecodeCodexItem(itemJSON);
  if (!item) return;
  accum_.erase(item->id);
  RuntimeEvent ev;
  ev.ItemID = item->id;
  const std::string& t = item->type;
  if (t == "userMessage") return;
  if (t == "agentMessage" || t == "reasoning") {
    std::string text = TrimSpace(item->text);
    if (text.empty()) return;
    ev.Role = "agent";
    ev.Type = t == "agentMessage" ? "message" : "reasoning";
    ev.Text = std::move(text);
    if (t == "reasoning") ev.Data = std::move(itemJSON);
  } else if (t == "commandExecution" || t == "fileChange" || t == "patchApply" || t == "mcpToolCall" ||
             t == "webSearch" || t == "todoList") {
    ev.Role = "tool";
    ev.Type = "tool_call";
    ev.Text = CodexItemLabel(*item);
    ev.Data = std::move(itemJSON);
  } else {
    ev.Role = "agent";
    ev.Type = "delta";
    ev.Text = CodexItemLabel(*item);
    ev.Data = std::move(itemJSON);
  }
  if (emit_) emit_(std::move(ev));
}

void CodexTurn::runtimeError(std::string_view params) {
  std::string raw = RawJSONMember(params, "error");
  if (raw == "null") raw.clear();
  std::string msg = CodexErrorMessage(raw);
  RuntimeEvent ev;
  ev.Role = "system";
  ev.Type = "error";
  ev.Text = msg;
  ev.Data = raw;
  if (emit_) emit_(std::move(ev));
  finish(MakeError("codex turn error: " + msg));
}

void CodexTurn::finish(Err err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_.load()) return;
    outcome_ = std::move(err);
    done_.store(true);
  }
  if (wake_) wake_();
}

bool CodexTurn::claim(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (id_.empty()) id_ = id;
  return id_ == id;
}

void CodexTurn::setID(std::string id) {
  std::lock_guard<std::mutex> lock(mu_);
  id_ = std::move(id);
}

std::string CodexTurn::id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return id_;
}

Err CodexTurn::outcome() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outcome_;
}

}  // namespace tw::agentd
