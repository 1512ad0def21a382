// The HTTP exchange of server-side configuration validation and its
// fallback to the older per-file endpoint.
#include "configvalidate/server_validate.h"

#include <fstream>

#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "configschema/schema.h"
#include "configvalidate/validate.h"
#include "proto/config/v1/validate.pb.h"

namespace tw::configvalidate {
namespace {

// The body of one answer, read up to a limit chosen by its status: the
// exchange stops at the limit instead of reading on.
struct cappedReply {
  // Stays 0 when the exchange failed before any status was seen; callers use that to tell an
  // unreachable server from an answer that broke off.
  int status = 0;
  std::string body;
  bool over = false;  // the body went on past the limit
  Err err;            // transport failure (before or during the body)
};

// `body` is the request's body, or, with `bodyFile`, the file it is read
// from as it is sent.
cappedReply post(const Context& ctx, const HttpClient& client, const std::string& url, const std::string& token,
                 const std::string& contentType, std::string body, int64_t okLimit, const std::string& bodyFile = {}) {
  cappedReply out;
  int64_t limit = kMaxErrorBodyBytes;
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Add("Authorization", "Bearer " + token);
  req.headers.Add("Content-Type", contentType);
  req.body = std::move(body);
  req.bodyFile = bodyFile;
  // Picks the limit from the status, so it has to run before the first chunk reaches the sink. A
  // 200 may fill okLimit; any other status gets just kMaxErrorBodyBytes, as its body is at most
  // quoted in a message.
  req.onResponse = [&](const HttpResponse& resp) -> Err {
    out.status = resp.status;
    limit = resp.status == 200 ? okLimit : kMaxErrorBodyBytes;
    return {};
  };
  req.sink = [&](std::string_view chunk) -> Err {
    // The body is never longer than the limit, so the subtraction cannot wrap. With a limit of
    // 2048 and 2000 bytes held, room is 48: a chunk of 100 gives its first 48 bytes, sets over and
    // ends the transfer, while a chunk of 48 still fits and sets nothing.
    size_t room = static_cast<size_t>(limit) - out.body.size();
    if (chunk.size() > room) {
      out.body.append(chunk.substr(0, room));
      out.over = true;
      return MakeError("body longer than the limit");
    }
    out.body.append(chunk);
    return {};
  };
  auto resp = client.Do(ctx, std::move(req));
  // The sink's own stop comes back as a failed request too, so over is tested to keep it from
  // passing for a transport failure. Callers therefore see over or err, not both.
  if (!resp.ok() && !out.over) out.err = resp.error();
  return out;
}

std::string statusFailure(const cappedReply& reply) {
  return "server schema check HTTP " + std::to_string(reply.status) + ": " + TrimSpace(reply.body);
}

const RE2& legacyUnknownField() {
  static const RE2 re("field .+ not found in type ");
  return re;
}
const RE2& legacyLine() {
  static const RE2 re("\\bline (\\d+):");
  return re;
}

}  // namespace

std::string classifyLegacyErrorCode(std::string_view message) {
  if (RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), legacyUnknownField())) {
    return "unknown_field";
  }
  if (ToLowerUnicode(message).find("yaml:") != std::string::npos) return "syntax_error";
  return "schema_error";
}

int32_t extractLegacyLine(std::string_view message) {
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), legacyLine(), &digits)) return 0;
  if (digits.size() > 10) return 0;
  int64_t n = std::stoll(digits);
  return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;
}

