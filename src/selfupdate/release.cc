// Release tags, the download base, the release client, the latest-tag lookup,
// asset names, program targets and versions.
#include "selfupdate/release.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <charconv>
#include <filesystem>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/text.h"
#include "buildinfo/build_info.h"

namespace tw::selfupdate {
namespace {

// Compares against the ASCII range directly, so the locale plays no part and a negative char value
// is fine, which std::isdigit does not promise.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One or more digits from `i`; returns the index after them, or npos.
size_t digits(std::string_view s, size_t i) {
  // Remembering the start lets an empty run be told from a real one. A start index equal to the
  // size gives npos too, so callers may pass the end of the text.
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) i++;
  return i > start ? i : std::string_view::npos;
}

// The scheme as written at the start of `raw`, or "".
std::string rawScheme(std::string_view raw) {
  auto colon = raw.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(raw.substr(0, colon));
}

}  // namespace

std::string Error::Text() const { return Hint.empty() ? Message : Message + "\nhint: " + Hint; }

Err ValidateReleaseTag(std::string_view tag) {
  // Each refusal goes through this one message, which quotes the tag so that stray spaces show.
  auto bad = [&] { return Errorf("tag {} must match vMAJOR.MINOR.PATCH", GoQuote(tag)); };
  if (tag.empty() || tag[0] != 'v') return bad();
  size_t i = 1;
  // For "v1.2.3-rc.1" the index goes 1 to 2, over the dot to 3, then 4, 5 and 6, where the suffix
  // starts. Width and leading zeros are not limited here; ParseVersion is where overflow matters.
  for (int part = 0; part < 3; part++) {
    if (part > 0) {
      if (i >= tag.size() || tag[i] != '.') return bad();
      i++;
    }
    i = digits(tag, i);
    if (i == std::string_view::npos) return bad();
  }
  if (i == tag.size()) return {};
  // A bare trailing hyphen, as in "v1.2.3-", is refused, and so is a fourth number, since only '-'
  // may follow the patch digits.
  if (tag[i] != '-' || i + 1 == tag.size()) return bad();
  // An accepted tag therefore holds no slash, space, '+' or '%'.
  for (char c : tag.substr(i + 1)) {
    bool ok = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return bad();
  }
  return {};
}

std::string DownloadBase() {
  const char* env = std::getenv("TW_DOWNLOAD_BASE");
  // A variable that is set but empty counts as unset. The value is neither trimmed nor checked
  // here; ValidateReleaseBaseURL does that.
  std::string base = env && *env ? env : releaseSettings().downloadBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Callers append paths such as "/latest", so a slash left here would double up.
  return base;
}

Result<URL> ValidateReleaseBaseURL(std::string_view raw) {
  std::string text = TrimSpace(raw);
  auto u = ParseURL(text);
  if (!u) return u.error();
  // "https://@host" has empty credentials, which are still credentials.
  bool userInfo = !u->User.empty();
  if (auto sep = text.find("://"); sep != std::string::npos) {
    std::string_view authority = std::string_view(text).substr(sep + 3);
    // Cutting at the first of "/?#" keeps an '@' in the path or query from being taken for
    // credentials.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    userInfo = userInfo || authority.find('@') != std::string_view::npos;
  }
  if (userInfo) return MakeError("credentials are not allowed in release URL");
  // This comes before the scheme checks, so "localhost:8080", which has no "//" part, is reported
  // as a missing host and not as an unsupported scheme.
  if (u->Host.empty() || u->Hostname().empty()) return MakeError("missing host");
  if (u->Scheme == "https") return u;
  if (u->Scheme == "http") {
    if (isLoopbackHost(u->Hostname())) return u;
    return MakeError("https is required for non-loopback release hosts");
  }
  return Errorf("unsupported scheme {}", GoQuote(rawScheme(text)));
}

bool isLoopbackHost(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string h = TrimSpace(host);
  // Drops an IPv6 zone, since inet_pton does not accept one: "::1%lo" becomes "::1".
  if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);
  if (h.empty()) return false;
  if (EqualFold(h, "localhost")) return true;
  unsigned char a[16];
  if (inet_pton(AF_INET, h.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), a) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(a, a + 16, kLoop)) return true;
    // An IPv4 address carried in IPv6 has its first IPv4 byte at index 12: "::ffff:7f00:2" has
    // 0x7f there, which is 127.
    return std::equal(a, a + 12, kMapped) && a[12] == 127;
  }
  return false;
}

