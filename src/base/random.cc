// Cryptographic randomness through getrandom(2).
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/files.h"

namespace tw {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so each round continues at `got`. With n = 0
  // no call is made.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      // A signal came before any byte was written, so the same request is repeated.
      if (errno == EINTR) continue;
      return Errorf("reading random bytes: {}", ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto bytes = RandomBytes(n);
  if (!bytes) return bytes.error();
  std::string out;
  out.reserve(2 * n);
  for (char c : *bytes) {
    // A plain char may be negative, and so would be the index; 0xA7 must give "a7".
    auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Result<std::string> RandomID(std::string_view prefix) {
  auto hex = RandomHex(16);
  if (!hex) return hex.error();
  return std::string(prefix) + "_" + *hex;
}

}  // namespace tw