legacyFileOutcome validateAutomationFileOnLegacyServer(const Context& ctx, const HttpClient& client,
                                                       const std::string& baseURL, const std::string& token,
                                                       const std::string& content) {
  // Starts with all three fields unset. Returned like that, it means the server gave no usable
  // verdict, and the fallback leaves the file out of validatedPaths.
  legacyFileOutcome out;
  cappedReply reply =
      post(ctx, client, baseURL + "/automation-validate", token, "application/x-yaml", content, kMaxValidateResponseBytes);
  // A break after a status other than 200 falls through, so the status checks below still report
  // it.
  if (reply.err) {
    if (reply.status == 0) {
      out.message = "could not reach " + baseURL + " for server schema check (" + reply.err.Text() + ")";
      return out;
    }
    if (reply.status == 200) return out;  // the answer broke off: nothing usable
  }
  // The fallback looks for "predates /automation-validate" in this message to notice a missing
  // endpoint, so the two texts have to change together.
  if (reply.status == 404) {
    out.message = "connected server (" + baseURL +
                  ") predates /automation-validate; deploy updated server before landing new automation fields";
    return out;
  }
  if (reply.status != 200) {
    out.message = statusFailure(reply);
    return out;
  }
  if (reply.over) {
    out.message = "read automation validation response: body longer than " +
                  std::to_string(kMaxValidateResponseBytes) + " bytes";
    return out;
  }
  auto doc = ParseJSON(reply.body);
  // An answer that is not a JSON object, or has a field of the wrong type, gives no verdict. A
  // missing or null field keeps its default instead: {} reads as valid false with an empty error,
  // which is a rejection with an empty text.
  if (!doc.ok() || !doc->is_object()) return out;
  bool valid = false;
  std::vector<std::string> names;
  std::string error;
  if (doc->contains("valid")) {
    const Json& v = (*doc)["valid"];
    if (v.is_boolean()) {
      valid = v.get<bool>();
    } else if (!v.is_null()) {
      return out;
    }
  }
  if (doc->contains("automations")) {
    const Json& a = (*doc)["automations"];
    if (a.is_array()) {
      for (const Json& n : a) {
        if (!n.is_string()) return out;
        names.push_back(n.get<std::string>());
      }
    } else if (!a.is_null()) {
      return out;
    }
  }
  if (doc->contains("error")) {
    const Json& e = (*doc)["error"];
    if (e.is_string()) {
      error = e.get<std::string>();
    } else if (!e.is_null()) {
      return out;
    }
  }
  if (valid) {
    out.accepted = std::move(names);
  } else {
    out.rejected = std::move(error);
  }
  return out;
}

serverValidateResult validateConfigsViaLegacyFallback(const Context& ctx, const HttpClient& client,
                                                      const std::string& baseURL, const std::string& token,
                                                      int severity,
                                                      const std::vector<const cfgpb::ConfigFileInput*>& inputs) {
  serverValidateResult res;
  res.resp = std::make_shared<cfgpb::ValidateConfigResponse>();
  cfgpb::ValidateConfigResponse& resp = *res.resp;
  resp.set_valid(true);
  resp.set_schema_version("v1");
  // Each new failure replaces the message before it, but endpointMissing stays set once a file has
  // met a 404.
  std::string message;
  bool endpointMissing = false, otherKinds = false;
  for (const cfgpb::ConfigFileInput* in : inputs) {
    int kind = in->kind();
    if (kind == 0) {
      auto k = KindFromPath(in->path());
      kind = k ? static_cast<int>(*k) : 0;
    }
    cfgpb::FileValidationResult file;
    file.set_path(in->path());
    file.set_kind(static_cast<cfgpb::ConfigKind>(kind));
    file.set_valid(true);
    if (kind == cfgpb::CONFIG_KIND_AUTOMATIONS) {
      legacyFileOutcome o = validateAutomationFileOnLegacyServer(ctx, client, baseURL, token, in->content());
      if (o.rejected) {
        cfgpb::ValidationIssue* is = file.add_issues();
        is->set_path(in->path());
        is->set_kind(cfgpb::CONFIG_KIND_AUTOMATIONS);
        is->set_code(classifyLegacyErrorCode(*o.rejected));
        is->set_severity(static_cast<cfgpb::ValidationSeverity>(severity));
        is->set_message(*o.rejected);
        is->set_line(extractLegacyLine(*o.rejected));
        *resp.add_issues() = *is;
        // A warning leaves both the file and the response valid; any other severity counts as an
        // error.
        if (severity == cfgpb::VALIDATION_SEVERITY_WARNING) {
          resp.set_warning_count(resp.warning_count() + 1);
        } else {
          file.set_valid(false);
          resp.set_valid(false);
          resp.set_error_count(resp.error_count() + 1);
        }
        // A rejected file counts as validated too, since the server did judge it.
        res.validatedPaths.insert(in->path());
      } else if (o.message) {
        message = *o.message;
        if (message.find("predates /automation-validate") != std::string::npos) endpointMissing = true;
      } else if (o.accepted) {
        res.validatedPaths.insert(in->path());
        for (const std::string& n : *o.accepted) file.add_entries(n);
        file.set_entry_count(static_cast<int32_t>(o.accepted->size()));
      }
    } else {
      // This endpoint is asked about automations only. A file of another kind is still listed as
      // valid, so its absence from validatedPaths is what tells that the server did not look at
      // it.
      otherKinds = true;
    }
    *resp.add_files() = std::move(file);
  }
  // The first case that fits sets the text: a missing endpoint outranks everything, another
  // failure message is passed on as it is, and with neither the text depends on whether files of
  // other kinds were left out.
  if (endpointMissing) {
    res.warning = "connected server (" + baseURL +
                  ") predates /config/validate and /automation-validate; deploy updated server before landing new "
                  "config fields";
  } else if (message.empty() && otherKinds) {
    res.warning = "connected server (" + baseURL +
                  ") only supports /automation-validate (not /config/validate); non-automation configs were not "
                  "server-validated";
  } else if (message.empty()) {
    res.warning = "connected server (" + baseURL +
                  ") only supports /automation-validate (not /config/validate); fell back to /automation-validate";
  } else {
    res.warning = message;
  }
  return res;
}