Err releaseRedirectPolicy(const std::string& baseScheme, const URL& next, const std::vector<URL>& via) {
  // `via` holds the requests already made, the first one included, so its size at the nth redirect
  // is n. Nine redirects pass and the tenth is refused.
  if (via.size() >= 10) return MakeError("stopped after 10 redirects");
  if (next.Host.empty() || next.Hostname().empty()) return MakeError("redirect target missing host");
  std::string scheme = ToLowerASCII(next.Scheme);
  if (scheme != "https" && scheme != "http") return Errorf("unsupported redirect scheme {}", GoQuote(next.Scheme));
  // Looks at the previous hop, so a chain that began on http and moved to https may not drop back,
  // even to a loopback host.
  if (!via.empty() && EqualFold(via.back().Scheme, "https") && scheme != "https") {
    return MakeError("refusing HTTPS to HTTP redirect downgrade");
  }
  // Looks at the base instead of the previous hop, which keeps an https base on https whatever
  // `via` holds.
  if (EqualFold(baseScheme, "https") && scheme != "https") {
    return MakeError("refusing non-HTTPS redirect from HTTPS release base");
  }
  if (scheme == "http" && !isLoopbackHost(next.Hostname())) {
    return MakeError("refusing plaintext HTTP redirect to non-loopback host");
  }
  return {};
}

HttpClient NewReleaseHTTPClient(const URL& base, std::chrono::nanoseconds limit, std::chrono::nanoseconds headLimit) {
  HttpClientOptions o;
  o.timeout = limit;
  // Zero or less leaves the default head timeout of the options in place.
  if (headLimit.count() > 0) o.headTimeout = headLimit;
  // The scheme is copied into the closure, so the client does not depend on `base` staying alive.
  o.redirectPolicy = [scheme = base.Scheme](const URL& next, const std::vector<URL>& via) {
    return releaseRedirectPolicy(scheme, next, via);
  };
  o.userAgent = "tw/" + cliVersionInfo().version;
  return HttpClient(std::move(o));
}

Result<std::string> LatestReleaseTag(const Context& ctx, const HttpClient& client, const std::string& base) {
  auto resp = client.Head(ctx, base + "/latest");
  if (!resp) return resp.error();
  if (resp->status >= 400) return Errorf("{}/latest: {}", base, resp->statusText);
  auto final = ParseURL(resp->url);
  // A final URL that does not parse gives an empty path, which falls through to the last error
  // below.
  std::string path = final ? final->Path : std::string();
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  if (slash != std::string::npos) {
    std::string dir = path.substr(0, slash + 1);
    std::string candidate = path.substr(slash + 1);
    // "/releases/tag/v2.0.0-rc.1/" loses its last slash and splits into "/releases/tag/" and
    // "v2.0.0-rc.1". "/releases/tag/" alone becomes "/releases/tag", whose folder is "/releases/",
    // so it is no release.
    if (HasSuffix(dir, "/tag/") && !candidate.empty()) {
      if (Err e = ValidateReleaseTag(candidate)) {
        return Wrap(e, fmt::format("{}/latest returned invalid release tag {}", base, GoQuote(candidate)));
      }
      return candidate;
    }
  }
  return Errorf("{}/latest did not lead to a release (ended at {})", base, resp->url);
}

Result<std::string> ReleaseAsset(std::string_view os, std::string_view arch) {
  // The system is checked first, so an unknown one is reported without its architecture.
  if (os != "linux" && os != "darwin" && os != "windows") return Errorf("no tw release for {}", os);
  if (arch != "amd64" && arch != "arm64") return Errorf("no tw release for {}/{}", os, arch);
  return fmt::format("tw_{}_{}{}", os, arch, os == "windows" ? ".zip" : ".tar.gz");
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink does not end the text with a null byte, so the length must come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> ResolveBinaryTarget(std::string_view pathIn) {
  std::string path = TrimSpace(pathIn);
  if (path.empty()) {
    path = ExecutablePath();
    if (path.empty()) {
      Err e = SysError("readlink", "/proc/self/exe");
      return Wrap(e, "find this tw");
    }
  }
  // With a null buffer realpath allocates the result, which has to be freed after it is copied.
  // Each part of the path must exist.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    Err e = SysError("lstat", path);
    return Wrap(e, fmt::format("find {}", path));
  }
  std::string out(real);
  std::free(real);
  return out;
}

Result<ProcessResult> RunVersionJSON(const Context& ctx, const std::string& path) {
  // The derived context ends at the 30 seconds or with `ctx`, whichever comes first.
  auto [c, cancel] = ctx.WithTimeout(std::chrono::seconds(30));
  ProcessOptions o;
  std::error_code ec;
  // The child starts in "/", so a relative path has to be made absolute against the current folder
  // first. If that fails the result is empty and the path is used as given.
  std::string program = IsAbsPath(path) ? path : std::filesystem::absolute(path, ec).string();
  o.argv = {program.empty() ? path : program, "version", "--json"};
  o.err = Stdio::Null;
  o.contain = true;
  // Not the caller's folder: an interpreter (sh, python) given `version`
  // would run a script of that name from there and answer for tw.
  o.dir = "/";
  auto r = RunProcess(o, c);
  // Comes after the run, because cancelling the context ends the program.
  cancel();
  return r;
}

