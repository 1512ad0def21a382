// Configuration validation by the connected server over plain HTTP: the
// whole set to /config/validate as JSON, or, on a server that answers 404
// there, each automations.yaml on its own to the older /automation-validate.
// Failures are plain error texts; the validate command decides what they
// mean for its run.
#ifndef TW_CONFIGVALIDATE_SERVER_VALIDATE_H_
#define TW_CONFIGVALIDATE_SERVER_VALIDATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/result.h"

namespace tarnwick::config::v1 {
class ConfigFileInput;
class ValidateConfigResponse;
}  // namespace tarnwick::config::v1

namespace tw::configvalidate {

// Longest body read of a /config/validate answer, and of the error answer
// of either endpoint.
inline constexpr int64_t kMaxValidateResponseBytes = 8 << 20;
inline constexpr int64_t kMaxErrorBodyBytes = 2048;

struct serverValidateResult {
  std::shared_ptr<tarnwick::config::v1::ValidateConfigResponse> resp;
  std::set<std::string> validatedPaths;
  std::string warning;  // why validation was partial; empty after a normal exchange
};

Result<serverValidateResult> validateConfigsOnServer(
    const Context& ctx, const HttpClient& client, const std::string& baseURL, const std::string& token,
    int severity, const std::vector<const tarnwick::config::v1::ConfigFileInput*>& inputs);

// One automations.yaml per request to /automation-validate; never fails.
serverValidateResult validateConfigsViaLegacyFallback(
    const Context& ctx, const HttpClient& client, const std::string& baseURL, const std::string& token,
    int severity, const std::vector<const tarnwick::config::v1::ConfigFileInput*>& inputs);

// What the older endpoint said of one file: at most one of the three.
struct legacyFileOutcome {
  std::optional<std::vector<std::string>> accepted;  // the automation names
  std::optional<std::string> rejected;               // the error text
  std::optional<std::string> message;                // not validated, and why
};
legacyFileOutcome validateAutomationFileOnLegacyServer(const Context& ctx, const HttpClient& client,
                                                       const std::string& baseURL, const std::string& token,
                                                       const std::string& content);

std::string classifyLegacyErrorCode(std::string_view message);
int32_t extractLegacyLine(std::string_view message);

}  // namespace tw::configvalidate

#endif  // TW_CONFIGVALIDATE_SERVER_VALIDATE_H_
