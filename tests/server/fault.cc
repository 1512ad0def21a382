// Scripted faults.
#include "server/fault.h"

#include "server/method.h"

namespace tw::testserver {

// Turns scripted faults to and from JSON and keeps them in one queue per method. Take looks first
// at the queue of the call's own method, then at the one for "*", and uses up one skip or one use
// of the fault at the front. A mutex guards the queues in each FaultScript method.
Json Fault::ToJSON() const {
  Json j = Json::object();
  j["code"] = StatusCodeName(code);
  j["message"] = message;
  j["times"] = times;
  j["delay_ms"] = delay.count();
  j["skip"] = skip;
  j["pace_ms"] = pace.count();
  j["lose_answer"] = loseAnswer;
  return j;
}

Result<Fault> Fault::FromJSON(const Json& doc) {
  if (!doc.is_object()) return Errorf("fault: want an object, got {}", doc.type_name());
  Fault f;
  try {
    if (doc.contains("code")) {
      const Json& c = doc["code"];
      // The code may come as a number or a name: 14 becomes "14" for ParseStatusCode. Any other
      // JSON type throws and is answered by the catch below.
      std::string name = c.is_number_integer() ? std::to_string(c.get<int>()) : c.get<std::string>();
      auto code = ParseStatusCode(name);
      if (!code) return Errorf("fault: unknown status code {:?}", name);
      f.code = *code;
    }
    f.message = doc.value("message", std::string());
    f.times = doc.value("times", 1);
    f.delay = std::chrono::milliseconds(doc.value("delay_ms", int64_t{0}));
    f.skip = doc.value("skip", 0);
    f.pace = std::chrono::milliseconds(doc.value("pace_ms", int64_t{0}));
    f.loseAnswer = doc.value("lose_answer", false);
  } catch (const Json::exception& e) {
    return Errorf("fault: {}", e.what());
  }
  // Zero must not get through: Take would count it down to -1, which reads as kAlways.
  if (f.times == 0 || f.times < Fault::kAlways) return Errorf("fault: times must be positive or -1, got {}", f.times);
  if (f.delay.count() < 0) return Errorf("fault: negative delay");
  if (f.skip < 0) return Errorf("fault: negative skip");
  if (f.pace.count() < 0) return Errorf("fault: negative pace");
  if (f.loseAnswer && f.code == grpc::StatusCode::OK) return Errorf("fault: lose_answer needs a code to answer");
  return f;
}

void FaultScript::Add(std::string_view method, Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  byMethod_[FullMethod(method)].push_back(std::move(fault));
}

std::optional<Fault> FaultScript::Take(const std::string& fullMethod) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& key : {fullMethod, std::string("*")}) {
    auto it = byMethod_.find(key);
    if (it == byMethod_.end() || it->second.empty()) continue;
    Fault& front = it->second.front();
    if (front.skip > 0) {
      // A skipped call ends the lookup, so no fault queued behind this one or under "*" applies to
      // it either.
      --front.skip;
      return std::nullopt;
    }
    // Copied before the count goes down, since pop_front destroys the entry.
    Fault taken = front;
    if (front.times != Fault::kAlways && --front.times == 0) it->second.pop_front();
    return taken;
  }
  return std::nullopt;
}

void FaultScript::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  byMethod_.clear();
}

int FaultScript::Pending(std::string_view method) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byMethod_.find(FullMethod(method));
  if (it == byMethod_.end()) return 0;
  int n = 0;
  // Faults with times 2 and 3 give 5; skips are not counted.
  for (const Fault& f : it->second) {
    if (f.times == Fault::kAlways) return Fault::kAlways;
    n += f.times;
  }
  return n;
}

}  // namespace tw::testserver
