// One automation entry: events, filters, secrets, network, concurrency,
// timeout, retry and the choice of its action.
#include <arpa/inet.h>

#include <array>

#include "automationspec/parse.h"
#include "automationspec/parse_internal.h"
#include "base/deadline.h"
#include "base/filepath.h"
#include "base/glob.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::automationspec {
namespace {

// Counted in bytes after trimming, so 250 two-byte characters already fill it.
constexpr size_t kMaxDescription = 500;
constexpr int64_t kMaxRetry = 5;

// Names are matched exactly, case included. The size is spelled out, so a new event needs it
// raised too; a size larger than the list would leave empty entries, and a blank event would then
// count as known.
const std::array<std::string_view, 10> kEvents = {
    "push",
    "tag.created",
    "changeset.created",
    "changeset.updated",
    "changeset.approved",
    "changeset.submitted",
    "changeset.abandoned",
    "check_run.completed",
    "manual",
    "call",
};

bool knownEvent(std::string_view e) {
  for (auto k : kEvents) {
    if (k == e) return true;
  }
  return false;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$
bool validGroupName(std::string_view s) {
  // The empty test has to come first because s[0] is read in the same condition. The first
  // character is held to letters and digits, so neither ".x" nor "-x" passes.
  if (s.empty() || s.size() > 64 || !isAlnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// One label of a host name: [a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?
bool validInnerLabel(std::string_view l) {
  // front() and back() need a non-empty label, hence the order of the tests. A single character
  // such as "a" serves as both ends and passes.
  if (l.empty() || l.size() > 63 || !isLowerAlnum(l.front()) || !isLowerAlnum(l.back())) return false;
  for (char c : l) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// The last label: [a-z][a-z0-9-]{0,62}
bool validLastLabel(std::string_view l) {
  // Asking for a letter first also turns away numeric endings such as 10.0.1, which is no full IP
  // literal but has "1" as its last label.
  if (l.empty() || l.size() > 63 || !(l[0] >= 'a' && l[0] <= 'z')) return false;
  for (char c : l) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

bool isIPLiteral(std::string_view s) {
  // inet_pton reads up to a NUL, which a string_view does not promise, so the text is copied. The
  // 16 bytes hold the larger IPv6 form; the parsed address itself is thrown away.
  std::string t(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

// Reads a signed whole number of days: "7d" gives 168 hours. False means "not written in days" and
// is no error, since parseDuration then tries the general form; out is left untouched in that
// case.
bool daysForm(std::string_view t, Duration* out) {
  // Two characters at least, so num below is not empty and num[0] can be read.
  if (t.size() < 2 || t.back() != 'd') return false;
  std::string_view num = t.substr(0, t.size() - 1);
  bool neg = false;
  if (num[0] == '+' || num[0] == '-') {
    neg = num[0] == '-';
    num.remove_prefix(1);
  }
  // A lone sign, as in "+d", leaves nothing here. Six digits cap the count at 999999, so the sum
  // below cannot overflow.
  if (num.empty() || num.size() > 6) return false;
  int64_t days = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return false;
    days = days * 10 + (c - '0');
  }
  // 106752 days and more pass what a Duration holds: the largest one then,
  // which the range checks refuse, never a wrapped small one.
  *out = SaturatingDuration(neg ? -days : days, std::chrono::hours(24));
  return true;
}

// Everything but the action and the limits that depend on it.
Err errorf(std::string message) { return MakeError(std::move(message)); }

// Picks the one action and checks it against the rest of the entry. It needs raw.action to be set
// and the events, secrets, network, reveal, egress and checks already stored in a. It also writes
// to a: a check action adds to a.Checks, and a bash action replaces a.Egress with the resolved
// value.
Result<Action> chooseAction(const rawAutomation& raw, Automation& a) {
  const rawAction& ra = *raw.action;
  // A blank uses counts as absent, so a filled with block beside it is refused on the next line.
  const bool hasUses = !TrimSpace(ra.uses).empty();
  if (!ra.with.empty() && !hasUses) return errorf("action.with requires action.uses");
  // Each form adds 0 or 1, so http together with bash gives 2 and is refused. An empty check or
  // steps still counts as present. A sum of 0 passes here and ends in the last else.
  int present = int(ra.http.has_value()) + int(!ra.worker.empty()) + int(ra.check.has_value()) +
                int(ra.bash.has_value()) + int(hasUses) + int(ra.steps.has_value());
  if (present > 1) return errorf("action takes one of http, worker, check, bash, uses or steps");
  const bool isCall = contains(a.On, "call");
  Action act;
  if (ra.check) {
    act.Kind = "check";
    if (ra.check->empty()) return errorf("action.check names no checks");
    for (const std::string& name : *ra.check) {
      if (!validName(name)) return errorf("action.check " + GoQuote(name) + ": names use letters, digits, _ and -");
      appendOnce(act.Check, name);
      // a.Checks already holds the entry's own checks list, and the names are merged into it:
      // checks [lint] with action.check [lint, test] ends as [lint, test].
      appendOnce(a.Checks, name);
    }
    for (const std::string& e : a.On) {
      if (e != "changeset.created" && e != "changeset.updated" && e != "manual") {
        return errorf("a check action runs on a patchset: use changeset.created, changeset.updated or manual, not " + e);
      }
    }
    // retry is read from raw because a.Retry is filled only after the action is chosen. An
    // explicit retry of 0 is therefore refused as well.
    if (!a.Secrets.empty() || !a.SecretBindings.empty() || !a.Network.empty() || !a.Reveal.empty() ||
        !a.Egress.empty() || raw.retry.has_value()) {
      return errorf(
          "secrets, network, reveal, egress and retry do not apply to a check action (checks get the secrets of "
          "their folder)");
    }
  } else if (ra.http) {
    act.Kind = "http";
    // Secrets are passed in rather than refused: of the settings named below, an http action may
    // not have any, but it may have secrets.
    auto h = parseHTTP(*ra.http, a.Secrets);
    if (!h) return h.error();
    if (!a.Network.empty() || !a.Reveal.empty() || !a.Egress.empty() || raw.retry.has_value()) {
      return errorf("network, reveal, egress and retry do not apply to http actions");
    }
    act.HTTP = std::move(*h);
  } else if (!ra.worker.empty()) {
    act.Kind = "worker";
    // Only egress is refused here; network, reveal and retry stay allowed for a worker.
    if (!a.Egress.empty()) return errorf("egress applies to bash actions only");
    auto w = cleanScriptPath(ra.worker);
    if (!w) return w.error();
    act.Worker = std::move(*w);
    // Keeps the path as the user wrote it, trimmed, next to the cleaned one.
    act.WorkerText = TrimSpace(ra.worker);
  } else if (ra.bash) {
    act.Kind = "bash";
    auto b = parseBashAction(*ra.bash, a);
    if (!b) return b.error();
    act.Bash = std::move(b->bash);
    // From here on a.Egress holds the value in force and not the user's text: an entry with one
    // network host and no egress now says "http-gate". With runs_on it becomes empty.
    a.Egress = std::move(b->egress);
  } else if (hasUses) {
    act.Kind = "uses";
    if (isCall) return errorf("reusable (on: [call]) templates cannot use action.uses (no nested templates)");
    auto u = parseUsesAction(ra.uses, ra.with);
    if (!u) return u.error();
    // Just the spelling is checked. Unlike with bash, an empty egress stays empty and gets no
    // default.
    if (!a.Egress.empty() && a.Egress != "offline" && a.Egress != "http-gate" && a.Egress != "direct") {
      return errorf("egress " + GoQuote(a.Egress) + " (use offline, http-gate or direct)");
    }
    act.Uses = std::move(*u);
  } else if (ra.steps) {
    act.Kind = "steps";
    if (isCall) return errorf("reusable (on: [call]) templates cannot use action.steps");
    auto s = parseSteps(*ra.steps, a);
    if (!s) return s.error();
    act.Steps = std::move(*s);
  } else {
    return errorf("action needs http, worker, check, bash, uses or steps");
  }
  return act;
}

}  // namespace

// Sets no length limit and lets a name start with a digit or a hyphen. An empty name is refused.
bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool validSecretName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A digit is allowed from the second character on: "A1" passes, "1A" does not.
    if (!((c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Keeps the first occurrence and its place, so the lists built with it hold no repeats and follow
// the order of the input.
void appendOnce(std::vector<std::string>& list, const std::string& s) {
  if (!contains(list, s)) list.push_back(s);
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& x : list) {
    if (x == s) return true;
  }
  return false;
}

std::string cleanSlashes(std::string_view p) { return CleanPath(p); }

Result<secretSpecs> parseSecretSpecs(const rawSecrets& raw) {
  secretSpecs out;
  if (raw.list) {
    for (const std::string& name : *raw.list) {
      if (!validSecretName(name)) return errorf("secret name " + GoQuote(name) + " must match ^[A-Z_][A-Z0-9_]*$");
      appendOnce(out.secrets, name);
    }
  } else if (raw.bindings) {
    for (const auto& [slot, value] : *raw.bindings) {
      if (!validSecretName(slot)) return errorf("secret slot " + GoQuote(slot) + " must match ^[A-Z_][A-Z0-9_]*$");
      // The value is trimmed before its check, the slot is not. The slot TOKEN with the value "
      // PROD_TOKEN " gives that binding without the blanks and puts PROD_TOKEN in secrets; a
      // second slot for the same secret adds no second entry there.
      std::string caller = TrimSpace(value);
      if (!validSecretName(caller)) {
        return errorf("secret name " + GoQuote(caller) + " must match ^[A-Z_][A-Z0-9_]*$");
      }
      out.bindings[slot] = caller;
      appendOnce(out.secrets, caller);
    }
  }
  return out;
}

// Expects lower case, since the label checks refuse capitals; parseAutomation lowers the host
// before the call.
bool validNetworkHostPattern(std::string_view host) {
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return false;
  std::string_view bare = host;
  // One leading wildcard is taken off. A "*" further on fails the label checks, and "*.com" leaves
  // "com", which has no dot and is refused below.
  if (HasPrefix(bare, "*.")) bare.remove_prefix(2);
  if (isIPLiteral(bare)) return false;
  // Labels each followed by a dot, then a last label starting with a letter.
  size_t dot = bare.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (!validLastLabel(bare.substr(dot + 1))) return false;
  std::string_view rest = bare.substr(0, dot);
  size_t start = 0;
  // Walks the labels before the last one. For api.example.com, rest is "api.example": "api" is
  // checked, then "example", after which no dot is found and the loop ends. Two dots in a row give
  // an empty label, which is refused.
  for (;;) {
    size_t next = rest.find('.', start);
    std::string_view label = rest.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (!validInnerLabel(label)) return false;
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  for (std::string_view reserved : {"localhost", "internal", "local"}) {
    if (bare == reserved) return false;
    // The character before the suffix must be a dot, so db.internal is refused while db.myinternal
    // is not. The size test keeps the index from going below zero.
    if (bare.size() > reserved.size() && HasSuffix(bare, reserved) && bare[bare.size() - reserved.size() - 1] == '.') {
      return false;
    }
  }
  return true;
}

// Day counts are tried first, and the rest goes to ParseDuration. "0d" and "-3d" succeed here, so
// the caller has to check the range.
Result<Duration> parseDuration(std::string_view text) {
  std::string t = TrimSpace(text);
  Duration d{0};
  if (daysForm(t, &d)) return d;
  auto r = ParseDuration(t);
  if (!r) return errorf("invalid duration " + GoQuote(t));
  return *r;
}

// Builds the entry step by step and returns the first error, never a partial result. The order
// matters: inputs, manual policy and concurrency read the events, reveal reads the secrets,
// chooseAction reads nearly all of it, and the group and timeout rules need the chosen kind.
Result<Automation> parseAutomation(const rawAutomation& raw) {
  Automation a;
  // 1. Description.
  a.Description = TrimSpace(raw.description);
  if (a.Description.size() > kMaxDescription) {
    return errorf(fmt::format("description is longer than {} bytes", kMaxDescription));
  }
  // 2. Events.
  if (raw.on.empty()) return errorf("on is required");
  for (const std::string& e : raw.on) {
    std::string ev = TrimSpace(e);
    // Tested before knownEvent, which would otherwise report it as merely unknown.
    if (ev == "schedule") return errorf("schedule is not supported yet");
    if (!knownEvent(ev)) return errorf("unknown event " + GoQuote(ev));
    appendOnce(a.On, ev);
  }
  // 3. Paths.
  for (const std::string& p : raw.paths) {
    std::string entry = TrimSpace(p);
    std::string_view glob = entry;
    if (HasPrefix(glob, "!")) glob.remove_prefix(1);
    std::string_view pattern = glob;
    if (HasPrefix(pattern, "/")) pattern.remove_prefix(1);
    if (glob.empty() || !Glob::Compile(pattern).ok()) return errorf("invalid paths glob " + GoQuote(entry));
    // Looks for two dots anywhere, so a name such as "a..b" is refused too.
    if (glob.find("..") != std::string_view::npos) return errorf("paths glob " + GoQuote(entry) + " must not contain ..");
    // Added with push_back and not appendOnce, so order and repeats are kept.
    a.Paths.push_back(entry);
  }
  // 4. Changes.
  for (const std::string& c : raw.changes) {
    if (c != "added" && c != "modified" && c != "deleted" && c != "moved") {
      return errorf("unknown change " + GoQuote(c) + " (use added, modified, deleted or moved)");
    }
    appendOnce(a.Changes, c);
  }
  // 5. Refs.
  for (const std::string& r : raw.refs) {
    std::string ref = TrimSpace(r);
    if (ref.empty()) return errorf("empty ref");
    appendOnce(a.Refs, ref);
  }
  // 6. Secrets.
  auto secrets = parseSecretSpecs(raw.secrets);
  if (!secrets) return secrets.error();
  a.Secrets = std::move(secrets->secrets);
  a.SecretBindings = std::move(secrets->bindings);
  // 7. Inputs.
  auto inputs = parseInputs(raw.inputs);
  if (!inputs) return inputs.error();
  a.Inputs = std::move(*inputs);
  if (!raw.inputs.empty() && !contains(a.On, "manual") && !contains(a.On, "call")) {
    return errorf("inputs require manual or call in on");
  }
  // 8. Manual policy.
  auto manual = parseManualPolicy(raw.manual, a.On);
  if (!manual) return manual.error();
  a.Manual = std::move(*manual);
  // 9. Reveal.
  for (const std::string& r : raw.reveal) {
    // RUN_TOKEN needs no listing. Other names may be a secret or a slot from the bindings, which
    // is why secrets are parsed earlier.
    if (r != "RUN_TOKEN" && !contains(a.Secrets, r) && !a.SecretBindings.count(r)) {
      return errorf("reveal " + r + ": list it in secrets first");
    }
    appendOnce(a.Reveal, r);
  }
  // 10. Network.
  for (const std::string& n : raw.network) {
    // Lowering the case first also makes two spellings of one host count once.
    std::string host = ToLowerASCII(TrimSpace(n));
    if (!validNetworkHostPattern(host)) {
      return errorf("network host " + GoQuote(host) + " must be a public host name such as api.example.com or *.example.com");
    }
    appendOnce(a.Network, host);
  }
  // 11. Egress, checked with the action.
  a.Egress = TrimSpace(raw.egress);
  // 12. Checks.
  for (const std::string& c : raw.checks) {
    if (!validName(c)) return errorf("check " + GoQuote(c) + ": names use letters, digits, _ and -");
    appendOnce(a.Checks, c);
  }
  // 13. Concurrency and group.
  const std::string& conc = raw.concurrency;
  if (conc.empty()) {
    // The default follows the events: [push] gives parallel, while [push, changeset.updated] gives
    // cancel-superseded, because one such event is enough.
    a.Concurrency = contains(a.On, "changeset.created") || contains(a.On, "changeset.updated") ? "cancel-superseded"
                                                                                                 : "parallel";
  } else if (conc == "serial" || conc == "parallel" || conc == "collapse-queued" || conc == "cancel-superseded") {
    a.Concurrency = conc;
  } else {
    return errorf("concurrency " + GoQuote(conc) + " (use cancel-superseded, serial, collapse-queued or parallel)");
  }
  a.ConcurrencyGroup = TrimSpace(raw.concurrency_group);
  if (!a.ConcurrencyGroup.empty()) {
    if (!validGroupName(a.ConcurrencyGroup)) {
      return errorf("concurrency_group " + GoQuote(a.ConcurrencyGroup) + ": use letters, digits, ., _ and -, at most 64");
    }
    // Tests the user's text and not a.Concurrency, which already holds a default. With
    // changeset.updated and a group, that default of cancel-superseded is replaced by serial,
    // whereas the same value written out is an error.
    if (conc.empty()) {
      a.Concurrency = "serial";
    } else if (conc == "parallel" || conc == "cancel-superseded") {
      return errorf("concurrency_group runs one at a time: drop concurrency or set it to serial or collapse-queued");
    }
  }
  // 14. Action.
  if (!raw.action) return errorf("action is required");
  auto act = chooseAction(raw, a);
  if (!act) return act.error();
  a.Action = std::move(*act);
  // 15. Group and action.
  const std::string& kind = a.Action.Kind;
  // kind refers to the action stored in a, so it is read after the move above. HTTP is looked into
  // only when the kind is http, the one case in which chooseAction fills it.
  if (!a.ConcurrencyGroup.empty() && kind != "worker" && kind != "bash" && kind != "uses" && kind != "steps" &&
      !(kind == "http" && a.Action.HTTP->WaitForCallback)) {
    return errorf("concurrency_group applies to worker, bash, uses, steps, and wait_for_callback http actions");
  }
  // 16. Timeout.
  const bool bash = kind == "bash";
  // The longest time allowed: 7 days in general, 1 hour for bash on chosen runners, 15 minutes for
  // other bash. Bash is looked into only for the bash kind.
  const Duration limit = !bash ? Duration(std::chrono::hours(24 * 7))
                         : a.Action.Bash->HasRunsOn() ? Duration(std::chrono::hours(1))
                                                      : Duration(std::chrono::minutes(15));
  // The bash default is 5 minutes with or without runs_on; only the limit differs.
  a.Timeout = bash ? Duration(std::chrono::minutes(5)) : Duration(std::chrono::hours(1));
  if (!TrimSpace(raw.timeout).empty()) {
    auto t = parseDuration(raw.timeout);
    if (!t) return errorf("timeout: " + t.error().Text());
    // Both ends are allowed: "7d" equals the general limit and passes, "8d" does not. This also
    // stops the zero and negative values that parseDuration lets through.
    if (*t < std::chrono::seconds(1) || *t > limit) {
      return errorf(bash ? "bash timeout must be between 1s and " + FormatDuration(limit)
                         : std::string("timeout must be between 1s and 7d"));
    }
    a.Timeout = *t;
    // Set even if the written value equals the default, so the two cases stay distinct.
    a.TimeoutExplicit = true;
  }
  // 17. Retry.
  if (raw.retry) {
    // Check and http actions with a retry have already been refused in chooseAction, whatever the
    // number.
    if (*raw.retry < 0 || *raw.retry > kMaxRetry) return errorf(fmt::format("retry must be between 0 and {}", kMaxRetry));
    a.Retry = *raw.retry;
  }
  return a;
}

}  // namespace tw::automationspec
