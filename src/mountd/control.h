// The client side of a mount daemon's control socket: where the sockets
// live, the checks made before anything is sent (a runtime folder of our
// own with mode 0700, a peer of our own user), one request and one reply per
// connection, and the error that says no daemon answers.
#ifndef TW_MOUNTD_CONTROL_H_
#define TW_MOUNTD_CONTROL_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "mountd/protocol.h"

namespace tw::mountd {

// "no mount daemon answers": every failure before a request is sent wraps
// it (Err::Is), so that callers can take their offline road.
const Err& ErrNoDaemon();
// The daemon closed the connection after the request was sent and before it
// answered (it stopped, or was killed): the error keeps its own text
// ("EOF") and wraps this.
const Err& ErrDaemonStopped();

using EnvLookup = std::function<std::string(const std::string&)>;

// The folder of the control sockets: XDG_RUNTIME_DIR from the override map;
// else, without a home override, from `lookup`; else home/.tarnwick/run when
// that is shorter than 73 characters; else the temporary folder's
// "tarnwick-<uid>", with "-" and 8 digits of the home override's SHA-256
// when there is an override. Neither made nor checked here.
std::string RuntimeDir(const std::string& homeOverride, const std::string& home,
                       const std::map<std::string, std::string>& env, const EnvLookup& lookup);
// Nothing when the folder is safe to use: a real folder (no link), owned by
// this process's user, with permissions exactly 0700.
Err VerifyRuntimeDir(const std::string& dir);
// The socket of a workspace: "tw-mount-<id>.sock" ("tw-mount-_invalid.sock"
// for an invalid id).
std::string ControlPath(const std::string& runtimeDir, std::string_view id);
// Nothing when the process at the other end of a connected local socket runs
// as this process's user.
Err VerifyPeerUID(int fd);

// How long a connection may take to come up.
inline constexpr std::chrono::seconds kConnectLimit{2};
// The time limit of CallDaemon's exchange.
inline constexpr std::chrono::seconds kDaemonCallLimit{300};

// One exchange: the decoded reply (as far as it decoded) and the error.
template <class Reply>
struct CallResult {
  Reply reply;
  Err err;
};

// Sends one JSON request and reads one JSON reply within `limit`. Failures
// before sending wrap ErrNoDaemon; later ones (the limit passing, a closed
// connection, malformed JSON) are returned as they are. `reply` holds what
// was read (null when nothing was).
Err CallUnixControlJSON(const std::string& socketPath, Clock::duration limit, const Json& request, Json& reply);
// CallUnixControlJSON, handing the reply's text, unparsed, to `take`
// (whose error is returned); the text lives only during that call.
Err CallUnixControlText(const std::string& socketPath, Clock::duration limit, const Json& request,
                        const std::function<Err(std::string_view)>& take);

template <class Request, class Reply>
CallResult<Reply> CallUnixControl(const std::string& socketPath, Clock::duration limit, const Request& request) {
  CallResult<Reply> out;
  if constexpr (requires(std::string_view text, Reply& r) { Reply::Decode(text, r); }) {
    out.err = CallUnixControlText(socketPath, limit, request.ToJSON(),
                                  [&](std::string_view text) { return Reply::Decode(text, out.reply); });
  } else {
    Json reply;
    out.err = CallUnixControlJSON(socketPath, limit, request.ToJSON(), reply);
    if (out.err) return out;
    out.err = Reply::FromJSON(reply, out.reply);
  }
  return out;
}

// Asks the daemon of workspace `id`; a reply whose "error" is set fails with
// exactly that text (the reply is returned too).
CallResult<ControlReply> CallDaemon(const std::string& runtimeDir, std::string_view id, const ControlRequest& request);

}  // namespace tw::mountd

#endif  // TW_MOUNTD_CONTROL_H_
