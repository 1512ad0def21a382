// A walk over the wire form of a message, guided by its descriptor.
#include "api/wire_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "base/text.h"

namespace tw::api {
namespace {

namespace pb = google::protobuf;
using WFL = pb::internal::WireFormatLite;

constexpr int kMaxDepth = 64;

// False when the bytes do not read as the wire form.
bool walk(const pb::Descriptor& d, pb::io::CodedInputStream& in, int depth, std::optional<InvalidUTF8Field>& found) {
  if (depth > kMaxDepth) return false;
  while (!found) {
    uint32_t tag = in.ReadTag();
    if (tag == 0) return true;  // the end (or a bad tag, which the skip below would refuse too)
    const pb::FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(WFL::GetTagFieldNumber(tag)));
    bool delimited = WFL::GetTagWireType(tag) == WFL::WIRETYPE_LENGTH_DELIMITED;
    if (f != nullptr && delimited && f->type() == pb::FieldDescriptor::TYPE_STRING) {
      uint32_t size = 0;
      std::string value;
      if (!in.ReadVarint32(&size) || !in.ReadString(&value, static_cast<int>(size))) return false;
      if (!ValidUTF8(value)) found = InvalidUTF8Field{f->name(), std::move(value)};
      continue;
    }
    if (f != nullptr && delimited && f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      uint32_t size = 0;
      if (!in.ReadVarint32(&size)) return false;
      auto limit = in.PushLimit(static_cast<int>(size));
      if (!walk(*f->message_type(), in, depth + 1, found)) return false;
      if (!found && !in.ConsumedEntireMessage()) return false;
      in.PopLimit(limit);
      continue;
    }
    if (!WFL::SkipField(&in, tag)) return false;
  }
  return true;
}

}  // namespace

std::optional<InvalidUTF8Field> FirstInvalidUTF8Field(const pb::Descriptor& message, std::string_view wire) {
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()), static_cast<int>(wire.size()));
  std::optional<InvalidUTF8Field> found;
  if (!walk(message, in, 0, found)) return std::nullopt;
  return found;
}

}  // namespace tw::api
