// Links into the hosted web application, and handing them to the browser.
#ifndef TW_CLI_WEB_LINKS_H_
#define TW_CLI_WEB_LINKS_H_

#include <string>

#include "base/result.h"

namespace tw::cli {

// The route joined to the web base (empty base: the configured one).
Result<std::string> webRouteURL(const std::string& base, const std::string& route);
Result<std::string> webResourceURL(const std::string& route);
// The claims page: the configured web base's /claims, else the built-in
// one.
std::string claimsPageURL();

// Checks an address before it is handed to the browser.
Result<std::string> validateBrowserURL(const std::string& address);
// Starts the system's URL opener (xdg-open, open) on a validated address,
// without waiting; an argument vector, never a shell.
Err openBrowserURL(const std::string& address);

}  // namespace tw::cli

#endif  // TW_CLI_WEB_LINKS_H_
