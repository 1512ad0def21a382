// The runner's HTTP side: the claim, run-service calls with their retry
// schedule, the claimed job's decoding and the waits.
#include "runner/runner.h"

#include "base/strings.h"

namespace tw::runner {
namespace {

using namespace std::chrono_literals;

// A member that is absent or null reads as empty text, so the caller cannot tell it from one sent
// as "". Any other type, a number included, fails with the member's name.
Result<std::string> textMember(const Json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Errorf("claim answer: {} is not a string", name);
  return it->get<std::string>();
}

// Entries go into the map as they are read, so after an error `out` may hold those that came
// before the bad one. ParseClaimJob then drops the whole job, so no half-read map gets out.
Err textMap(const Json& doc, const char* name, std::map<std::string, std::string>* out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_object()) return Errorf("claim answer: {} is not an object", name);
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return Errorf("claim answer: {}.{} is not a string", name, k);
    (*out)[k] = v.get<std::string>();
  }
  return {};
}

// Reads an answer's first bytes and stops; the rest is not wanted.
HttpBodySink capped(std::string* keep, size_t cap) {
  // The sink holds only a pointer, so the string must outlive the request that uses it.
  return [keep, cap](std::string_view chunk) -> Err {
    // With a cap of 10 and 8 bytes kept, a chunk of 5 adds 2. Later chunks are dropped without an
    // error, so a long body does not fail the call.
    if (keep->size() < cap) keep->append(chunk.substr(0, cap - keep->size()));
    return {};
  };
}

}  // namespace

// No member is required here: `{}` decodes to a job with empty texts and maps, and unknown members
// are ignored. Only a wrong type is an error, and the first one ends the decoding.
Result<runnerClaimJob> ParseClaimJob(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc) return Wrap(doc.error(), "decoding claim answer");
  if (!doc->is_object()) return Errorf("decoding claim answer: not a JSON object");
  runnerClaimJob j;
  struct textField {
    const char* name;
    std::string runnerClaimJob::*field;
  };
  // Each row pairs a JSON name with the field it fills, so a further text member needs only a row
  // here.
  static const textField kText[] = {
      {"run_id", &runnerClaimJob::run_id},
      {"run_token", &runnerClaimJob::run_token},
      {"account", &runnerClaimJob::account},
      {"automation_id", &runnerClaimJob::automation_id},
      {"folder", &runnerClaimJob::folder},
      {"event_kind", &runnerClaimJob::event_kind},
      {"commit_id", &runnerClaimJob::commit_id},
      {"definition_commit_id", &runnerClaimJob::definition_commit_id},
      {"target_ref", &runnerClaimJob::target_ref},
      {"event_json", &runnerClaimJob::event_json},
      {"script", &runnerClaimJob::script},
      {"checkout", &runnerClaimJob::checkout},
      {"working_dir", &runnerClaimJob::working_dir},
  };
  for (const auto& f : kText) {
    auto v = textMember(*doc, f.name);
    if (!v) return v.error();
    j.*f.field = *v;
  }
  if (Err e = textMap(*doc, "env", &j.env)) return e;
  if (Err e = textMap(*doc, "secrets", &j.secrets)) return e;
  if (Err e = textMap(*doc, "inputs", &j.inputs)) return e;
  // When the member is absent or null the field keeps its initial value. A number with a fraction
  // part, even 5000.0, is not an integer to the JSON library and is refused.
  if (auto it = doc->find("timeout_ms"); it != doc->end() && !it->is_null()) {
    if (it->is_number_integer()) {
      j.timeout_ms = it->get<int64_t>();
    } else if (it->is_string()) {
      // Protocol Buffers JSON writes 64-bit integers as strings.
      auto s = it->get<std::string>();
      try {
        size_t used = 0;
        j.timeout_ms = std::stoll(s, &used);
        // stoll stops at the first character it cannot use: "5000ms" gives 5000 with 4 of 6
        // characters used, and is refused by this check.
        if (used != s.size()) return Errorf("claim answer: timeout_ms is not an integer");
      } catch (const std::exception&) {
        // stoll throws for text without a number, the empty string included, and for values beyond
        // 64 bits.
        return Errorf("claim answer: timeout_ms is not an integer");
      }
    } else {
      return Errorf("claim answer: timeout_ms is not an integer");
    }
  }
  return j;
}

WaitFunc ScaledWait(double scale) {
  return [scale](const Context& ctx, Duration d) -> Err {
    // Multiplying by a double gives a floating-point duration, which has to be cast back to clock
    // ticks. A scale of 0.5 turns a wait of 500ms into 250ms.
    auto real = std::chrono::duration_cast<Clock::duration>(d * scale);
    if (Err e = ctx.Sleep(real)) return e;
    // A context that ended by the time the sleep returns is reported as an error too, which stops
    // the caller's retry loop.
    return ctx.Error();
  };
}

HttpClientOptions RunnerClientOptions() {
  HttpClientOptions o;
  o.timeout = 60s;
  o.keepAlive = true;
  return o;
}

// Five waits mean at most six attempts in callRunnerRPCEncoded, with 15.5 seconds of waiting
// between them at full scale.
const std::vector<Duration>& RPCRetryWaits() {
  static const std::vector<Duration> w = {500ms, 1s, 2s, 4s, 8s};
  return w;
}

