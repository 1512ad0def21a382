// The service's name, environment and definition text: the systemd unit and
// the launchd property list.
#include <fmt/format.h>

#include <regex>

#include "agentd/host.h"
#include "agentd/service.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::agentd {
namespace {

// Refuses what would break out of a unit line: a control character starts a
// new directive (or is no text at all), and a trailing backslash in the
// unquoted working folder continues it onto the next line (and a trailing
// space is trimmed away).
Err unitSafe(const std::string& what, std::string_view value) {
  // The unsigned type matters: where plain char is signed, the bytes of UTF-8 letters would be
  // negative and fall under 0x20. As written "ü" passes, while a newline (0x0a) and DEL (0x7f) are
  // refused.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      return Err(Error("unsafe_service_value", what + " holds a control character: " + GoQuote(value),
                       "A systemd unit cannot carry it; install from a folder and a program path without control "
                       "characters, and unset such TARNWICK_ variables."));
    }
  }
  return {};
}

// Adds a slash only where one is missing, so "/" and "x" give "/x", not "//x".
std::string joinPath(const std::string& a, std::initializer_list<std::string> parts) {
  std::string out = a;
  for (const auto& p : parts) {
    if (out.empty() || out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

std::string configHome(const ServiceProbes& probes, const std::string& home) {
  std::string xdg;
  for (const auto& e : probes.Environ()) {
    // The 16 is the length of "XDG_CONFIG_HOME=". When the variable is repeated, the last entry
    // wins.
    if (HasPrefix(e, "XDG_CONFIG_HOME=")) xdg = TrimSpace(e.substr(16));
  }
  // A relative value is ignored and ".config" under the home folder is used, since a relative path
  // would depend on the folder the command was run from.
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  return joinPath(home, {".config"});
}

// systemd reads a percent sign as the start of a specifier, so "/srv/100%" has to be written
// "/srv/100%%". The working folder is written without quotes and needs only this escape.
std::string doublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Every check comes before the first line of text is built, so a refused value never yields a
// partial unit. The daemon name is not checked here, because its callers get it from
// NormalizedServiceName, whose pattern admits no blanks or control characters.
Result<ServiceDefinition> systemdUnit(const ServiceProbes& probes, const std::string& home, const std::string& name,
                                      const std::string& program, const std::string& workDir, const std::string& mode,
                                      const std::map<std::string, std::string>& env,
                                      const std::vector<std::string>& sliceKeys) {
  if (Err e = unitSafe("the program path", program)) return e;
  if (Err e = unitSafe("the working folder", workDir)) return e;
  // Uninstall asks for a definition with an empty working folder just to learn its path, so empty
  // must pass, and back() must not be called on it.
  if (!workDir.empty() && workDir.back() == '\\') {
    return Err(Error("unsafe_service_value", "the working folder ends with a backslash: " + GoQuote(workDir),
                     "A systemd unit would read the next line as part of it; install from another folder."));
  }
  // systemd trims the value: the service would start in another folder.
  if (!workDir.empty() && workDir.back() == ' ') {
    return Err(Error("unsafe_service_value", "the working folder ends with a space: " + GoQuote(workDir),
                     "A systemd unit drops it and would start the daemon in another folder; install from a folder "
                     "whose name does not end with a space."));
  }
  for (const auto& [k, v] : env) {
    // Checks the name together with the value, as both end up on the same Environment line.
    if (Err e = unitSafe("the variable " + k, k + "=" + v)) return e;
  }
  // Only words that vary are quoted; the fixed words and the mode hold nothing that systemd would
  // interpret.
  std::vector<std::string> words = {systemdQuote(program), "agent", "start", "--name", systemdQuote(name)};
  if (!mode.empty()) words.push_back(mode);
  for (const auto& key : sliceKeys) {
    words.push_back("--slice");
    words.push_back(systemdQuote(key));
  }
  // systemd expands $NAME in ExecStart; "$$" is a plain dollar.
  std::string exec;
  // Runs over the finished command line, after quoting. It is not part of systemdQuote, because
  // that also serves the Environment lines, where systemd leaves a dollar alone. A program under
  // /50%/$HOME thus reads /50%%/$$HOME.
  for (char c : Join(words, " ")) {
    exec += c;
    if (c == '$') exec += '$';
  }
  std::string t = "[Unit]\n";
  t += "Description=Tarnwick agent daemon " + name + "\n";
  t += "Wants=network-online.target\n";
  t += "After=network-online.target\n\n";
  t += "[Service]\n";
  t += "ExecStart=" + exec + "\n";
  t += "WorkingDirectory=" + doublePercent(workDir) + "\n";
  // The map is sorted by name, so the same environment always renders to the same text.
  for (const auto& [k, v] : env) t += "Environment=" + systemdQuote(k + "=" + v) + "\n";
  // WantedBy is what "systemctl enable" acts on: it links the unit into the user's default target,
  // so that it starts with the user's service manager.
  t += "Restart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n";
  std::string unit = "tw-agent-" + name + ".service";
  // The empty log path tells InstallService that there is no log folder to make.
  return ServiceDefinition{t, joinPath(configHome(probes, home), {"systemd", "user", unit}), ""};
}

std::string launchdString(const std::string& key, const std::string& value) {
  return "  <key>" + xmlEscape(key) + "</key>\n  <string>" + xmlEscape(value) + "</string>\n";
}

// Each argument is a string element of its own, so blanks, dollars and percent signs need no
// quoting, only XML escaping. Nothing is refused here, unlike in the unit: xmlEscape replaces
// characters that XML cannot carry.
ServiceDefinition launchdPlist(const std::string& home, const std::string& name, const std::string& program,
                               const std::string& workDir, const std::string& mode,
                               const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& sliceKeys) {
  std::string label = "io.tarnwick.agent." + name;
  std::string logPath = joinPath(home, {"Library", "Logs", "tarnwick", "agent-" + name + ".log"});
  std::vector<std::string> args = {program, "agent", "start", "--name", name};
  if (!mode.empty()) args.push_back(mode);
  for (const auto& key : sliceKeys) {
    args.push_back("--slice");
    args.push_back(key);
  }
  std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\">\n<dict>\n";
  t += launchdString("Label", label);
  t += "  <key>ProgramArguments</key>\n  <array>\n";
  for (const auto& a : args) t += "    <string>" + xmlEscape(a) + "</string>\n";
  t += "  </array>\n";
  t += launchdString("WorkingDirectory", workDir);
  t += "  <key>EnvironmentVariables</key>\n  <dict>\n";
  for (const auto& [k, v] : env) t += "    <key>" + xmlEscape(k) + "</key>\n    <string>" + xmlEscape(v) + "</string>\n";
  t += "  </dict>\n  <key>RunAtLoad</key>\n  <true/>\n  <key>KeepAlive</key>\n  <true/>\n";
  // Standard output and standard error share one file, the one whose path install prints.
  t += launchdString("StandardOutPath", logPath);
  t += launchdString("StandardErrorPath", logPath);
  t += "</dict>\n</plist>\n";
  return {t, joinPath(home, {"Library", "LaunchAgents", label + ".plist"}), logPath};
}

}  // namespace

Result<std::string> NormalizedServiceName(const std::string& name) {
  // One leading letter or digit plus up to 63 more characters makes 64 the limit. With no slash or
  // blank allowed, the name can go into a file name, a unit name and a launchd label; "../x" is
  // refused.
  static const std::regex kPattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  std::string n = ResolvedAgentName(name);
  if (!std::regex_match(n, kPattern)) {
    return Err(Error("invalid_args", "invalid agent daemon name: " + n,
                     "Use 1-64 letters, digits, dots, underscores, or hyphens, starting with a letter or digit."));
  }
  return n;
}

bool ServiceSecretEnv(std::string_view name) {
  // The rule repository code's environment follows, and these words.
  if (IsCredentialEnvName(name)) return true;
  // The words are matched anywhere and in any case, so TARNWICK_GITHUB_token is withheld. A
  // harmless name that merely contains one, such as TARNWICK_KEYBOARD, is withheld too.
  std::string up = ToUpperASCII(name);
  for (const char* word : {"TOKEN", "SECRET", "PASSWORD", "KEY"}) {
    if (up.find(word) != std::string::npos) return true;
  }
  return false;
}

std::map<std::string, std::string> ServiceEnvironment(const std::string& home,
                                                      const std::vector<std::string>& environ) {
  std::map<std::string, std::string> env;
  // The loop below cannot overwrite this entry, as it stores only names that begin with TARNWICK_.
  env["HOME"] = home;
  bool havePath = false;
  std::string path;
  for (const auto& e : environ) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first equals sign, so the value may hold more of them.
    std::string k = e.substr(0, eq), v = e.substr(eq + 1);
    // The first PATH counts, and "path" is a different name. For a repeated TARNWICK_ variable it
    // is the last accepted value that stays.
    if (k == "PATH" && !havePath) {
      havePath = true;
      path = v;
    }
    if (HasPrefix(k, "TARNWICK_") && !ServiceSecretEnv(k) && !IsCredentialEnvValue(v)) env[k] = v;
  }
  // Set even when the caller has no PATH; the entry is then present but empty.
  env["PATH"] = path;
  return env;
}

// Escapes for a double-quoted word in a unit: a\b"c%d becomes "a\\b\"c%%d" with its quotes.
// Control characters pass through untouched, so unitSafe has to refuse them beforehand.
std::string systemdQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    char32_t r = d.rune;
    // A genuine U+FFFD in the text decodes to the same rune but takes three bytes, so a size of
    // one marks a byte that is not valid UTF-8. This has to be worked out before the prefix is
    // removed, since it reads s[0].
    bool invalid = r == kRuneError && d.size == 1 && static_cast<unsigned char>(s[0]) >= 0x80;
    s.remove_prefix(d.size);
    switch (r) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      // Tab, newline and carriage return are written as character references; an XML parser would
      // otherwise turn a bare carriage return into a newline.
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // These are the characters XML 1.0 allows, apart from the three blanks handled above. Anything
    // else, such as 0x01 or U+FFFE, becomes U+FFFD, so the document still parses.
    bool inRange = (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
    if (invalid || !inRange) r = kRuneError;
    AppendRune(out, r);
  }
  return out;
}

Result<ServiceDefinition> serviceDefinitionWithMode(const ServiceProbes& probes, const std::string& serviceHome,
                                                    const std::string& name, const std::string& program,
                                                    const std::string& workDir, const std::string& mode,
                                                    const std::map<std::string, std::string>& env,
                                                    const std::vector<std::string>& sliceKeys) {
  // Anything but darwin gets a systemd unit. Install and uninstall have already refused systems
  // other than these two before they call this.
  if (probes.OSName == "darwin") return launchdPlist(serviceHome, name, program, workDir, mode, env, sliceKeys);
  return systemdUnit(probes, serviceHome, name, program, workDir, mode, env, sliceKeys);
}

}  // namespace tw::agentd
