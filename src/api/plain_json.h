// The plain JSON form of API messages, which commands print as machine
// output: the schema's snake_case field names in declaration order, zero
// values left out, 64-bit integers as JSON numbers.
#ifndef TW_API_PLAIN_JSON_H_
#define TW_API_PLAIN_JSON_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace google::protobuf {
class EnumDescriptor;
class Message;
}  // namespace google::protobuf

namespace tw::api {

// The message as a JSON object. Left out: scalars without presence at their
// zero value, empty lists and maps, unset messages and unset oneof members;
// written: an explicitly present `optional` scalar even when zero, a present
// message even when empty (as {}). Enum values are their names (undeclared
// numbers stay numbers), bytes are standard base64, maps are objects sorted by
// key, and a set oneof member appears under its own field name.
Json PlainJSON(const google::protobuf::Message& message);

// The text form of an enum number: its declared name, else its decimal digits
// (EntryKind 3 is "ENTRY_KIND_SYMLINK", 9 is "9").
std::string EnumText(const google::protobuf::EnumDescriptor& type, int number);
std::string EntryKindText(int number);

// Standard base64 with padding, as Go's encoding/json writes []byte.
std::string Base64(std::string_view bytes);
// The bytes of standard padded base64; nothing when the text is not that.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tw::api

#endif  // TW_API_PLAIN_JSON_H_
