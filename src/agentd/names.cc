// The daemon's names: its default name, slice keys, and the runtime chosen
// by name.
#include <unistd.h>

#include <climits>

#include "agentd/daemon.h"
#include "base/strings.h"

namespace tw::agentd {

// Settles the daemon's name, the key of a slice and the runtime, trimming the text it is given. A
// blank agent name falls back to the host name, and that to "tw-agent" when it is blank or cannot
// be read.
std::string DefaultAgentName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "tw-agent";
  std::string name = TrimSpace(buf);
  return name.empty() ? "tw-agent" : name;
}

std::string ResolvedAgentName(const std::string& name) {
  std::string n = TrimSpace(name);
  return n.empty() ? DefaultAgentName() : n;
}

// Spellings that differ in case, outer spaces or '_' for '-' share one key: "Acme_Co" and "web"
// give "acme-co/web". A blank part gives no key.
std::string CanonicalSliceKey(const std::string& account, const std::string& slice) {
  auto norm = [](const std::string& s) {
    std::string t = TrimSpace(s);
    for (char& c : t) {
      if (c == '_') c = '-';
    }
    return ToLowerASCII(t);
  };
  std::string a = norm(account), s = norm(slice);
  if (a.empty() || s.empty()) return "";
  return a + "/" + s;
}

Result<std::shared_ptr<Runtime>> RuntimeForName(const std::string& name, const std::string& version) {
  std::string n = ToLowerASCII(TrimSpace(name));
  // A blank name selects codex.
  if (n.empty() || n == "codex") {
    auto rt = std::make_shared<CodexRuntime>();
    rt->Version = version;
    return std::shared_ptr<Runtime>(rt);
  }
  return Err(Error("invalid_agent_runtime", "unsupported agent runtime: " + name,
                   "Only codex is supported in this version."));
}

}  // namespace tw::agentd
