// Change summaries of workspace edits.
#include "diffutil/change_summary.h"

#include <algorithm>

#include <fmt/format.h>

#include "diffutil/line_diff.h"

namespace tw::diffutil {

Json pathChange::ToJSON() const {
  JSONObject o;
  o.Add("path", Path);
  o.Add("kind", Kind);
  o.AddOmitEmpty("old_path", OldPath);
  o.AddOmitEmpty("lines_added", Added);
  o.AddOmitEmpty("lines_removed", Removed);
  o.Add("lines_counted", Counted);
  o.AddOmitEmpty("binary", Binary);
  // Zero stands for a mode that was not set, so both must be nonzero and differ. Modes are written
  // as octal text: 33188 gives "100644".
  if (OldMode != 0 && NewMode != 0 && OldMode != NewMode) {
    o.Add("old_mode", fmt::format("{:o}", OldMode));
    o.Add("new_mode", fmt::format("{:o}", NewMode));
  }
  return std::move(o).Build();
}

// Repeats the keys, order and omission rules of ToJSON by hand; a field changed in one must be
// changed in the other, or the two records drift apart.
void pathChange::WriteJSON(JSONStreamWriter& w) const {
  w.BeginObject();
  w.Key("path");
  w.String(Path);
  w.Key("kind");
  w.String(Kind);
  if (!OldPath.empty()) {
    w.Key("old_path");
    w.String(OldPath);
  }
  if (Added != 0) {
    w.Key("lines_added");
    w.Int(Added);
  }
  if (Removed != 0) {
    w.Key("lines_removed");
    w.Int(Removed);
  }
  w.Key("lines_counted");
  w.Bool(Counted);
  if (Binary) {
    w.Key("binary");
    w.Bool(true);
  }
  if (OldMode != 0 && NewMode != 0 && OldMode != NewMode) {
    w.Key("old_mode");
    w.String(fmt::format("{:o}", OldMode));
    w.Key("new_mode");
    w.String(fmt::format("{:o}", NewMode));
  }
  w.EndObject();
}

std::vector<pathChange> summarizeChanges(const std::vector<summaryEdit>& edits, const summaryVersions& versions) {
  using State = versionRead::State;
  std::vector<pathChange> out;
  out.reserve(edits.size());
  for (const summaryEdit& e : edits) {
    if (e.Op == "mkdir") continue;
    pathChange c;
    c.Path = e.Path;
    versionRead oldVersion, newVersion;
    if (e.Op == "delete") {
      c.Kind = "deleted";
      oldVersion = versions.base(e.Path);
    } else if (e.Op == "rename") {
      c.Kind = "renamed";
      c.OldPath = e.OldPath;
      oldVersion = versions.base(e.OldPath);
    } else {
      oldVersion = versions.base(e.Path);
      c.Kind = oldVersion.state == State::kAbsent ? "added" : "modified";
      // Only a path with no base entry may take the shortcut, since its counts compare nothing
      // with the content. The early continue saves the working read; an empty answer falls through
      // to it.
      if (oldVersion.state == State::kAbsent && versions.addedCounts) {
        if (std::optional<LineCounts> n = versions.addedCounts(e.Path)) {
          c.Added = n->binary ? 0 : n->added;
          c.Binary = n->binary;
          c.Counted = !n->binary;
          out.push_back(std::move(c));
          continue;
        }
      }
    }
    // A deletion keeps the default kAbsent with empty data, so each base line counts as removed.
    if (e.Op != "delete") newVersion = versions.working(e.Path);
    // One unreadable side is enough to leave both Counted and Binary false, with zero counts.
    if (oldVersion.state != State::kUnreadable && newVersion.state != State::kUnreadable) {
      // Tested before kLarge, so a side already known as binary spares reading a large other side.
      if (oldVersion.state == State::kBinary || newVersion.state == State::kBinary) {
        c.Binary = true;
      } else if (oldVersion.state == State::kLarge || newVersion.state == State::kLarge) {
        // Counted from the files in blocks; a failing read leaves it uncounted.
        auto sideOf = [](const versionRead& v) {
          // The descriptor is only borrowed: oldVersion and newVersion hold the shared file open
          // until the counting call returns.
          return v.state == State::kLarge ? StatsSide{v.file->get(), {}} : StatsSide{-1, v.data};
        };
        if (Result<LineCounts> n = LineStatsOfSides(sideOf(oldVersion), sideOf(newVersion))) {
          c.Added = n->added;
          c.Removed = n->removed;
          c.Binary = n->binary;
          c.Counted = !n->binary;
        }
      } else {
        LineCounts n = LineStats(oldVersion.data, newVersion.data);
        c.Added = n.added;
        c.Removed = n.removed;
        c.Binary = n.binary;
        c.Counted = !n.binary;
      }
    }
    out.push_back(std::move(c));
  }
  // The edits usually come sorted already.
  auto byPath = [](const pathChange& a, const pathChange& b) { return a.Path < b.Path; };
  // The stable sort keeps edits of the same path in the order they came. Uppercase sorts before
  // lowercase, as in "/acme/B" before "/acme/a".
  if (!std::is_sorted(out.begin(), out.end(), byPath)) std::stable_sort(out.begin(), out.end(), byPath);
  return out;
}

}  // namespace tw::diffutil
