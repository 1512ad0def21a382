// The RPC trace: one JSON line per unary attempt or stream opening, appended
// to the file that TW_TRACE names.
#ifndef TW_RPC_TRACE_H_
#define TW_RPC_TRACE_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/err.h"
#include "rpc/target_policy.h"

namespace tw::rpc {

// TW_TRACE, trimmed; empty means tracing is off.
std::string tracePath(const GetenvFunc& getenv = {});

// The record of one attempt: rpc, duration_ms, code, and error when it
// failed, stream when it is a stream opening. Keys print sorted.
nlohmann::json traceCall(std::string_view fullMethod, Clock::time_point start, const Err& err, bool stream);

// Replaces every occurrence of `secret` in the record's string values, so a
// server that echoes a credential in a status message never puts it in the
// file. Does nothing for an empty secret.
void redactSecret(nlohmann::json& record, std::string_view secret);

// Adds `time` and appends the record as one line to the trace file (created
// 0600), under one process-wide lock. Failures drop the record silently:
// tracing never changes a call's outcome.
void traceEvent(nlohmann::json record, const GetenvFunc& getenv = {});

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string formatTraceTime(std::chrono::system_clock::time_point t);

}  // namespace tw::rpc

#endif  // TW_RPC_TRACE_H_
