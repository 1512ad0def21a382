// Release rules shared by `upgrade`, the daily update notice, `version` and
// `doctor`: release tags, the download base, the release HTTP client and its
// redirect policy, the latest-tag lookup, asset names, the program file to
// replace, another copy's version, version comparison, and the coded error of
// self-update. Nothing here knows the command tree.
#ifndef TW_SELFUPDATE_RELEASE_H_
#define TW_SELFUPDATE_RELEASE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/coded_error.h"
#include "base/context.h"
#include "base/err.h"
#include "base/http_client.h"
#include "base/process.h"
#include "base/result.h"
#include "base/url.h"
#include "buildinfo/build_info.h"

namespace tw::selfupdate {

// The coded error of self-update. Its text is the message, then "\nhint: "
// and the hint when there is one; the frame reads the three fields through
// UserCodedError.
struct Error : ErrorNode, UserCodedError {
  std::string Code, Message, Hint;
  Error(std::string code, std::string message, std::string hint = {})
      : Code(std::move(code)), Message(std::move(message)), Hint(std::move(hint)) {}
  std::string Text() const override;
  Fields UserError() const override { return {Code, Message, Hint}; }
};

// vMAJOR.MINOR.PATCH with an optional "-suffix" of letters, digits, dots and
// hyphens; the text is not trimmed.
Err ValidateReleaseTag(std::string_view tag);

// TW_DOWNLOAD_BASE from the process environment when non-empty, else the
// built-in one, without trailing slashes.
std::string DownloadBase();
// Checks a download base: no credentials, a host, https (http only for a
// loopback host).
Result<URL> ValidateReleaseBaseURL(std::string_view raw);

// Loopback by address or the name localhost; no name is looked up.
bool isLoopbackHost(std::string_view host);

// The redirect rules of the release client, given the base's scheme.
Err releaseRedirectPolicy(const std::string& baseScheme, const URL& next, const std::vector<URL>& via);
// A client with `limit` for each whole exchange (and `headLimit`, when
// positive, for each answer's head) and the release redirect policy for
// `base`.
HttpClient NewReleaseHTTPClient(const URL& base, std::chrono::nanoseconds limit,
                                std::chrono::nanoseconds headLimit = std::chrono::nanoseconds(0));

// The tag that base + "/latest" redirects to.
Result<std::string> LatestReleaseTag(const Context& ctx, const HttpClient& client, const std::string& base);

// "tw_linux_amd64.tar.gz", "tw_windows_arm64.zip".
Result<std::string> ReleaseAsset(std::string_view os, std::string_view arch);
using ::tw::BuildArch;
using ::tw::BuildOS;

// The real path of the program file to replace: `path` (trimmed) with every
// symbolic link resolved, or this program's own file when it is empty.
Result<std::string> ResolveBinaryTarget(std::string_view path);
// This program's executable with links resolved, or "" when unknown.
std::string ExecutablePath();

// Runs `path version --json` from the root folder under a keeper (30 s at
// most, ended early with `ctx`); nothing the program starts outlives it.
Result<ProcessResult> RunVersionJSON(const Context& ctx, const std::string& path);
// What `path version --json` reports (30 s at most), or "unknown".
std::string BinaryVersion(const Context& ctx, const std::string& path);
// The version of the tw program at `path`: a regular executable file that
// answers `version --json` (30 s at most, ended early with `ctx`) with tw's
// version record. Otherwise an error saying why it is not one ("it is a
// folder"). Whatever the program starts is stopped with it.
Result<std::string> TWProgramVersion(const Context& ctx, const std::string& path);

struct Version {
  int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
// The numbers of a version text ("v1.2.3", "1.2.3-rc.1", "1.2.3+b"), or none
// ("dev", "v1.2"). Suffixes never take part.
std::optional<Version> ParseVersion(std::string_view v);
// a is newer than b; a non-version is never newer, and any version is newer
// than a non-version.
bool NewerVersion(std::string_view a, std::string_view b);
// Both name the same version, with or without one leading v.
bool SameVersion(std::string_view a, std::string_view b);
// A version with a pre-release suffix ("v1.2.3-rc.1"; not "v1.2.3+build").
bool IsPreRelease(std::string_view v);
// Whether `latest` is offered to someone running `current` who did not ask
// for a release by name: newer, and not a pre-release.
bool NewerReleaseOffered(std::string_view latest, std::string_view current);

}  // namespace tw::selfupdate

#endif  // TW_SELFUPDATE_RELEASE_H_
