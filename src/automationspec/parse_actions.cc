// Action bodies: http, worker, uses templates, and steps.
#include <re2/re2.h>

#include "automationspec/parse.h"
#include "automationspec/parse_internal.h"
#include "base/filepath.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::automationspec {
namespace {

// Checks raw action bodies and turns them into records, stopping at the first error. The step
// parser leads: for each step it settles secrets, reveal, network and egress from the step's own
// lists or the automation's, and only then parses the action against the result. That order
// matters, because the action may use only what the step was granted. References to secrets are
// checked and renamed here but stay as text; no secret value is read.
constexpr size_t kMaxWithValue = 4096;
constexpr size_t kMaxSteps = 20;

Err errorf(std::string message) { return MakeError(std::move(message)); }

// ${{ secrets.NAME }} with any white space inside the braces.
const RE2& secretRefPattern() {
  // The expression is compiled once, on first use, and then shared. Group 1 is the name. White
  // space is allowed next to the braces but not around the dot, so "${{secrets.KEY}}" matches and
  // "${{ secrets . KEY }}" does not.
  static const RE2 re(R"(\$\{\{\s*secrets\.([A-Za-z_][A-Za-z0-9_]*)\s*\}\})");
  return re;
}

// The first secret named in `text` that is not in `names`, or "".
std::string unlistedSecretRef(const std::string& text, const std::vector<std::string>& names) {
  // Text without an opening mark cannot hold a reference, so the expression is not run.
  if (text.find("${{") == std::string::npos) return "";
  re2::StringPiece in(text);
  std::string name;
  // Each match moves the start of the input past itself, so the loop visits the references from
  // left to right and ends after the last.
  while (RE2::FindAndConsume(&in, secretRefPattern(), &name)) {
    if (!contains(names, name)) return name;
  }
  return "";
}

// A tag has 1 to 128 characters and starts with a letter or digit: "v1.2" passes, "-v1" and
// "v1..2" do not.
bool validTagPin(std::string_view pin) {
  if (pin.empty() || pin.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(pin[0])) return false;
  for (char c : pin) {
    if (!alnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
  }
  return pin.find("..") == std::string_view::npos;
}

bool validCommitPin(std::string_view pin) {
  // The caller must have checked for "sha256:", whose 7 characters are cut off here; substr throws
  // on a text shorter than that. What follows may be a shortened hash of 8 to 64 lower-case hex
  // digits.
  std::string_view hex = pin.substr(7);
  if (hex.size() < 8 || hex.size() > 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ^[a-zA-Z_][a-zA-Z0-9_-]*$
bool validWithKey(std::string_view k) {
  if (k.empty()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // Digits and "-" are refused only in first place: "a-1" passes, "1a" does not.
    if (!letter && !(i > 0 && ((c >= '0' && c <= '9') || c == '-'))) return false;
  }
  return true;
}

std::string lowerTrim(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

}  // namespace

// The names must include the binding slots when the text may refer to them, since a name outside
// the list is an error.
Result<HTTPAction> parseHTTP(const rawHTTP& raw, const std::vector<std::string>& secretNames) {
  HTTPAction h;
  h.URL = TrimSpace(raw.url);
  if (h.URL.empty()) return errorf("http.url is required");
  // A URL that opens with a reference is let through because its scheme is not known until the
  // reference is filled in.
  if (!HasPrefix(h.URL, "https://") && !HasPrefix(h.URL, "http://") && !HasPrefix(h.URL, "${{")) {
    return errorf("http.url must start with https://");
  }
  if (std::string s = unlistedSecretRef(h.URL, secretNames); !s.empty()) {
    return errorf("http.url uses secret " + s + ": list it in secrets");
  }
  for (const auto& [name, value] : raw.headers) {
    // A space, colon or line break in a name would break the header line apart.
    if (TrimSpace(name).empty() || name.find_first_of(" :\r\n") != std::string::npos) {
      return errorf("invalid header name " + GoQuote(name));
    }
    // A line break in a value would start another header.
    if (value.find_first_of("\r\n") != std::string::npos) return errorf("header " + name + " has a line break");
    if (std::string s = unlistedSecretRef(value, secretNames); !s.empty()) {
      return errorf("header " + name + " uses secret " + s + ": list it in secrets");
    }
    h.Headers[name] = value;
  }
  h.Sign = TrimSpace(raw.sign);
  // Sign holds a bare secret name, not a ${{ }} reference, so it is looked up directly.
  if (!h.Sign.empty() && !contains(secretNames, h.Sign)) {
    return errorf("http.sign uses secret " + h.Sign + ": list it in secrets");
  }
  h.WaitForCallback = raw.wait_for_callback;
  return h;
}

Result<std::string> cleanScriptPath(std::string_view worker) {
  std::string t = TrimSpace(worker);
  if (HasPrefix(t, "/")) return errorf("worker " + GoQuote(t) + " must be relative to the .tarnwick folder");
  auto inside = PathInside(TrimPrefix(t, "./"));
  // The path "." is inside but names the folder itself, not a script.
  if (!inside || *inside == ".") return errorf("worker " + GoQuote(t) + " must stay inside the .tarnwick folder");
  std::string clean = std::move(*inside);
  // The extension is taken from the last segment, so a dot in a folder name does not count:
  // "lib.js/run" has no extension and is refused.
  std::string_view base = clean;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  auto dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  if (ext != ".js" && ext != ".mjs") return errorf("worker " + GoQuote(t) + " must be a .js or .mjs module");
  return clean;
}

// For "/team/ci/lint@v2" the account is "team", the folder "/team/ci", the name "lint", the path
// "ci/lint", and the pin "v2" of kind tag. Without "@v2" both pin fields stay empty.
Result<UsesRef> ParseUsesRef(std::string_view ref) {
  const std::string quoted = GoQuote(ref);
  std::string t = TrimSpace(ref);
  if (t.empty()) return errorf("uses reference is empty");
  UsesRef out;
  out.Raw = t;
  std::string part = t;
  // The last "@" starts the pin. A trailing "@" with nothing after it is an error rather than an
  // unpinned reference.
  if (auto at = t.rfind('@'); at != std::string::npos) {
    out.Pin = TrimSpace(std::string_view(t).substr(at + 1));
    if (out.Pin.empty()) return errorf("uses " + quoted + ": empty version pin after @");
    part = t.substr(0, at);
  }
  if (part.empty() || part[0] != '/') return errorf("uses " + quoted + ": must start with /<account>/...");
  // This looks at the path as written, before canonicalize handles it.
  if (part.find("..") != std::string::npos) return errorf("uses " + quoted + ": must not contain ..");
  auto canon = canonicalize(part);
  if (!canon) return errorf("uses " + quoted + ": " + canon.error().Text());
  const auto& segs = canon->segments;
  // Account and name are the minimum: "/team/lint" gives the folder "/team" and the path "lint".
  if (segs.size() < 2) return errorf("uses " + quoted + ": expected /<account>[/<folder>]/<name>");
  const std::string& name = segs.back();
  if (!validName(name)) return errorf("uses " + quoted + ": invalid automation name " + GoQuote(name));
  if (!out.Pin.empty()) {
    // The prefix alone picks the kind, so a malformed hash is reported as a bad commit pin and not
    // tried as a tag.
    if (HasPrefix(out.Pin, "sha256:")) {
      if (!validCommitPin(out.Pin)) return errorf("uses " + quoted + ": invalid commit pin " + GoQuote(out.Pin));
      out.PinKind = "commit";
    } else {
      if (!validTagPin(out.Pin)) return errorf("uses " + quoted + ": invalid tag pin " + GoQuote(out.Pin));
      out.PinKind = "tag";
    }
  }
  out.Account = segs[0];
  out.Name = name;
  std::vector<std::string> folder(segs.begin(), segs.end() - 1);
  out.Folder = "/" + Join(folder, "/");
  out.Path = Join(std::vector<std::string>(segs.begin() + 1, segs.end()), "/");
  return out;
}

Result<UsesAction> parseUsesAction(std::string_view uses, const std::map<std::string, rawValue>& with) {
  auto ref = ParseUsesRef(uses);
  if (!ref) return ref.error();
  UsesAction u;
  u.Ref = ref->Raw;
  for (const auto& [key, value] : with) {
    std::string k = TrimSpace(key);
    if (!validWithKey(k)) return errorf("action.with key " + GoQuote(key) + " must match ^[a-zA-Z_][a-zA-Z0-9_-]*$");
    // The limit counts bytes, not characters, and is inclusive: 4096 pass, 4097 do not. The value
    // is kept untrimmed.
    if (value.text.size() > kMaxWithValue) return errorf(fmt::format("action.with.{} exceeds {} bytes", k, kMaxWithValue));
    u.With[k] = value.text;
  }
  return u;
}

bool HostCoveredBy(std::string_view pattern, const std::vector<std::string>& list) {
  std::string p = lowerTrim(pattern);
  for (const std::string& e : list) {
    std::string entry = lowerTrim(e);
    if (entry == p) return true;
    if (!HasPrefix(entry, "*.")) continue;
    // Keeping the dot forces a match on a label boundary: "*.example.com" gives ".example.com",
    // which covers "api.example.com" but not "myexample.com" or "example.com". A wildcard pattern
    // can be covered only by the equal entry tested above.
    std::string ending = entry.substr(1);  // ".domain"
    if (HasSuffix(p, ending) && p.size() > ending.size() && !HasPrefix(p, "*.")) return true;
  }
  return false;
}

// Works in one pass and does not scan replaced text again, so bindings that swap two names, A to B
// and B to A, come out right.
std::string RemapSecretRefs(const std::string& text, const std::map<std::string, std::string>& bindings) {
  if (bindings.empty() || text.find("${{") == std::string::npos) return text;
  std::string out;
  re2::StringPiece m[2];
  size_t pos = 0;
  // Matching runs on the whole text from an offset, so the match points into it and its position
  // can be computed by subtraction.
  while (pos < text.size() && secretRefPattern().Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text, pos, start - pos);
    auto it = bindings.find(std::string(m[1].data(), m[1].size()));
    if (it == bindings.end()) {
      // A reference to an unbound name is copied exactly, inner white space included.
      out.append(m[0].data(), m[0].size());
    } else {
      out += "${{ secrets." + it->second + " }}";
    }
    pos = start + m[0].size();
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

// The automation's secrets, bindings, reveal, network and egress must be final before this call,
// because steps inherit them and are checked against them.
Result<std::vector<StepSpec>> parseSteps(const std::vector<rawStep>& steps, const Automation& a) {
  if (steps.empty()) return errorf("action.steps must have at least one step");
  if (steps.size() > kMaxSteps) return errorf(fmt::format("action.steps has {} steps (at most {})", steps.size(), kMaxSteps));
  std::vector<StepSpec> out;
  for (size_t i = 0; i < steps.size(); ++i) {
    const rawStep& rs = steps[i];
    StepSpec s;
    // Id.
    s.ID = TrimSpace(rs.id);
    // Positions count from 1, so the first step without an id becomes "step-1". Such an id can
    // clash with a given one: if the first step is named "step-2" and the second has none, the
    // second is reported as a duplicate.
    if (s.ID.empty()) s.ID = fmt::format("step-{}", i + 1);
    if (!validName(s.ID)) return errorf(fmt::format("step {} id {}: names use letters, digits, _ and -", i + 1, GoQuote(s.ID)));
    for (const StepSpec& prev : out) {
      if (prev.ID == s.ID) return errorf("duplicate step id " + GoQuote(s.ID));
    }
    const std::string prefix = "step " + s.ID + ": ";
    // Condition.
    s.If = TrimSpace(rs.if_);
    if (s.If.empty()) s.If = "success";
    if (s.If != "success" && s.If != "failure" && s.If != "always") {
      return errorf(prefix + "if " + GoQuote(s.If) + " (use success, failure or always)");
    }
    // Secrets.
    auto sec = parseSecretSpecs(rs.secrets);
    if (!sec) return errorf(prefix + sec.error().Text());
    // A step's own list replaces the automation's and can only narrow it. An empty list means
    // inherit, not none.
    if (!sec->secrets.empty()) {
      for (const std::string& name : sec->secrets) {
        if (!contains(a.Secrets, name)) {
          return errorf(prefix + "secret " + name + " must also be listed in the automation's secrets");
        }
      }
      // Secrets and bindings are taken from the same source, so no slot points to a secret the
      // step lacks.
      s.Secrets = std::move(sec->secrets);
      s.SecretBindings = std::move(sec->bindings);
    } else {
      s.Secrets = a.Secrets;
      s.SecretBindings = a.SecretBindings;
    }
    // Reveal.
    if (!rs.reveal.empty()) {
      for (const std::string& r : rs.reveal) {
        // RUN_TOKEN is the one name a step may reveal without the automation listing it.
        if (r != "RUN_TOKEN" && !contains(a.Reveal, r)) {
          return errorf(prefix + "reveal " + r + " must also be listed in the automation's reveal");
        }
        appendOnce(s.Reveal, r);
      }
    } else {
      s.Reveal = a.Reveal;
    }
    // Network.
    if (!rs.network.empty()) {
      for (const std::string& n : rs.network) {
        std::string host = lowerTrim(n);
        if (!validNetworkHostPattern(host)) return errorf(prefix + "network host " + GoQuote(host) + " is invalid");
        // An automation without a network list sets no bound here, so a step may then name any
        // valid host.
        if (!a.Network.empty() && !HostCoveredBy(host, a.Network)) {
          return errorf(prefix + "network host " + host + " is not allowed by the automation's network");
        }
        appendOnce(s.Network, host);
      }
    } else {
      s.Network = a.Network;
    }
    // Egress.
    s.Egress = TrimSpace(rs.egress);
    // Inheriting comes before the test, so a step that takes "direct" from its automation passes,
    // and only one that asks for more is refused.
    if (s.Egress.empty()) s.Egress = a.Egress;
    if (s.Egress == "direct" && a.Egress != "direct") {
      return errorf(prefix + "egress direct requires egress: direct on the automation");
    }
    // Action.
    const bool hasUses = !TrimSpace(rs.uses).empty();
    if (!rs.with.empty() && !hasUses) return errorf(prefix + "with requires uses");
    // Check counts as present even when its list is empty, which gives the more exact message
    // further down. No action gives 0 and bash with uses gives 2; both are refused.
    int present = int(rs.http.has_value()) + int(!rs.worker.empty()) + int(rs.check.has_value()) +
                  int(rs.bash.has_value()) + int(hasUses);
    if (present != 1) return errorf(prefix + "must set exactly one of uses, bash, worker, http or check");
    Action& act = s.Action;
    if (hasUses) {
      act.Kind = "uses";
      auto u = parseUsesAction(rs.uses, rs.with);
      if (!u) return errorf(prefix + u.error().Text());
      act.Uses = std::move(*u);
    } else if (rs.bash) {
      act.Kind = "bash";
      // The bash parser expects an automation, so this stand-alone one carries the step's settled
      // lists. Passing the real automation would check the script against grants the step gave up.
      Automation view;
      view.Secrets = s.Secrets;
      view.SecretBindings = s.SecretBindings;
      view.Reveal = s.Reveal;
      view.Network = s.Network;
      view.Egress = s.Egress;
      auto b = parseBashAction(*rs.bash, view);
      if (!b) return errorf(prefix + b.error().Text());
      act.Bash = std::move(b->bash);
      // The bash parser returns the egress as well, and its answer replaces the step's.
      s.Egress = std::move(b->egress);
    } else if (!rs.worker.empty()) {
      act.Kind = "worker";
      auto w = cleanScriptPath(rs.worker);
      if (!w) return errorf(prefix + w.error().Text());
      act.Worker = std::move(*w);
      act.WorkerText = TrimSpace(rs.worker);
    } else if (rs.http) {
      act.Kind = "http";
      // The text may name a secret by its slot or by the caller's name, so both are accepted.
      // Checking comes before the renaming below, so errors quote the name as written.
      std::vector<std::string> names = s.Secrets;
      for (const auto& [slot, caller] : s.SecretBindings) appendOnce(names, slot);
      auto h = parseHTTP(*rs.http, names);
      if (!h) return errorf(prefix + h.error().Text());
      if (!s.SecretBindings.empty()) {
        h->URL = RemapSecretRefs(h->URL, s.SecretBindings);
        for (auto& [name, value] : h->Headers) value = RemapSecretRefs(value, s.SecretBindings);
        // The signing secret is a bare name that the reference rewriting would not find, so it is
        // translated separately.
        if (auto it = s.SecretBindings.find(h->Sign); it != s.SecretBindings.end()) h->Sign = it->second;
      }
      act.HTTP = std::move(*h);
    } else {
      act.Kind = "check";
      if (rs.check->empty()) return errorf(prefix + "check names no checks");
      for (const std::string& c : *rs.check) {
        if (!validName(c)) return errorf(prefix + "check " + GoQuote(c) + " invalid");
        // Repeated checks are dropped, and the first mention keeps its place.
        appendOnce(act.Check, c);
      }
    }
    // Timeout.
    if (!TrimSpace(rs.timeout).empty()) {
      auto t = parseDuration(rs.timeout);
      if (!t) return errorf(prefix + "timeout: " + t.error().Text());
      // The limit depends on the parsed action, so this must follow it: 7 days for other kinds, 1
      // hour for bash with runs_on, 15 minutes for other bash. A bash step asking for 20m
      // therefore needs runs_on.
      Duration limit = act.Kind != "bash"        ? Duration(std::chrono::hours(24 * 7))
                       : act.Bash->HasRunsOn() ? Duration(std::chrono::hours(1))
                                               : Duration(std::chrono::minutes(15));
      // Both bounds are inclusive, so exactly 1s and exactly the limit pass.
      if (*t < std::chrono::seconds(1) || *t > limit) {
        return errorf(prefix + "timeout must be between 1s and " + FormatDuration(limit));
      }
      s.Timeout = *t;
      s.TimeoutExplicit = true;
    }
    s.Name = TrimSpace(rs.name);
    // A step joins the list only after passing all checks, and later steps compare their ids with
    // it.
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tw::automationspec
