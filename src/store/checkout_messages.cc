// The Checkout call read as bytes and parsed message by message.
#include "store/checkout_messages.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "api/wire_text.h"
#include "base/coded_error.h"
#include "base/repo_path.h"
#include "proto/core/v1/repository.pb.h"

namespace tw::store {
namespace v1 = tarnwick::core::v1;

using RawStream = rpc::Stream<grpc::ClientReader<grpc::ByteBuffer>>;

// `finished` is set by the first Finish, direct or through Cancel, and keeps the stream from being
// finished twice.
struct CheckoutMessages::Impl {
  RawStream stream;
  std::string what;
  bool finished = false;
};

CheckoutMessages::CheckoutMessages(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CheckoutMessages::CheckoutMessages(CheckoutMessages&&) noexcept = default;
CheckoutMessages& CheckoutMessages::operator=(CheckoutMessages&&) noexcept = default;
// A moved-from object has no Impl and nothing to end. For a call already finished, Cancel does
// nothing.
CheckoutMessages::~CheckoutMessages() {
  if (impl_) Cancel();
}

Result<CheckoutMessages> CheckoutMessages::Open(const Context& ctx, const rpc::Conn& conn,
                                                const v1::CheckoutRequest& req, const rpc::CallOptions& opts,
                                                std::string what) {
  // Static because RpcMethod keeps the bare pointer, not a copy of the name.
  static const std::string kMethod = "/tarnwick.core.v1.RepositoryService/Checkout";
  std::shared_ptr<grpc::Channel> ch = conn.Channel();
  auto stream = rpc::OpenStream(
      conn, ctx, "RepositoryService/Checkout",
      [&](grpc::ClientContext& c) {
        const grpc::internal::RpcMethod method(kMethod.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING, ch);
        // Reading ByteBuffer instead of CheckoutResponse makes gRPC hand over each message
        // unparsed, so that Next can tell a parse failure from the end of the stream.
        return std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>>(
            grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(ch.get(), method, &c, req));
      },
      opts);
  if (!stream) return stream.error();
  return CheckoutMessages(std::unique_ptr<Impl>(new Impl{std::move(*stream), std::move(what)}));
}

Result<bool> CheckoutMessages::Next(v1::CheckoutResponse* msg) {
  grpc::ByteBuffer buf;
  if (!impl_->stream.Read(&buf)) return false;
  msg->Clear();
  grpc::ProtoBufferReader reader(&buf);
  if (msg->ParseFromZeroCopyStream(&reader) && reader.status().ok()) return true;
  // Parsing has failed, so the raw bytes are gathered into one string to search for the field that
  // is not valid UTF-8. If none is found, the error gives just the size.
  std::vector<grpc::Slice> pieces;
  std::string bytes;
  if (buf.Dump(&pieces).ok()) {
    for (const auto& p : pieces) bytes.append(reinterpret_cast<const char*>(p.begin()), p.size());
  }
  // This finishes the call, so a later Finish returns no error; the caller has to act on the error
  // returned here.
  Cancel();
  if (auto bad = api::FirstInvalidUTF8Field(*v1::CheckoutResponse::descriptor(), bytes)) {
    return invalidRemoteText(impl_->what, bad->field, bad->value, {});
  }
  return Errorf("{} sent a message that does not parse ({} bytes)", impl_->what, bytes.size());
}

// Only the first call gives the stream's real end; later ones return no error.
Err CheckoutMessages::Finish() {
  if (impl_->finished) return {};
  impl_->finished = true;
  return impl_->stream.Finish();
}

void CheckoutMessages::Cancel() {
  if (impl_->finished) return;
  // Cancelled before finishing, since Finish could otherwise wait on a server that still has
  // messages to send. The status is dropped because the cancellation is our own.
  impl_->stream.Client().TryCancel();
  (void)Finish();
}

// `value` may hold arbitrary bytes, so it enters the message only through PathForMessage. `cause`
// may be empty, as it is from Next.
Err invalidRemoteText(const std::string& what, const std::string& field, const std::string& value, Err cause) {
  Error e("invalid_remote_path", what + " holds a " + field + " that is not valid UTF-8: " + PathForMessage(value),
          "tw cannot show or change such a path; list the folders beside it, or have it renamed on the server.");
  e.Cause = std::move(cause);
  return Err(std::move(e));
}

}  // namespace tw::store
