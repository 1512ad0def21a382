/*
 * Checks the reporter's exact output, the null reporter and the console detection. Most reporter
 * tests drive StartProgressEvery with a clock that moves only on request and a locked buffer that
 * the task writes while the test reads it. The usual step is to advance the clock, then wait in
 * real time until the expected text arrives, or pause briefly to see that nothing more was
 * written. That wait matters before the next advance, because the task sets its next tick from the
 * clock after each report. The console test changes TERM for the whole process and restores it
 * after each case.
 */
#include "cli/progress.h"

#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include <ext/stdio_filebuf.h>
#include <gtest/gtest.h>

namespace tw::cli {
namespace {

using namespace std::chrono_literals;

// Time that moves only when the test says so.
class FakeClock : public ProgressClock {
 public:
  TimePoint Now() override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  // cv.wait_for releases the lock during each wait, which lets finish set its stop flag and end
  // the loop without the clock moving.
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint at,
                 const std::function<bool()>& stopped) override {
    // Advance does not know the waiters, so look again every millisecond.
    while (!stopped() && Now() < at) cv.wait_for(lock, 1ms);
  }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  TimePoint base_ = std::chrono::steady_clock::now();
  // Atomic because the test thread advances it while the reporter's task reads it.
  std::atomic<int64_t> offset_{0};
};

// A stream buffer the reporter's task and the test may use at once.
class SyncBuffer : public std::streambuf {
 public:
  std::string contents() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }

 protected:
  // Takes single characters, as the buffer sets up no put area. Returning 0 for EOF reports
  // success, since only EOF itself means failure here.
  int overflow(int c) override {
    if (c == EOF) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    data_.push_back(static_cast<char>(c));
    return c;
  }
  // Appends the whole block under one lock. The reporter passes each line in a single write, so
  // contents() never sees half a line.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    data_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

// Waits (briefly, in real time) for the reporter's task to write `want`.
void expectOutput(SyncBuffer& buf, const std::string& want) {
  // The limit turns a line that never comes into a failed comparison instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (buf.contents() != want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(want, buf.contents());
}

// Gives the task a moment in which it must not write.
void expectStill(SyncBuffer& buf, const std::string& want) {
  // Long enough for many of FakeClock's 1 ms looks, so a task that was due would have written by
  // then.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(want, buf.contents());
}

TEST(ProgressReporterTest, PlainLinesOnAPipe) {
  SyncBuffer buf;
  std::ostream w(&buf);
  auto clock = std::make_shared<FakeClock>();
  ProgressReporter p = StartProgressEvery(&w, false, "hashing", "files", 120, 2s, 5s, clock);
  p.Add(37);
  // One millisecond short of the 2 s delay, to pin the exact moment of the first line.
  clock->Advance(1999ms);
  expectStill(buf, "");
  clock->Advance(1ms);
  std::string want = "hashing 37/120 files (30%)\n";
  expectOutput(buf, want);
  p.Add(100);  // past the total
  // The second line is due at 2 s + 5 s = 7 s; this stops at 6.999 s.
  clock->Advance(4999ms);
  expectStill(buf, want);
  clock->Advance(1ms);
  want += "hashing 120/120 files (100%)\n";
  expectOutput(buf, want);
  // Finishing at 7.25 s leaves a remainder of 50 ms, which rounds up to 7.3 s.
  clock->Advance(250ms);
  p.Finish();
  want += "hashing 120/120 files (100%), done in 7.3s\n";
  EXPECT_EQ(want, buf.contents());
  p.Finish();
  clock->Advance(10s);
  expectStill(buf, want);
}

TEST(ProgressReporterTest, RewrittenLineOnAConsole) {
  SyncBuffer buf;
  std::ostream w(&buf);
  auto clock = std::make_shared<FakeClock>();
  // A total of 0 drops both the "/total" part and the percentage.
  ProgressReporter p = StartProgressEvery(&w, true, "hydrating", "files", 0, 1s, 200ms, clock);
  p.Add(5);
  clock->Advance(1s);
  std::string want = "\r\x1b[Khydrating 5 files";
  expectOutput(buf, want);
  p.Add(2);
  clock->Advance(200ms);
  want += "\r\x1b[Khydrating 7 files";
  expectOutput(buf, want);
  clock->Advance(50ms);  // 1.25 s rounds up to 1.3 s
  p.Finish();
  want += "\r\x1b[Khydrating 7 files, done in 1.3s\n";
  EXPECT_EQ(want, buf.contents());
}

TEST(ProgressReporterTest, FinishWithinTheDelayLeavesNoTrace) {
  SyncBuffer buf;
  std::ostream w(&buf);
  auto clock = std::make_shared<FakeClock>();
  {
    ProgressReporter p = StartProgressEvery(&w, false, "syncing", "paths", 10, 2s, 5s, clock);
    p.Add(10);
    clock->Advance(1s);
    // Only 1 s of the 2 s delay has passed, so no line was shown and the final one is left out
    // too.
    p.Finish();
    p.Finish();
    clock->Advance(5s);
  }
  {
    // Dropping a reporter finishes it.
    ProgressReporter p = StartProgressEvery(&w, true, "syncing", "paths", 10, 1s, 200ms, clock);
  }
  expectStill(buf, "");
}

TEST(ProgressReporterTest, DurationRounding) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds elapsed;
    std::string want;
  };
  const Case cases[] = {
      {"under 50ms", 49ms, "0s"},
      {"half rounds up", 50ms, "100ms"},
      {"milliseconds", 849ms, "800ms"},
      {"minutes", 125'060ms, "2m5.1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncBuffer buf;
    std::ostream w(&buf);
    auto clock = std::make_shared<FakeClock>();
    // No delay brings the first line at once, and the 1 h interval keeps a second one from
    // appearing while the clock moves by at most 125.06 s.
    ProgressReporter p = StartProgressEvery(&w, false, "uploading", "files", 0, 0ns, 1h, clock);
    expectOutput(buf, "uploading 0 files\n");
    clock->Advance(c.elapsed);
    p.Finish();
    EXPECT_EQ("uploading 0 files\nuploading 0 files, done in " + c.want + "\n", buf.contents());
  }
}

