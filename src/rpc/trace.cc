// The RPC trace writer.
#include "rpc/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/strings.h"

namespace tw::rpc {

namespace {

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
std::mutex& traceMutex() {
  static std::mutex mu;
  return mu;
}

// The search resumes after the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty, since an empty string matches at every position;
// redactSecret checks this first.
void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

}  // namespace

std::string tracePath(const GetenvFunc& getenv) { return TrimSpace(lookupEnv(getenv, "TW_TRACE")); }

nlohmann::json traceCall(std::string_view fullMethod, Clock::time_point start, const Err& err, bool stream) {
  // The cast drops the fraction, so 1.9 ms is recorded as 1.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  nlohmann::json rec = nlohmann::json::object();
  rec["rpc"] = std::string(fullMethod);
  rec["duration_ms"] = elapsed.count();
  if (!err) {
    rec["code"] = "OK";
  } else if (const StatusError* st = StatusOf(err)) {
    rec["code"] = StatusCodeName(st->code);
    rec["error"] = st->message;
  } else {
    rec["code"] = "Unknown";
    rec["error"] = err.Text();
  }
  if (stream) rec["stream"] = true;
  return rec;
}

// Walks objects and arrays recursively and rewrites string values in place; keys and numbers stay
// as they are. traceEvent does not redact, so this has to run before it.
void redactSecret(nlohmann::json& record, std::string_view secret) {
  if (secret.empty()) return;
  if (record.is_string()) {
    std::string s = record.get<std::string>();
    if (s.find(secret) == std::string::npos) return;
    replaceAll(s, secret, "[redacted]");
    record = s;
    return;
  }
  if (record.is_object() || record.is_array()) {
    for (auto& v : record) redactSecret(v, secret);
  }
}

std::string formatTraceTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds toward zero, which is upward for times before 1970. Half a second before the
  // epoch casts to 0, steps back to -1, and leaves 500000000 ns, giving 23:59:59.5.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    // Nine padded digits keep the leading zeros: 120 ms gives "120000000", trimmed to "12". Since
    // nanos is above zero, a nonzero digit always stops the trimming.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

void traceEvent(nlohmann::json record, const GetenvFunc& getenv) {
  std::string path = tracePath(getenv);
  if (path.empty()) return;
  std::string line;
  try {
    record["time"] = formatTraceTime(std::chrono::system_clock::now());
    // Invalid UTF-8, as a server's message might hold, is replaced instead of making dump throw.
    line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(traceMutex());
  // O_APPEND puts each write at the current end of the file, even with other processes writing;
  // the mode counts only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write so that lines of separate processes do not interleave.
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace tw::rpc
