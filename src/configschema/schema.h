// The configuration schema tarnwick.config.v1: registration of its five
// files and the JSON rules of the validation exchange. Message types are
// only declared here; their generated headers stay in the .cc files that use
// them.
#ifndef TW_CONFIGSCHEMA_SCHEMA_H_
#define TW_CONFIGSCHEMA_SCHEMA_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace google::protobuf {
class FileDescriptor;
}  // namespace google::protobuf

namespace tarnwick::config::v1 {
class ConfigFileInput;
class ValidateConfigRequest;
class ValidateConfigResponse;
}  // namespace tarnwick::config::v1

namespace tw::configschema {

inline constexpr std::string_view kPackage = "tarnwick.config.v1";

// Registers the five files in the process's descriptor pool in the order
// automations, checks, merge, owners, validate (once; later calls only
// read). Returns them in that order.
const std::vector<const google::protobuf::FileDescriptor*>& RegisterConfigSchema();

// The request as the exchange writes it: schema field names, enum names,
// zero values left out, content in base64, one compact line.
Result<std::string> EncodeValidateRequestJSON(const tarnwick::config::v1::ValidateConfigRequest& req);

// The same text for a request of these files and severity, written to
// `out` as it is made: one file at a time, each content as base64 a piece at
// a time, so a large request is never held whole.
Err WriteValidateRequestJSON(std::ostream& out, const std::vector<const tarnwick::config::v1::ConfigFileInput*>& files,
                             int severity);

// An answer read by the exchange's rules: members by field or JSON name,
// enums by name or number, 64-bit integers as text or numbers, unknown
// members ignored, missing ones zero. The error text is the JSON reader's.
Err DecodeValidateResponseJSON(std::string_view json, tarnwick::config::v1::ValidateConfigResponse* resp);

}  // namespace tw::configschema

#endif  // TW_CONFIGSCHEMA_SCHEMA_H_