TEST(ProgressReporterTest, ConcurrentAdds) {
  SyncBuffer buf;
  std::ostream w(&buf);
  auto clock = std::make_shared<FakeClock>();
  ProgressReporter p = StartProgressEvery(&w, false, "uploading", "files", 0, 0ns, 1h, clock);
  expectOutput(buf, "uploading 0 files\n");
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&p] {
      for (int k = 0; k < 1000; ++k) p.Add(1);
    });
  }
  // Joining first makes all 4 × 1000 additions visible to the final line; the clock never moved,
  // hence "0s".
  for (auto& t : workers) t.join();
  p.Finish();
  EXPECT_EQ("uploading 0 files\nuploading 4000 files, done in 0s\n", buf.contents());
}

TEST(ProgressReporterTest, NullReporter) {
  ProgressReporter none;
  EXPECT_FALSE(none);
  none.Add(3);
  none.Finish();

  ProgressReporter fromBare = StartProgress(Context::Background(), "hashing", "files", 3);
  EXPECT_FALSE(fromBare);
  fromBare.Add(1);
  fromBare.Finish();

  // Here the context does hold a sink, but its writer is null, which StartProgress treats like
  // having no sink.
  ProgressReporter noWriter = StartProgress(WithProgress(Context::Background(), nullptr), "hashing", "files", 3);
  EXPECT_FALSE(noWriter);
}

TEST(ProgressReporterTest, StartProgressOnASinkIsQuietWhenQuick) {
  SyncBuffer buf;
  std::ostream w(&buf);
  Context ctx = WithProgress(Context::Background(), &w);
  // Runs on the real clock. Both the console and the plain delay are at least 1 s, so finishing
  // straight away prints nothing.
  ProgressReporter p = StartProgress(ctx, "hashing", "files", 3);
  EXPECT_TRUE(p);
  p.Add(3);
  p.Finish();
  EXPECT_EQ("", buf.contents());
}

class ScopedTerm {
 public:
  explicit ScopedTerm(const char* value) {
    // Copied into a string, because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TERM")) old_ = old;
    // Tells an unset TERM from an empty one, so the destructor restores the right state.
    had_ = std::getenv("TERM") != nullptr;
    if (value) {
      ::setenv("TERM", value, 1);
    } else {
      ::unsetenv("TERM");
    }
  }
  ~ScopedTerm() {
    if (had_) {
      ::setenv("TERM", old_.c_str(), 1);
    } else {
      ::unsetenv("TERM");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(WithProgressTest, ConsoleDetection) {
  std::ostringstream buffer;
  {
    ScopedTerm term("xterm");
    auto sink = ProgressFromContext(WithProgress(Context::Background(), &buffer));
    ASSERT_TRUE(sink);
    EXPECT_EQ(&buffer, sink->W);
    EXPECT_FALSE(sink->TTY);
  }
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  {
    // The filebuf takes over the slave descriptor and closes it when destroyed, so only master is
    // closed by hand below.
    __gnu_cxx::stdio_filebuf<char> buf(slave, std::ios::out);
    std::ostream tty(&buf);
    {
      ScopedTerm term("xterm");
      EXPECT_TRUE(ProgressFromContext(WithProgress(Context::Background(), &tty))->TTY);
    }
    {
      // An unset TERM still counts as a console; only the value "dumb" rules it out.
      ScopedTerm term(nullptr);
      EXPECT_TRUE(ProgressFromContext(WithProgress(Context::Background(), &tty))->TTY);
    }
    {
      ScopedTerm term("dumb");
      EXPECT_FALSE(ProgressFromContext(WithProgress(Context::Background(), &tty))->TTY);
    }
  }
  ::close(master);
}

}  // namespace
}  // namespace tw::cli
