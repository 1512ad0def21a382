// The user configuration file and the environment sign-in.
#include "cli/user_config.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "rpc/conn.h"
#include "rpc/target_policy.h"

namespace tw::cli {

Json UserConfig::ToJSON() const {
  JSONObject o;
  o.Add("server_addr", ServerAddr);
  o.Add("token", Token);
  o.Add("subject_id", SubjectID);
  if (!Aliases.empty()) {
    Json a = Json::object();
    for (const auto& [k, v] : Aliases) a[k] = v;
    o.Add("aliases", std::move(a));
  }
  o.AddOmitEmpty("active_account", ActiveAccount);
  return std::move(o).Build();
}

Err DecodeUserConfig(const Json& doc, UserConfig* out) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Errorf("invalid user config: expected a JSON object");
  Err first;
  auto str = [&](const char* key, std::string* dst) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return;
    if (!it->is_string()) {
      if (!first) first = Errorf("invalid user config: {} must be a string", key);
      return;
    }
    *dst = it->get<std::string>();
  };
  str("server_addr", &out->ServerAddr);
  str("token", &out->Token);
  str("subject_id", &out->SubjectID);
  str("active_account", &out->ActiveAccount);
  auto it = doc.find("aliases");
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      if (!first) first = Errorf("invalid user config: aliases must be an object");
    } else {
      for (auto a = it->begin(); a != it->end(); ++a) {
        if (!a.value().is_string()) {
          if (!first) first = Errorf("invalid user config: alias {} must be a string", a.key());
          continue;
        }
        out->Aliases[a.key()] = a.value().get<std::string>();
      }
    }
  }
  return first;
}

Result<std::string> userConfigPath(const Runner& r) {
  std::string home = r.homeDir();
  if (home.empty()) {
    return Err(Error("no_home_directory", "cannot find the home directory for the user configuration",
                     "Set HOME to your home directory."));
  }
  return home + "/.tarnwick/config.json";
}

Result<UserConfig> readPartialUserConfig(const Runner& r, UserConfig* partial) {
  auto path = userConfigPath(r);
  if (!path) return UserConfig{};
  auto text = ReadFile(*path);
  if (!text) {
    if (IsNotExist(text.error())) return UserConfig{};
    return text.error();
  }
  auto doc = ParseJSON(*text);
  if (!doc) return Wrap(doc.error(), "reading " + *path);
  UserConfig cfg;
  if (Err e = DecodeUserConfig(*doc, &cfg)) {
    if (partial) *partial = cfg;
    return Wrap(e, "reading " + *path);
  }
  return cfg;
}

Err checkTokenText(std::string_view token, const std::string& source, const std::string& hint) {
  size_t at = rpc::UnsendableTokenByte(token);
  if (at == std::string_view::npos) return {};
  return Err(Error("malformed_token",
                   fmt::format("the token from {} holds a character a token cannot hold (byte 0x{:02X} at "
                               "position {}: a control character, DEL or a byte above 0x7E)",
                               source, static_cast<unsigned char>(token[at]), at + 1),
                   hint));
}

Err checkSavedToken(const Runner& r, const UserConfig& cfg) {
  auto path = userConfigPath(r);
  return checkTokenText(cfg.Token, "the saved sign-in (" + (path ? *path : std::string("config.json")) + ")",
                        "Sign in again with tw auth login or tw auth use-key, which replaces it.");
}

std::string envServerAddrOverride(const Runner& r) {
  std::string name = envServerAddrName(r);
  return name.empty() ? "" : TrimSpace(r.Getenv(name));
}

std::string envServerAddrName(const Runner& r) {
  for (const char* name : {"TW_SERVER_ADDR", "TARNWICK_GRPC_ADDR", "TARNWICK_SERVER_ADDR"}) {
    if (!TrimSpace(r.Getenv(name)).empty()) return name;
  }
  return "";
}

Err checkEnvServerAddr(const Runner& r) {
  std::string name = envServerAddrName(r);
  if (name.empty()) return {};
  return rpc::CheckServerAddress(r.Getenv(name), name,
                                 "Set " + name + " to host:port with a port from 1 to 65535, such as " +
                                     std::string(rpc::kDefaultServerAddr) + ", or unset it.");
}

Err checkSavedServerAddr(const Runner& r, const UserConfig& cfg) {
  auto path = userConfigPath(r);
  return rpc::CheckServerAddress(cfg.ServerAddr,
                                 "the saved sign-in (" + (path ? *path : std::string("config.json")) + ")",
                                 "Sign in again with tw auth login --server <host:port>, which replaces it.");
}

Err checkServerFlag(const Runner& r, std::string_view value, bool given) {
  if (!given && !envServerAddrName(r).empty()) return checkEnvServerAddr(r);
  return rpc::CheckServerAddress(value, "--server",
                                 "Pass --server host:port with a port from 1 to 65535, such as " +
                                     std::string(rpc::kDefaultServerAddr) + ".");
}

Result<EnvUserConfig> readEnvUserConfig(const Runner& r) {
  std::string token = TrimSpace(r.Getenv("TW_TOKEN"));
  if (token.empty()) return EnvUserConfig{};
  if (Err e = checkTokenText(token, "TW_TOKEN", "Set TW_TOKEN to the token alone, on one line.")) return e;
  auto file = readPartialUserConfig(r);
  if (!file) return file.error();
  EnvUserConfig res;
  res.fromEnv = true;
  res.config.ServerAddr = envServerAddrOverride(r);
  if (Err e = checkEnvServerAddr(r)) return e;
  if (res.config.ServerAddr.empty()) {
    res.config.ServerAddr = TrimSpace(file->ServerAddr);
    if (Err e = checkSavedServerAddr(r, *file)) return e;
  }
  if (res.config.ServerAddr.empty()) res.config.ServerAddr = rpc::defaultServerAddr();
  res.config.Token = token;
  res.config.Aliases = file->Aliases;
  return res;
}

Result<UserConfig> readUserConfig(const Runner& r) {
  auto env = readEnvUserConfig(r);
  if (!env) return env.error();
  if (env->fromEnv) return env->config;
  auto path = userConfigPath(r);
  if (!path) return Err(Error("not_logged_in", "not logged in", "Run tw auth login."));
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Err(Error("not_logged_in", "not logged in", "Run tw auth login."));
    return Errorf("stat {}: {}", *path, std::strerror(errno));
  }
  auto cfg = readPartialUserConfig(r);
  if (!cfg) return cfg.error();
  if (cfg->ServerAddr.empty() || cfg->Token.empty()) {
    return Err(Error("invalid_user_config", "invalid user config", "Run tw auth login again."));
  }
  if (Err e = checkSavedToken(r, *cfg)) return e;
  if (Err e = checkSavedServerAddr(r, *cfg)) return e;
  return cfg;
}

Err writeUserConfig(const Runner& r, const UserConfig& cfg) {
  auto path = userConfigPath(r);
  if (!path) return path.error();
  std::string dir = std::filesystem::path(*path).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0700);
  return WriteJSONFile(*path, cfg.ToJSON(), 0600);
}

}  // namespace tw::cli
