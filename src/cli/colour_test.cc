/*
 * Checks the colour decision and diff colouring by table, and terminal detection against real
 * descriptors. The detection tests wrap a pipe and a pseudo-terminal in the stream buffer type the
 * code recognises, then try the process's own streams. Those buffers close their descriptor on
 * destruction, so the inner blocks decide when it is released.
 */
#include "cli/colour.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include <ext/stdio_filebuf.h>
#include <gtest/gtest.h>

namespace tw::cli {
namespace {

TEST(ColorAllowedTest, Table) {
  struct Case {
    const char* name;
    bool noColorFlag;
    std::string noColorEnv, term;
    bool console;
    bool want;
  };
  // Each refusing row spoils one condition of an otherwise accepted console, so a dropped
  // condition fails its own row.
  const Case cases[] = {
      {"console", false, "", "xterm-256color", true, true},
      {"console without TERM", false, "", "", true, true},
      {"flag", true, "", "xterm", true, false},
      {"NO_COLOR set", false, "1", "xterm", true, false},
      {"NO_COLOR any text", false, "0", "xterm", true, false},
      {"dumb terminal", false, "", "dumb", true, false},
      {"Dumb is not dumb", false, "", "Dumb", true, true},
      {"not a console", false, "", "xterm", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ColorAllowed(c.noColorFlag, c.noColorEnv, c.term, c.console));
  }
}

TEST(ColorUnifiedDiffTest, Table) {
  const std::string dim = "\x1b[2m", green = "\x1b[32m", red = "\x1b[31m", reset = "\x1b[0m";
  struct Case {
    const char* name;
    std::string in;
    bool enabled;
    std::string want;
  };
  // A carriage return belongs to the line and is coloured with it; only the newline stays outside.
  // Lines with no known prefix gain no sequences.
  const Case cases[] = {
      {"off is unchanged", "+a\n-b\n", false, "+a\n-b\n"},
      {"empty", "", true, ""},
      {"headers and hunks",
       "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n same\n",
       true,
       dim + "diff --git a/x b/x" + reset + "\n" + dim + "index 1..2 100644" + reset + "\n" + red + "--- a/x" + reset +
           "\n" + green + "+++ b/x" + reset + "\n" + dim + "@@ -1 +1 @@" + reset + "\n" + red + "-old" + reset + "\n" +
           green + "+new" + reset + "\n same\n"},
      {"no final newline", " a\n+b", true, " a\n" + green + "+b" + reset},
      {"other lines byte for byte", "\n\\ No newline at end of file\nBinary files differ\n", true,
       "\n\\ No newline at end of file\nBinary files differ\n"},
      {"crlf stays inside the line", "+a\r\n", true, green + "+a\r" + reset + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ColorUnifiedDiff(c.in, c.enabled));
  }
}

TEST(IsTerminalTest, StreamsThatAreNotTerminals) {
  std::ostringstream buffer;
  // A string buffer has no descriptor, which is the -1 case.
  EXPECT_EQ(-1, StreamFileDescriptor(buffer));
  EXPECT_FALSE(IsTerminal(buffer));

  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  {
    // A pipe has a valid descriptor without being a terminal, so the two answers must differ here.
    __gnu_cxx::stdio_filebuf<char> buf(fds[1], std::ios::out);
    std::ostream pipeStream(&buf);
    EXPECT_EQ(fds[1], StreamFileDescriptor(pipeStream));
    EXPECT_FALSE(IsTerminal(pipeStream));
  }
  // The descriptor form is visible beside the stream form.
  EXPECT_FALSE(IsTerminal(fds[0]));
  ::close(fds[0]);  // the stream buffer closed fds[1]
}

TEST(IsTerminalTest, PseudoTerminal) {
  int master = -1, slave = -1;
  // Skipped, not failed, where the system offers no pseudo-terminal.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  {
    // Owns slave from here on and closes it at the end of the block, so only master is closed by
    // hand.
    __gnu_cxx::stdio_filebuf<char> buf(slave, std::ios::out);
    std::ostream tty(&buf);
    EXPECT_TRUE(IsTerminal(tty));
  }
  ::close(master);
}

TEST(IsTerminalTest, ProcessStreamsUseTheirDescriptors) {
  EXPECT_EQ(1, StreamFileDescriptor(std::cout));
  EXPECT_EQ(2, StreamFileDescriptor(std::cerr));
  // Standard output may or may not be a terminal during a test run, so the system's own answer is
  // the expected value.
  EXPECT_EQ(::isatty(1) == 1, IsTerminal(std::cout));
}

}  // namespace
}  // namespace tw::cli
