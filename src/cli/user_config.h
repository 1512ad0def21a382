// The user configuration file (~/.tarnwick/config.json) and the environment
// sign-in that can replace it.
#ifndef TW_CLI_USER_CONFIG_H_
#define TW_CLI_USER_CONFIG_H_

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "cli/runner.h"

namespace tw::cli {

struct UserConfig {
  std::string ServerAddr;
  std::string Token;
  std::string SubjectID;
  std::map<std::string, std::string> Aliases;
  std::string ActiveAccount;

  Json ToJSON() const;
};

// Decodes a configuration document. Members of the wrong type fail, but the
// members that decoded are kept in *out.
Err DecodeUserConfig(const Json& doc, UserConfig* out);

// ~/.tarnwick/config.json under the runner's home. Fails (no_home_directory)
// when no home directory is known: the file holds a token and must never
// land in the working directory.
Result<std::string> userConfigPath(const Runner& r);

// The file as it is, no checks, no environment; a missing file (or no home
// directory) gives an empty configuration. On a decode failure the members
// that decoded are still returned in *partial when it is given.
Result<UserConfig> readPartialUserConfig(const Runner& r, UserConfig* partial = nullptr);

// Refuses a token that cannot be sent as a bearer token (a control
// character, DEL or a byte above 0x7E, such as a second line): the coded
// error malformed_token names where the token came from (`source`, e.g.
// "TW_TOKEN") and carries `hint`. The token itself is never shown.
Err checkTokenText(std::string_view token, const std::string& source, const std::string& hint);

// The sign-in token saved in config.json, checked as above: the error names
// the file.
Err checkSavedToken(const Runner& r, const UserConfig& cfg);

// The first non-empty of TW_SERVER_ADDR, TARNWICK_GRPC_ADDR,
// TARNWICK_SERVER_ADDR (trimmed), or "".
std::string envServerAddrOverride(const Runner& r);
// The name of the variable envServerAddrOverride took, or "".
std::string envServerAddrName(const Runner& r);

// Server addresses checked where they come from, before anything is
// dialed: invalid_server_address naming the variable, the saved sign-in or
// the flag, with the way to mend it there (rpc::CheckServerAddress).
Err checkEnvServerAddr(const Runner& r);
Err checkSavedServerAddr(const Runner& r, const UserConfig& cfg);
// A --server flag: the flag when given, else the variable its default came
// from.
Err checkServerFlag(const Runner& r, std::string_view value, bool given);

// The name of the variable naming a file that holds the token, as the
// agent daemon hands a conversation's runtime its key: in a 0600 file of
// the runtime's own home, never in a process's environment or arguments.
inline constexpr const char* kTokenFileEnv = "TW_TOKEN_FILE";

// The token of the environment: TW_TOKEN when set, else the text of the
// file TW_TOKEN_FILE names (an absolute path to a regular file of this
// user's, no link, readable by no one else, at most 4 KiB), trimmed; ""
// when neither is set. `source` (when given) says where it came from. A
// file that is none of that, or empty, fails with token_file_invalid; a
// token that cannot be sent, with malformed_token.
Result<std::string> envToken(const Runner& r, std::string* source = nullptr);

struct EnvUserConfig {
  UserConfig config;
  bool fromEnv = false;
};
// The sign-in from TW_TOKEN or TW_TOKEN_FILE (envToken), when set.
Result<EnvUserConfig> readEnvUserConfig(const Runner& r);

// The effective sign-in that server commands use.
Result<UserConfig> readUserConfig(const Runner& r);

// Creates ~/.tarnwick (0700) and replaces config.json atomically (0600).
Err writeUserConfig(const Runner& r, const UserConfig& cfg);

}  // namespace tw::cli

#endif  // TW_CLI_USER_CONFIG_H_
