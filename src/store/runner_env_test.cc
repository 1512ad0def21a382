/*
 * Checks how the folder for lazy workspace state is chosen and that ids cannot lead out of it. The
 * tests pass a made-up home and variables through envWith, so the choice does not depend on the
 * machine, except where the home is looked up in the process itself; that case runs in a child
 * process.
 */
#include "store/runner_env.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/coded_error.h"

namespace tw::store {
namespace {

// The lambda holds its own copy of `vars`, so the result outlives the arguments. Names not in the
// map give "" and do not fall back to the process environment.
RunnerEnv envWith(std::string home, std::map<std::string, std::string> vars) {
  RunnerEnv env;
  env.homeDir = std::move(home);
  env.getenv = [vars](const std::string& n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
  return env;
}

TEST(MountsRoot, Choice) {
  EXPECT_EQ(mountsRoot(envWith("", {{"XDG_DATA_HOME", "/xdg"}})).value(), "/xdg/tarnwick/mounts");
  EXPECT_EQ(mountsRoot(envWith("/h", {{"XDG_DATA_HOME", "/xdg"}})).value(), "/h/.local/share/tarnwick/mounts");
  EXPECT_EQ(StateDir("/r", "0123456789abcdef"), "/r/0123456789abcdef");
  // In turn: uppercase digits, 15 characters, 17 characters, and a path that climbs upwards.
  for (const char* bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "../../../etc/x"}) {
    EXPECT_EQ(StateDir("/r", bad), "/r/_invalid_mount_id") << bad;
  }
  EXPECT_EQ(TwDir("/r", "0123456789abcdef"), "/r/0123456789abcdef/tw");
}

// Without a home folder the root is refused instead of falling under the
// current folder. A user without a password entry and without HOME has none.
TEST(MountsRoot, NoHomeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
  // Dropping root and unsetting HOME would spoil later tests, so a child does both and reports by
  // exit code: 2 for a failed setuid, 3 for a root that was given, 4 for a wrong error.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("HOME");
    if (::setuid(54321) != 0) ::_exit(2);
    auto root = mountsRoot(envWith("", {}));
    if (root) ::_exit(3);
    auto coded = AsError(root.error());
    ::_exit(coded && coded->Code == "home_unknown" ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tw::store
