// Reconnect decisions and delays of the import, with the waits recorded
// instead of slept.
#include "gitimport/import_retry.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"

namespace tw::gitimport {
namespace {

using std::chrono::seconds;

Err status(StatusCode c, std::string msg) { return StatusError(c, std::move(msg)); }

// The lambda keeps the raw pointer, so the vector must outlive the timing and its copies. Each
// wait is recorded and returns success at once, so the retry loops run without real delay.
importTiming recorded(std::vector<Clock::duration>* waits) {
  importTiming t;
  t.sleep = [waits](const Context&, Clock::duration d) -> Err {
    waits->push_back(d);
    return {};
  };
  return t;
}

// Covers each way importRetryable decides: the silence error, bare and wrapped, an error without a
// status, codes that are enough alone, and codes that need a known transport text. The "not found"
// row carries such a text, yet its code rules a retry out.
TEST(ImportRetryableTest, Table) {
  struct Case {
    const char* name;
    Err err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"silence", serverWentSilent(), true},
      {"wrapped silence", Wrap(serverWentSilent(), "attempt"), true},
      {"plain", MakeError("disk full"), false},
      {"unavailable", status(StatusCode::Unavailable, "x"), true},
      {"deadline", status(StatusCode::DeadlineExceeded, "x"), true},
      {"aborted", status(StatusCode::Aborted, "x"), true},
      {"internal rst", status(StatusCode::Internal, "stream terminated by RST_STREAM"), true},
      {"unknown eof", status(StatusCode::Unknown, "unexpected EOF"), true},
      {"cancelled goaway", status(StatusCode::Canceled, "received GOAWAY"), true},
      {"internal other", status(StatusCode::Internal, "bad tree"), false},
      {"not found", status(StatusCode::NotFound, "connection reset"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, importRetryable(c.err));
  }
}

TEST(ImportDelayTest, DoublesToAMinuteAndSurvivesHugeShifts) {
  importTiming t;
  std::vector<long> got;
  // Shift 5 is the first to reach the cap, as 64 s becomes 60 s. Shifts 64 and 1000 return early,
  // since shifting a 64-bit count that far is undefined.
  for (int shift : {0, 1, 2, 3, 4, 5, 6, 40, 64, 1000}) {
    got.push_back(std::chrono::duration_cast<seconds>(t.Delay(shift)).count());
  }
  EXPECT_EQ((std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60}), got);
}

// Eight retries mean nine attempts but only eight waits, because the last failure returns before
// sleeping. The attempt leaves its commit count at 0, so the streak is never restarted.
TEST(ImportWithRetriesTest, EightRetriesWithoutProgressThenTheNinthFailure) {
  std::vector<Clock::duration> waits;
  importTiming t = recorded(&waits);
  std::ostringstream out;
  int attempts = 0;
  auto r = importWithRetries<int>(Context::Background(), 8, true, &out, t, [&](const Context&, int64_t&) -> Result<int> {
    attempts++;
    // The line break in the message shows that failureSummary folds it into a space, keeping each
    // retry notice on one line.
    return status(StatusCode::Unavailable, "down\nhard");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(9, attempts);
  std::vector<long> secs;
  for (auto w : waits) secs.push_back(std::chrono::duration_cast<seconds>(w).count());
  EXPECT_EQ((std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}), secs);
  // Position 0 means that the output starts with this text. No commit is named because best is
  // still 0.
  EXPECT_EQ(0u, out.str().find("connection lost (down hard); reconnecting in 2s (retry 1 of 8)...\n"));
  EXPECT_NE(std::string::npos, out.str().find("reconnecting in 1m0s (retry 8 of 8)...\n"));
}

// best goes 3, 3, 3, 5. The first and fourth failures beat it and restart at retry 1 with 2 s; the
// second and third don't, and wait 4 s and 8 s.
TEST(ImportWithRetriesTest, ProgressRestartsTheNumberingAndReskippedCommitsDoNot) {
  std::vector<Clock::duration> waits;
  importTiming t = recorded(&waits);
  std::ostringstream out;
  // Commits reached by each attempt: progress, none, again the same, more.
  std::vector<int64_t> reached = {3, 0, 3, 5};
  size_t i = 0;
  auto r = importWithRetries<int>(Context::Background(), 8, true, &out, t, [&](const Context&, int64_t& c) -> Result<int> {
    // The fifth attempt succeeds, which ends the loop after four reconnect lines.
    if (i == reached.size()) return 7;
    c = reached[i++];
    return status(StatusCode::Aborted, "x");
  });
  ASSERT_TRUE(r.ok());
  // The second line still says commit 3 although that attempt reached 0, since the line prints the
  // best count and not the latest.
  EXPECT_EQ("connection lost at commit 3 (x); reconnecting in 2s (retry 1 of 8)...\n"
            "connection lost at commit 3 (x); reconnecting in 4s (retry 2 of 8)...\n"
            "connection lost at commit 3 (x); reconnecting in 8s (retry 3 of 8)...\n"
            "connection lost at commit 5 (x); reconnecting in 2s (retry 1 of 8)...\n",
            out.str());
}

// Unavailable is retryable and retries remain, so it is the two published commits with resume off
// that end the run.
TEST(ImportWithRetriesTest, ResumeOffAfterProgressIsInterrupted) {
  std::vector<Clock::duration> waits;
  auto r = importWithRetries<int>(Context::Background(), 8, false, nullptr, recorded(&waits),
                                  [&](const Context&, int64_t& c) -> Result<int> {
                                    c = 2;
                                    return status(StatusCode::Unavailable, "gone");
                                  });
  ASSERT_FALSE(r.ok());
  auto coded = AsError(r.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ("import_interrupted", coded->Code);
  // The message embeds the full error text, hence the "rpc error" prefix, whereas reconnect lines
  // show only the status message.
  EXPECT_EQ("the connection dropped after 2 commit(s) were published: rpc error: code = Unavailable desc = gone",
            coded->Message);
  // The decision falls before the sleep, so no delay is recorded.
  EXPECT_TRUE(waits.empty());
}

TEST(RetryLocalImportCallTest, CountsPerCallAndStopsOnFinalErrors) {
  std::vector<Clock::duration> waits;
  importTiming t = recorded(&waits);
  std::vector<std::string> notes;
  notePrinter note = [&](const std::string& s) { notes.push_back(s); };
  int calls = 0;
  // Two failures use up both retries, with waits of 2 s and 4 s, and the third call succeeds, so
  // no error comes back.
  Err e = retryLocalImportCall(Context::Background(), 2, note, "publish commits 1-4", t, [&]() -> Err {
    return ++calls < 3 ? status(StatusCode::Unavailable, "busy") : Err();
  });
  EXPECT_FALSE(e);
  EXPECT_EQ((std::vector<std::string>{"publish commits 1-4 failed (busy); retrying in 2s (1/2)...",
                                      "publish commits 1-4 failed (busy); retrying in 4s (2/2)..."}),
            notes);
  calls = 0;
  // The comma operator counts the call and then returns the error. With 0 retries the first
  // failure comes back at once, its status code intact.
  e = retryLocalImportCall(Context::Background(), 0, note, "begin import", t,
                           [&]() -> Err { return ++calls, status(StatusCode::Unavailable, "busy"); });
  EXPECT_EQ(1, calls);
  EXPECT_EQ(StatusCode::Unavailable, StatusCodeOf(e));
  calls = 0;
  // InvalidArgument is not retryable, so one call is made although five retries are allowed.
  e = retryLocalImportCall(Context::Background(), 5, note, "begin import", t,
                           [&]() -> Err { return ++calls, status(StatusCode::InvalidArgument, "no"); });
  EXPECT_EQ(1, calls);
}

}  // namespace
}  // namespace tw::gitimport
