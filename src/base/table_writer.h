// Aligned text tables: cells separated by tabs, each cell but the last of a
// line padded with spaces to the widest cell of its column plus two.
#ifndef TW_BASE_TABLE_WRITER_H_
#define TW_BASE_TABLE_WRITER_H_

#include <ostream>
#include <string>
#include <vector>

#include "base/err.h"

namespace tw {

class TableWriter {
 public:
  explicit TableWriter(std::ostream& out, int padding = 2) : out_(out), padding_(padding) {}
  // One line of our own text (a header); its text holds the cells separated
  // by tabs and ends with "\n".
  void Line(const std::string& text);
  // One row of cells that may hold text from the server or other people:
  // each is shown through TerminalSafeLine, so a tab or a control character
  // in a name can neither split a cell nor act on the terminal.
  void Row(const std::vector<std::string>& cells);
  // Writes the lines; fails when the stream does.
  Err Flush();

 private:
  std::ostream& out_;
  int padding_;
  std::vector<std::vector<std::string>> lines_;
};

}  // namespace tw

#endif  // TW_BASE_TABLE_WRITER_H_
