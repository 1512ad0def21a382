#include "mount/server.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/test_tmpdir.h"

namespace tw::mount {
namespace {

std::string fuseCode(const Err& e) {
  auto c = AsError(e);
  return c ? c->Code : "";
}

// A FUSE device that is missing or no device is "no FUSE"; one this user
// may not open is told apart, and names the device.
TEST(FuseDevice, MissingAndForbiddenAreToldApart) {
  // A character device that opens; a build without libfuse3 never serves.
  if (fuseDeviceError("/dev/null")) GTEST_SKIP() << "built without libfuse3";
  tw::testing::TempDir tmp;
  EXPECT_EQ(fuseCode(fuseDeviceError(tmp / "none")), "mount_unsupported");
  const std::string plain = tmp / "plain";
  ASSERT_FALSE(WriteAtomicFile(plain, "", 0600));
  EXPECT_EQ(fuseCode(fuseDeviceError(plain)), "mount_unsupported");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as another user";
  // As another user, the root-owned 0600 file cannot be opened.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    Err e = fuseDeviceError(plain);
    auto c = AsError(e);
    bool ok = c && c->Code == "fuse_not_permitted" &&
              c->Message == "tw mount needs FUSE, and this user may not open " + plain + ": permission denied" &&
              c->Hint.find("read and write access to " + plain) != std::string::npos;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tw::mount
