// Canonical repository paths and containment.
#include "base/repo_path.h"

#include <algorithm>

#include "base/err.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw {
namespace {

std::string trimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

Result<CanonicalPath> canonicalize(std::string_view p) {
  if (p.empty()) return MakeError("path is empty");
  std::string rooted(p);
  std::replace(rooted.begin(), rooted.end(), '\\', '/');
  if (rooted[0] != '/') rooted.insert(rooted.begin(), '/');
  std::string clean = CleanPath(rooted);
  if (clean == "/") return Errorf("path must include at least an account segment: {}", GoQuote(rooted));
  CanonicalPath out{clean, Split(std::string_view(clean).substr(1), "/")};
  return out;
}

Result<std::string> Canonical(std::string_view p) {
  auto c = canonicalize(p);
  if (!c) return c.error();
  std::string clean = std::move(c->path);
  if (clean.find('/', 1) == std::string::npos) {
    return Errorf("path must include account and slice segments: {}", GoQuote(p));
  }
  return clean;
}

bool Contains(std::string_view parent, std::string_view child) {
  std::string par = trimTrailingSlashes(parent), ch = trimTrailingSlashes(child);
  if (ch == par || par.empty()) return true;
  return ch.size() > par.size() && ch.compare(0, par.size(), par) == 0 && ch[par.size()] == '/';
}

}  // namespace tw
