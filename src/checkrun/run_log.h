// The logs of check runs on the server: reading a run's log stream (whole,
// up to the first pause, or followed to the end), and the last lines of a
// log kept while it streams, so that a tail never holds the whole log.
#ifndef TW_CHECKRUN_RUN_LOG_H_
#define TW_CHECKRUN_RUN_LOG_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time_format.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "proto/core/v1/check.pb.h"
#include "rpc/conn.h"

namespace tw::checkrun {

// The context with the configuration's token, when it has one.
inline Context tokenContext(const Context& ctx, const cli::UserConfig& cfg) {
  return cfg.Token.empty() ? ctx : ctx.WithToken(cfg.Token);
}

// The last n lines of a text: trailing line feeds dropped first, the lines
// kept joined by line feeds and ended with one; empty for a text of line
// feeds alone.
std::string tailLines(std::string_view text, int n);

// tailLines of a text that arrives in pieces, keeping only what the tail
// can still need. A line longer than kMaxLineBytes keeps its last bytes.
class lineTail {
 public:
  static constexpr size_t kMaxLineBytes = 1 << 20;
  explicit lineTail(int n) : n_(n < 0 ? 0 : static_cast<size_t>(n)) {}
  void add(std::string_view piece);
  // tailLines(everything added, n).
  std::string text() const;
  // Whether everything added was white space.
  bool blank() const { return blank_; }

 private:
  void confirm(std::string line);
  size_t n_;
  std::deque<std::string> lines_;  // at most n_ lines
  size_t emptyRun_ = 0;            // empty lines not yet followed by text
  std::string open_;
  bool blank_ = true;
};

// Receives each piece of a log; an error ends the read with it.
using logSink = std::function<Err(std::string_view piece)>;

// How long a read without following waits for more of a running run's log
// before it stops: one second, shortened by TW_TEST_WAIT_SCALE.
Duration logPause(const cli::Runner& r);

// Streams the run's log into the sink. Without `follow`, a finished run's
// log is read whole and a running run's until no piece came for `pause`;
// with it, until the server ends the stream. The stream is cancelled on
// every way out; the end of the stream is no error, a failed read is.
Err streamCheckRunLog(const Context& ctx, const rpc::Conn& conn, const tarnwick::core::v1::CheckRun& run,
                      bool follow, const logSink& sink, Duration pause, const cli::UserConfig& cfg);

// The last n lines of the run's log as streamCheckRunLog reads it (read
// error included): only those lines are held, however long the log.
struct checkRunLogTail {
  lineTail tail;
  Err err;
};
checkRunLogTail readCheckRunLogTail(const Context& ctx, const rpc::Conn& conn,
                                    const tarnwick::core::v1::CheckRun& run, bool follow, Duration pause,
                                    const cli::UserConfig& cfg, int n);

}  // namespace tw::checkrun

#endif  // TW_CHECKRUN_RUN_LOG_H_
