// The process-wide protobuf log handler.
#include "api/protobuf_log.h"

#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>

namespace tw::api {

// Swaps in a handler with an empty body; the once flag makes repeated or simultaneous calls
// install it a single time.
void QuietProtobufLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  });
}

}  // namespace tw::api
