// Test helpers for the connection layer: a scriptable in-process gRPC server
// on 127.0.0.1 that answers every method, a generic unary client call, and an
// environment map. Included by tests only.
#ifndef TW_RPC_TEST_SERVER_UTIL_H_
#define TW_RPC_TEST_SERVER_UTIL_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/err.h"
#include "rpc/target_policy.h"

namespace tw::rpc::testing {

// What the server does with one call.
struct Outcome {
  grpc::Status status = grpc::Status::OK;  // OK echoes the request
  bool hang = false;                       // answer only when cancelled
};

// One call as the server saw it.
struct SeenCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  bool hasDeadline = false;
};

// Answers every method path; outcomes are scripted per path and used up in
// order, after which calls succeed.
class ScriptedService : public grpc::CallbackGenericService {
 public:
  void Script(const std::string& method, std::vector<Outcome> outcomes) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& o : outcomes) script_[method].push_back(std::move(o));
  }
  std::vector<SeenCall> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Blocks until the server has seen `n` calls.
  void WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    SeenCall seen;
    seen.method = ctx->method();
    for (const auto& [k, v] : ctx->client_metadata()) {
      seen.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    seen.hasDeadline = ctx->deadline() != std::chrono::system_clock::time_point::max();
    Outcome out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& q = script_[seen.method];
      if (!q.empty()) {
        out = q.front();
        q.pop_front();
      }
      calls_.push_back(std::move(seen));
    }
    cv_.notify_all();
    return new Reactor(out);
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(Outcome out) : out_(std::move(out)) { StartRead(&req_); }
    void OnReadDone(bool ok) override {
      if (out_.hang || finished_.exchange(true)) return;
      if (out_.status.ok() && ok) {
        StartWriteAndFinish(&req_, grpc::WriteOptions(), grpc::Status::OK);
      } else {
        Finish(out_.status);
      }
    }
    void OnCancel() override {
      if (finished_.exchange(true)) return;
      Finish(grpc::Status::CANCELLED);
    }
    void OnWriteDone(bool) override {}
    void OnDone() override { delete this; }

   private:
    Outcome out_;
    std::atomic<bool> finished_{false};
    grpc::ByteBuffer req_;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Outcome>> script_;
  std::vector<SeenCall> calls_;
};

// A server on 127.0.0.1 with a free port, plaintext unless credentials are
// given.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    b.RegisterCallbackGenericService(&service_);
    server_ = b.BuildAndStart();
  }
  ~TestServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  ScriptedService& Service() { return service_; }

 private:
  ScriptedService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A blocking unary call to any method path with raw bytes.
inline grpc::Status GenericUnary(const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& c,
                                 const std::string& method, grpc::ByteBuffer* out) {
  grpc::GenericStub stub(ch);
  grpc::Slice slice(std::string("request"));
  grpc::ByteBuffer req(&slice, 1);
  std::promise<grpc::Status> done;
  auto f = done.get_future();
  stub.UnaryCall(&c, method, grpc::StubOptions(), &req, out, [&done](grpc::Status s) { done.set_value(s); });
  return f.get();
}

// An environment made of a map.
inline GetenvFunc MapEnv(std::map<std::string, std::string> env) {
  return [env = std::move(env)](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

}  // namespace tw::rpc::testing

#endif  // TW_RPC_TEST_SERVER_UTIL_H_
