// Aligned text tables.
#include "base/table_writer.h"

#include <algorithm>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"

namespace tw {

void TableWriter::Line(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  // Flush ends each line itself, which is why one line feed is dropped above. Empty text gives one
  // empty cell, so a blank line.
  lines_.push_back(Split(t, "\t"));
}

void TableWriter::Row(const std::vector<std::string>& cells) {
  std::vector<std::string> safe;
  safe.reserve(cells.size());
  for (const std::string& c : cells) safe.push_back(TerminalSafeLine(c));
  lines_.push_back(std::move(safe));
}

Err TableWriter::Flush() {
  std::vector<size_t> widths;
  for (const auto& cells : lines_) {
    // The last cell of a line is not aligned.
    for (size_t i = 0; i + 1 < cells.size(); i++) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      // The widths need all lines first, so nothing is written before this pass ends.
      widths[i] = std::max(widths[i], RuneCount(cells[i]));
    }
  }
  for (const auto& cells : lines_) {
    std::string line;
    for (size_t i = 0; i < cells.size(); i++) {
      line += cells[i];
      // Counted in characters, not bytes: a cell of 3 in a column of 5 with padding 2 gets 4
      // blanks.
      if (i + 1 < cells.size()) line.append(widths[i] + padding_ - RuneCount(cells[i]), ' ');
    }
    out_ << line << "\n";
  }
  // Cleared before the stream is checked, so a failed write drops the lines too.
  lines_.clear();
  out_.flush();
  if (!out_) return MakeError("write error");
  return {};
}

}  // namespace tw
