// A test hook: stopping the process at a chosen step of its work, so that a
// test can kill it exactly there.
#ifndef TW_BASE_TEST_PAUSE_H_
#define TW_BASE_TEST_PAUSE_H_

namespace tw {

// With TW_TEST_PAUSE_AT=<point>:<n> in the environment, the nth pass of
// `point` in this process writes "tw-test-pause: <point> <n>" on standard
// error and waits until the process is killed, or goes on when it is sent
// SIGCONT (a test that changes the workspace at that step). Without the
// variable it costs a comparison.
void TestPausePoint(const char* point);

}  // namespace tw

#endif  // TW_BASE_TEST_PAUSE_H_
