// URL parsing and serialising with Go's net/url rules.
#include "base/url.h"

#include <cctype>
#include <vector>

namespace tw {
namespace {

enum class Mode { kPath, kPathSegment, kQueryComponent, kFragment, kHost };

// ASCII letters and digits stay raw in every mode. The host has its own list; the other modes
// share the marks - _ . ~ and differ in the reserved characters. What no list names is escaped,
// including % and # and, in the C locale, bytes from 0x80 up.
bool shouldEscape(unsigned char c, Mode mode) {
  if (std::isalnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      case '-': case '.': case '_': case '~':
        return false;
      default:
        return true;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        // Of these characters only ? would end a path early. A single segment must hide the slash
        // as well, so a/b becomes a%2Fb.
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: return true;
      }
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15. A slash, 0x2F, takes
  // kHex[2] and kHex[15] and becomes %2F.
  for (unsigned char c : s) {
    // Tested before shouldEscape, which would turn the space into %20.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once from left to right and leaves + alone, so %2541 becomes %41 and not A. A % without
// two hex digits after it fails, with up to three bytes from that spot in the message.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // Holds only when % is the last byte. With one byte after it, b below is -1 and the next
      // check refuses the text.
      if (i + 2 >= s.size() + 0 && i + 2 > s.size() - 1 + 1) {
        return Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      }
      int a = i + 1 < s.size() ? unhex(s[i + 1]) : -1;
      int b = i + 2 < s.size() ? unhex(s[i + 2]) : -1;
      if (a < 0 || b < 0) return Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string PathEscape(std::string_view s) { return escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }
std::string EscapePath(std::string_view s) { return escape(s, Mode::kPath); }

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    auto end = h.find(']');
    // For [::1]:80 the bracket closes at index 4, so three characters from index 1 on give ::1.
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    // Searching from the closing bracket keeps the colons inside an IPv6 address from passing as
    // the port separator.
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  auto colon = h.find(':', start);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (Opaque) {
    out += Path;
  } else {
    if (!Scheme.empty() || !Host.empty() || !User.empty()) {
      if (!Host.empty() || !Path.empty() || !User.empty()) out += "//";
      if (!User.empty()) out += User + "@";
      out += escape(Host, Mode::kHost);
    }
    std::string p = EscapePath(Path);
    // Without this slash, host h and path p would run together as hp.
    if (!p.empty() && p[0] != '/' && !Host.empty()) out += '/';
    out += p;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + escape(Fragment, Mode::kFragment);
  return out;
}

// Cuts off the fragment, scheme, query and authority in that order and leaves the path. The order
// matters, since a ? after # belongs to the fragment and an @ after ? to the query. User and
// RawQuery stay as written. Host, path and fragment are decoded only after the cuts, so %2F or %3F
// cannot act as a separator; an opaque part is not decoded at all.
Result<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return Errorf("parse \"{}\": net/url: invalid control character in URL", raw);
    }
  }
  URL u;
  std::string_view rest = raw;
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1));
    if (!frag) return Wrap(frag.error(), "parse \"" + std::string(raw) + "\"");
    u.Fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Errorf("parse \"{}\": missing protocol scheme", raw);
      if (validScheme(rest.substr(0, i))) {
        for (char k : rest.substr(0, i)) u.Scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(k)));
        rest = rest.substr(i + 1);
      }
      break;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (!u.Scheme.empty() && (rest.empty() || rest[0] != '/')) {
    u.Opaque = true;
    u.Path = std::string(rest);
    return u;
  }
  if ((!u.Scheme.empty() || rest.substr(0, 2) == "//") && rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last @ counts, so the user info may itself contain one.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.User = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    // Port must be digits.
    std::string_view h = authority;
    size_t start = 0;
    if (!h.empty() && h[0] == '[') {
      start = h.find(']');
      if (start == std::string_view::npos) return Errorf("parse \"{}\": missing ']' in host", raw);
    }
    auto colon = h.find(':', start);
    if (colon != std::string_view::npos) {
      for (char c : h.substr(colon + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return Errorf("parse \"{}\": invalid port \"{}\" after host", raw, h.substr(colon));
        }
      }
    }
    auto host = unescape(authority);
    if (!host) return Wrap(host.error(), "parse \"" + std::string(raw) + "\"");
    u.Host = *host;
  }
  auto path = unescape(rest);
  if (!path) return Wrap(path.error(), "parse \"" + std::string(raw) + "\"");
  u.Path = *path;
  return u;
}

namespace {

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  bool absolute = !in.empty() && in[0] == '/';
  size_t i = absolute ? 1 : 0;
  bool trailingSlash = false;
  // Running up to and including in.size() lets the empty piece after a final slash through, which
  // keeps that slash: /a/ splits into a and an empty piece and is joined as /a/ again.
  while (i <= in.size()) {
    size_t j = in.find('/', i);
    if (j == std::string_view::npos) j = in.size();
    std::string_view seg = in.substr(i, j - i);
    bool last = j == in.size();
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(seg);
      trailingSlash = false;
    }
    i = j + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k > 0) r += '/';
    r += out[k];
  }
  // A final . or .. names a folder, so /a/b/.. becomes /a/. The checks on out keep /.. at /
  // instead of //.
  if (trailingSlash && !out.empty() && !out.back().empty()) r += '/';
  return r;
}

}  // namespace

// Fills in scheme, then user and host, then path and query from base until the reference supplies
// its own part; the fragment comes from the reference alone. With base path /a/b and query x=1,
// the reference c gives /a/c without a query, and #s gives /a/b with x=1.
Result<URL> ResolveURLReference(const URL& base, std::string_view ref) {
  auto parsed = ParseURL(ref);
  if (!parsed) return parsed.error();
  URL u = *parsed;
  if (!u.Scheme.empty()) {
    if (!u.Opaque) u.Path = removeDotSegments(u.Path);
    return u;
  }
  u.Scheme = base.Scheme;
  // The test on ref itself catches ///p, where user and host are both empty but an authority was
  // still given.
  if (!u.Host.empty() || !u.User.empty() || ref.substr(0, 2) == "//") {
    u.Path = removeDotSegments(u.Path);
    return u;
  }
  u.User = base.User;
  u.Host = base.Host;
  if (u.Path.empty()) {
    u.Path = base.Path;
    // A bare ? in the reference counts as its own, empty query and keeps the base's query out.
    if (!u.ForceQuery && u.RawQuery.empty()) u.RawQuery = base.RawQuery;
    return u;
  }
  if (u.Path[0] != '/') {
    auto slash = base.Path.rfind('/');
    std::string dir = slash == std::string::npos ? "/" : base.Path.substr(0, slash + 1);
    u.Path = dir + u.Path;
  }
  u.Path = removeDotSegments(u.Path);
  return u;
}

Result<std::string> PathUnescape(std::string_view s) { return unescape(s); }

Result<std::string> QueryUnescape(std::string_view s) {
  std::string plus(s);
  // Done before decoding, so %2B survives as a real plus: a+b%2Bc becomes a b+c.
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return unescape(plus);
}

// Empty pairs, as in a&&b, are skipped, and a pair without = gets an empty value: a=1&a=2&b gives
// a the values 1 and 2, and b one empty string. Only the first = splits, so a value may contain
// more of them.
Result<std::map<std::string, std::vector<std::string>>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return Errorf("invalid semicolon separator in query");
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) return key.error();
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return value.error();
    out[*key].push_back(*value);
  }
  return out;
}

}  // namespace tw
