// The test server's HTTP/1.1 side. The client derives the server's HTTP
// address from its gRPC address, so a plaintext test server answers both on
// one port: each accepted connection is sniffed for the HTTP/2 preface and
// handed to gRPC, or served here as HTTP/1.1 (one request per connection,
// unless the client asks with "Connection: keep-alive" to keep it open).
#ifndef TW_TESTS_SERVER_HTTP_FRONT_H_
#define TW_TESTS_SERVER_HTTP_FRONT_H_

#include <functional>
#include <string>
#include <string_view>

#include "server/journal.h"

namespace tw::testserver {

// One HTTP request as a handler sees it.
struct HttpCall {
  std::string method;  // "POST"
  std::string path;    // "/config/validate", without the query
  std::string query;
  MetadataList headers;  // names in lower case
  std::string body;
  std::string subjectId;  // the bearer token's subject, when one was valid

  std::string Header(std::string_view lowerName) const;
};

struct HttpReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // More header fields of the answer.
  MetadataList headers{};
  // The body is this file's content instead, streamed.
  std::string bodyFile{};
  // Fault: the connection closes after this many body bytes (the length
  // still announces the whole body). Negative: the whole body.
  int64_t cutAfter = -1;
  // False: the request is not journaled (a flood of log batches).
  bool journal = true;
};

// Registered for "METHOD /path", or for "METHOD /prefix/*": every path
// below the prefix that has no handler of its own.
using HttpHandlerFn = std::function<HttpReply(HttpCall&)>;
// Takes over an upgraded connection (websocket): the socket, the request as
// read (headers only), and the raw bytes read past the headers. The front
// closes the socket when it returns.
using HttpUpgradeFn = std::function<void(int fd, const HttpCall& call, const std::string& rest)>;

// "Not Found" for 404 and so on.
std::string HttpReasonPhrase(int status);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_HTTP_FRONT_H_
