// TW_TEST_WAIT_SCALE: a number from 0 to 1 by which test runs of the binary
// shorten the real waits of polls and retries (sign-in flows, changeset
// submissions). Anything else, or unset, leaves them as they are.
#ifndef TW_CLI_TEST_WAIT_H_
#define TW_CLI_TEST_WAIT_H_

#include "cli/runner.h"

namespace tw::cli {

// The scale from the runner's environment; 1 when unset or invalid.
double testWaitScale(const Runner& r);
// The same from the variable's text, for code that sees the environment
// through a connection rather than a runner.
double testWaitScaleOf(std::string_view text);

}  // namespace tw::cli

#endif  // TW_CLI_TEST_WAIT_H_
