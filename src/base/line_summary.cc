#include "base/line_summary.h"

#include "base/strings.h"

namespace tw {

std::string oneLineSummary(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  s = TrimSpace(s);
  if (s.size() <= 200) return s;
  // Cut on a character boundary: never inside a UTF-8 sequence.
  size_t cut = 197;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "...";
}

}  // namespace tw
