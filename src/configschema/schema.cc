// Registration of the configuration schema and the JSON of the validation
// exchange.
#include "configschema/schema.h"

#include <google/protobuf/descriptor.h>

#include "api/proto_json.h"
#include "proto/config/v1/automations.pb.h"
#include "proto/config/v1/checks.pb.h"
#include "proto/config/v1/merge.pb.h"
#include "proto/config/v1/owners.pb.h"
#include "proto/config/v1/validate.pb.h"

namespace tw::configschema {

namespace cfg = tarnwick::config::v1;

const std::vector<const google::protobuf::FileDescriptor*>& RegisterConfigSchema() {
  // Asking for a type's descriptor links and registers its file (and what it
  // imports, already registered by then).
  static const std::vector<const google::protobuf::FileDescriptor*> kFiles = {
      cfg::AutomationsFile::descriptor()->file(), cfg::ChecksFile::descriptor()->file(),
      cfg::MergeFile::descriptor()->file(),       cfg::OwnersFile::descriptor()->file(),
      cfg::ValidateConfigRequest::descriptor()->file(),
  };
  return kFiles;
}

Result<std::string> EncodeValidateRequestJSON(const cfg::ValidateConfigRequest& req) {
  RegisterConfigSchema();
  return api::ToProtoJSON(req, {.protoNames = true, .indent = -1});
}

Err DecodeValidateResponseJSON(std::string_view json, cfg::ValidateConfigResponse* resp) {
  RegisterConfigSchema();
  return api::FromProtoJSON(json, resp, {.ignoreUnknownFields = true});
}

}  // namespace tw::configschema
