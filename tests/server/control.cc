// Control operations: the built-in ones of the test server, the typed helpers
// tests call, and the client for a test server in another process.
#include "server/control.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "server/method.h"
#include "server/server_impl.h"
#include "test_control.grpc.pb.h"

namespace tw::testserver {

// Carries control operations from a test to a server, with both ends of the exchange here. The
// typed helpers pack their arguments into JSON and call the virtual Control, so they work alike
// for a server in this process and one in another. RegisterControlOps installs the handlers that
// answer on the server, and RemoteControl sends the operation's name and JSON over gRPC. Only
// strings tie the ends together: an op name or JSON key changed in a helper must change in its
// handler too.
Err Controller::Seed(const Json& doc) {
  auto r = Control("seed", doc);
  return r ? Err() : r.error();
}

// The method name is added to the fault's own JSON object, and the "fault" handler reads both back
// from that one object.
Err Controller::ScriptFault(std::string_view method, const Fault& fault) {
  Json args = fault.ToJSON();
  args["method"] = std::string(method);
  auto r = Control("fault", args);
  return r ? Err() : r.error();
}

Err Controller::ClearFaults() {
  auto r = Control("clear_faults", Json::object());
  return r ? Err() : r.error();
}

// One entry that does not parse fails the whole call; no partial list is returned.
Result<std::vector<JournalEntry>> Controller::Calls(std::string_view method) {
  auto r = Control("journal", Json{{"method", std::string(method)}});
  if (!r) return r.error();
  std::vector<JournalEntry> out;
  if (!r->is_array()) return Errorf("journal: want an array");
  for (const Json& j : *r) {
    auto e = JournalEntry::FromJSON(j);
    if (!e) return e.error();
    out.push_back(std::move(*e));
  }
  return out;
}

// The waiting happens in the server's "journal" handler, not here. Through RemoteControl the
// operation's own deadline (30 s unless SetTimeout changed it) covers that wait too, so a longer
// timeout needs a longer deadline.
Result<std::vector<JournalEntry>> Controller::WaitForCalls(std::string_view method, size_t count,
                                                           std::chrono::milliseconds timeout) {
  auto r = Control("journal", Json{{"method", std::string(method)},
                                   {"wait_count", count},
                                   {"timeout_ms", static_cast<int64_t>(timeout.count())}});
  if (!r) return r.error();
  std::vector<JournalEntry> out;
  for (const Json& j : *r) {
    auto e = JournalEntry::FromJSON(j);
    if (!e) return e.error();
    out.push_back(std::move(*e));
  }
  // The handler answers with whatever it has when the time is up, so this check is what turns a
  // timeout into an error. With count 3 and two calls recorded it fails; with four recorded it
  // returns all four.
  if (out.size() < count) return Errorf("{} call(s) of {} after {} ms, want {}", out.size(), method, timeout.count(), count);
  return out;
}

Err Controller::ClearJournal() {
  auto r = Control("clear_journal", Json::object());
  return r ? Err() : r.error();
}

Result<Json> Controller::DumpModel() { return Control("dump", Json::object()); }

Err Controller::SetServing(bool serving, std::string_view service) {
  auto r = Control("health", Json{{"service", std::string(service)}, {"serving", serving}});
  return r ? Err() : r.error();
}

// The handlers capture the server by reference, so they must not run after it is gone. Those with
// nothing to report answer an empty object, and failures travel back as the error of the Result.
void RegisterControlOps(TestServer& server) {
  server.AddControlOp("seed", [&server](const Json& args) -> Result<Json> {
    if (Err e = server.model().Seed(args)) return e;
    return Json::object();
  });
  server.AddControlOp("dump", [&server](const Json&) -> Result<Json> { return server.model().Dump(); });
  server.AddControlOp("fault", [&server](const Json& args) -> Result<Json> {
    auto fault = Fault::FromJSON(args);
    if (!fault) return fault.error();
    std::string method = args.value("method", std::string());
    // Faults are filed by method name, so one without a name is refused.
    if (method.empty()) return Errorf("fault: missing method");
    server.faults().Add(method, *fault);
    return Json::object();
  });
  server.AddControlOp("clear_faults", [&server](const Json&) -> Result<Json> {
    server.faults().Clear();
    return Json::object();
  });
  server.AddControlOp("journal", [&server](const Json& args) -> Result<Json> {
    std::string method = args.value("method", std::string());
    // Only a request with wait_count blocks; a plain "journal" returns at once. The entries are
    // read after the wait, whether it was met or timed out, so a short list is a normal answer.
    if (args.contains("wait_count")) {
      server.journal().WaitFor(method, args.value("wait_count", size_t{0}),
                               std::chrono::milliseconds(args.value("timeout_ms", int64_t{10000})));
    }
    Json out = Json::array();
    for (const auto& e : server.journal().Entries(method)) out.push_back(e.ToJSON());
    return out;
  });
  server.AddControlOp("clear_journal", [&server](const Json&) -> Result<Json> {
    server.journal().Clear();
    return Json::object();
  });
  server.AddControlOp("drop_connections", [&server](const Json& args) -> Result<Json> {
    return Json{{"dropped", server.DropConnections(args.value("refuse_next", 0))}};
  });
  server.AddControlOp("health", [&server](const Json& args) -> Result<Json> {
    // With "serving" left out the service is marked as serving, so taking it down needs an
    // explicit false.
    server.SetServing(args.value("service", std::string()), args.value("serving", true));
    return Json::object();
  });
}

// Creating a gRPC channel does not wait for a connection, so a wrong address or certificate shows
// up at the first Control call and not here.
RemoteControl::RemoteControl(const std::string& address, const std::string& rootCertPEM) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (rootCertPEM.empty()) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = rootCertPEM;
    creds = grpc::SslCredentials(ssl);
  }
  grpc::ChannelArguments args;
  // 256 << 20 is 268435456 bytes (256 MiB). The gRPC default for received messages is 4 MiB, which
  // a dump of a large model or a long journal could exceed.
  args.SetMaxReceiveMessageSize(256 << 20);
  channel_ = grpc::CreateCustomChannel(address, creds, args);
}

RemoteControl::~RemoteControl() = default;

Result<Json> RemoteControl::Control(const std::string& op, const Json& args) {
  auto stub = v1::TestControl::NewStub(channel_);
  grpc::ClientContext ctx;
  // The deadline is a point in time, so it is worked out anew for each operation.
  ctx.set_deadline(std::chrono::system_clock::now() + timeout_);
  v1::ControlRequest req;
  req.set_op(op);
  // Compact output. By default dump throws on strings that are not valid UTF-8; with replace, the
  // bad bytes become U+FFFD, so such bytes do not arrive unchanged.
  req.set_json(args.dump(-1, ' ', false, Json::error_handler_t::replace));
  v1::ControlResponse resp;
  grpc::Status st = stub->Do(&ctx, req, &resp);
  if (!st.ok()) return Errorf("test server control {}: {}: {}", op, StatusCodeName(st.error_code()), st.error_message());
  // An empty answer is read as an empty object, since parsing empty text would throw. Other
  // malformed JSON is caught and returned as an error, so callers need not handle parse
  // exceptions.
  try {
    return Json::parse(resp.json().empty() ? "{}" : resp.json());
  } catch (const Json::exception& e) {
    return Errorf("test server control {}: bad answer: {}", op, e.what());
  }
}

}  // namespace tw::testserver
