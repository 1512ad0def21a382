// The JSON writer (Go encoding/json's output forms), parsing, the decoded
// JSON form and output-record building.
#include "base/json.h"

#include <algorithm>
#include <cmath>

#include "base/number_format.h"
#include "base/text.h"

namespace tw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  auto plain = [escapeHTML](unsigned char b) {
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && !(escapeHTML && (b == '<' || b == '>' || b == '&'));
  };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (plain(b)) {
      // A run of bytes that need no escape goes in at once.
      size_t j = i + 1;
      while (j < s.size() && plain(static_cast<unsigned char>(s[j]))) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      continue;
    }
    auto d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON, but they end lines in JavaScript source.
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
}

namespace {

std::string base64(const Json::binary_t& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(n >> k) & 0x3F];
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 0x3F];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 0x3F];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += kAlphabet[(n >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

class Writer {
 public:
  explicit Writer(const JSONWriteOptions& opts) : opts_(opts) {}

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        break;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        break;
      case Json::value_t::number_float: {
        double f = v.get<double>();
        if (!std::isfinite(f)) {
          if (!unsupported) unsupported = FormatFloat(f, 'g');
          out += "null";
        } else {
          out += FormatJSONFloat(f);
        }
        break;
      }
      case Json::value_t::string:
        AppendJSONString(out, v.get_ref<const std::string&>(), opts_.escapeHTML);
        break;
      case Json::value_t::binary:
        // Go writes byte slices as base64 text.
        AppendJSONString(out, base64(v.get_binary()), false);
        break;
      case Json::value_t::array:
        array(v, depth);
        break;
      case Json::value_t::object:
        object(v, depth);
        break;
    }
  }

  std::string out;
  std::optional<std::string> unsupported;  // the first NaN or infinity met

 private:
  void newline(int depth) {
    if (opts_.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(opts_.indent) * depth, ' ');
  }

  void array(const Json& v, int depth) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      value(e, depth + 1);
    }
    newline(depth);
    out += ']';
  }

  void object(const Json& v, int depth) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (opts_.sortKeys) {
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out += '{';
    bool first = true;
    for (const auto& [key, val] : members) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      AppendJSONString(out, *key, opts_.escapeHTML);
      out += opts_.indent < 0 ? ":" : ": ";
      value(*val, depth + 1);
    }
    newline(depth);
    out += '}';
  }

  const JSONWriteOptions& opts_;
};

Json sortedCopy(const Json& v, bool numbersAsDoubles) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      Json out = Json::object();
      for (const auto& [key, val] : members) {
        out[numbersAsDoubles ? ReplaceInvalidUTF8(*key) : *key] = sortedCopy(*val, numbersAsDoubles);
      }
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(sortedCopy(e, numbersAsDoubles));
      return out;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return numbersAsDoubles ? Json(v.get<double>()) : v;
    case Json::value_t::string:
      // Encoding then decoding turns invalid UTF-8 into U+FFFD.
      return numbersAsDoubles ? Json(ReplaceInvalidUTF8(v.get_ref<const std::string&>())) : v;
    case Json::value_t::binary:
      return numbersAsDoubles ? Json(base64(v.get_binary())) : v;
    default:
      return v;
  }
}

}  // namespace

std::string EncodeJSON(const Json& value, const JSONWriteOptions& opts) {
  Writer w(opts);
  w.value(value, 0);
  if (opts.trailingNewline) w.out += '\n';
  return std::move(w.out);
}

Result<std::string> MarshalJSON(const Json& value, const JSONWriteOptions& opts) {
  Writer w(opts);
  w.value(value, 0);
  if (w.unsupported) return Errorf("json: unsupported value: {}", *w.unsupported);
  if (opts.trailingNewline) w.out += '\n';
  return std::move(w.out);
}

Err WriteJSONTo(std::ostream& out, const Json& value, const JSONWriteOptions& opts) {
  auto text = MarshalJSON(value, opts);
  if (!text) return text.error();
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  out.flush();
  if (!out) return MakeError("write error");
  return {};
}

namespace {

// As deep as a standard decoder nests. The parser itself keeps its own
// stack, but copying, writing and comparing a document recurse: a deeper one
// from outside would overflow the thread's stack later.
constexpr size_t kMaxJSONNesting = 10000;

// The library's tree builder, refusing documents nested too deeply.
template <class J>
class boundedDOM : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  explicit boundedDOM(J& result) : Base(result, true) {}
  bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_array() { return --depth_, Base::end_array(); }
  bool tooDeep() const { return tooDeep_; }

 private:
  bool deeper() {
    tooDeep_ = ++depth_ > kMaxJSONNesting;
    return !tooDeep_;
  }
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

template <class J>
Result<J> parseBounded(std::string_view text) {
  J result;
  boundedDOM<J> dom(result);
  if (!J::sax_parse(text, &dom) && dom.tooDeep()) {
    return MakeError("invalid JSON: nested deeper than " + std::to_string(kMaxJSONNesting) + " levels");
  }
  return result;
}

template <class J>
Result<J> parseAs(std::string_view text) {
  try {
    // Go's decoder takes invalid UTF-8 inside strings as U+FFFD; the parser
    // here would refuse it.
    if (!ValidUTF8(text)) return parseBounded<J>(ReplaceInvalidUTF8(text));
    return parseBounded<J>(text);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with("[json.exception.")) {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return MakeError("invalid JSON: " + std::string(what));
  }
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) { return parseAs<Json>(text); }

Result<SortedJson> ParseSortedJSON(std::string_view text) { return parseAs<SortedJson>(text); }

void AppendMember(Json& object, std::string name, Json value) {
  if (!object.is_object()) object = Json::object();
  // ordered_map is a vector of pairs underneath; its own emplace searches.
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::move(name), std::move(value));
}

Json JSONForm(const Json& value) { return sortedCopy(value, true); }

Json SortedKeys(const Json& value) { return sortedCopy(value, false); }

bool JSONIsEmpty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    case Json::value_t::binary:
      return value.get_binary().empty();
  }
  return false;
}

JSONObject& JSONObject::Add(const std::string& name, Json value) {
  obj_[name] = std::move(value);
  return *this;
}

JSONObject& JSONObject::AddOmitEmpty(const std::string& name, Json value) {
  if (!JSONIsEmpty(value)) obj_[name] = std::move(value);
  return *this;
}

}  // namespace tw
