// Quoting and reading paths of diff header lines.
#include "diffutil/diff_path.h"

#include <fmt/format.h>

namespace tw::diffutil {

namespace {

// Taking the byte as unsigned matters: UTF-8 bytes are 0x80 and above, so they stay unquoted,
// while a signed char would make them negative and so below 0x20.
bool mustQuote(unsigned char c) { return c < 0x20 || c == 0x7f || c == '"' || c == '\\'; }

// The path without its first component ("a/", "b/"); nothing without one.
std::optional<std::string> withoutPrefix(std::string_view name) {
  const size_t slash = name.find('/');
  // A name that ends at its first slash, such as "a/", has no path left and gives nothing, so a
  // returned path is never empty.
  if (slash == std::string_view::npos || slash + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(slash + 1));
}

}  // namespace

std::string diffHeaderPath(std::string_view prefix, std::string_view path) {
  bool quote = false;
  // Only the path is tested and escaped; the prefix goes out as it is, so it must hold no byte
  // that needs an escape.
  for (unsigned char c : path) quote = quote || mustQuote(c);
  if (!quote) return fmt::format("{}{}", prefix, path);
  std::string out = "\"";
  out += prefix;
  for (unsigned char c : path) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (mustQuote(c)) {
          // Padded to three digits because the reader takes exactly three: byte 0x01 before the
          // character "7" is written \0017 and reads back as two bytes.
          out += fmt::format("\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::pair<std::string, size_t>> unquoteDiffPath(std::string_view text) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // The count includes both quotes, so it is also the offset of the first byte after them: 3 for
    // "a" in quotes.
    if (c == '"') return std::make_pair(std::move(out), i + 1);
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: {
        // Here i stands on the first octal digit, so i + 2 must still be inside the text.
        if (i + 2 >= text.size()) return std::nullopt;
        int v = 0;
        for (size_t k = i; k < i + 3; ++k) {
          if (text[k] < '0' || text[k] > '7') return std::nullopt;
          v = v * 8 + (text[k] - '0');
        }
        // Three octal digits reach 0777, which is 511; \377, or 255, is the largest that fits a
        // byte.
        if (v > 0xff) return std::nullopt;
        out += static_cast<char>(v);
        // The loop's own ++i then steps past the third digit.
        i += 2;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> diffGitLinePath(std::string_view line) {
  constexpr std::string_view kStart = "diff --git ";
  if (line.substr(0, kStart.size()) != kStart) return std::nullopt;
  std::string_view rest = line.substr(kStart.size());
  if (!rest.empty() && rest[0] == '"') {
    auto first = unquoteDiffPath(rest);
    if (!first) return std::nullopt;
    std::string_view second = rest.substr(first->second);
    if (second.empty() || second[0] != ' ') return std::nullopt;
    second.remove_prefix(1);
    // An unquoted second name runs to the end of the line, spaces included.
    if (auto quoted = unquoteDiffPath(second)) return withoutPrefix(quoted->first);
    return withoutPrefix(second);
  }
  // A plain first name and a quoted second one.
  for (size_t at = rest.find(" \""); at != std::string_view::npos; at = rest.find(" \"", at + 1)) {
    auto quoted = unquoteDiffPath(rest.substr(at + 1));
    // The quoted text must end exactly where the line ends; otherwise this quote is not the start
    // of the second name and the next candidate is tried.
    if (quoted && at + 1 + quoted->second == rest.size()) return withoutPrefix(quoted->first);
  }
  // Two plain names: the split where both name the same path.
  for (size_t at = rest.find(' '); at != std::string_view::npos; at = rest.find(' ', at + 1)) {
    auto a = withoutPrefix(rest.substr(0, at)), b = withoutPrefix(rest.substr(at + 1));
    if (a && b && *a == *b) return b;
  }
  // Reached when no split gives equal paths, as in a rename.
  const size_t b = rest.rfind(" b/");
  if (b == std::string_view::npos) return std::nullopt;
  return withoutPrefix(rest.substr(b + 1));
}

}  // namespace tw::diffutil
