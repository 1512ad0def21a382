// The JSON writer (Go encoding/json's output forms), parsing, the decoded
// JSON form and output-record building.
#include "base/json.h"

#include <algorithm>
#include <cmath>

#include "base/json_stream.h"
#include "base/number_format.h"
#include "base/text.h"

namespace tw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Appends `s` as a quoted JSON string. The result is valid UTF-8 even when `s` is not, because
// each invalid byte becomes an escape.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  // Bytes from 0x80 up are not plain: they must be decoded, to find invalid ones and the two line
  // separators.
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
    // Size 1 marks an undecodable byte. A genuine U+FFFD in the input takes three bytes and is
    // copied as it stands.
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

// Three bytes make four characters of 6 bits each: "Man" gives "TWFu". A rest of one or two bytes
// is filled up with zero bits and padded with '=': "M" gives "TQ==", "Ma" gives "TWE=".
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

}  // namespace

// Without a sink the whole text gathers in out_.
JSONStreamWriter::JSONStreamWriter(const JSONWriteOptions& opts) : opts_(opts) {}

// Only the sink's address is kept, so the stream must outlive the writing.
JSONStreamWriter::JSONStreamWriter(std::ostream& sink, const JSONWriteOptions& opts) : opts_(opts), sink_(&sink) {}

void JSONStreamWriter::newline(size_t depth) {
  // A negative indent means compact output; 0 still breaks lines but adds no spaces. With indent
  // 2, depth 2 gives four spaces.
  if (opts_.indent < 0) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(opts_.indent) * depth, ' ');
}

// In an array, each element after a comma and on a line of its own; in an
// object, Key has placed the value already.
void JSONStreamWriter::beforeValue() {
  // Key has written the comma, the line break and the colon, and counted the member; doing it
  // again here would split the name from its value.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A value at the top level has no container, so no comma or indentation.
  if (open_.empty()) return;
  frame& f = open_.back();
  if (f.count++ > 0) out_ += ',';
  newline(open_.size());
}

void JSONStreamWriter::afterValue() {
  // Flushing happens only after a value, in pieces of at least kFlushBytes, so a large document
  // need not sit in memory whole. The rest goes out in Finish, which must therefore be called.
  if (sink_ != nullptr && out_.size() >= kFlushBytes) {
    sink_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
    out_.clear();
  }
}

void JSONStreamWriter::begin(bool object) {
  beforeValue();
  out_ += object ? '{' : '[';
  open_.push_back({object});
}

void JSONStreamWriter::end(char close) {
  // Taken before the pop, while the break below uses the depth after it, so the closing bracket
  // lines up with the line that opened the container.
  size_t count = open_.back().count;
  open_.pop_back();
  // An empty one stays on its line: [] and {}.
  if (count > 0) newline(open_.size());
  out_ += close;
  afterValue();
}

void JSONStreamWriter::BeginObject() { begin(true); }
void JSONStreamWriter::EndObject() { end('}'); }
void JSONStreamWriter::BeginArray() { begin(false); }
void JSONStreamWriter::EndArray() { end(']'); }

// Needs an open object, and exactly one value must follow: afterKey_ stays set until that value
// takes it.
void JSONStreamWriter::Key(std::string_view name) {
  frame& f = open_.back();
  if (f.count++ > 0) out_ += ',';
  newline(open_.size());
  AppendJSONString(out_, name, opts_.escapeHTML);
  out_ += opts_.indent < 0 ? ":" : ": ";
  afterKey_ = true;
}

void JSONStreamWriter::String(std::string_view s) {
  beforeValue();
  AppendJSONString(out_, s, opts_.escapeHTML);
  afterValue();
}

void JSONStreamWriter::Int(int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  afterValue();
}

void JSONStreamWriter::Uint(uint64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  afterValue();
}

void JSONStreamWriter::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  afterValue();
}

void JSONStreamWriter::Null() {
  beforeValue();
  out_ += "null";
  afterValue();
}

void JSONStreamWriter::Float(double f) {
  beforeValue();
  // JSON has no NaN or infinity. A null holds the place so the text stays well formed, and the
  // first such value is remembered for Finish to report.
  if (!std::isfinite(f)) {
    if (!unsupported_) unsupported_ = FormatFloat(f, 'g');
    out_ += "null";
  } else {
    out_ += FormatJSONFloat(f);
  }
  afterValue();
}

