/*
 * Turns two environment variables into a wait scale and a run limit for user code, falling back to
 * the default when the text is blank, malformed or out of range.
 */
#include "cli/test_wait.h"

#include <cstdlib>

#include "base/strings.h"
#include "base/time_format.h"
#include "textout/forked_frames.h"

namespace tw::cli {

double testWaitScale(const Runner& r) { return testWaitScaleOf(r.Getenv("TW_TEST_WAIT_SCALE")); }

double testWaitScaleOf(std::string_view textIn) {
  std::string text = TrimSpace(textIn);
  if (text.empty()) return 1;
  char* end = nullptr;
  // Text left after the number, as in "0.5s", makes the whole value invalid and gives 1.
  double v = std::strtod(text.c_str(), &end);
  // Only ever shortens waits.
  if (end != text.c_str() && *end == '\0' && v >= 0 && v <= 1) return v;
  return 1;
}

std::chrono::milliseconds userCodeTimeLimit(const Runner& r) {
  constexpr auto kLimit = textout::kUserCodeTimeLimit;
  std::string text = TrimSpace(r.Getenv("TW_TEST_USER_CODE_LIMIT"));
  if (text.empty()) return kLimit;
  auto d = ParseDuration(text);
  if (!d) return kLimit;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  // The cast drops fractions, so half a millisecond becomes 0 and gives the full limit.
  return ms.count() > 0 && ms < kLimit ? ms : kLimit;
}

}  // namespace tw::cli
