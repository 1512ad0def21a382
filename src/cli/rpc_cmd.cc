// tw rpc: list the methods of the server API and call any unary or
// server-streaming method with a JSON request, built from the descriptors.
#include <algorithm>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/sync_stream.h>

#include "api/proto_json.h"
#include "api/registry.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cli/frame_commands.h"
#include "cli/output.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "rpc/call.h"
#include "rpc/target_policy.h"

namespace tw::cli {
namespace {

namespace pb = google::protobuf;

const char* kRPCHint = "Run tw rpc list to show generated core RPC methods.";

// Turns the registry's lookup outcome into an error the user can act on: a missing or badly formed
// name is "invalid_args", while a well-formed name that leads to no method is "unknown_rpc" with a
// pointer to tw rpc list.
Result<api::Method> findGeneratedRPCMethod(const std::string& name) {
  auto lookup = api::Registry::Get().Resolve(name);
  using O = api::MethodLookup::Outcome;
  switch (lookup.outcome) {
    case O::kFound:
      return lookup.method;
    case O::kEmptyName:
      return Err(Error("invalid_args", "RPC method is required", "Use tw rpc call <service>/<method>."));
    case O::kBadForm:
      return Err(Error("invalid_args", "RPC method must be <service>/<method>",
                       "Example: tw rpc call AuthService/GetAuthStatus --request '{}'."));
    case O::kUnknownService:
      return Err(Error("unknown_rpc", "unknown RPC service " + lookup.servicePart, kRPCHint));
    case O::kNotAService:
      return Err(Error("unknown_rpc", "descriptor is not an RPC service " + lookup.servicePart, kRPCHint));
    case O::kUnknownMethod:
      return Err(Error("unknown_rpc", "unknown RPC method " + lookup.name, kRPCHint));
  }
  return Errorf("unreachable");
}

Err runRPCList(const Runner& r, const Options& opts) {
  auto rows = generatedRPCMethods();
  // Tested before Quiet, so a request for JSON still gets its document when both are set.
  if (opts.JSONOutput()) {
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(row.ToJSON());
    Json doc = Json::object();
    doc["methods"] = std::move(list);
    return WriteJSONOutput(r.out(), opts, doc);
  }
  if (opts.Quiet) return {};
  auto& out = r.out();
  for (const auto& row : rows) {
    // Drops the leading slash of the gRPC path: "/pkg.Service/Method" prints as
    // "pkg.Service/Method", the form that tw rpc call is given.
    out << row.FullMethod.substr(1);
    if (row.ClientStreaming || row.ServerStreaming) out << " streaming";
    out << "\n";
  }
  return {};
}

// Prints each reply as soon as it is read, one JSON text per line, until the stream ends.
// Conversion and output failures return at once, without asking the stream for its status.
Err runRPCServerStream(const Context& ctx, const rpc::Conn& conn, const api::Method& m, const pb::Message& req,
                       const Runner& r) {
  // RpcMethod keeps the name pointer rather than a copy, so m must outlive the stream.
  grpc::internal::RpcMethod method(m.fullMethod.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
  auto stream = rpc::OpenStream(conn, ctx, m.fullMethod, [&](grpc::ClientContext& c) {
    return std::unique_ptr<grpc::ClientReader<pb::Message>>(
        grpc::internal::ClientReaderFactory<pb::Message>::Create(conn.Channel().get(), method, &c, req));
  });
  if (!stream) return stream.error();
  api::ProtoJSONWriteOptions jo;
  jo.protoNames = true;
  while (true) {
    auto reply = api::NewMessage(*m.output());
    // Read returns false both at a normal end and on a failure; only Finish after the loop tells
    // the two apart.
    if (!(*stream)->Read(reply.get())) break;
    auto text = api::ToProtoJSON(*reply, jo);
    if (!text) return text.error();
    r.out() << *text << "\n";
    // Checked after every line, so a closed output ends the command instead of reading on through
    // a stream that may be long.
    if (!r.out()) return Errorf("write: standard output failed");
  }
  return stream->Finish();
}

}  // namespace

Json rpcMethodOutput::ToJSON() const {
  JSONObject o;
  o.Add("service", Service);
  o.Add("method", Method);
  o.Add("full_method", FullMethod);
  o.Add("input_type", InputType);
  o.Add("output_type", OutputType);
  o.Add("client_streaming", ClientStreaming);
  o.Add("server_streaming", ServerStreaming);
  return std::move(o).Build();
}

std::vector<rpcMethodOutput> generatedRPCMethods() {
  std::vector<rpcMethodOutput> rows;
  for (const auto& m : api::Registry::Get().Methods()) {
    rows.push_back({std::string(m.service()), std::string(m.name()), m.fullMethod,
                    std::string(m.input()->full_name()), std::string(m.output()->full_name()), m.clientStreaming(),
                    m.serverStreaming()});
  }
  // Sorting makes the listing independent of the order in which the registry holds its methods.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.FullMethod < b.FullMethod; });
  return rows;
}

// Resolves the method first, so a wrong name fails before the configuration is read or a
// connection made. Then it settles the address and the token, dials, parses the request and makes
// the call. As the request is parsed after dialing, a connection error is reported ahead of an
// error in the JSON.
Err runRPCCall(const Context& ctxIn, const std::string& name, const std::string& request, const std::string& server,
               bool unauthenticated, const Runner& r, const Options& opts) {
  auto m = findGeneratedRPCMethod(name);
  if (!m) return m.error();
  // Covers bidirectional methods too, since they also stream from the client.
  if (m->clientStreaming()) {
    return Err(Error("unsupported_rpc", "client-streaming RPCs are not supported by tw rpc call",
                     "Use a dedicated CLI command for uploads."));
  }
  std::string addr;
  std::string token;
  std::string withheldFrom;  // the saved server, when its token was kept back
  // Without sign-in the address comes from the --server value, then the saved configuration, then
  // the default for the environment. The configuration is not read at all when a server was named,
  // and token stays empty on this path.
  if (unauthenticated) {
    addr = server;
    if (addr.empty()) {
      auto cfg = readPartialUserConfig(r);
      if (!cfg) return cfg.error();
      addr = TrimSpace(cfg->ServerAddr);
    }
    if (addr.empty()) addr = rpc::defaultServerAddr(r.envLookup());
  } else {
    auto cfg = readUserConfig(r);
    if (!cfg) return cfg.error();
    addr = server.empty() ? cfg->ServerAddr : server;
    // The saved token belongs to the saved server: naming another server
    // does not hand it the credential.
    if (server.empty() || rpc::SameServer(server, cfg->ServerAddr)) {
      token = cfg->Token;
    } else {
      withheldFrom = cfg->ServerAddr;
      r.errOut() << "note: not sending the saved token to " << server
                 << ", which is not the signed-in server; pass --unauthenticated to silence this\n";
    }
  }
  // The frame would blame the saved token for a refusal; it was never sent.
  auto explain = [&](Err err) -> Err {
    if (withheldFrom.empty() || StatusCodeOf(err) != StatusCode::Unauthenticated) return err;
    Error e("unauthenticated",
            "authentication failed: " + TrimSpace(server) + " needs a signed-in token, and the saved one (for " +
                withheldFrom + ") was not sent to it",
            "Sign in to that server, or pass --unauthenticated for a method that needs no sign-in.");
    e.Cause = err;
    return Err(std::move(e));
  };
  auto conn = r.dialServer(ctxIn, addr);
  if (!conn) return conn.error();
  // Set even when empty, so that the call carries the choice made above.
  Context ctx = token.empty() ? ctxIn.WithToken("") : ctxIn.WithToken(token);

  auto req = api::NewMessage(*m->input());
  api::ProtoJSONReadOptions ro;
  // A misspelt field name becomes an error instead of being dropped from the request without a
  // word.
  ro.ignoreUnknownFields = false;
  if (Err e = api::FromProtoJSON(request, req.get(), ro)) {
    return Err(Error("invalid_rpc_request", "invalid RPC request JSON: " + e.Text(),
                     "Use tw rpc list to find the method, then pass request JSON with --request."));
  }
  // From here on both kinds of call go through explain, so a refusal caused by the withheld token
  // reads the same for either.
  if (m->serverStreaming()) return explain(runRPCServerStream(ctx, *conn, *m, *req, r));

  auto reply = api::NewMessage(*m->output());
  grpc::internal::RpcMethod method(m->fullMethod.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  auto channel = conn->Channel();
  Err err = rpc::detail::invokeUnary(*conn, ctx, m->fullMethod, {}, [&](grpc::ClientContext& c) {
    // Starts each run of this callback from an empty message, so nothing left by an earlier run
    // can mix into the reply.
    reply->Clear();
    return grpc::internal::BlockingUnaryCall<pb::Message, pb::Message>(channel.get(), method, &c, *req, reply.get());
  });
  if (err) return explain(err);
  api::ProtoJSONWriteOptions jo;
  jo.protoNames = true;
  jo.indent = 2;
  auto text = api::ToProtoJSON(*reply, jo);
  if (!text) return text.error();
  // Choosing fields needs a document, so the text is parsed again and handed to WriteJSONOutput;
  // otherwise the indented text is printed as it is.
  if (!opts.JSONFields.empty()) {
    auto doc = ParseJSON(*text);
    if (!doc) return doc.error();
    return WriteJSONOutput(r.out(), opts, *doc);
  }
  r.out() << *text << "\n";
  return {};
}

// Builds the group with its two subcommands. The handlers hold their own copy of the Runner but
// only the pointer to opts, so the Options object must outlive the returned command.
std::unique_ptr<Command> rpcCommand(const Runner& r, Options* opts) {
  auto group = std::make_unique<Command>("rpc", "Call generated core RPCs for diagnostics");
  group->Annotations["schema-group"] = "true";
  group->Run = RequireSubcommand("rpc");

  auto list = std::make_unique<Command>("list", "List generated core RPC methods");
  list->Args = NoArgs("tw rpc list");
  list->Run = [r, opts](const Context&, Command&, const std::vector<std::string>&) { return runRPCList(r, *opts); };
  group->AddCommand(std::move(list));

  auto call = std::make_unique<Command>(
      "call <service>/<method> [request-json]",
      "Call a generated core RPC with a JSON request; a server-streaming RPC prints one JSON object per line");
  call->Args = RangeArgs(1, 2, "tw rpc call <service>/<method> ['{...}' | --request '{...}']");
  // The flags write through raw pointers into these values. The Run handler shares their
  // ownership, which keeps them alive after this function returns.
  auto request = std::make_shared<std::string>();
  auto server = std::make_shared<std::string>();
  auto unauth = std::make_shared<bool>(false);
  call->Flags().String("request", "", "{}", "JSON request body", request.get());
  call->Flags().String("server", "", "", "server gRPC address override", server.get());
  call->Flags().Bool("unauthenticated", "", false, "call without adding the saved bearer token", unauth.get());
  call->Run = [r, opts, request, server, unauth](const Context& ctx, Command& cmd,
                                                  const std::vector<std::string>& args) -> Err {
    // Changed is needed because *request holds "{}" even when the flag was not given, so its value
    // alone cannot show a conflict.
    if (args.size() == 2 && cmd.Flags().Changed("request")) {
      return Err(Error("invalid_args", "pass the request either as an argument or with --request, not both"));
    }
    std::string body = args.size() == 2 ? args[1] : *request;
    if (!server->empty()) {
      // A named server is checked here, before runRPCCall reads any configuration or dials.
      if (Err e = checkServerFlag(r, *server, true)) return e;
    }
    return runRPCCall(ctx, args[0], body, *server, *unauth, r, *opts);
  };
  group->AddCommand(std::move(call));
  return group;
}

}  // namespace tw::cli
