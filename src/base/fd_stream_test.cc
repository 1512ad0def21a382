/*
 * Writes through a std::ostream over FdOutBuf and then looks at what reached the descriptor: a
 * temporary file shows when text is held back or written out, and a device that is always full
 * shows that the first error is kept.
 */
#include "base/fd_stream.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"

namespace tw {
namespace {

TEST(FdOutBufTest, BuffersUntilAFlushOrALineEnd) {
  for (bool lineBuffered : {false, true}) {
    SCOPED_TRACE(lineBuffered);
    char path[] = "/tmp/tw-fdbuf-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    {
      FdOutBuf buf(fd, lineBuffered, path);
      std::ostream out(&buf);
      out << "one" << '\n' << "two";
      EXPECT_EQ(lineBuffered ? "one\n" : "", ReadFile(path).value());
      // Seven bytes, or three when line buffered, are still pending and this block exceeds the
      // buffer, so they must be written first or the order would break.
      out << std::string(100000, 'x');  // larger than the buffer
      out.flush();
      EXPECT_EQ("one\ntwo" + std::string(100000, 'x'), ReadFile(path).value());
      EXPECT_TRUE(out.good());
      EXPECT_FALSE(buf.error());
    }
    ::close(fd);
    ::unlink(path);
  }
}

TEST(FdOutBufTest, KeepsTheReasonOfAFailedWrite) {
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  FdOutBuf buf(fd, false, "/dev/stdout");
  std::ostream out(&buf);
  out << std::string(200000, 'x');  // fails on the way, not only at the end
  out << "more";
  out.flush();
  EXPECT_FALSE(out.good());
  EXPECT_EQ(ENOSPC, FileErrno(buf.error()));
  EXPECT_EQ("write /dev/stdout: no space left on device", buf.error().Text());
  ::close(fd);
}

}  // namespace
}  // namespace tw
