// Literals of the template language: quoted strings, characters and numbers
// read as Go reads them.
#ifndef TW_TEXTOUT_TEMPLATE_LITERAL_H_
#define TW_TEXTOUT_TEMPLATE_LITERAL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::textout::tmpl {

// Reads one rune or escape of a literal quoted with `quote` from the front of
// `s` and appends it to `out`; false for a malformed escape.
bool UnquoteChar(std::string_view& s, char quote, std::string& out, char32_t* rune = nullptr);
// A "double-quoted" string with escapes, or a `raw` string (carriage returns
// dropped).
bool Unquote(std::string_view quoted, std::string& out);
// An integer with Go's base prefixes (0x, 0o, 0b, a leading 0 for octal) and
// underscores; false when it does not fit an int64.
bool ParseInt(std::string_view text, int64_t& out);
// A decimal or hexadecimal float with underscores.
bool ParseFloat(std::string_view text, double& out);

}  // namespace tw::textout::tmpl

#endif  // TW_TEXTOUT_TEMPLATE_LITERAL_H_
