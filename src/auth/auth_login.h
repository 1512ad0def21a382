// auth login: the browser device flow and the session-token road, both ending
// in the saved sign-in.
#ifndef TW_AUTH_AUTH_LOGIN_H_
#define TW_AUTH_AUTH_LOGIN_H_

#include <string>

#include "auth/auth_cmd.h"

namespace tw::auth {

struct authLoginOptions {
  std::string server;
  std::string clerkToken;  // "-" reads standard input
  bool browser = false;    // --clerk: the browser flow is the default anyway
  std::string webURL;
};

Err runAuthLogin(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const authLoginOptions& o,
                 const Pacer& pacer);
Err finishClerkLogin(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& server,
                     const std::string& token);
Result<std::string> verifyToken(const Context& ctx, const cli::Runner& r, const std::string& server,
                                const std::string& token);
Err runAuthLoginClerkBrowser(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                             const std::string& server, const std::string& webURL, const Pacer& pacer);
Err persistAndReportLogin(const cli::Runner& r, const cli::Options& opts, const std::string& server,
                          const std::string& token, const std::string& subjectID);

}  // namespace tw::auth

#endif  // TW_AUTH_AUTH_LOGIN_H_
