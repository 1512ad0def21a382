// The environment of the daemon's children: which host variables are
// withheld, how a conversation's variables are laid over them, and the
// sandbox mode handed to the runtime.
#include <cstdlib>

#include "agentd/runtime.h"
#include "base/repo_code.h"
#include "base/strings.h"

namespace tw::agentd {

namespace {

std::string processGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // getenv gives null for an unset variable, which must not reach std::string; callers therefore
  // see unset and empty alike.
  return v ? v : "";
}

// The per-run variable map as a context value.
struct runtimeEnvKey {
  std::map<std::string, std::string> vars;
};

}  // namespace

std::string CodexSandboxMode(const std::function<std::string(const std::string&)>& getenv) {
  auto get = getenv ? getenv : processGetenv;
  std::string mode = ToLowerASCII(TrimSpace(get("TARNWICK_CODEX_SANDBOX")));
  // An unrecognised value is not an error: it falls through to the switch below. " Read-Only "
  // gives "read-only"; "readonly" is passed over.
  if (mode == "read-only" || mode == "workspace-write" || mode == "danger-full-access") return mode;
  std::string full = ToLowerASCII(TrimSpace(get("TW_CODEX_DANGER_FULL_ACCESS")));
  if (full == "1" || full == "true" || full == "yes" || full == "on") return "danger-full-access";
  return "workspace-write";
}

std::vector<std::string> SanitizedRuntimeEnv(const std::vector<std::string>& env,
                                             const std::function<std::string(const std::string&)>& getenv) {
  auto get = getenv ? getenv : processGetenv;
  std::string allow = ToLowerASCII(TrimSpace(get("TW_AGENT_ALLOW_TW_TOKEN")));
  // Narrower than the switch in CodexSandboxMode: "yes" and "on" do not let the token through.
  bool allowToken = allow == "1" || allow == "true";
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    // The first "=" ends the name, so a value may hold more of them: "A=b=c" is judged as "A" and
    // kept whole.
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (IsTwSecretEnvName(std::string_view(e).substr(0, eq), allowToken)) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& env, const std::map<std::string, std::string>& vars) {
  // Entries without "=" survive only on this path; the loop below drops them.
  if (vars.empty()) return env;
  std::vector<std::string> out;
  out.reserve(env.size() + vars.size());
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    // Dropped here so that the map's value is the only one for its name: A=1, B=2 with A=9 laid
    // over gives B=2, A=9.
    if (vars.count(e.substr(0, eq))) continue;
    out.push_back(e);
  }
  // std::map orders its keys bytewise.
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

Context WithRuntimeEnv(const Context& ctx, const std::map<std::string, std::string>& vars) {
  // An empty map does not clear variables that the context already carries.
  if (vars.empty()) return ctx;
  return ctx.WithValue(std::make_shared<const runtimeEnvKey>(runtimeEnvKey{vars}));
}

std::optional<std::map<std::string, std::string>> RuntimeEnvFrom(const Context& ctx) {
  auto v = ctx.Value<runtimeEnvKey>();
  if (!v || v->vars.empty()) return std::nullopt;
  return v->vars;
}

}  // namespace tw::agentd
