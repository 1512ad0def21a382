// Repository and workspace path rules and the workspace error kinds.
#include "workspace/paths.h"

#include <algorithm>
#include <optional>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"

namespace tw::workspace {
namespace {

// Maps paths between what a user types, their global form and their workspace-relative form, by
// text alone. Typed input enters at workspaceInputToGlobalPath, which settles blank and rooted
// input itself and hands the rest to workspaceRelativePathToGlobalPath. Both refuse a .tw segment
// and require the result to lie under an included path. RelPath reports typed errors, while the
// command-layer functions return coded ones that carry a hint; translateWorkspaceError links the
// two forms.
const char kOutsideHint[] = "Use a path under the workspace's bound slice.";

std::string slashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// "/" becomes empty here, so a caller that appends "/" and a name gets one slash, not two.
std::string trimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

Err noIncludedPaths() { return MakeError("workspace has no included paths"); }

Err outsideSlice(const std::string& path, const char* hint = kOutsideHint) {
  return UserError("outside_slice", "path is outside the workspace slice: " + path, hint);
}

bool underSomeIncluded(const Config& ws, std::string_view global) {
  const auto& inc = IncludedPaths(ws);
  return std::any_of(inc.begin(), inc.end(), [&](const std::string& p) { return Contains(p, global); });
}

Err coded(const Err& cause, const char* code, std::string message, const char* hint) {
  Error e(code, std::move(message), hint);
  e.Cause = cause;
  return e;
}

}  // namespace

// The result refers into ws, or to a shared empty list when the binding has none, so ws must
// outlive its use.
const std::vector<std::string>& IncludedPaths(const Config& ws) {
  static const std::vector<std::string> kNone;
  return ws.IncludedPaths ? *ws.IncludedPaths : kNone;
}

const Err& ErrReservedPath() {
  static const Err e = MakeError("path refers to reserved .tw metadata");
  return e;
}

const Err& ErrOutsideSlice() {
  static const Err e = MakeError("path is outside the workspace slice");
  return e;
}

// A null error comes back null. The typed kinds are looked up in the chain and their own Text()
// becomes the message, so the path they carry survives the translation.
Err translateWorkspaceError(const Err& err) {
  if (!err) return err;
  if (const auto* r = err.As<ReservedPathError>()) {
    return coded(err, "reserved_path", r->Text(), "Choose a path outside .tw.");
  }
  if (const auto* d = err.As<DamagedError>()) {
    return coded(err, "workspace_damaged", d->Text(),
                 "Restore .tw/slice.json, or move the files you want to keep out and run tw init "
                 "<slice|account:slice> in a new empty directory.");
  }
  if (err.Is(ErrNotInWorkspace())) {
    return coded(err, "not_in_workspace", "not in a tarnwick workspace", "Run tw init <slice|account:slice>.");
  }
  if (const auto* o = err.As<OutsideSliceError>()) return coded(err, "outside_slice", o->Text(), kOutsideHint);
  return err;
}

// With root "/acme/app", "src/a.c" gives "/acme/app/src/a.c", while "acme/lib/b.c" already starts
// with the account and is not joined to the root. A bare "acme" has no slash after it, so it is
// joined and gives "/acme/app/acme". Empty input gives the root itself.
Result<std::string> FromWorkspacePath(std::string_view root, std::string_view p) {
  std::string rel(p);
  if (HasPrefix(rel, "./")) rel.erase(0, 2);
  std::string_view r = root;
  if (!r.empty() && r[0] == '/') r.remove_prefix(1);
  std::string account(r.substr(0, r.find('/')));
  if (HasPrefix(rel, account + "/")) return Canonical(rel);
  if (!rel.empty()) return Canonical(trimTrailingSlashes(root) + "/" + rel);
  return Canonical(root);
}

std::string CleanGlobalPath(std::string_view p) {
  std::string s = TypedPath(p);
  if (s.empty()) return "/";
  if (s[0] != '/') s.insert(s.begin(), '/');
  return CleanPath(s);
}

// Compares whole segments at any depth: "a\.tw\b" is caught once its backslashes are turned, while
// ".twx" passes.
bool HasReservedTwSegment(std::string_view p) {
  for (const auto& seg : Split(slashes(TypedPath(p)), "/")) {
    if (seg == ".tw") return true;
  }
  return false;
}

Result<std::string> RelPath(const Config& ws, std::string_view globalPath) {
  std::string clean = CleanGlobalPath(globalPath);
  // Tested before containment, so a .tw path outside the slice is reported as reserved rather than
  // as outside.
  if (HasReservedTwSegment(clean)) return Err(ReservedPathError(clean));
  for (const auto& inc : IncludedPaths(ws)) {
    if (!Contains(inc, clean)) continue;
    // The repository root "/" has no relative form, so it leaves the loop and ends as an
    // outside-slice error.
    if (clean.size() <= 1) break;
    // Only the leading slash goes: "/acme/app/a.c" becomes "acme/app/a.c", still carrying the
    // included path's own folders.
    return clean.substr(1);
  }
  return Err(OutsideSliceError(std::string(globalPath)));
}

Err ensureNotReservedTwPath(std::string_view p) {
  if (!HasReservedTwSegment(p)) return {};
  return translateWorkspaceError(ReservedPathError(std::string(p)));
}

Result<std::string> canonicalIncludedRoot(std::string_view includedPath) {
  std::string root = CleanGlobalPath(includedPath);
  if (root == "/") return MakeError("workspace included path must not be repository root");
  return root;
}

Result<std::string> workspaceInputToGlobalPath(const Config& ws, std::string_view inputIn) {
  std::string input = TypedPath(inputIn);
  if (IncludedPaths(ws).empty()) return noIncludedPaths();
  // Blank input must be settled here, because the next line reads input[0].
  if (input.empty() || input == ".") return canonicalIncludedRoot(IncludedPaths(ws)[0]);
  if (input[0] != '/') return workspaceRelativePathToGlobalPath(ws, input);
  std::string clean = CleanGlobalPath(input);
  if (Err e = ensureNotReservedTwPath(clean)) return e;
  if (underSomeIncluded(ws, clean)) return clean;
  return outsideSlice(clean);
}

// Tries two readings in order. With "/acme/app" included, "acme/app/a.c" is taken from the
// workspace root and accepted at once; "src/a.c" gives "/src/a.c", which is not included, so it is
// joined to the first included path as "/acme/app/src/a.c". When both readings fit, the root one
// wins.
Result<std::string> workspaceRelativePathToGlobalPath(const Config& ws, std::string_view p) {
  std::string text = TypedPath(p);
  if (IncludedPaths(ws).empty()) return noIncludedPaths();
  if (Err e = ensureNotReservedTwPath(text)) return e;
  std::string clean = CleanGlobalPath(text);
  if (underSomeIncluded(ws, clean)) return clean;
  auto global = FromWorkspacePath(IncludedPaths(ws)[0], text);
  if (!global) return global.error();
  // Checked again because the joined path also holds the included path's segments, which the first
  // check did not see.
  if (Err e = ensureNotReservedTwPath(*global)) return e;
  if (!underSomeIncluded(ws, *global)) return outsideSlice(*global);
  return global;
}

Result<std::string> workspaceRelPath(const Config& ws, std::string_view globalPath) {
  std::string clean = CleanGlobalPath(globalPath);
  if (Err e = ensureNotReservedTwPath(clean)) return e;
  for (const auto& inc : IncludedPaths(ws)) {
    if (!Contains(inc, clean)) continue;
    // The root gets its own hint, asking for a file path, since it lies inside the included path
    // but names no file.
    if (clean.size() <= 1) {
      return outsideSlice(std::string(globalPath), "Use a file path under the workspace's bound slice.");
    }
    return clean.substr(1);
  }
  return outsideSlice(std::string(globalPath));
}

Err checkServerPath(const Config& ws, std::string_view path) {
  Err bad = CheckRepoPath(path);
  if (!bad) return {};
  const RepoPathError* rule = bad.As<RepoPathError>();
  // Without a RepoPathError in the chain there are no coded fields, and the code falls back to
  // "invalid_path" with the path itself in the message.
  auto coded = rule ? std::optional<UserCodedError::Fields>(rule->UserError()) : std::nullopt;
  std::string slice = TerminalSafeLine(ws.Account + ":" + ws.Slice);
  // The rule's own code and text, addressed to who can fix it: the path
  // came from the server, so renaming is the slice owner's to do.
  Error e(coded ? coded->code : "invalid_path",
          "the server sent a path this client will not write: " + (rule ? rule->Text() : PathForMessage(path)),
          "The slice's owner must rename or remove it on the server (tw slice members " + slice +
              " lists who can); nothing in the workspace was written for it.");
  e.Cause = bad;
  return Err(std::move(e));
}

}  // namespace tw::workspace
