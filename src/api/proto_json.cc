// The protobuf JSON mapping through the protobuf runtime, with tw errors.
#include "api/proto_json.h"

#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "base/json.h"

namespace tw::api {

Result<std::string> ToProtoJSON(const google::protobuf::Message& message, const ProtoJSONWriteOptions& opts) {
  google::protobuf::util::JsonPrintOptions print;
  print.add_whitespace = false;
  print.always_print_primitive_fields = false;
  print.always_print_enums_as_ints = false;
  print.preserve_proto_field_names = opts.protoNames;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(message, &out, print);
  if (!status.ok()) {
    return Errorf("encoding {} as JSON: {}", message.GetTypeName(), std::string(status.message()));
  }
  // Written again through the program's JSON writer, so that escapes and
  // indentation match every other JSON the program prints.
  Result<Json> doc = ParseJSON(out);
  if (!doc.ok()) return Wrap(doc.error(), "re-reading JSON of " + message.GetTypeName());
  JSONWriteOptions write;
  write.indent = opts.indent;
  write.trailingNewline = false;
  return EncodeJSON(*doc, write);
}

Err FromProtoJSON(std::string_view json, google::protobuf::Message* message, const ProtoJSONReadOptions& opts) {
  google::protobuf::util::JsonParseOptions parse;
  parse.ignore_unknown_fields = opts.ignoreUnknownFields;
  message->Clear();
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), message, parse);
  if (!status.ok()) {
    // The library's message goes on with the input and a caret under the
    // fault, lines of someone else's text: the first line says it.
    std::string_view message(status.message().data(), status.message().size());
    return MakeError(std::string(message.substr(0, message.find('\n'))));
  }
  return {};
}

}  // namespace tw::api
