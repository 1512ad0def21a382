// One line of a longer text, for tables and progress lines.
#ifndef TW_BASE_LINE_SUMMARY_H_
#define TW_BASE_LINE_SUMMARY_H_

#include <string>
#include <string_view>

namespace tw {

// The text on one line: line feeds as spaces, trimmed, longer than 200 bytes
// cut to its first 197 (on a character boundary) and "...".
std::string oneLineSummary(std::string_view text);

}  // namespace tw

#endif  // TW_BASE_LINE_SUMMARY_H_
