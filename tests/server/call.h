// What a handler sees of one call: the call context (method, caller, model,
// metadata, cancellation) and typed message streams.
#ifndef TW_TESTS_SERVER_CALL_H_
#define TW_TESTS_SERVER_CALL_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/server_context.h>

#include "server/journal.h"

namespace tw::testserver {

// A failed status, as the handlers return it.
inline grpc::Status Fail(grpc::StatusCode code, std::string message) { return grpc::Status(code, std::move(message)); }
// NOT_FOUND: "<what> not found".
inline grpc::Status NotFound(const std::string& what) { return Fail(grpc::StatusCode::NOT_FOUND, what + " not found"); }

class Model;
class TestServer;

// The message bytes of a call, blocking: the dispatcher implements it.
class RawStream {
 public:
  virtual ~RawStream() = default;
  // The next request message; false at the end of the client's stream or when
  // the call ended.
  virtual bool ReadRaw(std::string* bytes) = 0;
  // Sends one response message; false when the call ended.
  virtual bool WriteRaw(const std::string& bytes) = 0;
  // Whether the client cancelled or the server is stopping.
  virtual bool Ended() const = 0;
  // Makes a ReadRaw that waits (now or later) return false, so that a
  // handler reading on a thread of its own can end the call with a status
  // of its choosing while the client still holds the stream open.
  virtual void InterruptReads() {}
  // Hands each request message to `fn` as it arrives until `fn` returns
  // false or reading ends as ReadRaw's would; returns once reading has
  // stopped and `fn` is not running. `fn` may run on a thread of the RPC
  // system (no wake-up of the handler's thread per message): it must not
  // wait for this server's calls to make progress.
  virtual void ReadEach(const std::function<bool(std::string&)>& fn) {
    std::string bytes;
    while (ReadRaw(&bytes) && fn(bytes)) {
    }
  }
};

class CallCtx {
 public:
  CallCtx(TestServer& server, grpc::CallbackServerContext& grpcCtx, RawStream& stream, JournalEntry& entry)
      : server_(server), grpcCtx_(grpcCtx), stream_(stream), entry_(entry) {}

  // Full path, "/tarnwick.core.v1.AuthService/GetAuthStatus".
  const std::string& method() const { return entry_.method; }
  // The subject of the call's accepted bearer token; empty on token-less and
  // public methods.
  const std::string& subjectId() const { return entry_.subjectId; }
  // The first value of a client metadata key (lowercase), or "".
  std::string Metadata(std::string_view key) const { return entry_.Metadata(key); }

  Model& model() const;
  TestServer& server() const { return server_; }
  // The gRPC context, for response metadata and trailers.
  grpc::CallbackServerContext& grpcContext() const { return grpcCtx_; }

  // Whether the client cancelled the call or the server is stopping.
  bool Cancelled() const { return stream_.Ended(); }
  // See RawStream::InterruptReads.
  void InterruptReads() { stream_.InterruptReads(); }
  // Waits up to `d`; false when the call ended first.
  bool Sleep(std::chrono::milliseconds d) const;

  // The request messages read so far.
  size_t requestCount() const { return entry_.requests.size(); }
  // See JournalEntry::ShareRequestBytes and RepointSharedBytes: the journal
  // keeps uploaded bytes by reference to the stored blob, not as a copy.
  void ShareRequestBytes(size_t i, const std::vector<ContentSpan>& spans) { entry_.ShareRequestBytes(i, spans); }
  void RepointSharedBytes(const std::string* from, const std::shared_ptr<const std::string>& to) {
    entry_.RepointSharedBytes(from, to);
  }

  // Set by the typed readers when a request does not parse.
  void MarkBadRequest() { badRequest_ = true; }
  bool badRequest() const { return badRequest_; }

 private:
  TestServer& server_;
  grpc::CallbackServerContext& grpcCtx_;
  RawStream& stream_;
  JournalEntry& entry_;
  bool badRequest_ = false;
};

// Typed request stream (client-streaming and bidirectional methods).
template <class T>
class MessageReader {
 public:
  MessageReader(CallCtx& ctx, RawStream& stream) : ctx_(ctx), stream_(stream) {}
  // The next message; false at the end of the stream (or on a message that
  // does not parse, which fails the call with InvalidArgument).
  bool Read(T* msg) {
    std::string bytes;
    if (!stream_.ReadRaw(&bytes)) return false;
    if (!msg->ParseFromString(bytes)) {
      ctx_.MarkBadRequest();
      return false;
    }
    return true;
  }
  // Each message in turn, as RawStream::ReadEach; one that does not parse
  // ends reading as in Read.
  void ReadEach(const std::function<bool(T&)>& fn) {
    stream_.ReadEach([&](std::string& bytes) {
      T msg;
      if (!msg.ParseFromString(bytes)) {
        ctx_.MarkBadRequest();
        return false;
      }
      return fn(msg);
    });
  }

 private:
  CallCtx& ctx_;
  RawStream& stream_;
};

// Typed response stream (server-streaming and bidirectional methods).
template <class T>
class MessageWriter {
 public:
  explicit MessageWriter(RawStream& stream) : stream_(stream) {}
  // False when the call has ended (the client went away).
  bool Write(const T& msg) { return stream_.WriteRaw(msg.SerializeAsString()); }

 private:
  RawStream& stream_;
};

template <class Req, class Resp>
class MessageStream : public MessageReader<Req>, public MessageWriter<Resp> {
 public:
  MessageStream(CallCtx& ctx, RawStream& stream) : MessageReader<Req>(ctx, stream), MessageWriter<Resp>(stream) {}
};

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_CALL_H_
