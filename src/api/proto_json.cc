// The protobuf JSON mapping through the protobuf runtime, with tw errors.
#include "api/proto_json.h"

#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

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
  if (opts.indent >= 0) return IndentJSON(out, opts.indent);
  return out;
}

Err FromProtoJSON(std::string_view json, google::protobuf::Message* message, const ProtoJSONReadOptions& opts) {
  google::protobuf::util::JsonParseOptions parse;
  parse.ignore_unknown_fields = opts.ignoreUnknownFields;
  message->Clear();
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), message, parse);
  if (!status.ok()) return MakeError(std::string(status.message()));
  return {};
}

std::string IndentJSON(std::string_view in, int indent) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth * indent), ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        // Copy the whole string, escapes included.
        size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += (in[j] == '\\') ? 2 : 1;
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        if (i + 1 < in.size() && in[i + 1] == (c == '{' ? '}' : ']')) {
          out += c;
          out += in[++i];
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tw::api
