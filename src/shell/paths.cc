// Typed paths into global paths inside the shell's scope, their shown form,
// and projection membership.
#include <ostream>

#include "base/coded_error.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "cli/model.h"
#include "shell/shell.h"
#include "workspace/paths.h"

namespace tw::shell {

// Typed text becomes a global path under root, and a global path becomes the form shown to the
// user, by string work alone without asking the server. resolve chooses what the text counts from,
// joins and cleans it, and tests the cleaned path against root and the projection, so ".." is
// judged by where it leads. pathInProjection admits the projection roots, what lies below them and
// the folders above them; projectionChildPath names the next folder on the way down to such a
// root.
std::string trimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p.empty() ? "/" : std::string(p);
}

// The view points into the entry and is good only while the entry lives.
std::string_view displayName(const v1::TreeEntry& e) {
  if (!e.name().empty()) return e.name();
  std::string_view p = e.path();
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Mode, size and hashes stay unset, so stat prints no lines for them.
v1::TreeEntry madeUpDirectory(const std::string& path) {
  v1::TreeEntry e;
  e.set_path(path);
  auto slash = path.rfind('/');
  e.set_name(slash == std::string::npos ? path : path.substr(slash + 1));
  e.set_kind(v1::ENTRY_KIND_DIRECTORY);
  return e;
}

namespace {

// The root with its trailing slashes removed, then "/" ("/" for the root
// "/" itself).
std::string underPrefix(std::string_view root) {
  // The closing slash keeps "/acme2" from passing as a path under "/acme".
  std::string r = trimTrailingSlashes(root);
  return r == "/" ? "/" : r + "/";
}

// The part of a scope label before ":" (or "/"), when it splits in two.
std::string labelAccount(std::string_view label) {
  model::SliceHandle h;
  return model::SplitSliceHandle(std::string(label), &h) ? h.account : std::string();
}

// Empty segments inside the path are kept: "/a//b/" gives "a", "" and "b", and "/" gives none.
std::vector<std::string_view> segments(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string_view> out;
  while (!p.empty()) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::string Shell::shellPath(std::string_view global) const {
  if (!scoped) return workspace::CleanGlobalPath(global);
  std::string r = trimTrailingSlashes(root);
  if (global == root || trimTrailingSlashes(global) == r) return "/";
  std::string prefix = underPrefix(root);
  // With root "/acme/app", "/acme/app/src" is shown as "/src"; a path outside the root is shown
  // whole.
  if (global.starts_with(prefix)) return "/" + std::string(global.substr(prefix.size()));
  return std::string(global);
}

bool Shell::pathInProjection(std::string_view p) const {
  if (projection.empty() || p == root) return true;
  for (const auto& proot : projection) {
    // Both directions count: for "/acme/lib/util" the file "/acme/lib/util/x.h" and the folder
    // "/acme/lib" pass, "/acme/docs" does not.
    if (Contains(proot, p) || Contains(p, proot)) return true;
  }
  return false;
}

bool Shell::hasProjectionDirectoryEntry(std::string_view p) const {
  // No projection means no made-up folders, whereas pathInProjection takes it as no limit.
  if (projection.empty()) return false;
  if (p == root) return true;
  for (const auto& proot : projection) {
    if (Contains(p, proot)) return true;
  }
  return false;
}

std::string projectionChildPath(std::string_view dIn, std::string_view p) {
  std::string d = trimTrailingSlashes(dIn);
  if (p == d || !Contains(d, p)) return "";
  std::string_view rest = d == "/" ? p.substr(1) : p.substr(d.size() + 1);
  std::string_view first = rest.substr(0, rest.find('/'));
  if (first.empty()) return "";
  return d == "/" ? "/" + std::string(first) : d + "/" + std::string(first);
}

Err Shell::makeOutsideSliceError(const std::string& message, const std::string& hint) const {
  if (outsideSliceError) return outsideSliceError(message, hint);
  return MakeError(message);
}

Result<std::string> Shell::resolve(std::string_view typedIn) const {
  std::string typed = TypedPath(typedIn);
  if (typed.empty() || typed == ".") return cwd;
  std::string joined;
  auto relative = [&] { return trimTrailingSlashes(cwd) == "/" ? "/" + typed : trimTrailingSlashes(cwd) + "/" + typed; };
  if (scoped) {
    std::string r = trimTrailingSlashes(root);
    std::string labelPath = "/" + scope;
    std::string account = labelAccount(scope);
    if (typed.starts_with("/") && (typed == root || typed.starts_with(underPrefix(root)))) {
      // Tested first, since adding the root to a path that already has it would double it.
      joined = typed;
    } else if (typed == labelPath || typed.starts_with(labelPath + "/")) {
      joined = typed;
    } else if (typed.starts_with("/") && !account.empty() && segments(typed).size() >= 2 &&
               segments(typed)[0] == account) {
      // With scope "acme:app", "/acme/docs" is taken as global, so it can be refused as outside
      // the root instead of being sought beneath it. "/acme" alone has one segment and counts from
      // the root.
      joined = typed;
    } else if (typed.starts_with("/")) {
      joined = r == "/" ? typed : r + "/" + typed.substr(1);
    } else {
      joined = relative();
    }
  } else {
    joined = typed.starts_with("/") ? typed : relative();
  }
  std::string cleaned = workspace::CleanGlobalPath(joined);
  if (Contains(root, cleaned)) {
    if (pathInProjection(cleaned)) return cleaned;
    return makeOutsideSliceError(
        "path is outside the " + std::string(root == "/" ? "attached slice" : "workspace slice") + ": " + cleaned,
        "Use paths included by " + scope + ".");
  }
  return makeOutsideSliceError("path is outside the workspace slice: " + cleaned,
                               "Use paths under " + shellPath(root) + ".");
}

}  // namespace tw::shell
