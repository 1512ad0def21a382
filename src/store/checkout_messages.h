// One Checkout call read message by message. Each message is parsed here,
// not by the generated reader: a message that reader refuses (a path from
// the server that is not UTF-8) would end its stream as if the listing were
// complete. Such a message ends the call as invalid_remote_path instead,
// naming the path; a server that stays silent ends it after the transfer
// idle limit.
#ifndef TW_STORE_CHECKOUT_MESSAGES_H_
#define TW_STORE_CHECKOUT_MESSAGES_H_

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "rpc/call.h"
#include "rpc/conn.h"

namespace tarnwick::core::v1 {
class CheckoutRequest;
class CheckoutResponse;
}  // namespace tarnwick::core::v1

namespace tw::store {

class CheckoutMessages {
 public:
  // Opens the call; `what` names it in messages ("the server's checkout of
  // acme:app").
  static Result<CheckoutMessages> Open(const Context& ctx, const rpc::Conn& conn,
                                       const tarnwick::core::v1::CheckoutRequest& req, const rpc::CallOptions& opts,
                                       std::string what);
  CheckoutMessages(CheckoutMessages&&) noexcept;
  CheckoutMessages& operator=(CheckoutMessages&&) noexcept;
  // Ends a call not finished yet.
  ~CheckoutMessages();

  // The next message: true; false at the end of the stream (Finish tells
  // how it ended). A message that does not parse ends the call: its error.
  Result<bool> Next(tarnwick::core::v1::CheckoutResponse* msg);
  // The call's end: none for a clean end, else why it ended.
  Err Finish();
  // Ends the call early; it is finished then.
  void Cancel();

 private:
  struct Impl;
  explicit CheckoutMessages(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The coded error of a server answer holding text that is not UTF-8: what
// held it, the field and its bytes (shown escaped).
Err invalidRemoteText(const std::string& what, const std::string& field, const std::string& value, Err cause);

}  // namespace tw::store

#endif  // TW_STORE_CHECKOUT_MESSAGES_H_
