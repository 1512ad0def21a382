// Health check of a server through the standard health service.
#ifndef TW_API_HEALTH_H_
#define TW_API_HEALTH_H_

#include <memory>

namespace grpc {
class Channel;
}

namespace tw::api {

// Whether the server behind `channel` reports SERVING within `seconds`.
bool HealthServing(const std::shared_ptr<grpc::Channel>& channel, int seconds);

}  // namespace tw::api

#endif  // TW_API_HEALTH_H_
