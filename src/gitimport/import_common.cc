// The pieces both import roads share.
#include "gitimport/import_common.h"

#include <climits>

#include <fmt/format.h>

#include "api/proto_json.h"
#include "base/coded_error.h"
#include "base/json.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "proto/core/v1/repository.pb.h"

namespace tw::gitimport {

// Canonical may leave a leading slash, so slashes are stripped before the first segment is cut
// off: "/zorn/tarnwick" gives "zorn".
Result<std::string> importAccountFromMount(const std::string& mount) {
  auto c = Canonical(mount);
  if (!c) return Err(Error("invalid_mount", "invalid import mount path", std::string(kMountHint)));
  std::string p = *c;
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  // Without a slash find returns npos, and substr then yields the whole string.
  return p.substr(0, p.find('/'));
}

// The empty mount is tested first so that it gets its own code, missing_mount. An error from
// CheckRepoPath is passed on unchanged.
Result<std::string> canonicalImportMount(const std::string& mount) {
  if (mount.empty()) return Err(Error("missing_mount", "missing import mount path", std::string(kMountHint)));
  auto c = Canonical(mount);
  if (!c) return Err(Error("invalid_mount", "invalid import mount path", std::string(kMountHint)));
  if (Err e = CheckRepoPath(*c)) return e;
  return c;
}

Err checkMaxCommits(int64_t maxCommits) {
  if (maxCommits < 0) {
    return Err(Error("invalid_max_commits", "max commits must be non-negative", "Use --max-commits 0 for no limit."));
  }
  // The request carries a 32-bit count: a larger one would wrap.
  if (maxCommits > INT32_MAX) {
    return Err(Error("invalid_max_commits", fmt::format("max commits must be at most {}", INT32_MAX),
                     "Use --max-commits 0 for no limit."));
  }
  return {};
}

// An injected r.Dial receives the context as it came; the insecure mark is set only for the
// default dial.
Result<rpc::Conn> dialImportStream(const Context& ctx, const cli::Runner& r, const std::string& addr) {
  if (r.Dial) return r.Dial(ctx, addr);
  rpc::DialOptions o;
  o.getenv = r.envLookup();
  return rpc::dialStream(r.Insecure ? ctx.WithInsecure(true) : ctx, addr, o);
}

// The message goes to proto JSON text and is parsed back, because WriteJSONOutput takes a parsed
// document. A failure in either step returns before anything is written to w.
Err writeImportJSON(std::ostream& w, const cli::Options& opts, const tarnwick::core::v1::ImportGitRepositoryResponse& r) {
  api::ProtoJSONWriteOptions jo;
  jo.protoNames = true;
  auto text = api::ToProtoJSON(r, jo);
  if (!text) return text.error();
  auto doc = ParseJSON(*text);
  if (!doc) return doc.error();
  return cli::WriteJSONOutput(w, opts, *doc);
}

}  // namespace tw::gitimport
