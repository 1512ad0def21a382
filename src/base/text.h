// Text helpers shared by every subsystem: UTF-8 decoding and Go-style
// quoting (%q). Trimming, case mapping, splitting and joining are in
// base/strings.h.
#ifndef TW_BASE_TEXT_H_
#define TW_BASE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// U+FFFD, what an invalid UTF-8 byte decodes to.
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes used; 1 for an invalid byte, 0 for an empty text
};

// Decodes the first UTF-8 sequence of `s`. Overlong forms, surrogates, code
// points above U+10FFFF and truncated sequences give U+FFFD with size 1, so a
// walk moves past one bad byte at a time.
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 form of `r` (U+FFFD for a surrogate or out-of-range value).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Characters in the text; each byte that starts no valid sequence counts as
// one.
size_t RuneCount(std::string_view s);
// Each byte that does not start a valid sequence becomes U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);
// Each maximal run of bytes that start no valid sequence becomes one U+FFFD
// (Go's strings.ToValidUTF8); valid text comes back unchanged.
std::string ToValidUTF8(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);
// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the
// other White_Space code points.
bool IsSpaceRune(char32_t r);

// The text in double quotes with Go's %q escapes: \" \\ \a \b \f \n \r \t \v,
// \xHH for control bytes and invalid UTF-8, \uHHHH or \UHHHHHHHH for other
// runes that do not print; printable non-ASCII runes stay as they are.
std::string GoQuote(std::string_view s);

std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Equal when ASCII letters are compared without case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The pieces between runs of white space; none for a blank text.
std::vector<std::string> Fields(std::string_view s);

}  // namespace tw

#endif  // TW_BASE_TEXT_H_
