// The plaintext front: HTTP/1.1 requests and gRPC calls on one port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Sends raw bytes to the server and reads until it closes the connection.
std::string exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Connects over IPv4 loopback only, so the server under test must be listening on 127.0.0.1.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    // Stands in for a reply, so a caller's comparison fails with a readable reason.
    return "connect failed";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Ends when recv gives 0 (the server closed) or -1. A request sent through here should not ask
  // for keep-alive: the front would then hold the connection open for up to 60 idle seconds before
  // this loop ends.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(HttpFrontTest, ServesHTTPAndGRPCOnOnePort) {
  TestServer server;
  UserSeed alice;
  alice.username = "alice";
  alice.token = "tok-alice";
  server.model().AddUser(alice);
  // Echoes each parsed part of the request, so one comparison of the body checks method, path,
  // query, token subject and body together.
  server.HandleHTTP("POST", "/echo", [](HttpCall& c) {
    return HttpReply{201, "text/plain", c.method + " " + c.path + "?" + c.query + " " + c.subjectId + " " + c.body};
  });
  ASSERT_FALSE(server.Start());

  // Content-Length must match the five bytes of "hello": the front takes exactly that many as the
  // body, and none when the header is absent.
  std::string reply = exchange(server.port(),
                               "POST /echo?x=1 HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer tok-alice\r\n"
                               "Content-Length: 5\r\n\r\nhello");
  std::string body = "POST /echo?x=1 user_alice hello";
  // Compares the whole answer, so the order of the header fields counts too. The body is 31 bytes
  // long, and "Connection: close" is there because the request did not ask for keep-alive.
  EXPECT_EQ(reply, "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
  // The journal files HTTP calls under the path without its query. The front adds the entry before
  // it writes the answer, so it is there once exchange returns.
  auto calls = server.journal().Entries("/echo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Metadata(":method"), "POST");
  EXPECT_EQ(calls[0].Authorization(), "Bearer tok-alice");
  EXPECT_EQ(calls[0].requests.at(0), "hello");
  EXPECT_EQ(calls[0].httpStatus, 201);
  EXPECT_EQ(calls[0].ToJSON()["http_status"], 201);

  // rfind with position 0 matches only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(exchange(server.port(), "GET /nothing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  // A length that is not all digits is refused while the headers are read, before the /echo
  // handler is looked up.
  EXPECT_EQ(exchange(server.port(), "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);

  // gRPC still answers on the same port.
  auto channel = DialInsecure(server.address());
  auto ctx = CallContext("tok-alice");
  api::GetAuthStatusResponse resp;
  // The channel opens with the HTTP/2 preface, whose first bytes "PRI" make the front hand this
  // socket to gRPC.
  grpc::Status st = api::AuthService::NewStub(channel)->GetAuthStatus(ctx.get(), {}, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.subject_id(), "user_alice");
  server.Stop();
}

TEST(HttpFrontTest, ConfigValidationRunsTheProjectsValidator) {
  TestServer server;
  UserSeed alice;
  alice.username = "alice";
  alice.token = "tok-alice";
  server.model().AddUser(alice);
  ASSERT_FALSE(server.Start());
  // Gives back the status line and the body. An empty token leaves the Authorization header out
  // altogether, which is how the 401 case below is made.
  auto post = [&](const std::string& path, const std::string& token, const std::string& body) {
    std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    std::string reply = exchange(server.port(), "POST " + path + " HTTP/1.1\r\n" + auth +
                                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto split = reply.find("\r\n\r\n");
    return std::make_pair(reply.substr(0, reply.find("\r\n")), split == std::string::npos ? "" : reply.substr(split + 4));
  };
  // "version: 2\n" in base64.
  std::string req = R"({"files":[{"path":"a/.tarnwick/merge.yaml","content":"dmVyc2lvbjogMgo="}]})";
  EXPECT_EQ(post("/config/validate", "", req).first, "HTTP/1.1 401 Unauthorized");
  auto [status, body] = post("/config/validate", "tok-alice", req);
  // A file that fails validation is still a 200: the errors are in the document, not in the
  // status.
  ASSERT_EQ(status, "HTTP/1.1 200 OK") << body;
  auto doc = ParseJSON(body);
  ASSERT_TRUE(doc.ok()) << body;
  EXPECT_EQ((*doc)["schema_version"], "v1");
  EXPECT_EQ((*doc)["error_count"], 1);
  // The request names the file "a/.tarnwick/merge.yaml"; the message is expected to show it with a
  // leading slash.
  EXPECT_EQ((*doc)["files"][0]["issues"][0]["message"], "/a/.tarnwick/merge.yaml: version must be 1");

  ASSERT_TRUE(server.Control("config.http", Json::parse(R"({"validate": {"status": 500, "body": "boom"}})")).ok());
  EXPECT_EQ(post("/config/validate", "tok-alice", req), std::make_pair(std::string("HTTP/1.1 500 Internal Server Error"),
                                                                         std::string("boom")));
  // This path takes the YAML itself as its body, not JSON with base64 content. The names are
  // expected sorted, a before b, though b is sent first.
  auto legacy = post("/automation-validate", "tok-alice", "version: 1\nautomations:\n  b: {}\n  a: {}\n");
  EXPECT_EQ(legacy.second, R"({"valid":true,"automations":["a","b"]})" "\n");
  server.Stop();
}

}  // namespace
}  // namespace tw::testserver
