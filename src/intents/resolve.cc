// Intent target resolution.
#include "intents/resolve.h"

#include <sys/stat.h>

#include "base/coded_error.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "pathintent/patterns.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"

namespace tw::intents {

namespace {

namespace api = tarnwick::core::v1;

// A lone "/" becomes empty, so a root of "/" joined with "/" and a path still yields one leading
// slash.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// stat follows symbolic links, so a link to a folder counts as one. A missing path and an
// unreadable one both give false.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<cli::SliceRef> parseRef(const std::string& text) {
  auto parts = cli::ParseSliceRef(text);
  if (!parts) return parts.error();
  cli::SliceRef ref;
  ref.set_account(parts->account);
  ref.set_slice(parts->slice);
  return ref;
}

// The included paths of the slice's definition; none when the lookup fails.
std::optional<std::vector<std::string>> lookupRoots(cli::Session& s, const cli::SliceRef& ref) {
  // No result means that the paths are unknown; a definition that lists none gives an empty vector
  // instead. expandPatternAgainstSlice treats the two alike.
  if (!s.Conn().IsOpen()) return std::nullopt;
  api::ResolveSliceRequest req;
  *req.mutable_ref() = ref;
  auto& stub = s.Client<api::SliceService>();
  auto slice = rpc::Call(s.Conn(), s.Ctx(), "SliceService/ResolveSlice",
                         [&](grpc::ClientContext& c, api::Slice* out) -> grpc::Status { return stub.ResolveSlice(&c, req, out); });
  if (!slice || !slice->has_definition()) return std::nullopt;
  return std::vector<std::string>(slice->definition().included_paths().begin(),
                                  slice->definition().included_paths().end());
}

// Returns a reference into ws when it has paths, so the result must not outlive ws. The static
// empty vector gives the other case something lasting to refer to.
const std::vector<std::string>& boundRoots(const wsmeta::WorkspaceConfig& ws) {
  static const std::vector<std::string> kNone;
  return ws.IncludedPaths ? *ws.IncludedPaths : kNone;
}

}  // namespace

std::vector<std::string> splitNonEmptySlash(const std::string& s) {
  std::vector<std::string> out;
  // "/acme//payment/" gives "acme" and "payment"; "/" gives nothing, so callers check the size
  // before indexing.
  for (auto& part : Split(s, "/")) {
    if (!part.empty()) out.push_back(std::move(part));
  }
  return out;
}

bool localSegmentExistsInWorkspace(const cli::Runner& r, const wsmeta::WorkspaceConfig& ws, const std::string& segment) {
  auto root = cli::workspaceRoot(r);
  if (!root) return false;
  if (isDir(*root + "/" + segment)) return true;
  const auto& roots = boundRoots(ws);
  // With the single path "/acme/payment" and the segment "src", this looks for acme/payment/src
  // below the workspace root. With several included paths only the root itself is searched.
  if (roots.size() == 1) {
    std::string inc = roots[0];
    while (!inc.empty() && inc.front() == '/') inc.erase(0, 1);
    if (isDir(*root + "/" + inc + "/" + segment)) return true;
  }
  return false;
}

Result<std::string> expandPatternAgainstSlice(cli::Session& s, const cli::SliceRef& ref,
                                              std::vector<std::string> roots, const std::string& p) {
  // An absolute pattern is returned untouched and is not checked against the slice's roots.
  if (!p.empty() && p[0] == '/') return p;
  // Noted before the slashes are trimmed, so that withSlash can put the ending back: "src/" under
  // "/acme/payment" becomes "/acme/payment/src/", not "/acme/payment/src".
  const bool dirForm = !p.empty() && p.back() == '/';
  std::string rest = p;
  if (HasPrefix(rest, "./")) rest.erase(0, 2);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  const std::string base = ref.account() + "/" + ref.slice();
  // For the slice acme:payment, "acme/payment" means the whole slice. The next two tests catch
  // "acme/payment/src" and "acme:payment/src", which already name the slice and would otherwise
  // have it put in front twice.
  if (rest == base) return "/" + base + "/**";
  if (HasPrefix(rest, base + "/")) return "/" + rest;
  const std::string colonForm = ref.account() + ":" + ref.slice() + "/";
  if (HasPrefix(rest, colonForm)) return "/" + base + "/" + rest.substr(colonForm.size());

  auto withSlash = [&](std::string out) {
    if (dirForm && (out.empty() || out.back() != '/')) out += '/';
    return out;
  };
  // Only asked for when the caller passed no roots and the shorter forms above did not settle it,
  // which saves a server call.
  if (roots.empty()) {
    if (auto found = lookupRoots(s, ref)) roots = std::move(*found);
  }
  if (!roots.empty()) {
    // Tried before the count of roots matters: a path typed in full under one of several roots is
    // clear and must not end as ambiguous.
    if (ValidateSlicePattern("/" + rest, roots)) return "/" + rest;
    if (roots.size() > 1) {
      return UserError("ambiguous_intent_pattern",
                       "slice " + ref.account() + ":" + ref.slice() +
                           " includes multiple path roots; pass a full path under one of " + Join(roots, ", "),
                       "Example: tw intent '" + trimTrailingSlashes(roots[0]) + "/src/**'");
    }
    if (auto canon = canonicalize(roots[0])) {
      return withSlash(trimTrailingSlashes(canon->path) + "/" + trimTrailingSlashes(rest));
    }
  }
  // Reached when no root is known or the single one can't be made canonical; the slice is then
  // taken to live at /account/slice.
  return withSlash("/" + base + "/" + trimTrailingSlashes(rest));
}

