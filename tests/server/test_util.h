// Helpers for the test server's own tests: dialing and call contexts.
#ifndef TW_TESTS_SERVER_TEST_UTIL_H_
#define TW_TESTS_SERVER_TEST_UTIL_H_

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace tw::testserver {

inline std::shared_ptr<grpc::Channel> DialInsecure(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(256 << 20);
  args.SetMaxSendMessageSize(256 << 20);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// A call context with a 10 s deadline and, when token is non-empty, the
// bearer token the way tw sends it.
inline std::unique_ptr<grpc::ClientContext> CallContext(const std::string& token = "") {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (!token.empty()) ctx->AddMetadata("authorization", "Bearer " + token);
  return ctx;
}

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_TEST_UTIL_H_
