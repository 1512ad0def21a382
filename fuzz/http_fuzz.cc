// The HTTP/1.1 response reader, fed in pieces. The first input byte picks
// the method, the body limit and the piece size. Must hold: the body limit
// is kept; a status taken is a three-digit code; a read answer with a
// Content-Length has a body of exactly that length.
#include <algorithm>
#include <string>

#include "base/http_client.h"
#include "base/http_transport.h"
#include "base/strings.h"
#include "fuzz_check.h"

using tw::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all = tw::fuzz::Text(data, size);
  std::string_view rest = all.substr(1);
  const size_t piece = 1 + (data[0] & 0x0f) * 7;
  tw::HttpRequest req;
  req.maxBodyBytes = (data[0] & 0x10) ? 64 : -1;
  const std::string method = (data[0] & 0x20) ? "HEAD" : "GET";
  size_t sunk = 0;
  if (data[0] & 0x40) {
    req.sink = [&sunk](std::string_view chunk) {
      sunk += chunk.size();
      return tw::Err();
    };
  }
  tw::HttpResponse resp;
  bool delimited = false;
  tw::Err err = tw::httpinternal::ReadResponse(
      [&rest, piece](char* buf, size_t n) -> tw::Result<size_t> {
        const size_t take = std::min({n, piece, rest.size()});
        std::copy_n(rest.data(), take, buf);
        rest.remove_prefix(take);
        return take;
      },
      req, method, &resp, &delimited);
  const size_t body = req.sink ? sunk : resp.body.size();
  if (req.maxBodyBytes >= 0) Check(body <= static_cast<size_t>(req.maxBodyBytes), "body over its limit", all);
  if (err) return 0;
  Check(resp.status >= 100 && resp.status <= 999, "status out of range", all);
  const std::string length = tw::TrimSpace(resp.headers.Get("Content-Length"));
  if (!length.empty() && length.size() < 18 && length.find_first_not_of("0123456789") == std::string::npos &&
      method == "GET" && resp.status >= 200 && resp.status != 204 && resp.status != 304 &&
      tw::ToLowerASCII(resp.headers.Get("Transfer-Encoding")).find("chunked") == std::string::npos) {
    Check(body == std::stoull(length), "body length differs from Content-Length", all);
  }
  return 0;
}
