// TestServer: start, stop, handler and control-op registries.
#include "server/test_server.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "api/registry.h"
#include "api/registry.h"
#include "server/method.h"
#include "server/server_impl.h"

namespace tw::testserver {

// The server's state lives in Impl, and TestServer is the surface over it. Start builds a gRPC
// server around one generic dispatcher, and on plaintext also starts the front that owns the port;
// Stop takes both down and waits until the worker count is zero. Handlers, control operations and
// health answers sit in maps with a mutex each, so they can be changed while calls run.
void TestServer::Impl::WorkerStarted() {
  std::lock_guard<std::mutex> lock(workersMu);
  ++workers;
}

void TestServer::Impl::WorkerEnded() {
  std::lock_guard<std::mutex> lock(workersMu);
  // Only the step to zero wakes Stop, so each WorkerStarted needs exactly one WorkerEnded.
  if (--workers == 0) workersCv.notify_all();
}

TestServer::TestServer(ServerOptions opts) : impl_(std::make_unique<Impl>(*this, std::move(opts))) {
  // Links every file of the API, so that calls of methods without a handler
  // are still journaled with their message types.
  (void)tw::api::Registry::Get();
  // Serving reads this entry with at(""), which throws if it is absent.
  impl_->health[""] = true;
  RegisterControlOps(*this);
  if (impl_->opts.registerServices) RegisterServices(*this);
}

TestServer::~TestServer() { Stop(); }

Err TestServer::Start() {
  if (impl_->server) return Errorf("test server: already started");
  const ServerOptions& o = impl_->opts;
  // Started again after Stop: on the port it had, as a restarted server.
  const int port = o.port != 0 ? o.port : impl_->port;
  std::shared_ptr<grpc::ServerCredentials> creds;
  // Either one being set enters this branch, so half a TLS configuration is an error and does not
  // quietly become plaintext.
  if (!o.tlsCertPEM.empty() || !o.tlsKeyPEM.empty()) {
    if (o.tlsCertPEM.empty() || o.tlsKeyPEM.empty()) return Errorf("test server: TLS needs both a certificate and a key");
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({o.tlsKeyPEM, o.tlsCertPEM});
    creds = grpc::SslServerCredentials(ssl);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  // An IPv6 host needs brackets before a port can follow: "::1" with port 8080 becomes
  // "[::1]:8080". StartFront gets the bare host.
  std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  const bool plaintext = o.tlsCertPEM.empty();
  // Filled in by BuildAndStart on TLS and from impl_->port on plaintext; still 0 afterwards means
  // nothing was bound.
  int selected = 0;
  grpc::ServerBuilder b;
  // A plaintext server listens itself and hands gRPC its connections, so
  // that HTTP/1.1 requests on the same port reach the HTTP handlers.
  if (!plaintext) b.AddListeningPort(host + ":" + std::to_string(port), creds, &selected);
  b.SetMaxReceiveMessageSize(o.maxMessageBytes);
  b.SetMaxSendMessageSize(o.maxMessageBytes);
  // Keepalive-permissive: clients may ping as often as they like, also
  // without open calls, and are never sent away for it.
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  // Zero strikes means no limit, so pings faster than the interval above don't close the
  // connection.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  impl_->dispatcher = std::make_unique<Dispatcher>(*impl_);
  b.RegisterCallbackGenericService(impl_->dispatcher.get());
  // Cleared before serving, or a server started again would still report the earlier Stop.
  impl_->stopping = false;
  impl_->server = b.BuildAndStart();
  if (impl_->server && plaintext) {
    // The front comes second because it passes its connections to the running gRPC server; if it
    // fails, that server is shut down again so that Start can be retried.
    if (Err err = impl_->StartFront(o.host, port)) {
      impl_->server->Shutdown();
      impl_->server.reset();
      return err;
    }
    selected = impl_->port;
  }
  if (!impl_->server || selected == 0) {
    impl_->server.reset();
    return Errorf("test server: cannot listen on {}:{}", host, port);
  }
  impl_->port = selected;
  impl_->address = host + ":" + std::to_string(selected);
  return {};
}

void TestServer::Stop() {
  if (!impl_->server) return;
  // Set first, so that handlers polling stopping() can begin to leave before the front and the
  // server go down.
  impl_->stopping = true;
  impl_->StopFront();
  // Calls still open after 500 ms are cancelled.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  {
    std::unique_lock<std::mutex> lock(impl_->workersMu);
    // This wait has no timeout: a handler that ignores cancellation holds Stop here.
    impl_->workersCv.wait(lock, [&] { return impl_->workers == 0; });
  }
  impl_->server->Wait();
  // Start refuses to run while this pointer is set, so clearing it is what permits a restart.
  impl_->server.reset();
}

const std::string& TestServer::address() const { return impl_->address; }
int TestServer::port() const { return impl_->port; }
bool TestServer::tls() const { return !impl_->opts.tlsCertPEM.empty(); }
bool TestServer::stopping() const { return impl_->stopping; }
Model& TestServer::model() { return impl_->model; }
Journal& TestServer::journal() { return impl_->journal; }
FaultScript& TestServer::faults() { return impl_->faults; }
const ServerOptions& TestServer::options() const { return impl_->opts; }

void TestServer::AddHandler(std::string_view method, MethodHandler handler) {
  std::unique_lock<std::shared_mutex> lock(impl_->handlersMu);
  // Stored under the full path, the form FindHandler looks up without converting. The shared
  // pointer keeps a handler alive for a call already using it when it is replaced or removed.
  impl_->handlers[FullMethod(method)] = std::make_shared<const MethodHandler>(std::move(handler));
}

void TestServer::RemoveHandler(std::string_view method) {
  std::unique_lock<std::shared_mutex> lock(impl_->handlersMu);
  impl_->handlers.erase(FullMethod(method));
}

std::shared_ptr<const MethodHandler> TestServer::FindHandler(const std::string& fullPath) const {
  std::shared_lock<std::shared_mutex> lock(impl_->handlersMu);
  auto it = impl_->handlers.find(fullPath);
  return it == impl_->handlers.end() ? nullptr : it->second;
}

void TestServer::AddControlOp(std::string op, ControlFn fn) {
  std::lock_guard<std::mutex> lock(impl_->controlMu);
  impl_->controlOps[std::move(op)] = std::move(fn);
}

Result<Json> TestServer::Control(const std::string& op, const Json& args) {
  ControlFn fn;
  {
    std::lock_guard<std::mutex> lock(impl_->controlMu);
    auto it = impl_->controlOps.find(op);
    if (it == impl_->controlOps.end()) return Errorf("unknown control op {:?}", op);
    // Copied so that it runs after the lock is released; an operation may then call Control or
    // AddControlOp itself without deadlock.
    fn = it->second;
  }
  // Null arguments arrive as an empty object, so operations need not handle null.
  return fn(args.is_null() ? Json::object() : args);
}

void TestServer::SetServing(std::string_view service, bool serving) {
  std::lock_guard<std::mutex> lock(impl_->healthMu);
  impl_->health[std::string(service)] = serving;
}

std::optional<bool> TestServer::Serving(std::string_view service) const {
  std::lock_guard<std::mutex> lock(impl_->healthMu);
  auto it = impl_->health.find(service);
  // A service's own entry wins over the server-wide answer used below.
  if (it != impl_->health.end()) return it->second;
  // Every service of the package counts as known and follows the server.
  if (service.rfind(std::string(kPackage) + ".", 0) == 0 || service == "grpc.health.v1.Health") {
    return impl_->health.at("");
  }
  return std::nullopt;
}

Model& CallCtx::model() const { return server_.model(); }

// Sleeps in slices of at most 10 ms and checks for cancellation before each: 25 ms becomes about
// 10, 10 and 5. False means the call was cancelled, including during the last slice.
bool CallCtx::Sleep(std::chrono::milliseconds d) const {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (Cancelled()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
  }
  return !Cancelled();
}

}  // namespace tw::testserver
