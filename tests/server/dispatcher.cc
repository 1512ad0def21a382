// The one dispatch point: every call, whatever its method, runs through a
// CallReactor on a worker thread of its own, where the fault script, the
// bearer-token check, the handler and the journal are applied in that order.
// Handlers are plain blocking code; the reactor bridges them to gRPC's
// callback API.
#include <chrono>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpc/compression.h>
#include <grpcpp/support/byte_buffer.h>

#include "server/auth_model.h"
#include "server/key_scope.h"
#include "server/method.h"
#include "server/server_impl.h"
#include "test_control.pb.h"

// gRPC core keeps the compression of a call's incoming messages here; the
// C++ API does not show the client's grpc-encoding header to the server.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace tw::testserver {
namespace {

std::string compressionName(grpc_compression_algorithm a) {
  switch (a) {
    case GRPC_COMPRESS_NONE: return "identity";
    case GRPC_COMPRESS_DEFLATE: return "deflate";
    case GRPC_COMPRESS_GZIP: return "gzip";
    default: return "unknown";
  }
}

std::string bufferBytes(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  out.reserve(buf.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// "Bearer abc" -> "abc"; the scheme is matched without regard to case.
std::string bearerToken(const std::string& header) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size() || Lowercase(header.substr(0, kScheme.size())) != kScheme) return "";
  std::string tok = header.substr(kScheme.size());
  auto b = tok.find_first_not_of(" \t");
  auto e = tok.find_last_not_of(" \t");
  return b == std::string::npos ? "" : tok.substr(b, e - b + 1);
}

// The method's descriptor, when its proto file is linked into the program.
const google::protobuf::MethodDescriptor* findMethod(const std::string& path) {
  // "/pkg.Service/Method" -> "pkg.Service.Method"
  if (path.size() < 2 || path.front() != '/') return nullptr;
  std::string name = path.substr(1);
  auto slash = name.find('/');
  if (slash == std::string::npos) return nullptr;
  name[slash] = '.';
  return google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
}

// The request as its generated message type; null when the type is not
// linked in or the bytes do not parse (the handler then answers for them).
std::unique_ptr<google::protobuf::Message> decodeRequest(const std::string& type, const std::string& bytes) {
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (desc == nullptr) return nullptr;
  const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
  if (proto == nullptr) return nullptr;
  std::unique_ptr<google::protobuf::Message> msg(proto->New());
  if (!msg->ParseFromString(bytes)) return nullptr;
  return msg;
}

class CallReactor final : public grpc::ServerGenericBidiReactor, public RawStream {
 public:
  CallReactor(TestServer::Impl& impl, grpc::GenericCallbackServerContext* ctx)
      : impl_(impl), ctx_(ctx), st_(std::make_shared<State>()) {
    impl_.WorkerStarted();
    // StartRead/Finish before gRPC binds the reactor are queued by gRPC.
    impl_.callThreads.Run([this] { Run(); });
  }

