// Changed-path lists and unified-diff statistics.
#include "cli/change_list.h"

#include <algorithm>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/colour.h"
#include "diffutil/compact.h"
#include "diffutil/diff_path.h"

namespace tw::cli {

namespace {

// Gives caller paths and diff paths one key form, so "acme/b" and "/acme/b" meet in a single
// record.
std::string rooted(std::string_view p) { return HasPrefix(p, "/") ? std::string(p) : "/" + std::string(p); }

// Width is counted in characters, not bytes, so names with multi-byte characters still line up.
// Text already at or over the width comes back whole, never cut.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// An octal mode of a diff header; 0 when it is none.
uint32_t parseOctalMode(std::string_view text) {
  uint32_t mode = 0;
  // Seven octal digits fill 21 bits, so the sum below cannot overflow 32 bits.
  if (text.empty() || text.size() > 7) return 0;
  for (char c : text) {
    if (c < '0' || c > '7') return 0;
    // "100644" builds up digit by digit to 0100644, which is 33188 in decimal.
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
  }
  return mode;
}

// A rename without its old path falls back to the new path alone, so no line starts with a bare
// arrow.
std::string displayPath(const pathChange& c) {
  if (c.Kind == "renamed" && !c.OldPath.empty()) return c.OldPath + " -> " + c.Path;
  return c.Path;
}

}  // namespace

void printIndentedPaths(std::ostream& w, const std::vector<std::string>& paths, std::string_view prefix) {
  printIndentedPathsColor(w, paths, prefix, false);
}

void printIndentedPathsColor(std::ostream& w, const std::vector<std::string>& paths, std::string_view prefix,
                             bool enabled) {
  if (paths.empty()) {
    w << prefix << "none\n";
    return;
  }
  // Escaping comes before colouring; the other way round, the colour sequences would be escaped
  // along with the path.
  for (const std::string& p : paths) w << prefix << Colorize(TerminalSafeLine(p), kColorBlue, enabled) << '\n';
}

void printPathListColor(std::ostream& w, const std::vector<std::string>& paths, bool enabled) {
  for (const std::string& p : paths) w << Colorize(TerminalSafeLine(p), kColorBlue, enabled) << '\n';
}

void printPathStatColor(std::ostream& w, const std::vector<std::string>& paths, bool enabled) {
  w << paths.size() << " changed path(s)\n";
  printIndentedPathsColor(w, paths, "  ", enabled);
}

std::vector<pathChange> parseUnifiedDiffStats(const std::vector<std::string>& paths, std::string_view diff) {
  // The map sorts the result by path, and its elements stay in place on insertion, so current
  // remains valid while further records are added.
  std::map<std::string, pathChange> records;
  auto record = [&](const std::string& path) -> pathChange& {
    // A path seen before gets its existing record back. Its kind and counts survive, so several
    // diff sections of one path add up.
    auto [it, inserted] = records.try_emplace(path);
    if (inserted) {
      it->second.Path = path;
      it->second.Kind = "modified";
    }
    return it->second;
  };
  // Paths are kept byte for byte: a name may begin or end with a blank.
  for (const std::string& p : paths) {
    // Trimming only tests for blank entries; the path itself is stored untrimmed.
    if (!TrimSpace(p).empty()) record(rooted(p));
  }
  pathChange* current = nullptr;
  uint32_t deletedMode = 0;  // of the last deletion, for a type change
  // Inside a hunk: the lines its header announces for each side and not yet
  // read; what a line starts with after its marker does not matter (a
  // removed "-- x" reads "--- x"). A header without counts leaves the hunk
  // open until the next file.
  bool inHunk = false, sized = false;
  int64_t oldLeft = 0, newLeft = 0;
  size_t start = 0;
  // Equality is allowed so that the piece after the last newline, or an empty diff, still passes
  // as one empty line. The step past the end then stops the loop.
  while (start <= diff.size()) {
    size_t nl = diff.find('\n', start);
    std::string_view line = diff.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? diff.size() + 1 : nl + 1;
    if (inHunk && sized) {
      // Within a sized hunk current is never null: a hunk opens only after the check for a current
      // record, and a "diff --git " line closes it before clearing the pointer.
      if (oldLeft > 0 || newLeft > 0) {
        const char marker = line.empty() ? '\0' : line[0];
        // A context line exists on both sides, so it uses up one line of each count.
        if (marker == ' ' && oldLeft > 0 && newLeft > 0) {
          --oldLeft, --newLeft;
          continue;
        }
        if (marker == '-' && oldLeft > 0) {
          --oldLeft, ++current->Removed;
          continue;
        }
        if (marker == '+' && newLeft > 0) {
          --newLeft, ++current->Added;
          continue;
        }
        if (marker == '\\') continue;
      }
      // The no-newline note can follow the last counted line and must not close the hunk. Another
      // line arriving here ends it and is then examined as a header: after "@@ -1,1 +1,1 @@", "-a"
      // and "+b", a further "+c" is not counted.
      if (HasPrefix(line, "\\")) continue;
      inHunk = false;
    }
    if (HasPrefix(line, "diff --git ")) {
      inHunk = false;
      current = nullptr;
      // When no path can be read, current stays null and everything up to the next "diff --git "
      // line is passed over instead of being credited to the previous file.
      if (auto path = diffutil::diffGitLinePath(line); path && !path->empty()) current = &record(rooted(*path));
      continue;
    }
    if (!current) continue;
    if (HasPrefix(line, "new file mode ")) {
      // A type change (file and link) shows as a deletion and a creation of
      // one path: the path is modified, from one mode to the other.
      if (current->Kind == "deleted") {
        // "deleted file mode 100644" followed by "new file mode 120000" for one path ends as
        // modified, 0100644 to 0120000, with the line counts of both halves summed.
        current->Kind = "modified";
        current->OldMode = deletedMode;
        current->NewMode = parseOctalMode(line.substr(14));
      } else {
        current->Kind = "added";
      }
    } else if (HasPrefix(line, "deleted file mode ")) {
      current->Kind = "deleted";
      deletedMode = parseOctalMode(line.substr(18));
    } else if (HasPrefix(line, "old mode ")) {
      current->OldMode = parseOctalMode(line.substr(9));
    } else if (HasPrefix(line, "new mode ")) {
      current->NewMode = parseOctalMode(line.substr(9));
    } else if (HasPrefix(line, "Binary files ")) {
      current->Binary = true;
      // Binary is never reset, so a later hunk header cannot turn counting back on.
      current->Counted = false;
      inHunk = false;
    } else if (HasPrefix(line, "Diff too large to render:")) {
      // Lines counted so far stay in the record, but the headline and the count column skip them
      // while Counted is false.
      current->Counted = false;
      inHunk = false;
    } else if (HasPrefix(line, "@@ ")) {
      if (!current->Binary) current->Counted = true;
      const diffutil::hunkHeader h = diffutil::parseHunkHeader(line);
      inHunk = true;
      // An unparsed header leaves the hunk unsized, and the prefix test at the end of the chain
      // takes over.
      sized = h.ok;
      oldLeft = h.oldCount;
      newLeft = h.newCount;
    } else if (inHunk) {
      // Without counts, "+++ " and "--- " are taken for file headers, not for changed lines.
      if (HasPrefix(line, "+") && !HasPrefix(line, "+++ ")) {
        ++current->Added;
      } else if (HasPrefix(line, "-") && !HasPrefix(line, "--- ")) {
        ++current->Removed;
      }
    }
  }
  std::vector<pathChange> out;
  out.reserve(records.size());
  for (auto& [path, c] : records) out.push_back(std::move(c));
  return out;
}

std::string changeHeadline(const std::vector<pathChange>& changes) {
  int64_t added = 0, removed = 0;
  for (const pathChange& c : changes) {
    if (!c.Counted) continue;
    added += c.Added;
    removed += c.Removed;
  }
  std::string out = fmt::format("{} changed path(s)", changes.size());
  if (added > 0 || removed > 0) out += fmt::format(", +{} -{}", added, removed);
  return out;
}

std::string changeCounts(const pathChange& change, bool enabled) {
  // Tested first because the parser leaves binary records uncounted, which would otherwise give an
  // empty column.
  if (change.Binary) return "binary";
  if (!change.Counted) return "";
  std::string out;
  if (change.Added != 0) out = Colorize(fmt::format("+{}", change.Added), kColorGreen, enabled);
  if (change.Removed != 0) {
    if (!out.empty()) out += ' ';
    out += Colorize(fmt::format("-{}", change.Removed), kColorRed, enabled);
  }
  return out;
}

void printChangeSummary(std::ostream& w, const std::vector<pathChange>& changes, std::string_view indent,
                        bool enabled) {
  // The counts line up after the paths, but a path longer than this takes
  // its counts right after it instead of widening every line.
  constexpr size_t kMaxPathWidth = 60;
  size_t kindWidth = 0, pathWidth = 0;
  std::vector<std::string> shown;
  shown.reserve(changes.size());
  for (const pathChange& c : changes) {
    shown.push_back(TerminalSafeLine(displayPath(c)));
    kindWidth = std::max(kindWidth, RuneCount(c.Kind));
    // Only paths of up to 60 characters set the column; when all are longer it stays 0.
    if (size_t n = RuneCount(shown.back()); n <= kMaxPathWidth) pathWidth = std::max(pathWidth, n);
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    const pathChange& c = changes[i];
    std::string counts = changeCounts(c, enabled);
    // A mode of 0 means none was read, so the change is shown only when both are known and differ.
    if (c.OldMode != 0 && c.NewMode != 0 && c.OldMode != c.NewMode) {
      if (!counts.empty()) counts += "  ";
      counts += fmt::format("mode {:o} -> {:o}", c.OldMode, c.NewMode);
    }
    w << indent << padRight(c.Kind, kindWidth) << "  " << Colorize(shown[i], kColorBlue, enabled);
    // Measured on the uncoloured text, since colour sequences take no room on screen. With a
    // column of 22, a path of 11 characters gets 22 - 11 + 2 = 13 blanks; one beyond the column
    // gets 2.
    size_t n = RuneCount(shown[i]);
    if (!counts.empty()) w << std::string(n < pathWidth ? pathWidth - n + 2 : 2, ' ') << counts;
    w << '\n';
  }
}

void printUnifiedDiffStatColor(std::ostream& w, const std::vector<std::string>& paths, std::string_view diff,
                               bool enabled) {
  printDiffStatsColor(w, paths, parseUnifiedDiffStats(paths, diff), enabled);
}

void printDiffStatsColor(std::ostream& w, const std::vector<std::string>& paths,
                         const std::vector<pathChange>& stats, bool enabled) {
  // Empty only when neither a non-blank caller path nor a readable diff header gave a record, if
  // the statistics come from parseUnifiedDiffStats.
  if (stats.empty()) {
    printPathStatColor(w, paths, enabled);
    return;
  }
  w << changeHeadline(stats) << '\n';
  printChangeSummary(w, stats, "  ", enabled);
}

}  // namespace tw::cli
