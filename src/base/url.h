// URLs: parsing and serialising the way Go's net/url does for the forms the
// program builds (scheme://[user@]host[:port]/path?query#fragment).
#ifndef TW_BASE_URL_H_
#define TW_BASE_URL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw {

struct URL {
  std::string Scheme;    // lower-cased
  std::string User;      // raw user info, without "@"
  std::string Host;      // host[:port], brackets kept for IPv6
  std::string Path;      // decoded path
  std::string RawQuery;  // without "?"
  std::string Fragment;  // decoded, without "#"
  bool ForceQuery = false;
  bool Opaque = false;   // "mailto:x" style: Path holds the opaque part

  // Host without the port (brackets of IPv6 removed).
  std::string Hostname() const;
  std::string Port() const;
  std::string String() const;
};

// Parses an absolute or relative URL; fails on bad escapes, control
// characters, and malformed schemes or ports.
Result<URL> ParseURL(std::string_view raw);

// `ref` resolved against `base` as a browser resolves a link (RFC 3986
// section 5.2): an absolute reference stands alone, "//host/p" keeps the
// scheme, "/p" the scheme and host, and "p" joins the base's folder; dot
// segments are removed.
Result<URL> ResolveURLReference(const URL& base, std::string_view ref);

// Escapes for one path segment (url.PathEscape) and for a query component
// (url.QueryEscape, spaces as "+").
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// Escapes a whole path, keeping "/" (the form URL.String uses).
std::string EscapePath(std::string_view s);

// url.PathUnescape: %XX a byte, "+" kept; a bad escape fails.
Result<std::string> PathUnescape(std::string_view s);
// url.QueryUnescape: "+" is a space, %XX a byte; a bad escape fails.
Result<std::string> QueryUnescape(std::string_view s);
// url.ParseQuery: key=value pairs split at "&", each side unescaped, values
// in order per key; a ";" in a pair or a bad escape fails the whole query.
Result<std::map<std::string, std::vector<std::string>>> ParseQuery(std::string_view query);

}  // namespace tw

#endif  // TW_BASE_URL_H_
