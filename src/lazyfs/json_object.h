// The one member loop of the lazy layer's JSON decoders.
#ifndef TW_LAZYFS_JSON_OBJECT_H_
#define TW_LAZYFS_JSON_OBJECT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/err.h"
#include "base/json_scan.h"

namespace tw::lazyfs {

enum class nullMembers {
  kSkip,  // a null member leaves its field as it was, as a standard decoder does
  kPass,  // the member function sees the null (a map whose null means "removed")
};

// Reads one object at the scanner: `member(s, key)` reads each member's
// value and returns its error; the first error ends the walk.
template <class MemberFunc>
Err decodeMembers(JSONScanner& s, MemberFunc&& member, nullMembers nulls = nullMembers::kSkip) {
  if (Err err = s.BeginObject()) return err;
  std::string key;
  for (;;) {
    bool more = false;
    if (Err err = s.NextKey(key, more)) return err;
    if (!more) return {};
    if (nulls == nullMembers::kSkip && s.ConsumeNull()) continue;
    if (Err err = member(s, std::string_view(key))) return err;
  }
}

// A number up to 2^32-1 (a file mode).
inline Err decodeUint32(JSONScanner& s, uint32_t& out) {
  uint64_t v = 0;
  Err err = s.Uint64(v, 0xFFFFFFFFu);
  out = static_cast<uint32_t>(v);
  return err;
}

// Bytes that are not UTF-8 (a link's target may hold any byte but NUL)
// travel as hexadecimal beside their text member, which a JSON writer would
// otherwise change: the hex member, when present, wins.
inline void appendHexString(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  out += '"';
}

// The bytes of a hex member, or false for text that is not hexadecimal.
inline bool decodeHexString(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  out = std::move(bytes);
  return true;
}

// A whole text holding one object, or null, which decodes to nothing.
template <class MemberFunc>
Err decodeObjectText(std::string_view text, MemberFunc&& member) {
  JSONScanner s(text, JSONStrings::kReplace);
  if (!s.ConsumeNull()) {
    if (Err err = decodeMembers(s, member)) return err;
  }
  return s.ExpectEnd();
}

}  // namespace tw::lazyfs

#endif  // TW_LAZYFS_JSON_OBJECT_H_
