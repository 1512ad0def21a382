// Web links and the browser opener.
#include "cli/web_links.h"

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/url.h"
#include "rpc/target_policy.h"

namespace tw::cli {
namespace {

// Turns a web base and a route into one address, and checks addresses before they go to the
// system's opener. claimsPageURL and webResourceURL go through webRouteURL with an empty base,
// which selects the configured one. openBrowserURL starts a process only after validateBrowserURL
// has accepted the address. Bad bases give coded errors, while the browser checks give plain ones.
Err invalidWebURL(const std::string& message) {
  return Err(Error("invalid_web_url", message, "Pass --web-url http://127.0.0.1:8082."));
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> webRouteURL(const std::string& baseIn, const std::string& routeIn) {
  std::string base = TrimSpace(baseIn);
  if (base.empty()) base = rpc::defaultWebURL();
  if (base.find("://") == std::string::npos) base = "http://" + base;
  auto parsed = ParseURL(base);
  if (!parsed) return parsed.error();
  URL u = *parsed;
  if (u.Scheme != "http" && u.Scheme != "https") return invalidWebURL("web-url must use http or https");
  std::string host = TrimSpace(u.Hostname());
  if (host.empty() || host[0] == '-') return invalidWebURL("web-url must include a valid host");

  std::string route = TrimSpace(routeIn);
  // Without a route the base keeps its own path and query; only an empty path becomes "/".
  if (route.empty()) {
    if (u.Path.empty()) u.Path = "/";
    return u.String();
  }
  std::string pathPart = route;
  std::string query;
  bool hasQuery = false;
  if (auto q = route.find('?'); q != std::string::npos) {
    pathPart = route.substr(0, q);
    query = route.substr(q + 1);
    // Kept apart from the text of the query, so that "claims?" can clear a query carried by the
    // base.
    hasQuery = true;
  }
  pathPart = TrimSpace(pathPart);
  std::string basePath = trimTrailingSlashes(u.Path);
  if (pathPart.empty() || pathPart == "/") {
    u.Path = basePath + "/";
  } else {
    bool trailing = pathPart.back() == '/';
    // The slash must come before CleanPath: in a rooted path ".." stops at the root. With base
    // path /app, "../../../x" cleans to "/x" and joins to "/app/x", so a route cannot climb out of
    // the base.
    if (pathPart[0] != '/') pathPart = "/" + pathPart;
    std::string cleaned = CleanPath(pathPart);
    std::string joined = basePath + cleaned;
    // CleanPath drops a trailing slash, so it is put back, except where the result is already "/"
    // (route "/./" on a bare host).
    if (trailing && joined != "/") joined += "/";
    u.Path = joined;
  }
  if (hasQuery) {
    u.RawQuery = query;
    u.ForceQuery = false;
  }
  return u.String();
}

Result<std::string> webResourceURL(const std::string& route) { return webRouteURL("", route); }

std::string claimsPageURL() {
  auto link = webResourceURL("/claims");
  return link ? *link : std::string(rpc::kDefaultWebURL) + "/claims";
}

Result<std::string> validateBrowserURL(const std::string& address) {
  std::string a = TrimSpace(address);
  if (a.empty()) return Errorf("browser URL is empty");
  if (a[0] == '-') return Errorf("browser URL must not start with '-'");
  // The explicit length 3 keeps the NUL in the set; without it the string would end before that
  // character.
  if (a.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return Errorf("browser URL contains control characters");
  }
  auto u = ParseURL(a);
  if (!u) return Wrap(u.error(), "invalid browser URL");
  if (u->Scheme != "http" && u->Scheme != "https") return Errorf("browser URL must use http or https");
  std::string host = TrimSpace(u->Hostname());
  if (host.empty() || host[0] == '-') return Errorf("browser URL must include a valid host");
  return u->String();
}

Err openBrowserURL(const std::string& address) {
  auto url = validateBrowserURL(address);
  if (!url) return url.error();
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  return StartDetached({opener, *url});
}

}  // namespace tw::cli
