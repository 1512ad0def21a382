// The protobuf JSON mapping of API messages: lower camel case names (or the
// schema's snake_case names when asked), 64-bit integers as strings, default
// values left out, enums by name, bytes as base64.
#ifndef TW_API_PROTO_JSON_H_
#define TW_API_PROTO_JSON_H_

#include <string>
#include <string_view>

#include "base/err.h"
#include "base/result.h"

namespace google::protobuf {
class Message;
}

namespace tw::api {

struct ProtoJSONWriteOptions {
  // Keys under the schema's field names (tree_id) instead of lower camel
  // case (treeId).
  bool protoNames = false;
  // Spaces per level, one member per line; negative writes one compact line.
  // Either way no HTML escaping and no trailing newline.
  int indent = -1;
};

// The message in the protobuf JSON mapping, without a trailing newline.
Result<std::string> ToProtoJSON(const google::protobuf::Message& message, const ProtoJSONWriteOptions& opts = {});

struct ProtoJSONReadOptions {
  // Skip members the message does not declare instead of failing.
  bool ignoreUnknownFields = false;
};

// Fills `message` (cleared first) from protobuf JSON; keys may be lower camel
// case or the schema's names. The error text is the parser's own message.
Err FromProtoJSON(std::string_view json, google::protobuf::Message* message, const ProtoJSONReadOptions& opts = {});

}  // namespace tw::api

#endif  // TW_API_PROTO_JSON_H_