// That is 429, 502, 503 and 504. A plain 500 is final.
bool RPCRetryStatus(int status) { return status == 429 || (status >= 502 && status <= 504); }

const std::vector<Duration>& ForwardRetryWaits() {
  static const std::vector<Duration> w = {250ms, 500ms, 1s, 2s, 4s};
  return w;
}

// Unlike RPCRetryStatus, this leaves 429 out.
bool ForwardRetryStatus(int status) { return status >= 502 && status <= 504; }

// True only for an HTTP answer that a later try would not change: 404 counts, while 401, 403, 408,
// 429, every 5xx and a failed connection do not. RecoverLostJobs deletes a job's record on true,
// so a status added here gives up the run for good.
bool ReportRefusedForGood(const Err& err) {
  const auto* e = err.As<RunnerRPCError>();
  if (e == nullptr) return false;
  int st = e->status();
  return st >= 400 && st < 500 && st != 401 && st != 403 && st != 408 && !RPCRetryStatus(st);
}

std::string RunnerRPCError::Text() const { return fmt::format("{} HTTP {}: {}", method_, status_, body_); }

Err HTTPStatusError(int status, std::string_view body) {
  // The cut comes before the trim, so leading blanks use up part of the limit.
  return Errorf("HTTP {}: {}", status, TrimSpace(body.substr(0, kErrorBodyBytes)));
}

Err callRunnerRPC(const Context& ctx, const RunnerHTTP& h, const std::string& method, const Json& body,
                  std::string* answer) {
  return callRunnerRPCEncoded(ctx, h, method,
                              EncodeJSON(body, {.indent = -1, .sortKeys = true, .trailingNewline = false}), answer);
}

// Sends the same payload until a 2xx answer, a status not worth repeating, the end of the schedule
// or a cancelled context. A failed connection does not show whether the server acted, so a call
// may reach it more than once.
Err callRunnerRPCEncoded(const Context& ctx, const RunnerHTTP& h, const std::string& method,
                         const std::string& payload, std::string* answer) {
  const auto& waits = RPCRetryWaits();
  Err last;
  for (size_t attempt = 0;; ++attempt) {
    HttpRequest req;
    req.method = "POST";
    req.url = h.base + "/tarnwick.core.v1.AutomationRunService/" + method;
    req.headers.Set("Content-Type", "application/json");
    req.body = payload;
    // Fresh for each attempt, so the text of a failed answer never runs into the next one.
    std::string kept;
    int status = 0;
    req.onResponse = [&](const HttpResponse& r) -> Err {
      status = r.status;
      return {};
    };
    req.sink = [&](std::string_view chunk) -> Err {
      // The status is 0 until onResponse has run, which selects the smaller error cap. Making a
      // new capped sink per chunk works because the count lives in `kept`.
      size_t cap = (answer != nullptr && status >= 200 && status < 300) ? kRelayBodyBytes : kErrorBodyBytes;
      return capped(&kept, cap)(chunk);
    };
    auto resp = h.client->Do(ctx, std::move(req));
    bool retry = true;
    if (!resp) {
      last = resp.error();
    } else if (resp->status >= 200 && resp->status < 300) {
      // Written only on success; after a failure the caller's string is as it was.
      if (answer != nullptr) *answer = std::move(kept);
      return {};
    } else {
      last = Err(RunnerRPCError(method, resp->status, TrimSpace(kept)));
      retry = RPCRetryStatus(resp->status);
    }
    // The size check also keeps waits[attempt] in range: attempt 5, the sixth, returns here.
    if (!retry || attempt >= waits.size() || ctx.Error()) return last;
    // A wait cut short returns the call's own error, which says more than the cancellation.
    if (h.wait(ctx, waits[attempt])) return last;
  }
}

// Asks once, without the retry schedule. The result has two layers to check: an error, or an
// optional that is empty when the server answered 204.
Result<std::optional<runnerClaimJob>> claimRunnerJob(const Context& ctx, const RunnerHTTP& h,
                                                     const ClaimRequest& req) {
  Json body = Json::object();
  body["account"] = TrimSpace(req.account);
  if (!TrimSpace(req.daemonID).empty()) body["daemon_id"] = TrimSpace(req.daemonID);
  if (!req.labels.empty()) body["labels"] = req.labels;
  HttpRequest r;
  r.method = "POST";
  r.url = h.base + "/automation-runner/claim";
  r.headers.Set("Authorization", "Bearer " + req.token);
  r.headers.Set("Content-Type", "application/json");
  r.body = EncodeJSON(body, {.indent = -1, .trailingNewline = false});
  // A job record is small; a claim answer past this is not one.
  r.maxBodyBytes = 64 << 20;
  auto resp = h.client->Do(ctx, std::move(r));
  if (!resp) return resp.error();
  if (resp->status == 204) return std::optional<runnerClaimJob>();
  // Other 2xx answers are errors too, since only 200 is taken to carry a job.
  if (resp->status != 200) return HTTPStatusError(resp->status, resp->body);
  auto job = ParseClaimJob(resp->body);
  if (!job) return job.error();
  return std::optional<runnerClaimJob>(std::move(*job));
}

}  // namespace tw::runner