  bool ReadRaw(std::string* bytes) override {
    if (preRead_) {
      *bytes = std::move(*preRead_);
      preRead_.reset();
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->interrupted) return false;
      st_->readDone = false;
    }
    StartRead(&readBuf_);
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->readDone || st_->interrupted; });
    if (!st_->readDone || !st_->readOk) return false;
    *bytes = bufferBytes(readBuf_);
    entry_.requests.push_back(*bytes);
    lock.unlock();
    return streamedRequestInScope(*bytes);
  }

  // Each message is handed over in OnReadDone, on gRPC's thread, and the
  // next read started there.
  void ReadEach(const std::function<bool(std::string&)>& fn) override {
    if (preRead_) {
      std::string first = std::move(*preRead_);
      preRead_.reset();
      if (!fn(first)) return;
    }
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->interrupted) return;
      each_ = &fn;
      st_->eachDone = false;
    }
    StartRead(&readBuf_);
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->eachDone || (st_->interrupted && !st_->inEach); });
    // A read still pending (reads were interrupted) ends as a plain one.
    each_ = nullptr;
  }

  bool WriteRaw(const std::string& bytes) override {
    if (dropAnswer_) return true;
    if (Ended()) return false;
    for (auto end = std::chrono::steady_clock::now() + pace_; std::chrono::steady_clock::now() < end;) {
      if (Ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->writeDone = false;
    }
    grpc::Slice slice(bytes);
    writeBuf_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&writeBuf_);
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->writeDone; });
    if (st_->writeOk) entry_.responseSizes.push_back(bytes.size());
    return st_->writeOk;
  }

  void InterruptReads() override {
    signal([&] { st_->interrupted = true; });
  }

  bool Ended() const override {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->cancelled || impl_.stopping;
  }

  void OnReadDone(bool ok) override {
    const std::function<bool(std::string&)>* fn = nullptr;
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (each_ == nullptr) {
        st_->readDone = true, st_->readOk = ok;
        st_->cv.notify_all();
        return;
      }
      if (!ok || st_->interrupted) {
        st_->eachDone = true;
        st_->cv.notify_all();
        return;
      }
      fn = each_;
      st_->inEach = true;
      bytes = bufferBytes(readBuf_);
      entry_.requests.push_back(bytes);
    }
    bool more = streamedRequestInScope(bytes) && (*fn)(bytes);
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->inEach = false;
      if (!more || st_->interrupted) {
        st_->eachDone = true;
        st_->cv.notify_all();
        return;
      }
    }
    StartRead(&readBuf_);
  }
  void OnWriteDone(bool ok) override { signal([&] { st_->writeDone = true, st_->writeOk = ok; }); }
  void OnCancel() override { signal([&] { st_->cancelled = true; }); }
  void OnDone() override {
    // Run let go of the call when it finished it: the reactor ends here,
    // with no wake-up of the call's thread.
    TestServer::Impl& impl = impl_;
    delete this;
    impl.WorkerEnded();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool readDone = false, readOk = false;
    bool writeDone = false, writeOk = false;
    bool cancelled = false;
    bool interrupted = false;
    bool eachDone = false, inEach = false;  // ReadEach
  };

  template <class F>
  void signal(F set) {
    std::lock_guard<std::mutex> lock(st_->mu);
    set();
    st_->cv.notify_all();
  }

  void Run() {
    auto start = std::chrono::steady_clock::now();
    entry_.method = ctx_->method();
    for (const auto& [k, v] : ctx_->client_metadata()) {
      entry_.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    entry_.compression = compressionName(grpc_call_test_only_get_compression_algorithm(ctx_->c_call()));
    bool control = entry_.method == kControlMethod;
    grpc::Status status = control ? RunControl() : Dispatch();
    if (!control) {
      entry_.code = status.error_code();
      entry_.message = status.error_message();
      entry_.durationMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // Moved, not copied: the entry holds every request's bytes.
      impl_.journal.Add(std::move(entry_));
    }
    Finish(status);
    // OnDone deletes the reactor, perhaps already: nothing of it is touched
    // from here on.
  }

  grpc::Status Dispatch() {
    auto handler = impl_.self.FindHandler(entry_.method);
    bool singleRequest = false;
    if (handler) {
      entry_.requestType = handler->requestType;
      entry_.responseType = handler->responseType;
      singleRequest = handler->kind == MethodKind::kUnary || handler->kind == MethodKind::kServerStream;
    } else if (const auto* m = findMethod(entry_.method)) {
      entry_.requestType = m->input_type()->full_name();
      entry_.responseType = m->output_type()->full_name();
      singleRequest = !m->client_streaming();
    }
    CallCtx call(impl_.self, *ctx_, *this, entry_);
    // The single request of unary and server-stream calls is read first, so
    // that the journal holds it even when a fault or Unimplemented answers.
    if (singleRequest) {
      std::string first;
      if (ReadRaw(&first)) preRead_ = std::move(first);
    }
    std::optional<grpc::Status> lost;
    if (auto fault = impl_.faults.Take(entry_.method)) {
      entry_.faulted = true;
      pace_ = fault->pace;
      if (fault->delay.count() > 0 && !call.Sleep(fault->delay)) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "call ended during a scripted delay");
      }
      if (fault->loseAnswer && singleRequest) {
        lost = grpc::Status(fault->code, fault->message);
      } else if (fault->code != grpc::StatusCode::OK) {
        return grpc::Status(fault->code, fault->message);
      }
    }
    if (lost) {
      // The handler's change stands; its answer never leaves.
      dropAnswer_ = true;
      (void)Handled(call, handler.get(), singleRequest);
      return *lost;
    }
    return Handled(call, handler.get(), singleRequest);
  }

  grpc::Status Handled(CallCtx& call, const MethodHandler* handler, bool singleRequest) {
    if (!handler) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          "method " + ShortMethod(entry_.method) + " is not implemented by the test server");
    }
    if (grpc::Status st = CheckAuth(); !st.ok()) return st;
    std::optional<KeyScope> scope;
    if (!entry_.subjectId.empty()) scope = AuthModelOf(impl_.self).ScopeForKey(bearerToken(entry_.Authorization()));
    if (scope) {
      std::unique_ptr<google::protobuf::Message> request;
      if (singleRequest && preRead_) request = decodeRequest(handler->requestType, *preRead_);
      if (grpc::Status st = CheckKeyScope(impl_.self, *scope, ShortMethod(entry_.method), request.get()); !st.ok()) {
        return st;
      }
    }
    KeyScopeGuard inForce(scope ? &*scope : nullptr);
    // The messages a client streams are checked one by one as the handler
    // reads them; the first one outside the key ends the call.
    if (scope && !singleRequest) streamScope_ = &*scope;
    grpc::Status st = handler->run(call, *this);
    streamScope_ = nullptr;
    if (scopeRefusal_) return *scopeRefusal_;
    if (call.badRequest()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
    return st;
  }

  // False when a streamed message of a scoped key's call names something
  // outside the key: reading then ends and the call is refused.
  bool streamedRequestInScope(const std::string& bytes) {
    if (streamScope_ == nullptr) return true;
    if (scopeRefusal_) return false;
    std::unique_ptr<google::protobuf::Message> msg = decodeRequest(entry_.requestType, bytes);
    if (msg == nullptr) return true;  // the handler answers for bytes that do not parse
    grpc::Status st = CheckStreamedRequest(impl_.self, *streamScope_, *msg);
    if (st.ok()) return true;
    scopeRefusal_ = st;
    return false;
  }

  grpc::Status CheckAuth() {
    std::string header = entry_.Authorization();
    if (IsTokenlessMethod(entry_.method)) {
      if (!header.empty() && impl_.opts.rejectTokenOnTokenlessMethods) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "test server: " + ShortMethod(entry_.method) + " must be called without a bearer token");
      }
      return grpc::Status::OK;
    }
    if (IsPublicMethod(entry_.method)) return grpc::Status::OK;
    std::string token = bearerToken(header);
    if (token.empty() && IsAnonymousReadMethod(entry_.method)) return grpc::Status::OK;
    if (token.empty()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing bearer token");
    auto subject = impl_.model.SubjectForToken(token);
    if (!subject) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or expired token");
    entry_.subjectId = *subject;
    return grpc::Status::OK;
  }

  grpc::Status RunControl() {
    std::string in;
    if (!ReadRaw(&in)) return grpc::Status(grpc::StatusCode::CANCELLED, "no request message");
    tw::testserver::v1::ControlRequest req;
    if (!req.ParseFromString(in)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad control request");
    Json args = Json::object();
    if (!req.json().empty()) {
      try {
        args = Json::parse(req.json());
      } catch (const Json::exception& e) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string("control arguments: ") + e.what());
      }
    }
    auto result = impl_.self.Control(req.op(), args);
    if (!result) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, result.error().Text());
    tw::testserver::v1::ControlResponse resp;
    resp.set_json(result->dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!WriteRaw(resp.SerializeAsString())) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
    return grpc::Status::OK;
  }

  TestServer::Impl& impl_;
  grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<State> st_;
  grpc::ByteBuffer readBuf_;
  grpc::ByteBuffer writeBuf_;
  JournalEntry entry_;
  std::optional<std::string> preRead_;
  std::chrono::milliseconds pace_{0};  // a fault's wait before each message sent
  bool dropAnswer_ = false;            // a lose_answer fault: what the handler sends is dropped
  const std::function<bool(std::string&)>* each_ = nullptr;  // set while ReadEach runs; under st_->mu
  const KeyScope* streamScope_ = nullptr;  // set while a scoped key's client stream is read
  std::optional<grpc::Status> scopeRefusal_;
};

}  // namespace

grpc::ServerGenericBidiReactor* Dispatcher::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new CallReactor(impl_, ctx);
}

}  // namespace tw::testserver
