/*
 * Tests hidden input and terminal queries against a pseudo-terminal, so no real console is needed.
 * The fixture opens a connected pair: ReadPassword works on the device side while the test types
 * and collects the echo on the controller side. Since the read blocks, it runs on another thread
 * or in a child process, and the test watches the echo flag to learn when typing or signalling may
 * begin.
 */
#include "base/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace tw {
namespace {

// A pseudo-terminal pair: the test types on the controller side.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(controller_, 0);
    ASSERT_EQ(0, ::grantpt(controller_));
    ASSERT_EQ(0, ::unlockpt(controller_));
    // The device can be opened only after unlockpt, and O_NOCTTY keeps it from becoming the test
    // process's controlling terminal.
    device_ = ::open(::ptsname(controller_), O_RDWR | O_NOCTTY);
    ASSERT_GE(device_, 0);
  }
  void TearDown() override {
    ::close(device_);
    ::close(controller_);
  }
  void type(const std::string& s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), ::write(controller_, s.data(), s.size())); }
  // What the terminal echoed back, waiting briefly.
  std::string echoed() {
    std::string out;
    struct pollfd p = {controller_, POLLIN, 0};
    while (::poll(&p, 1, 50) > 0) {
      char buf[256];
      ssize_t n = ::read(controller_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
  bool echoOn() {
    struct termios t;
    EXPECT_EQ(0, ::tcgetattr(device_, &t));
    return t.c_lflag & ECHO;
  }
  int controller_ = -1, device_ = -1;
};

TEST_F(PtyTest, IsTerminal) {
  EXPECT_TRUE(IsTerminal(device_));
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  EXPECT_FALSE(IsTerminal(p[0]));
  EXPECT_EQ(0, TerminalWidth(p[0]));
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(IsTerminal(-1));
}

TEST_F(PtyTest, Width) {
  struct winsize ws {};
  ws.ws_col = 123;
  ws.ws_row = 40;
  ASSERT_EQ(0, ::ioctl(controller_, TIOCSWINSZ, &ws));
  EXPECT_EQ(123, TerminalWidth(device_));
}

TEST_F(PtyTest, ReadPasswordHidesInputAndRestoresEcho) {
  struct Case {
    const char* name;
    std::string typed;
    std::string want;
  };
  // The "\r" case ends its line because ReadPassword turns on ICRNL, which makes it a newline. In
  // "ab\bc\n" the backspace reaches ReadPassword as a byte and removes the b, leaving "ac".
  const Case cases[] = {
      {"plain", "s3cret\n", "s3cret"},
      {"carriage return", "tok\r", "tok"},
      {"backspace", "ab\bc\n", "ac"},
      {"empty line", "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(echoOn());
    auto reader = std::async(std::launch::async, [&] { return ReadPassword(device_); });
    // Wait until echo is off before typing, so nothing is echoed early.
    for (int i = 0; i < 200 && echoOn(); ++i) ::usleep(1000);
    type(c.typed);
    auto r = reader.get();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(c.want, *r);
    // An empty string is found in any text, so the empty case searches for a byte that was not
    // typed.
    EXPECT_EQ(std::string::npos, echoed().find(c.want.empty() ? "\x01" : c.want));
    EXPECT_TRUE(echoOn());
  }
}

TEST_F(PtyTest, ReadPasswordPromptsOnceEchoIsOff) {
  // Starts as true so that the test also fails if the prompt is never called.
  bool echoAtPrompt = true;
  auto reader = std::async(std::launch::async, [&] {
    return ReadPassword(device_, [&] {
      echoAtPrompt = echoOn();
      type("typed-right-after-the-prompt\n");
    });
  });
  auto r = reader.get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(echoAtPrompt);
  EXPECT_EQ("typed-right-after-the-prompt", *r);
  EXPECT_EQ(std::string::npos, echoed().find("typed-right"));
}

TEST_F(PtyTest, ReadPasswordEndOfInput) {
  auto reader = std::async(std::launch::async, [&] { return ReadPassword(device_); });
  for (int i = 0; i < 200 && echoOn(); ++i) ::usleep(1000);
  type("\x04");  // end of file at the start of a line
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("EOF", r.error().Text());
  EXPECT_TRUE(echoOn());
}

TEST_F(PtyTest, SignalDuringReadRestoresEchoAndStillEndsTheProcess) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)ReadPassword(device_);
    ::_exit(0);
  }
  // Echo belongs to the terminal, not to a process, so the parent sees the child's change.
  // ReadPassword installs its signal handlers before it turns echo off, so once echo is off
  // SIGTERM will meet the restoring handler.
  for (int i = 0; i < 2000 && echoOn(); ++i) ::usleep(1000);
  ASSERT_FALSE(echoOn());
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
  EXPECT_TRUE(echoOn());
}

TEST(ReadPassword, NotATerminal) {
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  // A pipe has no terminal mode, so the call fails at tcgetattr, before echo or signal handlers
  // are touched.
  auto r = ReadPassword(p[0]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("reading terminal mode: inappropriate ioctl for device", r.error().Text());
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace tw
