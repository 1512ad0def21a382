#include "mount/env.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/test_tmpdir.h"
#include "mount/commands.h"

namespace tw::mount {
namespace {

void writeConfig(const std::string& home, const std::string& token) {
  ::mkdir((home + "/.tarnwick").c_str(), 0700);
  std::ofstream(home + "/.tarnwick/config.json", std::ios::trunc)
      << "{\"server_addr\":\"127.0.0.1:1\",\"token\":\"" << token << "\"}\n";
}

void setModTime(const std::string& path, time_t secs) {
  timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// The configuration is read again only when its file changes: a rewrite that
// keeps size and time is not seen, a touch is.
TEST(UserConfigCache, ReadsAgainOnlyWhenTheFileChanges) {
  tw::testing::TempDir home;
  std::string path = home.path() + "/.tarnwick/config.json";
  cli::Runner r;
  r.Home = home.path();
  r.Env = std::map<std::string, std::string>{};
  userConfigCache cache(r);
  EXPECT_FALSE(cache.get().ok());

  writeConfig(home.path(), "tok-aaaa");
  setModTime(path, 1000000);
  auto cfg = cache.get();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Token, "tok-aaaa");

  writeConfig(home.path(), "tok-bbbb");
  setModTime(path, 1000000);
  EXPECT_EQ(cache.get()->Token, "tok-aaaa");
  setModTime(path, 2000000);
  EXPECT_EQ(cache.get()->Token, "tok-bbbb");
}

}  // namespace
}  // namespace tw::mount
