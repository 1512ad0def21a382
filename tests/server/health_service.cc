// The standard gRPC health check: SERVING unless a test says otherwise.
#include "proto/grpc/health/v1/health.pb.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {

namespace health = ::grpc::health::v1;

// Registers one unary handler that looks up the requested service name in the server's serving
// table: no entry gives NOT_FOUND, otherwise the stored flag picks the answer.
void RegisterHealthService(TestServer& server) {
  server.Handle<health::HealthCheckRequest, health::HealthCheckResponse>(
      "/grpc.health.v1.Health/Check",
      [](CallCtx& ctx, const health::HealthCheckRequest& req, health::HealthCheckResponse* resp) {
        auto serving = ctx.server().Serving(req.service());
        // An empty result means an unknown name, which is an RPC error; a known service that is
        // down still returns OK with NOT_SERVING.
        if (!serving) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service " + req.service());
        resp->set_status(*serving ? health::HealthCheckResponse::SERVING : health::HealthCheckResponse::NOT_SERVING);
        return grpc::Status::OK;
      });
}

}  // namespace tw::testserver
