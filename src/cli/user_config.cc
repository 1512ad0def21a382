// The user configuration file and the environment sign-in.
#include "cli/user_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "rpc/conn.h"
#include "rpc/target_policy.h"

namespace tw::cli {

// Reads, checks and writes the saved sign-in, and works out which sign-in a command runs with.
// readUserConfig tries the environment first: readEnvUserConfig gets a token through envToken, and
// then uses the file just for its aliases and as a fallback address. Without such a token, the
// file is decoded by readPartialUserConfig and must hold a token and an address that pass their
// checks. The checks are told where a value came from, so the error can name it. Nothing is
// cached: a call reads the runner's variables and the file afresh.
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

// Null counts as an empty document. Decoding goes on after a wrong type and returns the first
// error, so *out ends up with each member that could be read: with server_addr 5 and token "tok"
// the call fails, but Token is "tok".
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
  // With no home there can be no saved file, so this reads as empty rather than failing;
  // writeUserConfig passes the same error on instead.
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
    // cfg holds the members that decoded before and after the bad one. The result carries just the
    // error, so *partial is their way out.
    if (partial) *partial = cfg;
    return Wrap(e, "reading " + *path);
  }
  return cfg;
}

Err checkTokenText(std::string_view token, const std::string& source, const std::string& hint) {
  size_t at = rpc::UnsendableTokenByte(token);
  if (at == std::string_view::npos) return {};
  // The position counts from 1: in "tok\nsecond" the newline is at index 3 and is reported as
  // position 4. The cast to unsigned char keeps a byte such as 0xC3 from being formatted as a
  // negative number.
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
  // A variable holding only white space counts as unset, and the next is tried.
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

Result<std::string> envToken(const Runner& r, std::string* source) {
  std::string token = TrimSpace(r.Getenv("TW_TOKEN"));
  if (!token.empty()) {
    if (source) *source = "TW_TOKEN";
    if (Err e = checkTokenText(token, "TW_TOKEN", "Set TW_TOKEN to the token alone, on one line.")) return e;
    return token;
  }
  std::string path = TrimSpace(r.Getenv(kTokenFileEnv));
  if (path.empty()) return std::string();
  if (source) *source = kTokenFileEnv;
  const std::string hint = std::string("Point ") + kTokenFileEnv +
                           " at a file of yours (mode 0600) that holds the token alone, or unset it.";
  auto invalid = [&](const std::string& why) {
    return Err(Error("token_file_invalid", fmt::format("the token file {} ({}) {}", path, kTokenFileEnv, why), hint));
  };
  if (path[0] != '/') return invalid("is not an absolute path");
  constexpr size_t kMaxTokenFileBytes = 4096;
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO that has no writer. The FIFO is then turned away by the S_ISREG check.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return invalid(fmt::format("cannot be opened: {}", std::strerror(errno)));
  UniqueFd held(fd);
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the same file that is read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return invalid(fmt::format("cannot be read: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return invalid("is not a regular file");
  if (st.st_uid != ::geteuid()) return invalid("belongs to another user");
  // Any group or other permission bit is enough: 0644 & 077 leaves 044 and is refused, while 0600
  // leaves 0.
  if ((st.st_mode & 077) != 0) return invalid(fmt::format("is open to others (mode {:04o})", st.st_mode & 07777));
  if (static_cast<size_t>(st.st_size) > kMaxTokenFileBytes) return invalid("is larger than a token");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted, so it repeats until the size seen
  // by fstat is filled. An early end of file stops it, and the resize then drops the unfilled NUL
  // bytes.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return invalid(fmt::format("cannot be read: {}", std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  token = TrimSpace(text);
  if (token.empty()) return invalid("is empty");
  if (Err e = checkTokenText(token, fmt::format("the token file {}", path), hint)) return e;
  return token;
}

Result<EnvUserConfig> readEnvUserConfig(const Runner& r) {
  auto env = envToken(r);
  if (!env) return env.error();
  std::string token = *env;
  if (token.empty()) return EnvUserConfig{};
  // The file is read even though the token is already known, so a broken config.json fails this
  // sign-in as well.
  auto file = readPartialUserConfig(r);
  if (!file) return file.error();
  EnvUserConfig res;
  res.fromEnv = true;
  res.config.ServerAddr = envServerAddrOverride(r);
  if (Err e = checkEnvServerAddr(r)) return e;
  if (res.config.ServerAddr.empty()) {
    res.config.ServerAddr = TrimSpace(file->ServerAddr);
    // An empty saved address has to pass this check, since it is what a missing file gives and the
    // built-in address is filled in just below.
    if (Err e = checkSavedServerAddr(r, *file)) return e;
  }
  if (res.config.ServerAddr.empty()) res.config.ServerAddr = rpc::defaultServerAddr();
  res.config.Token = token;
  // SubjectID and ActiveAccount stay empty: they describe the saved sign-in, not the owner of this
  // token.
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
  // readPartialUserConfig gives an empty configuration for a missing file, so the stat is what
  // separates not_logged_in from the invalid_user_config that an existing but empty document gets.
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
  // create_directories succeeds when the folder is already there and leaves its mode alone, which
  // is why a chmod follows before the token is written.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0700);
  return WriteJSONFile(*path, cfg.ToJSON(), 0600);
}

}  // namespace tw::cli