std::string BinaryVersion(const Context& ctx, const std::string& path) {
  auto r = RunVersionJSON(ctx, path);
  // A non-zero exit outweighs whatever was printed, even a good version record.
  if (!r || !r->status.Success()) return "unknown";
  auto j = ParseJSON(r->out);
  if (!j || !j->is_object()) return "unknown";
  auto it = j->find("version");
  if (it == j->end() || !it->is_string()) return "unknown";
  std::string v = it->get<std::string>();
  if (TrimSpace(v).empty()) return "unknown";
  // Trimming serves only the blank check; the text is returned as reported, spaces included.
  return v;
}

Result<std::string> TWProgramVersion(const Context& ctx, const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program is judged by its target.
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path);
  if (S_ISDIR(st.st_mode)) return MakeError("it is a folder");
  if (!S_ISREG(st.st_mode)) return MakeError("it is not a regular file");
  // A file nobody may run is not run, nor taken for a program.
  if ((st.st_mode & 0111) == 0) return MakeError("it is not an executable file");
  auto r = RunVersionJSON(ctx, path);
  if (!r) return Errorf("it does not run: {}", r.error().Text());
  // Asked before the exit status, so that a run stopped through `ctx` is not reported as a failure
  // of the program.
  if (Err e = ctx.Error()) return e;
  if (Err e = r->ExitErr()) return Errorf("tw version --json failed with it: {}", e.Text());
  // tw's version record: a version text and the dirty flag.
  auto j = ParseJSON(r->out);
  // The order matters: `contains` comes before `[]`, which would add a missing key, and the type
  // checks come before `get`, which throws on a wrong type.
  if (!j || !j->is_object() || !j->contains("version") || !(*j)["version"].is_string() || !j->contains("dirty") ||
      !(*j)["dirty"].is_boolean() || TrimSpace((*j)["version"].get<std::string>()).empty()) {
    return MakeError("it does not answer version --json as tw does");
  }
  return (*j)["version"].get<std::string>();
}

std::optional<Version> ParseVersion(std::string_view v) {
  std::string s = TrimSpace(v);
  std::string_view t = s;
  if (!t.empty() && t[0] == 'v') t.remove_prefix(1);
  int64_t nums[3];
  for (int i = 0; i < 3; i++) {
    std::string_view part = t;
    if (i < 2) {
      auto dot = t.find('.');
      if (dot == std::string_view::npos) return std::nullopt;
      part = t.substr(0, dot);
      t = t.substr(dot + 1);
    }
    // Each part loses its own suffix, so "1-beta.2.3" reads as 1, 2, 3, while "-2" becomes empty
    // and is refused.
    part = part.substr(0, part.find_first_of("-+"));
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!isDigit(c)) return std::nullopt;
    }
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), nums[i]);
    // A number beyond int64_t gives no version instead of a wrapped one.
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
  }
  return Version{nums[0], nums[1], nums[2]};
}

bool IsPreRelease(std::string_view v) {
  if (!ParseVersion(v)) return false;
  size_t cut = v.find_first_of("-+");
  // Only the first mark decides: in "1.2.3+a-b" the '+' comes first, so the hyphen belongs to the
  // build text.
  return cut != std::string_view::npos && v[cut] == '-';
}

bool NewerVersion(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  if (!va) return false;
  auto vb = ParseVersion(b);
  if (!vb) return true;
  // Compares major, then minor, then patch as numbers, so v1.10.0 is newer than v1.9.9. Equal
  // numbers with different suffixes are not newer either way.
  return *va > *vb;
}

bool NewerReleaseOffered(std::string_view latest, std::string_view current) {
  // A `latest` that is no version passes the first test but fails the second, so it is not
  // offered.
  return !IsPreRelease(latest) && NewerVersion(latest, current);
}

bool SameVersion(std::string_view a, std::string_view b) {
  std::string ta = TrimSpace(a), tb = TrimSpace(b);
  std::string_view va = ta, vb = tb;
  if (!va.empty() && va[0] == 'v') va.remove_prefix(1);
  if (!vb.empty() && vb[0] == 'v') vb.remove_prefix(1);
  // Two empty texts do not count as the same version. Otherwise the text is compared whole, so
  // suffixes count here, unlike in NewerVersion.
  if (va.empty()) return false;
  return va == vb;
}

}  // namespace tw::selfupdate
