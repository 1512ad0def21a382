// The local test server: a gRPC server on 127.0.0.1 that answers every service
// of tarnwick.core.v1 over an in-memory model, with bearer-token checks, a
// journal of calls and scripted faults. Used in process by tests and by the
// tw-testserver binary.
//
//   TestServer server;
//   server.model().AddUser({.username = "alice", .token = "tok-alice"});
//   ASSERT_FALSE(server.Start());
//   ... dial server.address() ...
//   auto calls = server.journal().Entries("AuthService/GetAuthStatus");
#ifndef TW_TESTS_SERVER_TEST_SERVER_H_
#define TW_TESTS_SERVER_TEST_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "base/json.h"
#include "base/result.h"
#include "server/call.h"
#include "server/control.h"
#include "server/fault.h"
#include "server/http_front.h"
#include "server/journal.h"
#include "server/model.h"

namespace tw::testserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;                      // 0: the system picks a free port
  std::string tlsCertPEM{};          // both set: serve TLS
  std::string tlsKeyPEM{};
  int maxMessageBytes = 256 << 20;   // largest message received and sent
  // Sign-in methods that must be called without a token fail with
  // InvalidArgument when one is sent (the journal records it either way).
  bool rejectTokenOnTokenlessMethods = true;
  // Register the service handlers of tests/server (off: an empty server that
  // a test fills with its own handlers).
  bool registerServices = true;
};

enum class MethodKind { kUnary, kServerStream, kClientStream, kBidi };

// One registered method: its kind, message types and the code that runs it.
struct MethodHandler {
  MethodKind kind = MethodKind::kUnary;
  std::string requestType;   // full message names, for the journal
  std::string responseType;
  std::function<grpc::Status(CallCtx&, RawStream&)> run;
};

template <class Req, class Resp>
using UnaryFn = std::function<grpc::Status(CallCtx&, const Req&, Resp*)>;
// A unary handler that may move large fields out of its request.
template <class Req, class Resp>
using UnaryOwningFn = std::function<grpc::Status(CallCtx&, Req&, Resp*)>;
template <class Req, class Resp>
using ServerStreamFn = std::function<grpc::Status(CallCtx&, const Req&, MessageWriter<Resp>&)>;
template <class Req, class Resp>
using ClientStreamFn = std::function<grpc::Status(CallCtx&, MessageReader<Req>&, Resp*)>;
template <class Req, class Resp>
using BidiFn = std::function<grpc::Status(CallCtx&, MessageStream<Req, Resp>&)>;

class TestServer : public Controller {
 public:
  explicit TestServer(ServerOptions opts = {});
  ~TestServer() override;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Binds and starts serving; address() is valid afterwards.
  Err Start();
  // "127.0.0.1:PORT".
  const std::string& address() const;
  int port() const;
  // HTTP/1.1 connections served so far (each may carry several requests).
  int64_t HTTPConnections() const;
  // Closes this side of every open gRPC connection, as a server or a
  // middlebox that drops idle connections does: the client's sockets stay
  // in CLOSE-WAIT until it notices. The next `refuseNext` connections are
  // closed as soon as they are accepted, as by a server still coming back.
  // Returns how many it closed.
  int DropConnections(int refuseNext = 0);
  bool tls() const;
  // Stops serving: open calls are cancelled after a short grace period.
  void Stop();
  // Whether Stop has begun (handlers that wait check it through CallCtx).
  bool stopping() const;

  Model& model();
  Journal& journal();
  FaultScript& faults();

  // Registers (or replaces) the handler of a method: a short name
  // ("AuthService/GetAuthStatus") or a full path. Allowed while serving.
  template <class Req, class Resp>
  void Handle(std::string_view method, UnaryFn<Req, Resp> fn);
  template <class Req, class Resp>
  void HandleOwning(std::string_view method, UnaryOwningFn<Req, Resp> fn);
  template <class Req, class Resp>
  void HandleServerStream(std::string_view method, ServerStreamFn<Req, Resp> fn);
  template <class Req, class Resp>
  void HandleClientStream(std::string_view method, ClientStreamFn<Req, Resp> fn);
  template <class Req, class Resp>
  void HandleBidi(std::string_view method, BidiFn<Req, Resp> fn);
  void AddHandler(std::string_view method, MethodHandler handler);
  // Removes a handler: the method answers Unimplemented.
  void RemoveHandler(std::string_view method);
  std::shared_ptr<const MethodHandler> FindHandler(const std::string& fullPath) const;

