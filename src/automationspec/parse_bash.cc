// Bash actions: script or run, runner targets, runtime and size, checkout,
// working folder, include paths, environment, caches and egress.
#include <re2/re2.h>

#include "automationspec/parse.h"
#include "automationspec/parse_internal.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/text.h"
#include "cli/model.h"

namespace tw::automationspec {
namespace {

// Applies to the run text as written, before any trimming.
constexpr size_t kMaxRunBytes = 64 * 1024;
constexpr size_t kMaxRunsOn = 16;
constexpr size_t kMaxCaches = 4;
constexpr size_t kMaxCacheKey = 128;
constexpr size_t kMaxRestoreKeys = 8;
constexpr size_t kMaxCachePaths = 8;

Err errorf(std::string message) { return MakeError(std::move(message)); }

const RE2& hashFilesPattern() {
  // Compiled on first use and then shared. The group captures what stands between the parentheses,
  // so hashFiles('a.lock') yields 'a.lock' with its quotes. At least one character is needed
  // there: an empty hashFiles() does not match and stays plain key text.
  static const RE2 re(R"(\$\{\{\s*hashFiles\(([^)]+)\)\s*\}\})");
  return re;
}

bool hasLineBreakOrNUL(std::string_view s) {
  // The length of 3 is given because a view built from the literal alone would stop at the NUL and
  // leave it out of the search.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// 1 to 128 bytes, no line break, NUL or "..".
bool validCacheKey(std::string_view k) {
  return !k.empty() && k.size() <= kMaxCacheKey && !hasLineBreakOrNUL(k) && k.find("..") == std::string_view::npos;
}

// Leading slashes are dropped first, so PathInside sees /var/cache as var/cache and an absolute
// path can be judged by its segments.
bool hasDotDotSegment(std::string_view p) {
  while (!p.empty() && p[0] == '/') p.remove_prefix(1);
  return !PathInside(p, {.noDotDot = true});
}

// ^[A-Za-z_][A-Za-z0-9_]*$
bool validEnvName(std::string_view k) {
  if (k.empty()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool isAgentID(std::string_view v) {
  // The hex part must have 8 to 64 lower-case digits. Capitals do not match, so ParseRunsOnTarget
  // lowers the text first.
  if (!HasPrefix(v, "agent_")) return false;
  std::string_view hex = v.substr(6);
  if (hex.size() < 8 || hex.size() > 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ^[a-z0-9][a-z0-9._-]{0,63}$
bool isLabel(std::string_view v) {
  auto lowerAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (v.empty() || v.size() > 64 || !lowerAlnum(v[0])) return false;
  for (char c : v) {
    if (!lowerAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// True only if every event is in this set. One other event, such as push or changeset.submitted,
// makes it false, and so does an empty list.
bool eventsDefaultToNoCheckout(const std::vector<std::string>& events) {
  if (events.empty()) return false;
  for (const std::string& e : events) {
    if (e != "changeset.created" && e != "changeset.updated" && e != "changeset.approved" &&
        e != "changeset.abandoned") {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> ParseHashFilesPatterns(std::string_view args) {
  std::vector<std::string> out;
  for (const std::string& piece : Split(args, ",")) {
    std::string t = TrimSpace(piece);
    // The size test keeps a single quote character from serving as both opening and closing quote,
    // and keeps the length below from wrapping.
    if (t.size() < 2 || (t.front() != '\'' && t.front() != '"') || t.back() != t.front()) {
      return errorf("hashFiles argument " + GoQuote(piece) + " must be a quoted path or glob");
    }
    std::string inner = TrimSpace(std::string_view(t).substr(1, t.size() - 2));
    // Checked after the second trim, so a quoted blank is refused as empty.
    if (inner.empty() || inner.find("..") != std::string::npos || hasLineBreakOrNUL(inner)) {
      return errorf("hashFiles pattern " + GoQuote(inner) + " is invalid");
    }
    out.push_back(std::move(inner));
  }
  return out;
}

Result<std::string> cleanCachePath(std::string_view path) {
  std::string t = TrimSpace(path);
  if (t.empty() || hasLineBreakOrNUL(t)) return errorf("invalid cache path " + GoQuote(t));
  // Tested on the text before cleaning, because cleaning may fold a ".." away and hide it. The
  // checks further down use the cleaned form, so another spelling of a banned folder is compared
  // in its cleaned form.
  if (hasDotDotSegment(t)) return errorf("cache path " + GoQuote(t) + " must not contain ..");
  std::string clean = cleanSlashes(t);
  if (clean == "/" || clean == ".") return errorf("cache path " + GoQuote(t) + " is too broad");
  for (std::string_view banned : {"/run/secrets", "/etc", "/proc", "/sys", "/dev"}) {
    // The added slash limits the match to whole segments: /dev and /dev/shm are refused, /devtools
    // is not.
    if (clean == banned || HasPrefix(clean, std::string(banned) + "/")) {
      return errorf("cache path " + GoQuote(t) + " is not allowed");
    }
  }
  return clean;
}

// Unlike cleanCachePath, which refuses any ".." segment, this judges only where the cleaned path
// ends up. The slash in "../" lets a file name such as "..x.sh" pass.
Result<std::string> cleanBashScriptPath(std::string_view path) {
  std::string t = TrimSpace(path);
  if (HasPrefix(t, "/")) return errorf("action.bash.script " + GoQuote(t) + " must be relative to the .tarnwick folder");
  std::string clean = cleanSlashes(TrimPrefix(t, "./"));
  if (clean == "." || clean == ".." || HasPrefix(clean, "../")) {
    return errorf("action.bash.script " + GoQuote(t) + " must stay inside the .tarnwick folder");
  }
  return clean;
}

// Returns the kind of target and its normal form. Agent IDs and labels are lowered in case, while
// a group reaches its strict parser as written apart from trimming.
Result<RunsOnTarget> ParseRunsOnTarget(std::string_view target) {
  std::string t = TrimSpace(target);
  if (t.empty()) return errorf("runs_on target must not be empty");
  if (t[0] == '@') {
    auto g = model::ParseGroupRefStrict(t);
    if (!g) return Err(Wrap(g.error(), "runs_on group " + GoQuote(target)));
    return RunsOnTarget{"group", "@" + g->account + "/" + g->name};
  }
  std::string v = ToLowerASCII(t);
  // This test must precede isLabel: an agent ID of up to 64 characters also fits the label form
  // and would be reported as a label.
  if (isAgentID(v)) return RunsOnTarget{"agent", v};
  if (isLabel(v)) return RunsOnTarget{"label", v};
  return errorf("runs_on " + GoQuote(target) +
                " must be an agent ID (agent_<hex>), an agent group (@account/group), or a label");
}

// Checks the caches in order and stops at the first fault, with the index counted from 0 in the
// message. An empty list is fine and gives no caches.
Result<std::vector<BashCacheSpec>> parseBashCaches(const std::vector<rawBashCacheSpec>& raw) {
  std::vector<BashCacheSpec> out;
  if (raw.empty()) return out;
  if (raw.size() > kMaxCaches) {
    return errorf(fmt::format("action.bash.cache has {} entries (at most {})", raw.size(), kMaxCaches));
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    const rawBashCacheSpec& rc = raw[i];
    BashCacheSpec c;
    c.Key = TrimSpace(rc.key);
    if (!validCacheKey(c.Key)) {
      return errorf(fmt::format("action.bash.cache[{}].key {} is invalid (must be 1..{} chars without .. or newlines)", i,
                                GoQuote(rc.key), kMaxCacheKey));
    }
    // A view into c.Key that moves forward with each match, so a key with two hashFiles
    // expressions has both checked. The key itself is unchanged, and the parsed patterns are
    // dropped: this loop only validates, and the expression stays in the stored key.
    re2::StringPiece in(c.Key);
    std::string args;
    while (RE2::FindAndConsume(&in, hashFilesPattern(), &args)) {
      auto p = ParseHashFilesPatterns(args);
      if (!p) return Err(Wrap(p.error(), fmt::format("action.bash.cache[{}].key", i)));
    }
    // Counts entries as written, before repeats are dropped: nine equal keys are refused although
    // one would remain.
    if (rc.restore_keys.size() > kMaxRestoreKeys) {
      return errorf(fmt::format("action.bash.cache[{}].restore_keys has {} entries (at most {})", i,
                                rc.restore_keys.size(), kMaxRestoreKeys));
    }
    for (const std::string& rk : rc.restore_keys) {
      std::string k = TrimSpace(rk);
      if (!validCacheKey(k)) {
        return errorf(fmt::format("action.bash.cache[{}].restore_keys contains invalid prefix {}", i, GoQuote(k)));
      }
      appendOnce(c.RestoreKeys, k);
    }
    if (rc.paths.empty()) return errorf(fmt::format("action.bash.cache[{}].paths must have at least one path", i));
    if (rc.paths.size() > kMaxCachePaths) {
      return errorf(
          fmt::format("action.bash.cache[{}].paths has {} entries (at most {})", i, rc.paths.size(), kMaxCachePaths));
    }
    for (const std::string& p : rc.paths) {
      auto clean = cleanCachePath(p);
      if (!clean) return Err(Wrap(clean.error(), fmt::format("action.bash.cache[{}].paths", i)));
      // Compared after cleaning, so two spellings that clean to the same path are stored once.
      appendOnce(c.Paths, *clean);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Needs the events, secrets, network, reveal and egress of a to be filled. It does not change a:
// the resolved egress is returned beside the action, and chooseAction stores it.
Result<bashResult> parseBashAction(const rawBashAction& raw, const Automation& a) {
  BashAction b;
  // 1-3. Script or run.
  std::string script = TrimSpace(raw.script);
  // A run of blanks counts as absent, so it may stand next to a script but cannot replace one.
  bool hasRun = !TrimSpace(raw.run).empty();
  if (script.empty() && !hasRun) return errorf("action.bash requires run or script");
  if (!script.empty() && hasRun) return errorf("action.bash accepts either run or script, not both");
  if (raw.run.size() > kMaxRunBytes || raw.run.find('\0') != std::string::npos) {
    return errorf(fmt::format("action.bash.run exceeds {} KiB or contains NUL", kMaxRunBytes / 1024));
  }
  // Stored untrimmed, so indentation and the final line break reach the shell text unchanged.
  b.Run = raw.run;
  if (!script.empty()) {
    auto s = cleanBashScriptPath(script);
    if (!s) return s.error();
    b.Script = std::move(*s);
    b.ScriptText = script;
  }
  // 4. Runner targets.
  const auto& targets = raw.runs_on.targets;
  if (targets.size() > kMaxRunsOn) {
    return errorf(fmt::format("action.bash.runs_on has {} targets (at most {})", targets.size(), kMaxRunsOn));
  }
  for (const std::string& t : targets) {
    auto r = ParseRunsOnTarget(t);
    if (!r) return Err(WrapText(r.error(), "action.bash." + r.error().Text()));
    // Repeats are dropped on the normal form, so GPU and gpu make one target. The limit above
    // still counts both.
    appendOnce(b.RunsOn, r->value);
  }
  // 5. Runtime and size.
  std::string runtime = ToLowerASCII(TrimSpace(raw.runtime));
  std::string size = ToLowerASCII(TrimSpace(raw.size));
  // Asked only after the targets are in b. The defaults are set inside this branch; set earlier,
  // they would look like user input and trip the runs_on checks in the else branch.
  if (!b.HasRunsOn()) {
    if (runtime.empty()) runtime = "base";
    if (runtime != "base" && runtime != "node" && runtime != "python" && runtime != "go" && runtime != "cloud") {
      return errorf("action.bash.runtime " + GoQuote(runtime) + " (use base, node, python, go or cloud)");
    }
    if (size.empty()) size = "basic";
    if (size != "lite" && size != "basic" && size != "standard-1" && size != "standard-2") {
      return errorf("action.bash.size " + GoQuote(size) + " (use lite, basic, standard-1 or standard-2)");
    }
    b.Runtime = runtime;
    b.Size = size;
  } else {
    // With runs_on, b.Runtime and b.Size are not assigned at all.
    if (!runtime.empty()) {
      return errorf("action.bash.runtime cannot be combined with runs_on (automation agents execute on the host)");
    }
    if (!size.empty()) {
      return errorf("action.bash.size cannot be combined with runs_on (automation agents execute on the host)");
    }
    if (!TrimSpace(a.Egress).empty()) return errorf("egress cannot be combined with action.bash.runs_on");
    if (!a.Network.empty()) return errorf("network allowlist cannot be combined with action.bash.runs_on");
  }
  // 6. Checkout.
  b.Checkout = ToLowerASCII(TrimSpace(raw.checkout));
  // On [changeset.updated] alone the default is none; on [push, changeset.updated] it is folder.
  if (b.Checkout.empty()) b.Checkout = eventsDefaultToNoCheckout(a.On) ? "none" : "folder";
  if (b.Checkout != "none" && b.Checkout != "folder" && b.Checkout != "account") {
    return errorf("action.bash.checkout " + GoQuote(b.Checkout) + " (use none, folder or account)");
  }
  // Uses the resolved checkout, so include is also refused when none came from the events and the
  // user wrote no checkout.
  if (b.Checkout == "none" && !raw.include.empty()) return errorf("action.bash.include cannot be used with checkout: none");
  // 7. Working folder.
  std::string wd = TrimSpace(raw.working_dir);
  if (wd.empty()) wd = ".";
  if (HasPrefix(wd, "/") || wd.find('\0') != std::string::npos) {
    return errorf("action.bash.working_dir " + GoQuote(wd) + " must be relative to the folder");
  }
  b.WorkingDir = cleanSlashes(wd);
  // Checked on the cleaned path, so only a result that starts above the folder is refused. A
  // folder named "..data" passes because the test needs the slash.
  if (b.WorkingDir == ".." || HasPrefix(b.WorkingDir, "../")) {
    return errorf("action.bash.working_dir " + GoQuote(raw.working_dir) + " must not escape the folder");
  }
  // 8. Include paths.
  for (const std::string& inc : raw.include) {
    std::string t = TrimSpace(inc);
    if (t.empty() || hasLineBreakOrNUL(t)) return errorf("action.bash.include contains invalid path " + GoQuote(t));
    // As with cache paths, this comes before cleaning, which might remove the segment. A leading
    // slash is accepted here, unlike in working_dir.
    if (hasDotDotSegment(t)) return errorf("action.bash.include " + GoQuote(t) + " must not contain ..");
    appendOnce(b.Include, cleanSlashes(t));
  }
  // 9. Environment.
  for (const auto& [name, value] : raw.env) {
    if (!validEnvName(name)) {
      return errorf("action.bash.env key " + GoQuote(name) + " is not a valid environment variable name");
    }
    // The match is on the exact case, so input_x is not reserved.
    if (HasPrefix(name, "TARNWICK_") || HasPrefix(name, "INPUT_")) {
      return errorf("action.bash.env key " + GoQuote(name) + " is reserved");
    }
    if (contains(a.Secrets, name)) return errorf("action.bash.env key " + GoQuote(name) + " collides with secret " + name);
    // Environment strings end at the first NUL, so the rest of the value would be lost. The
    // message gives the name and leaves out the value.
    if (value.find('\0') != std::string::npos) return errorf("action.bash.env " + GoQuote(name) + " contains NUL");
    b.Env[name] = value;
  }
  // 10. Caches.
  auto caches = parseBashCaches(raw.cache);
  if (!caches) return caches.error();
  b.Cache = std::move(*caches);
  // 11. Egress.
  std::string egress;
  // With runs_on the result stays empty: an egress or network setting was already refused above.
  if (!b.HasRunsOn()) {
    egress = ToLowerASCII(TrimSpace(a.Egress));
    if (egress.empty()) {
      // The default follows the network list: no hosts means offline, one or more means http-gate.
      // An explicit value has to agree with the list in the same way.
      egress = a.Network.empty() ? "offline" : "http-gate";
    } else if (egress == "offline") {
      if (!a.Network.empty()) return errorf("egress: offline cannot be combined with network hosts");
    } else if (egress == "http-gate") {
      if (a.Network.empty()) return errorf("egress: http-gate requires at least one host in network");
    } else if (egress == "direct") {
      if (!a.Network.empty()) {
        return errorf(
            "egress: direct cannot be combined with network host allowlist (direct egress bypasses the HTTP gate)");
      }
      // Each listed secret must be revealed: secrets [A, B] with reveal [A] fails on B. Without
      // secrets there is nothing to require, and direct passes.
      for (const std::string& s : a.Secrets) {
        if (!contains(a.Reveal, s)) {
          return errorf("egress: direct requires secret " + s +
                        " to be listed in reveal (sealed placeholders only unwrap through http-gate)");
        }
      }
    } else {
      return errorf("egress " + GoQuote(egress) + " (use offline, http-gate or direct)");
    }
  }
  return bashResult{std::move(b), std::move(egress)};
}

}  // namespace tw::automationspec
