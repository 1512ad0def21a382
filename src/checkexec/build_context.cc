#include "checkexec/build_context.h"

#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"
#include "base/text.h"
#include "checkexec/isolation.h"
#include "store/content_hash.h"

namespace tw::checkexec {

Result<std::string> cleanContextRel(std::string_view path, bool allowDot) {
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Errorf("build path {} contains control characters", GoQuote(path));
  }
  std::string p = TrimSpace(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return MakeError("build path is empty");
  if (p[0] == '/') return Errorf("build path {} must be relative to build context", GoQuote(path));
  auto escapes = [&] { return Errorf("build path {} escapes build context", GoQuote(path)); };
  for (std::string_view rest = p;;) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return escapes();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string clean = CleanPath(p);
  if (clean == ".." || clean.rfind("../", 0) == 0) return escapes();
  if (clean == "." && !allowDot) return Errorf("build path {} must name a file", GoQuote(path));
  return clean;
}

std::string builtImageFamily(std::string_view scope, std::string_view contextDir, std::string_view dockerfile) {
  store::Sha256 h;
  h.Write(scope);
  h.Write("\0", 1);
  h.Write(logicalPathRel(contextDir));
  h.Write("\0", 1);
  h.Write(dockerfile);
  auto sum = h.Sum();
  return store::HexEncode(sum.data(), sum.size()).substr(0, 16);
}

}  // namespace tw::checkexec
