// Health check of a server through the standard health service.
#include "api/health.h"

#include <chrono>

#include <grpcpp/grpcpp.h>

#include "proto/grpc/health/v1/health.grpc.pb.h"

namespace tw::api {

// Makes one blocking Check call with an empty request, which asks about the server as a whole, so
// a failed call, a passed deadline and a status other than SERVING all come back as false.
bool HealthServing(const std::shared_ptr<grpc::Channel>& channel, int seconds) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  grpc::health::v1::HealthCheckRequest req;
  grpc::health::v1::HealthCheckResponse resp;
  auto st = stub->Check(&ctx, req, &resp);
  return st.ok() && resp.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

}  // namespace tw::api
