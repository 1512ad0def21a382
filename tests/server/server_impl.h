// Private state of TestServer, shared by test_server.cc and dispatcher.cc.
#ifndef TW_TESTS_SERVER_SERVER_IMPL_H_
#define TW_TESTS_SERVER_SERVER_IMPL_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include "base/tasks.h"
#include "server/test_server.h"

namespace tw::testserver {

// Answers every method path through one reactor type (dispatcher.cc).
class Dispatcher : public grpc::CallbackGenericService {
 public:
  explicit Dispatcher(TestServer::Impl& impl) : impl_(impl) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  TestServer::Impl& impl_;
};

struct TestServer::Impl {
  explicit Impl(TestServer& s, ServerOptions o) : self(s), opts(std::move(o)) {}

  TestServer& self;
  ServerOptions opts;
  Model model;
  Journal journal;
  FaultScript faults;

  mutable std::shared_mutex handlersMu;
  std::map<std::string, std::shared_ptr<const MethodHandler>> handlers;

  std::mutex controlMu;
  std::map<std::string, ControlFn> controlOps;

  mutable std::mutex healthMu;
  std::map<std::string, bool, std::less<>> health;

  // One per start: gRPC binds a generic service to one server.
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<grpc::Server> server;
  std::string address;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> httpConnections{0};

  // The plaintext front: one listening socket for gRPC and HTTP/1.1.
  std::shared_mutex httpMu;
  std::map<std::string, HttpHandlerFn> httpHandlers;  // "POST /config/validate"
  std::map<std::string, HttpUpgradeFn> upgradeHandlers;  // by path
  int listenFd = -1;
  std::thread acceptThread;
  // The sockets handed to gRPC, each with its inode: gRPC closes them
  // itself, and a closed one's number may be taken by another socket.
  std::mutex grpcSocketsMu;
  std::vector<std::pair<int, ino_t>> grpcSockets;
  // Connections still to close as soon as they are accepted.
  std::atomic<int> refuseNext{0};
  Err StartFront(const std::string& host, int port);
  void StopFront();
  void ServeConnection(int fd);
  void ServeHTTP(int fd);

  // Calls whose worker thread still runs; Stop waits for none.
  std::mutex workersMu;
  std::condition_variable workersCv;
  int workers = 0;
  void WorkerStarted();
  void WorkerEnded();
  // The calls' worker threads: a finished call's thread stays parked and
  // serves the next call, which then costs a wake-up instead of a thread
  // start (on a loaded machine a new thread waits behind every runnable
  // one). Last member: destroyed first, once every call has ended.
  TaskThreads callThreads;
};

// Registration of the built-in control operations and the service handlers.
void RegisterControlOps(TestServer& server);
void RegisterServices(TestServer& server);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_SERVER_IMPL_H_
