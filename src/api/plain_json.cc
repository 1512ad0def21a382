// The plain JSON form of API messages, by reflection.
#include "api/plain_json.h"

#include <map>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/core/v1/common.pb.h"

namespace tw::api {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Builds a JSON tree from a protobuf message by walking its descriptor, and holds the enum and
// base64 encoders that go with it. PlainJSON decides field by field what is written and hands the
// value to mapValue or fieldValue; fieldValue calls PlainJSON again for a nested message, so the
// recursion follows the nesting. An enum number without a declared name stays a number in the tree
// but becomes decimal text in EnumText. No state is kept between calls.
Json enumValue(const pb::EnumDescriptor& type, int number) {
  if (const pb::EnumValueDescriptor* v = type.FindValueByNumber(number)) return v->name();
  return number;
}

// One value of a field: the element at `index` of a repeated field, or the
// singular value when index is negative.
Json fieldValue(const pb::Message& m, const FD* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  // Reflection has separate getters for repeated and singular fields and aborts on the wrong kind,
  // so the sign of index has to match the field.
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FD::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FD::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FD::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FD::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FD::CPPTYPE_FLOAT:
      // Widening is exact, so a float set to 0.1 goes in as the double 0.10000000149011612.
      return static_cast<double>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FD::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FD::CPPTYPE_ENUM:
      // Read as a plain int, so that a number the schema does not declare reaches enumValue
      // unchanged.
      return enumValue(*f->enum_type(), rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FD::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // Strings and bytes share one cpp_type; only type() tells them apart. Bytes need not be
      // valid UTF-8, which JSON text requires, hence the encoding.
      if (f->type() == FD::TYPE_BYTES) return Base64(s);
      return s;
    }
    case FD::CPPTYPE_MESSAGE:
      return PlainJSON(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

// Whether a scalar without presence holds its zero value.
bool isZero(const pb::Message& m, const FD* f) {
  // Uses the singular getters only, so maps and repeated fields must be sorted out before the
  // call, as PlainJSON does.
  const pb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return r->GetInt32(m, f) == 0;
    case FD::CPPTYPE_INT64: return r->GetInt64(m, f) == 0;
    case FD::CPPTYPE_UINT32: return r->GetUInt32(m, f) == 0;
    case FD::CPPTYPE_UINT64: return r->GetUInt64(m, f) == 0;
    // Compared by value: -0.0 counts as zero and is left out, while NaN equals nothing and is
    // written.
    case FD::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0;
    case FD::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0;
    case FD::CPPTYPE_BOOL: return !r->GetBool(m, f);
    case FD::CPPTYPE_ENUM: return r->GetEnumValue(m, f) == 0;
    case FD::CPPTYPE_STRING: return r->GetString(m, f).empty();
    case FD::CPPTYPE_MESSAGE: return !r->HasField(m, f);
  }
  return true;
}

// A map field as an object sorted by key (keys in their text form).
Json mapValue(const pb::Message& m, const FD* f) {
  const pb::Reflection* r = m.GetReflection();
  const FD* keyField = f->message_type()->map_key();
  const FD* valueField = f->message_type()->map_value();
  std::map<std::string, Json> sorted;
  for (int i = 0; i < r->FieldSize(m, f); ++i) {
    const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
    // Reflection shows a map as a list of entry messages whose key and value are singular fields,
    // hence the index of -1.
    Json key = fieldValue(entry, keyField, -1);
    // Integer and bool keys become text such as "7" or "true". The order is that of the text, so
    // "10" comes before "9".
    std::string text = key.is_string() ? key.get<std::string>() : key.dump();
    // No zero test here: a key whose value is 0 or empty is still written.
    sorted[text] = fieldValue(entry, valueField, -1);
  }
  Json obj = Json::object();
  for (auto& [k, v] : sorted) obj[k] = std::move(v);
  return obj;
}

}  // namespace

Json PlainJSON(const pb::Message& message) {
  Json obj = Json::object();
  const pb::Descriptor* d = message.GetDescriptor();
  const pb::Reflection* r = message.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    // A map field also counts as repeated, so this test must come first, or the map would be
    // written as a list of entries.
    if (f->is_map()) {
      if (r->FieldSize(message, f) > 0) obj[f->name()] = mapValue(message, f);
    } else if (f->is_repeated()) {
      int n = r->FieldSize(message, f);
      if (n == 0) continue;
      Json arr = Json::array();
      // Zero elements are kept, so a list of 0 and 5 keeps both its length and its positions.
      for (int j = 0; j < n; ++j) arr.push_back(fieldValue(message, f, j));
      obj[f->name()] = std::move(arr);
    } else if (f->has_presence()) {
      // Messages, oneof members and `optional` scalars: written when set.
      if (r->HasField(message, f)) obj[f->name()] = fieldValue(message, f, -1);
    } else if (!isZero(message, f)) {
      obj[f->name()] = fieldValue(message, f, -1);
    }
  }
  return obj;
}

std::string EnumText(const pb::EnumDescriptor& type, int number) {
  if (const pb::EnumValueDescriptor* v = type.FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

std::string EntryKindText(int number) {
  return EnumText(*tarnwick::core::v1::EntryKind_descriptor(), number);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact output length: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0xFF would otherwise extend its sign over
    // the other bits.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left, "f" (0x66), gives v = 0x660000, whose top two groups are 25 and 32: "Zg" and
    // then two pads.
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Empty text passes and decodes to an empty string, which is distinct from nothing.
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only at the end of the last group and is at most 2. An '=' anywhere else goes
    // through value(), gets -1 and fails the decode.
    int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int d = value(text[i + k]);
      if (d < 0) return std::nullopt;
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
    // Bits below the last byte must be zero, as a strict decoder wants.
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return std::nullopt;
  }
  return out;
}

}  // namespace tw::api
