// Small string helpers with Go's semantics where the output depends on them.
#ifndef TW_BASE_STRINGS_H_
#define TW_BASE_STRINGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Trims leading and trailing white space, including the Unicode spaces.
std::string TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Case-insensitive equality under simple Unicode case folding (ASCII and the
// Latin-1/Latin Extended/Greek/Cyrillic letters that fold one-to-one).
bool EqualFold(std::string_view a, std::string_view b);
// Lower-cases every letter, not only ASCII ones (simple mappings).
std::string ToLowerUnicode(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// A field of /proc/*/mountinfo as it reads: blanks, tabs, line feeds and
// backslashes are written there as \ooo.
std::string UnescapeMountField(std::string_view s);

}  // namespace tw

#endif  // TW_BASE_STRINGS_H_
