// Small text helpers private to the connection layer.
#ifndef TW_RPC_TEXT_UTIL_H_
#define TW_RPC_TEXT_UTIL_H_

#include <string>
#include <string_view>

namespace tw::rpc {

// Trims ASCII white space at both ends.
inline std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tw::rpc

#endif  // TW_RPC_TEXT_UTIL_H_
