// Reads a stream on task threads, one reader at a time. A message whose
// handling may run long (a turn) is handled by the thread that read it,
// at once, after that thread has passed the reading on to a new task: the
// message reaches its handler without waiting for a thread to wake, and the
// stream is never left unread behind a slow handler.
#ifndef TW_AGENTD_RELAY_READER_H_
#define TW_AGENTD_RELAY_READER_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tw::agentd {

template <typename Msg>
class RelayReader : public std::enable_shared_from_this<RelayReader<Msg>> {
 public:
  using SpawnFunc = std::function<void(std::function<void()>)>;
  // Reads the next message into its argument; false at the end of the stream.
  using ReadFunc = std::function<bool(Msg&)>;
  // Handles a message on the reading thread before the next one is read.
  using HandleFunc = std::function<void(const Msg&)>;
  // Returns the work for a message to be handled after the reading is passed
  // on, or nothing to have it handled by HandleFunc. The work must hold what
  // it uses: the reader and the stream may be gone while it runs.
  using ClaimFunc = std::function<std::function<void()>(const Msg&)>;

  static std::shared_ptr<RelayReader> Make(SpawnFunc spawn, ReadFunc read, ClaimFunc claim, HandleFunc handle) {
    return std::shared_ptr<RelayReader>(
        new RelayReader(std::move(spawn), std::move(read), std::move(claim), std::move(handle)));
  }

  void Start() { spawnReader(); }

  // Waits until a reader has met the end of the stream. Claimed work may
  // still be running.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }

 private:
  RelayReader(SpawnFunc spawn, ReadFunc read, ClaimFunc claim, HandleFunc handle)
      : spawn_(std::move(spawn)), read_(std::move(read)), claim_(std::move(claim)), handle_(std::move(handle)) {}

  void spawnReader() {
    spawn_([self = this->shared_from_this()] { self->readUntilClaimed(); });
  }

  void readUntilClaimed() {
    Msg msg;
    while (read_(msg)) {
      if (std::function<void()> work = claim_(msg)) {
        spawnReader();
        work();
        return;
      }
      handle_(msg);
      msg = Msg();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  SpawnFunc spawn_;
  ReadFunc read_;
  ClaimFunc claim_;
  HandleFunc handle_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

}  // namespace tw::agentd

#endif  // TW_AGENTD_RELAY_READER_H_
