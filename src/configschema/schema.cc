// Registration of the configuration schema and the JSON of the validation
// exchange.
#include "configschema/schema.h"

#include <google/protobuf/descriptor.h>

#include "api/plain_json.h"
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

namespace {

// The members of a one-line JSON object without its braces ("" for {}).
std::string members(const std::string& object) {
  if (object.size() < 2) return {};
  return object.substr(1, object.size() - 2);
}

}  // namespace

Err WriteValidateRequestJSON(std::ostream& out, const std::vector<const cfg::ConfigFileInput*>& files, int severity) {
  RegisterConfigSchema();
  // Three bytes of content make four of base64: pieces of a multiple of
  // three encode to the text of the whole.
  constexpr size_t kPiece = 3 * 16384;
  const api::ProtoJSONWriteOptions opts{.protoNames = true, .indent = -1};
  if (!files.empty()) out << "{\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    cfg::ConfigFileInput head;
    head.set_path(files[i]->path());
    head.set_kind(files[i]->kind());
    auto text = api::ToProtoJSON(head, opts);
    if (!text) return text.error();
    std::string inner = members(*text);
    out << (i ? ",{" : "{") << inner;
    const std::string& content = files[i]->content();
    if (!content.empty()) {
      out << (inner.empty() ? "" : ",") << "\"content\":\"";
      for (size_t at = 0; at < content.size(); at += kPiece) {
        out << api::Base64(std::string_view(content).substr(at, kPiece));
      }
      out << "\"";
    }
    out << "}";
  }
  cfg::ValidateConfigRequest rest;
  rest.set_severity(static_cast<cfg::ValidationSeverity>(severity));
  auto tail = api::ToProtoJSON(rest, opts);
  if (!tail) return tail.error();
  std::string inner = members(*tail);
  if (files.empty()) {
    out << "{" << inner << "}";
  } else {
    out << "]" << (inner.empty() ? "" : ",") << inner << "}";
  }
  if (!out) return MakeError("write error");
  return {};
}

Err DecodeValidateResponseJSON(std::string_view json, cfg::ValidateConfigResponse* resp) {
  RegisterConfigSchema();
  return api::FromProtoJSON(json, resp, {.ignoreUnknownFields = true});
}

}  // namespace tw::configschema
