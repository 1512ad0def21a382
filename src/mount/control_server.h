// The daemon side of a workspace's control socket: one JSON request and one
// JSON reply per connection, from peers of our own user only.
#ifndef TW_MOUNT_CONTROL_SERVER_H_
#define TW_MOUNT_CONTROL_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/result.h"
#include "mountd/protocol.h"

namespace tw::mount {

// Makes the runtime folder (0700, ours) when missing and checks it.
Err ensureRuntimeDir(const std::string& dir);

class ControlListener {
 public:
  using Handler = std::function<mountd::ControlReply(const mountd::ControlRequest&)>;
  // Listens on `socketPath` (a stale socket there is replaced) and answers
  // every request with `handler` on one task.
  static Result<std::unique_ptr<ControlListener>> Listen(const std::string& socketPath, Handler handler);
  ~ControlListener();
  // Stops answering and removes the socket.
  void Close();

 private:
  ControlListener() = default;
  void loop();
  void serve(int fd);

  std::string path_;
  Handler handler_;
  UniqueFd listen_;
  UniqueFd wakeRead_, wakeWrite_;
  std::thread thread_;
  bool closed_ = false;
};

}  // namespace tw::mount

#endif  // TW_MOUNT_CONTROL_SERVER_H_
