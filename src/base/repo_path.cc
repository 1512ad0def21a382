// Canonical repository paths and containment.
#include "base/repo_path.h"

#include <algorithm>

#include "base/err.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"

namespace tw {
namespace {

// "/" and "//" come out empty, which Contains takes to mean the root.
std::string trimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Code points HFS+ leaves out when it compares names.
bool hfsIgnorable(char32_t r) {
  return (r >= 0x200C && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x206A && r <= 0x206F) ||
         r == 0xFEFF;
}

// Cut at a character boundary: the first `n` bytes (fewer when a character
// would be split), or from the end the last ones.
std::string_view headBytes(std::string_view s, size_t n) {
  // Past this return s is longer than n, so reading s[n] below stays in range. That byte is the
  // first one left out: if it is a continuation byte, the cut falls inside a character and moves
  // back to its start.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}
std::string_view tailBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start++;
  return s.substr(start);
}

// Counted in bytes before escaping. It is more than the 140 bytes a cut path keeps, so the two
// ends never overlap.
constexpr size_t kShownPathBytes = 160;

}  // namespace

bool NamesReservedComponent(std::string_view component, std::string_view dotName) {
  // Most names are told apart by their first byte: an ASCII byte other than
  // the dot or the short name's first letter.
  if (component.empty()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  unsigned char first = static_cast<unsigned char>(component[0]);
  // With ".git" the letter is g: "src" leaves here, while "git~1" goes on to the short-name test.
  // A byte of 0x80 or more must go on too, since it may begin a code point that the folding drops,
  // as U+FEFF before ".git" does.
  if (first < 0x80 && first != '.' && dotName.size() > 1 &&
      lower(first) != lower(static_cast<unsigned char>(dotName[1]))) {
    return false;
  }
  std::string folded;
  folded.reserve(component.size());
  for (size_t i = 0; i < component.size();) {
    DecodedRune d = DecodeRune(component.substr(i));
    if (!hfsIgnorable(d.rune)) folded.append(component.substr(i, d.size));
    i += d.size;
  }
  // The stream goes first because it can hide trailing blanks: ".git. :x" becomes ".git. " and
  // only then ".git". In the other order the x would keep the period and space in place.
  if (size_t colon = folded.find(':'); colon != std::string::npos) folded.resize(colon);
  while (!folded.empty() && (folded.back() == ' ' || folded.back() == '.')) folded.pop_back();
  if (EqualFoldASCII(folded, dotName)) return true;
  // ".git" gives "git~1". Only the number 1 is matched, so "git~2" is an ordinary name.
  std::string shortName(dotName.substr(dotName.empty() || dotName[0] != '.' ? 0 : 1));
  shortName += "~1";
  return EqualFoldASCII(folded, shortName);
}

namespace {

// The coded error around the rule's own node, so that every printer shows
// the hint and callers can still find the fault.
Err refused(RepoPathError node) {
  // The fields are read before the node is moved into Cause; after the move its path and component
  // may be gone.
  UserCodedError::Fields f = node.UserError();
  Error e(std::move(f.code), std::move(f.message), std::move(f.hint));
  e.Cause = Err(std::move(node));
  return Err(std::move(e));
}

RepoPathFault reservedFault(std::string_view piece) {
  if (NamesReservedComponent(piece, ".tw")) return RepoPathFault::kReservedTw;
  if (NamesReservedComponent(piece, ".git")) return RepoPathFault::kReservedGit;
  return RepoPathFault::kNone;
}

// The reserved-name fault of one component, its backslash-separated pieces
// included (a backslash separates names on Windows).
RepoPathFault componentReservedFault(std::string_view comp) {
  RepoPathFault f = reservedFault(comp);
  if (f != RepoPathFault::kNone || comp.find('\\') == std::string_view::npos) return f;
  // For "x\.git\config" the test of the whole name stops at the x, and it is the second piece that
  // gives kReservedGit.
  for (const std::string& piece : Split(comp, "\\")) {
    if ((f = reservedFault(piece)) != RepoPathFault::kNone) return f;
  }
  return f;
}

// Whether a name holding backslashes has a "." or ".." piece between them
// (..\x): one name here, a step out of its folder where a checkout splits
// at backslashes.
bool climbsOnWindows(std::string_view comp) {
  if (comp.find('\\') == std::string_view::npos) return false;
  for (const std::string& piece : Split(comp, "\\")) {
    if (piece == "." || piece == "..") return true;
  }
  return false;
}

}  // namespace

// Walks the components from left to right and returns at the first fault. An earlier component
// therefore outranks a later one ("/acme/../.git" is kNotClean), and within one component the form
// comes first, then reserved names, length and UTF-8.
RepoPathCheck FindRepoPathFault(std::string_view path) {
  std::string_view rest = path;
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  if (rest.empty()) return {RepoPathFault::kEmpty, ""};
  while (true) {
    size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    if (comp.empty() || comp == "." || comp == ".." || comp.find('\0') != std::string_view::npos ||
        climbsOnWindows(comp)) {
      return {RepoPathFault::kNotClean, std::string(comp)};
    }
    if (RepoPathFault f = componentReservedFault(comp); f != RepoPathFault::kNone) return {f, std::string(comp)};
    if (comp.size() > kMaxPathComponentBytes) return {RepoPathFault::kTooLong, std::string(comp)};
    if (!ValidUTF8(comp)) return {RepoPathFault::kNotUTF8, std::string(comp)};
    // The loop ends only at a component with no slash after it. For "/acme/x/" the empty rest goes
    // round once more and is reported as kNotClean.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Err CheckReservedNames(std::string_view path) {
  size_t start = 0;
  // Empty components pass, since they name nothing reserved, so a leading slash needs no special
  // care. After a trailing slash start equals path.size(), where substr still gives an empty view.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view comp = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (RepoPathFault f = componentReservedFault(comp); f != RepoPathFault::kNone) {
      return refused(RepoPathError(f, std::string(path), std::string(comp)));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::string PathForMessage(std::string_view path) {
  if (path.size() <= kShownPathBytes) return TerminalSafeLine(path);
  // Each end is cut before it is escaped, so that no escape sequence is cut in half. The length
  // given is that of the whole path, unescaped.
  return TerminalSafeLine(headBytes(path, 100)) + "..." + TerminalSafeLine(tailBytes(path, 40)) + " (" +
         std::to_string(path.size()) + " bytes)";
}

std::string RepoPathError::Text() const {
  std::string shown = PathForMessage(path_);
  auto named = [&](std::string_view canonical) {
    if (component_ == canonical) return std::string();
    return " (" + PathForMessage(component_) + ")";
  };
  switch (fault_) {
    case RepoPathFault::kEmpty:
      return "path is empty";
    case RepoPathFault::kNotClean:
      if (path_.find('\0') != std::string::npos) return "path holds a NUL byte (\\x00): " + shown;
      if (climbsOnWindows(component_)) {
        return "path has a name with . or .. between backslashes, which climbs out of its folder where a checkout "
               "splits names at backslashes (" + PathForMessage(component_) + "): " + shown;
      }
      return "path has an empty, . or .. component: " + shown;
    case RepoPathFault::kReservedTw:
      return "path refers to reserved .tw metadata" + named(".tw") + ": " + shown;
    case RepoPathFault::kReservedGit:
      return "path refers to reserved .git metadata" + named(".git") + ": " + shown;
    case RepoPathFault::kTooLong:
      return "path has a component of " + std::to_string(component_.size()) + " bytes (at most " +
             std::to_string(kMaxPathComponentBytes) + "): " + shown;
    case RepoPathFault::kNotUTF8:
      return "path is not valid UTF-8: " + shown;
    case RepoPathFault::kNone:
      break;
  }
  return "path is valid: " + shown;
}

UserCodedError::Fields RepoPathError::UserError() const {
  switch (fault_) {
    case RepoPathFault::kReservedTw:
      return {"reserved_path", Text(), "Choose a path outside .tw."};
    case RepoPathFault::kReservedGit:
      return {"reserved_path", Text(), "Choose a path without a .git component: Git refuses such paths."};
    case RepoPathFault::kTooLong:
      // Keep this 255 in step with kMaxPathComponentBytes, which Text() prints in the message
      // beside this hint.
      return {"invalid_path", Text(), "Use names of at most 255 bytes."};
    case RepoPathFault::kNotUTF8:
      return {"invalid_path", Text(), "Rename it: tw sends names to the server as text, which must be UTF-8."};
    default:
      // kEmpty comes here as well as kNotClean. The tests run in the same order as in Text(), so
      // that hint and message speak of the same fault.
      if (path_.find('\0') != std::string::npos) return {"invalid_path", Text(), "Use a path without NUL bytes."};
      if (climbsOnWindows(component_)) {
        return {"invalid_path", Text(), "Use a name without . or .. between backslashes."};
      }
      return {"invalid_path", Text(), "Use a path without empty, . or .. components."};
  }
}

Err CheckRepoPath(std::string_view path) {
  RepoPathCheck c = FindRepoPathFault(path);
  if (c.fault == RepoPathFault::kNone) return {};
  return refused(RepoPathError(c.fault, std::string(path), std::move(c.component)));
}

std::string TypedPath(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    DecodedRune d = DecodeRune(text.substr(start));
    if (!IsSpaceRune(d.rune)) break;
    start += d.size;
  }
  // Holds for empty text too, and keeps text[start] below in range.
  if (start == text.size()) return "";
  if (text[start] == '/' || text[start] == '\\') return std::string(text.substr(start));
  return std::string(text);
}

Result<CanonicalPath> canonicalize(std::string_view p) {
  if (p.empty()) return MakeError("path is empty");
  // A backslash is a name character of the repository, never a separator:
  // c\d and c/d are two files.
  std::string rooted(p);
  // Rooted before cleaning, so that a leading ".." ends at the root: "../a" becomes "/../a" and
  // then "/a".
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
  // The search starts past the root slash: "/acme" has no second one and is refused, "/acme/app"
  // has one at index 5.
  if (clean.find('/', 1) == std::string::npos) {
    return Errorf("path must include account and slice segments: {}", GoQuote(p));
  }
  return clean;
}

bool Contains(std::string_view parent, std::string_view child) {
  std::string par = trimTrailingSlashes(parent), ch = trimTrailingSlashes(child);
  if (ch == par || par.empty()) return true;
  // The slash test keeps "/a/bc" from counting as below "/a/b"; the size test comes first so that
  // the index is in range.
  return ch.size() > par.size() && ch.compare(0, par.size(), par) == 0 && ch[par.size()] == '/';
}

}  // namespace tw