Result<serverValidateResult> validateConfigsOnServer(const Context& ctx, const HttpClient& client,
                                                     const std::string& baseURL, const std::string& token,
                                                     int severity,
                                                     const std::vector<const cfgpb::ConfigFileInput*>& inputs) {
  // The request goes out of a private file it is written to as it is made:
  // the contents are held once (by the caller), never again as one body.
  auto dir = OwnedTempDir::Make("tw-validate-");
  // Held until the function returns, because the file inside has to outlive the request that reads
  // from it.
  if (!dir) return Err(Wrap(dir.error(), "encode config validation request"));
  const std::string bodyFile = dir->path() + "/request.json";
  {
    std::ofstream out(bodyFile, std::ios::binary | std::ios::trunc);
    Err err = out ? configschema::WriteValidateRequestJSON(out, inputs, severity) : MakeError("cannot create " + bodyFile);
    if (!err) {
      // Closing flushes the stream, so a write that fails only at that point, as on a full disk,
      // is caught before a cut-off request is sent.
      out.close();
      if (!out) err = MakeError("write error");
    }
    if (err) return Err(Wrap(err, "encode config validation request"));
  }

  cappedReply reply = post(ctx, client, baseURL + "/config/validate", token, "application/json", {},
                           kMaxValidateResponseBytes, bodyFile);
  if (reply.err) {
    const HttpError* he = AsHttpError(reply.err);
    if (reply.status == 0 && he != nullptr && he->kind() == HttpErrorKind::InvalidURL) {
      return Err(Wrap(reply.err, "build config validation request"));
    }
    if (reply.status == 0) {
      return Err(WrapText(reply.err, "could not reach " + baseURL + " for server schema check (" + reply.err.Text() + ")"));
    }
    if (reply.status == 200) {
      return Err(Wrap(reply.err, "read server validation response"));
    }
    // An error answer that broke off: what was read stands.
  }
  // A 404 is taken as a server without this endpoint, even when its body broke off or ran over the
  // limit: only the status matters here.
  if (reply.status == 404) return validateConfigsViaLegacyFallback(ctx, client, baseURL, token, severity, inputs);
  // The status is tested before over because an error body cut at 2048 bytes can still be quoted,
  // while a 200 cut at its limit is incomplete JSON.
  if (reply.status != 200) return Err(MakeError(statusFailure(reply)));
  if (reply.over) {
    return Err(MakeError("decode server validation response: body longer than " +
                         std::to_string(kMaxValidateResponseBytes) + " bytes"));
  }
  serverValidateResult res;
  res.resp = std::make_shared<cfgpb::ValidateConfigResponse>();
  if (Err err = configschema::DecodeValidateResponseJSON(reply.body, res.resp.get())) {
    return Err(Wrap(err, "decode server validation response"));
  }
  // Taken from the files the server lists, not from the inputs, so an input it left out does not
  // count as validated.
  for (const auto& f : res.resp->files()) res.validatedPaths.insert(f.path());
  return res;
}

}  // namespace tw::configvalidate
