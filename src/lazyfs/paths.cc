// Path rules shared by the manifest and the layer.
#include "lazyfs/paths.h"

#include "base/filepath.h"
#include "base/text.h"
#include "lazyfs/errors.h"

namespace tw::lazyfs {

bool isCleanAbs(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  // Clean and inside: every segment non-empty and neither "." nor "..".
  std::string_view rel = p.substr(1);
  auto in = PathInside(rel, {.noDotDot = true});
  // "/." leaves rel as ".", which is its own cleaned form, so it has to be refused by name.
  return in && *in == rel && rel != ".";
}

Result<std::string> cleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return WrapText(ErrInvalid(), "lazyfs: path " + GoQuote(path) + " is not absolute: invalid argument");
  }
  if (isCleanAbs(path)) return std::string(path);
  std::string cleaned = CleanPath(path);
  // The cleaned form itself, or it followed by one slash ("/a/", "//").
  if (path == cleaned || (path.size() == cleaned.size() + 1 && path.back() == '/' && path.starts_with(cleaned))) {
    return cleaned;
  }
  // "/a//" ends here: its cleaned form "/a" is two characters shorter, and just one trailing slash
  // is forgiven.
  return WrapText(ErrInvalid(), "lazyfs: path " + GoQuote(path) + " is not clean: invalid argument");
}

bool hasReservedTwSegment(std::string_view p) {
  // The slashes in each pattern make the match cover a whole segment, so "/a/.twx" and "/a.tw"
  // pass as unreserved.
  return p == "/.tw" || p.starts_with("/.tw/") || p.ends_with("/.tw") || p.find("/.tw/") != std::string_view::npos;
}

Result<std::string> cleanWritablePath(std::string_view path) {
  auto cleaned = cleanPath(path);
  if (!cleaned) return cleaned;
  if (hasReservedTwSegment(*cleaned)) {
    return WrapText(ErrInvalid(),
                    "lazyfs: path " + GoQuote(path) + " uses reserved .tw segment: invalid argument");
  }
  return cleaned;
}

// The result is a view into the caller's path, or the literal "/", so the path's storage must
// outlive it.
std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view lastSegment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string childPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  // The root already is the slash added next; appending it too would give "//name".
  if (dir != "/") out.append(dir);
  out += '/';
  out.append(name);
  return out;
}

bool isAtOrBelow(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  // The next character must be a slash: "/ab" starts with "/a" but is not below it. Comparing
  // sizes first keeps the index in range.
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

bool isLocalName(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name) {
    // Uppercase hex digits are refused.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tw::lazyfs