// Recurses once per nesting level, through the same public calls a streaming caller uses, so
// commas and indentation come from one place.
void JSONStreamWriter::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      Null();
      break;
    case Json::value_t::boolean:
      Bool(v.get<bool>());
      break;
    case Json::value_t::number_integer:
      Int(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      Uint(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      Float(v.get<double>());
      break;
    case Json::value_t::string:
      String(v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      // Go writes byte slices as base64 text.
      beforeValue();
      // HTML escaping can stay off: the base64 alphabet has no '<', '>' or '&'.
      AppendJSONString(out_, base64(v.get_binary()), false);
      afterValue();
      break;
    case Json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      EndArray();
      break;
    case Json::value_t::object: {
      BeginObject();
      if (opts_.sortKeys) {
        // Pointers to the members are sorted, so no key or value is copied. Names compare as plain
        // bytes, which puts "B" before "a".
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (const auto& [key, val] : members) {
          Key(*key);
          Value(*val);
        }
      } else {
        for (auto it = v.begin(); it != v.end(); ++it) {
          Key(it.key());
          Value(it.value());
        }
      }
      EndObject();
      break;
    }
  }
}

Err JSONStreamWriter::Finish() {
  // Added before the last write so that it reaches the sink too.
  if (opts_.trailingNewline) out_ += '\n';
  if (sink_ != nullptr) {
    sink_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
    out_.clear();
    sink_->flush();
  }
  // An unsupported number is reported ahead of a failed write. The text, with its null, has been
  // written by then.
  if (unsupported_) return Errorf("json: unsupported value: {}", *unsupported_);
  if (sink_ != nullptr && !*sink_) return MakeError("write error");
  return {};
}

namespace {

// Rebuilds the value with the members of each object in name order, at every depth. With
// `numbersAsDoubles` it also gives the form that encoding and then decoding would: integers as
// doubles, binary as base64 text, invalid UTF-8 replaced.
Json sortedCopy(const Json& v, bool numbersAsDoubles) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      Json out = Json::object();
      for (const auto& [key, val] : members) {
        // Assigning by name keeps one member per name, so names that become equal after the
        // replacement are merged.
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
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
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

// Drops Finish's error, so a NaN or infinity shows up as null; MarshalJSON refuses the same value.
std::string EncodeJSON(const Json& value, const JSONWriteOptions& opts) {
  JSONStreamWriter w(opts);
  w.Value(value);
  (void)w.Finish();
  return std::move(w).Take();
}

Result<std::string> MarshalJSON(const Json& value, const JSONWriteOptions& opts) {
  JSONStreamWriter w(opts);
  w.Value(value);
  if (Err err = w.Finish()) return err;
  return std::move(w).Take();
}

Err WriteJSONTo(std::ostream& out, const Json& value, const JSONWriteOptions& opts) {
  // The whole text is made first, so an unsupported value fails before anything reaches `out`.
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
  // The `true` makes the builder throw on a syntax error; parseAs catches that.
  explicit boundedDOM(J& result) : Base(result, true) {}
  // The depth is checked before the base class adds the container, so the tree itself stays within
  // the limit.
  bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_array() { return --depth_, Base::end_array(); }
  // A negative integer of value zero can only be "-0": kept as the number
  // it writes back as (-0), not as the integer 0, as a decoder reading
  // every number as a double keeps it.
  bool number_integer(typename J::number_integer_t v) {
    if (v == 0) return Base::number_float(-0.0, "-0");
    return Base::number_integer(v);
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  bool deeper() {
    // Depth 10000 passes and the next opening bracket is refused. Returning false stops the parser
    // there, so the flag keeps its value for parseBounded.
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
  // Syntax errors leave by exception, so a false result with the flag set means the nesting limit
  // was hit.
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
      // Skips the "] " as well, leaving "parse error at ..." to follow our own prefix.
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return MakeError("invalid JSON: " + std::string(what));
  }
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) { return parseAs<Json>(text); }

Result<SortedJson> ParseSortedJSON(std::string_view text) { return parseAs<SortedJson>(text); }

// Does not look for an existing `name`: the caller must pass one the object lacks, or it will
// appear twice.
void AppendMember(Json& object, std::string name, Json value) {
  // Anything but an object, null included, is replaced by an empty object and its content is lost.
  if (!object.is_object()) object = Json::object();
  // ordered_map is a vector of pairs underneath; its own emplace searches.
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::move(name), std::move(value));
}

Json JSONForm(const Json& value) { return sortedCopy(value, true); }

Json SortedKeys(const Json& value) { return sortedCopy(value, false); }

// Says what AddOmitEmpty leaves out: null, false, zero, and empty text, bytes, arrays or objects.
// Only the value itself counts, so [0] and {"a":null} are not empty.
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
      // Negative zero compares equal to 0 and so is empty; NaN does not.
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
  // Adding a name again replaces its value instead of making a second member.
  obj_[name] = std::move(value);
  return *this;
}

JSONObject& JSONObject::AddOmitEmpty(const std::string& name, Json value) {
  // An empty value changes nothing, so a member already set under this name keeps its earlier
  // value.
  if (!JSONIsEmpty(value)) obj_[name] = std::move(value);
  return *this;
}

}  // namespace tw