  // Registers (or replaces) the handler of an HTTP/1.1 request ("POST",
  // "/config/validate"), served on the gRPC port of a plaintext server. The
  // request is journaled under its path ("/config/validate") with the pseudo
  // header ":method" and the reply's status in httpStatus.
  void HandleHTTP(std::string method, std::string path, HttpHandlerFn fn);
  // Registers the handler of "Upgrade: websocket" requests for a path.
  void HandleUpgrade(std::string path, HttpUpgradeFn fn);

  // Control operations (seed, fault, journal, ... and those services add).
  using ControlFn = std::function<Result<Json>(const Json& args)>;
  void AddControlOp(std::string op, ControlFn fn);
  Result<Json> Control(const std::string& op, const Json& args) override;

  // The health check's answer per service name ("" for the whole server).
  void SetServing(std::string_view service, bool serving);
  // nullopt: an unknown service.
  std::optional<bool> Serving(std::string_view service) const;

  const ServerOptions& options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

template <class Req, class Resp>
void TestServer::Handle(std::string_view method, UnaryFn<Req, Resp> fn) {
  HandleOwning<Req, Resp>(method, [fn = std::move(fn)](CallCtx& ctx, Req& req, Resp* resp) { return fn(ctx, req, resp); });
}

template <class Req, class Resp>
void TestServer::HandleOwning(std::string_view method, UnaryOwningFn<Req, Resp> fn) {
  MethodHandler h;
  h.kind = MethodKind::kUnary;
  h.requestType = Req::descriptor()->full_name();
  h.responseType = Resp::descriptor()->full_name();
  h.run = [fn = std::move(fn)](CallCtx& ctx, RawStream& s) -> grpc::Status {
    std::string in;
    if (!s.ReadRaw(&in)) return grpc::Status(grpc::StatusCode::CANCELLED, "no request message");
    Req req;
    if (!req.ParseFromString(in)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
    Resp resp;
    grpc::Status st = fn(ctx, req, &resp);
    if (!st.ok()) return st;
    if (!s.WriteRaw(resp.SerializeAsString())) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
    return grpc::Status::OK;
  };
  AddHandler(method, std::move(h));
}

template <class Req, class Resp>
void TestServer::HandleServerStream(std::string_view method, ServerStreamFn<Req, Resp> fn) {
  MethodHandler h;
  h.kind = MethodKind::kServerStream;
  h.requestType = Req::descriptor()->full_name();
  h.responseType = Resp::descriptor()->full_name();
  h.run = [fn = std::move(fn)](CallCtx& ctx, RawStream& s) -> grpc::Status {
    std::string in;
    if (!s.ReadRaw(&in)) return grpc::Status(grpc::StatusCode::CANCELLED, "no request message");
    Req req;
    if (!req.ParseFromString(in)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
    MessageWriter<Resp> writer(s);
    return fn(ctx, req, writer);
  };
  AddHandler(method, std::move(h));
}

template <class Req, class Resp>
void TestServer::HandleClientStream(std::string_view method, ClientStreamFn<Req, Resp> fn) {
  MethodHandler h;
  h.kind = MethodKind::kClientStream;
  h.requestType = Req::descriptor()->full_name();
  h.responseType = Resp::descriptor()->full_name();
  h.run = [fn = std::move(fn)](CallCtx& ctx, RawStream& s) -> grpc::Status {
    MessageReader<Req> reader(ctx, s);
    Resp resp;
    grpc::Status st = fn(ctx, reader, &resp);
    if (!st.ok()) return st;
    if (!s.WriteRaw(resp.SerializeAsString())) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
    return grpc::Status::OK;
  };
  AddHandler(method, std::move(h));
}

template <class Req, class Resp>
void TestServer::HandleBidi(std::string_view method, BidiFn<Req, Resp> fn) {
  MethodHandler h;
  h.kind = MethodKind::kBidi;
  h.requestType = Req::descriptor()->full_name();
  h.responseType = Resp::descriptor()->full_name();
  h.run = [fn = std::move(fn)](CallCtx& ctx, RawStream& s) -> grpc::Status {
    MessageStream<Req, Resp> stream(ctx, s);
    return fn(ctx, stream);
  };
  AddHandler(method, std::move(h));
}

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_TEST_SERVER_H_
