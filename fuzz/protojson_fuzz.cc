// The protobuf-JSON reader over a few message types the server sends (with
// nested messages, repeated fields, maps, enums and timestamps). The first
// input byte picks the type. Must hold: a message read prints to JSON that
// reads back and prints the same; its plain JSON form is made without fault.
#include <memory>
#include <string>

#include "api/plain_json.h"
#include "api/proto_json.h"
#include "fuzz_check.h"
#include "proto/core/v1/agent.pb.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/common.pb.h"

using tw::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all = tw::fuzz::Text(data, size);
  const std::string_view text = all.substr(1);
  std::unique_ptr<google::protobuf::Message> m;
  switch (data[0] % 3) {
    case 0:
      m = std::make_unique<tarnwick::core::v1::Changeset>();
      break;
    case 1:
      m = std::make_unique<tarnwick::core::v1::TreeEntry>();
      break;
    default:
      m = std::make_unique<tarnwick::core::v1::AgentEvent>();
  }
  tw::api::ProtoJSONReadOptions opts;
  opts.ignoreUnknownFields = (data[0] & 0x80) != 0;
  if (tw::api::FromProtoJSON(text, m.get(), opts)) return 0;
  (void)tw::api::PlainJSON(*m);
  auto once = tw::api::ToProtoJSON(*m);
  if (!once) return 0;  // a string that is not UTF-8 cannot be printed
  std::unique_ptr<google::protobuf::Message> back(m->New());
  Check(!tw::api::FromProtoJSON(*once, back.get()), "printed message does not read back", all);
  auto twice = tw::api::ToProtoJSON(*back);
  Check(twice.ok() && *twice == *once, "message changes through JSON", all);
  return 0;
}
