// Looking into an answer the generated code refused to parse: the first
// string field whose bytes are not UTF-8, found in the wire form itself.
#ifndef TW_API_WIRE_TEXT_H_
#define TW_API_WIRE_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}

namespace tw::api {

struct InvalidUTF8Field {
  std::string field;  // the field's name ("path")
  std::string value;  // its bytes as sent
};

// The first string field, in wire order at any depth of `message`'s
// sub-messages, whose bytes are not valid UTF-8; none when there is none or
// the bytes do not read as the message's wire form.
std::optional<InvalidUTF8Field> FirstInvalidUTF8Field(const google::protobuf::Descriptor& message,
                                                      std::string_view wire);

}  // namespace tw::api

#endif  // TW_API_WIRE_TEXT_H_
