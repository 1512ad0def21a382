// Scripted faults: what the test server does instead of (or before) answering
// the next calls of a method.
#ifndef TW_TESTS_SERVER_FAULT_H_
#define TW_TESTS_SERVER_FAULT_H_

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "base/json.h"
#include "base/result.h"

namespace tw::testserver {

// One scripted fault. It applies to `times` calls of its method (kAlways: to
// every call until cleared); each call first waits `delay`, then answers
// `code` with `message` instead of running the handler. With code OK the call
// runs normally after the delay (a slow server).
struct Fault {
  static constexpr int kAlways = -1;

  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message{};
  int times = 1;
  std::chrono::milliseconds delay{0};
  // Calls of the method let through before the fault applies: 1 fails the
  // second call (a half-done sequence of calls).
  int skip = 0;
  // Streamed answers only: each message the handler sends waits this long
  // first (a slow server that keeps sending).
  std::chrono::milliseconds pace{0};
  // Unary calls only: the handler runs (its change is made) and its answer
  // is dropped, the call answering `code` instead: an answer lost on the way.
  bool loseAnswer = false;

  // {"code":"Unavailable","message":"...","times":2,"delay_ms":0,"skip":0,"pace_ms":0,"lose_answer":false}
  Json ToJSON() const;
  static Result<Fault> FromJSON(const Json& doc);
};

// Faults per method, applied in the order they were added. Thread-safe.
class FaultScript {
 public:
  // `method` is a short name ("SliceService/ResolveSlice"), a full path, or
  // "*" for every method. Faults for a method are used before faults for "*".
  void Add(std::string_view method, Fault fault);
  // Takes one use of the first fault that applies to this call, if any.
  std::optional<Fault> Take(const std::string& fullMethod);
  void Clear();
  // Uses still left for a method (kAlways when an unlimited fault is queued).
  int Pending(std::string_view method) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Fault>> byMethod_;
};

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_FAULT_H_
