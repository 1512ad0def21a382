// Member-by-member reading of JSON objects.
#include "mcpserver/json_members.h"

#include "base/json_scan.h"
#include "base/text.h"

namespace tw::mcpserver {
namespace {

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// The fast path: one scan that records where each member's value lies.
bool scanMembers(std::string_view text, std::map<std::string, std::string>* out) {
  JSONScanner sc(text);
  if (!sc.beginObject()) return false;
  std::string key;
  while (sc.nextMember(&key)) {
    sc.peek();
    size_t start = sc.offset();
    if (!sc.skipValue()) return false;
    (*out)[key] = std::string(text.substr(start, sc.offset() - start));
  }
  return sc.ok() && sc.finish();
}

Result<Json> parseMember(std::string_view name, std::string_view raw) {
  auto v = ParseJSON(raw);
  if (!v) return Errorf("{}: {}", name, v.error().Text());
  return v;
}

}  // namespace

Result<std::map<std::string, std::string>> objectMembers(std::string_view text) {
  std::map<std::string, std::string> out;
  if (scanMembers(text, &out)) return out;
  // The scanner takes only the common form; the parser gives the error, or
  // the members of what the scanner did not take (invalid UTF-8, deep
  // nesting).
  auto doc = ParseJSON(text);
  if (!doc) {
    // The parser quotes everything it read; a reply must not echo a whole
    // request back.
    std::string text(TrimPrefix(doc.error().Text(), "invalid JSON: "));
    if (size_t cut = text.find("; last read:"); cut != std::string::npos) text.resize(cut);
    return MakeError(text);
  }
  if (!doc->is_object()) return Errorf("cannot decode a JSON {} as an object", kindOf(*doc));
  out.clear();
  for (const auto& [k, v] : doc->items()) out[k] = EncodeJSON(v, {.indent = -1, .trailingNewline = false});
  return out;
}

std::string_view member(const std::map<std::string, std::string>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

Result<std::optional<std::string>> memberString(std::string_view name, std::string_view raw) {
  if (raw.empty() || raw == "null") return std::optional<std::string>();
  if (raw.front() != '"') {
    auto v = parseMember(name, raw);
    if (!v) return v.error();
    return Errorf("{}: want a string, got {}", name, kindOf(*v));
  }
  auto v = parseMember(name, raw);
  if (!v) return v.error();
  return std::optional<std::string>(v->get<std::string>());
}

Result<int64_t> memberInt(std::string_view name, std::string_view raw) {
  if (raw.empty() || raw == "null") return int64_t{0};
  auto v = parseMember(name, raw);
  if (!v) return v.error();
  // A number from 2^63 on (what a JavaScript client sends for a huge one,
  // 9223372036854776000) reads as unsigned and would wrap to a negative.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Errorf("{}: number {} out of range", name, raw);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return Errorf("{}: want an integer, got {}", name, raw);
  return Errorf("{}: want an integer, got {}", name, kindOf(*v));
}

Result<bool> memberBool(std::string_view name, std::string_view raw) {
  if (raw.empty() || raw == "null") return false;
  if (raw == "true") return true;
  if (raw == "false") return false;
  auto v = parseMember(name, raw);
  if (!v) return v.error();
  return Errorf("{}: want true or false, got {}", name, kindOf(*v));
}

}  // namespace tw::mcpserver
