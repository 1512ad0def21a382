// TW_TEST_WAIT_SCALE: a number from 0 to 1 by which test runs of the binary
// shorten the real waits of polls and retries (sign-in flows, changeset
// submissions). Anything else, or unset, leaves them as they are.
#ifndef TW_CLI_TEST_WAIT_H_
#define TW_CLI_TEST_WAIT_H_

#include <chrono>
#include <string_view>

#include "cli/runner.h"

namespace tw::cli {

// The scale from the runner's environment; 1 when unset or invalid.
double testWaitScale(const Runner& r);
// The same from the variable's text, for code that sees the environment
// through a connection rather than a runner.
double testWaitScaleOf(std::string_view text);

// How long a --jq filter or a --template may run: textout's limit, or a
// shorter positive duration from TW_TEST_USER_CODE_LIMIT (a test hook, so a
// test of the limit does not wait the full time).
std::chrono::milliseconds userCodeTimeLimit(const Runner& r);

}  // namespace tw::cli

#endif  // TW_CLI_TEST_WAIT_H_
