// The journal: every call the test server answered, in order, for tests to
// inspect (method, metadata, messages, sizes, compression, status).
#ifndef TW_TESTS_SERVER_JOURNAL_H_
#define TW_TESTS_SERVER_JOURNAL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/json.h"
#include "base/result.h"

namespace tw::testserver {

using MetadataList = std::vector<std::pair<std::string, std::string>>;

// Request bytes kept by reference to content the server holds anyway (an
// uploaded blob) instead of as a copy: cut out of `requests[request]` at
// `at`, they are `length` bytes of `*content` from `offset`.
struct SharedRequestBytes {
  size_t request = 0;
  size_t at = 0;
  std::shared_ptr<const std::string> content;
  size_t offset = 0;
  size_t length = 0;
};

// Bytes of a content, as ShareRequestBytes looks for them.
struct ContentSpan {
  std::shared_ptr<const std::string> content;
  size_t offset = 0;
  size_t length = 0;
};

struct JournalEntry {
  uint64_t seq = 0;                // 1, 2, ... in the order calls ended
  std::string method;              // full path: "/tarnwick.core.v1.AuthService/GetAuthStatus"
  MetadataList metadata;           // client metadata as received (authorization included)
  std::string compression;         // the client's grpc-encoding: "identity", "gzip", "deflate"
  std::string subjectId;           // subject of the accepted bearer token, if any
  std::string requestType;         // full message names, empty when unknown
  std::string responseType;
  std::vector<std::string> requests;  // serialized request messages, in arrival order, less `shared`
  std::vector<SharedRequestBytes> shared;  // by request, then by `at`
  std::vector<size_t> responseSizes;  // serialized size of each response message sent
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;             // status message
  bool faulted = false;            // answered (or delayed) by a scripted fault
  int httpStatus = 0;              // HTTP requests: the reply's status
  int64_t durationMs = 0;

  std::string ShortMethod() const;
  // The first value of a metadata key (lowercase), or "".
  std::string Metadata(std::string_view key) const;
  // The authorization header as sent ("Bearer ..."), or "" when none was sent.
  std::string Authorization() const { return Metadata("authorization"); }
  bool TokenSent() const { return !Authorization().empty(); }
  // The metadata with secrets masked: authorization keeps only its scheme.
  MetadataList RedactedMetadata() const;

  // The i-th request message parsed as T (an empty T when there is none).
  template <class T>
  T Request(size_t i = 0) const {
    T msg;
    if (i < requests.size()) msg.ParseFromString(RequestBytes(i));
    return msg;
  }
  // The i-th request's bytes as they were received.
  std::string RequestBytes(size_t i) const;
  size_t RequestSize(size_t i = 0) const;
  // Keeps the bytes of request i that repeat the spans (each at least
  // kShareMinBytes; in order, as length-delimited fields of the message or
  // of messages nested in it) by reference instead of as a copy. A span
  // whose bytes are not found stays copied.
  void ShareRequestBytes(size_t i, const std::vector<ContentSpan>& spans);
  // Bytes shared from `from` now come from `to`, which holds the same bytes
  // at the same places (the content moved into the blob store).
  void RepointSharedBytes(const std::string* from, const std::shared_ptr<const std::string>& to);
  static constexpr size_t kShareMinBytes = 1024;
  size_t ResponseSize(size_t i = 0) const { return i < responseSizes.size() ? responseSizes[i] : 0; }

  // JSON form (the control channel's and the one for logs): requests as base64
  // bytes plus their ProtoJSON form when the type is known; with redact the
  // authorization value is masked.
  Json ToJSON(bool redact = false) const;
  static Result<JournalEntry> FromJSON(const Json& doc);
};

// Thread-safe list of journal entries.
class Journal {
 public:
  void Add(JournalEntry entry);
  // Every entry, or those of one method (short name or full path).
  std::vector<JournalEntry> Entries(std::string_view method = {}) const;
  std::optional<JournalEntry> Last(std::string_view method = {}) const;
  size_t Count(std::string_view method = {}) const;
  // Waits until at least `count` calls of the method have ended; false when
  // the time ran out first (for calls made by a program still running).
  bool WaitFor(std::string_view method, size_t count, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  uint64_t nextSeq_ = 1;
  std::vector<JournalEntry> entries_;
};

// Entries of one method (short name or full path) out of a list.
std::vector<JournalEntry> FilterEntries(const std::vector<JournalEntry>& all, std::string_view method);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_JOURNAL_H_