// The forms are tried in a fixed order: --slice, a leading slash, a colon in the first segment,
// the workspace, and last account/slice. The order matters, since a text such as
// "acme/payment/src" could fit several of them.
Result<intentTarget> resolveIntentTarget(cli::Session& s, const std::string& sliceFlag, const std::string& pattern) {
  const std::string t = TrimSpace(pattern);
  if (t.empty()) {
    return UserError("intent_pattern_required", "path or glob pattern is required",
                     "Usage: tw intent '<account>/<slice>/<glob>'");
  }
  if (t.find('\\') != std::string::npos) {
    return UserError("invalid_intent_pattern", "intent pattern cannot contain backslashes",
                     "Use forward slashes '/' in intent patterns.");
  }
  if (t[0] == '!') {
    return UserError("invalid_intent_pattern", "intent pattern negation ('!') is not supported",
                     "Pass a positive path or glob pattern.");
  }
  if (!TrimSpace(sliceFlag).empty()) {
    cli::SliceResolveOptions opts;
    auto ref = s.ResolveSliceRefWithOptions(sliceFlag, opts);
    if (!ref) return ref.error();
    // Passing no roots makes the expansion look them up for the named slice; the workspace's
    // binding is not consulted here.
    auto p = expandPatternAgainstSlice(s, *ref, {}, t);
    if (!p) return p.error();
    return intentTarget{*ref, *p};
  }

  auto ws = cli::readWorkspaceConfig(s.runner());
  const bool inWorkspace = ws && !TrimSpace(ws->Account).empty() && !TrimSpace(ws->Slice).empty();
  cli::SliceRef wsRef;
  if (inWorkspace) {
    wsRef.set_account(ws->Account);
    wsRef.set_slice(ws->Slice);
  }
  const auto segs = splitNonEmptySlash(t);

  if (t[0] == '/') {
    if (inWorkspace && ValidateSlicePattern(t, boundRoots(*ws))) return intentTarget{wsRef, t};
    if (segs.size() >= 2) {
      auto ref = parseRef(segs[0] + ":" + segs[1]);
      if (!ref) return ref.error();
      return intentTarget{*ref, t};
    }
    return UserError("invalid_intent_pattern", "canonical intent pattern must start with /<account>/<slice>",
                     "Example: tw intent '/acme/payment/src/**'");
  }

  size_t slash = t.find('/');
  std::string head = t.substr(0, slash);
  // Only the first segment is searched, so a colon deeper down, as in "src/a:b", stays part of the
  // path.
  if (head.find(':') != std::string::npos) {
    auto ref = parseRef(head);
    if (!ref) return ref.error();
    std::string rest = slash == std::string::npos ? "" : t.substr(slash + 1);
    // "acme:payment" and "acme:payment/" both leave nothing after the slice, and "**" makes them
    // cover all of it.
    auto p = expandPatternAgainstSlice(s, *ref, {}, TrimSpace(rest).empty() ? "**" : rest);
    if (!p) return p.error();
    return intentTarget{*ref, *p};
  }

  if (inWorkspace) {
    const auto& roots = boundRoots(*ws);
    if (ValidateSlicePattern("/" + t, roots)) return intentTarget{wsRef, "/" + t};
    if (t == ws->Account + "/" + ws->Slice) return intentTarget{wsRef, "/" + t + "/**"};
    // Another slice named by its first two segments, when nothing local
    // claims the first one and the server confirms the slice covers it.
    if (segs.size() >= 3 && segs[0].find_first_of("*?[{.") == std::string::npos &&
        segs[1].find_first_of("*?[{.") == std::string::npos &&
        !localSegmentExistsInWorkspace(s.runner(), *ws, segs[0])) {
      if (auto other = parseRef(segs[0] + ":" + segs[1])) {
        auto otherRoots = lookupRoots(s, *other);
        if (otherRoots && ValidateSlicePattern("/" + t, *otherRoots)) return intentTarget{*other, "/" + t};
      }
    }
    auto p = expandPatternAgainstSlice(s, wsRef, roots, t);
    if (!p) return p.error();
    return intentTarget{wsRef, *p};
  }

  if (segs.size() >= 2) {
    auto ref = parseRef(segs[0] + ":" + segs[1]);
    if (!ref) return ref.error();
    if (segs.size() == 2 && t.back() != '/') return intentTarget{*ref, "/" + segs[0] + "/" + segs[1] + "/**"};
    return intentTarget{*ref, "/" + t};
  }
  // One segment alone, such as "src", names no slice, and without a workspace there is none to
  // place it in.
  return UserError("slice_required", "outside a workspace, pattern must start with <account>/<slice>/",
                   "Example: tw intent 'acme/payment/src/billing/**' --for 2h -m \"refactor\"");
}

}  // namespace tw::intents
