#include "workspace/status.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"

namespace tw::workspace {
namespace {

TEST(StatusTest, OfflineErrors) {
  struct Case {
    std::string name;
    Err err;
    bool offline;
  };
  const std::vector<Case> cases = {
      {"none", Err(), false},
      {"context deadline", Wrap(DeadlineExceeded(), "reading"), true},
      {"DeadlineExceeded", Err(StatusError(StatusCode::DeadlineExceeded, "slow")), true},
      {"Unavailable, wrapped", Wrap(Err(StatusError(StatusCode::Unavailable, "down")), "GetStack"), true},
      {"cancelled", Err(Canceled()), false},
      {"Cancelled status", Err(StatusError(StatusCode::Canceled, "stop")), false},
      {"PermissionDenied", Err(StatusError(StatusCode::PermissionDenied, "no")), false},
      {"plain", MakeError("boom"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOfflineError(c.err), c.offline) << c.name;
}

TEST(StatusTest, OfflineLimitSetting) {
  std::map<std::string, std::string> env;
  cli::Runner r;
  r.Env = env;
  EXPECT_EQ(offlineCallLimit(r), std::chrono::seconds(5));
  r.Env = std::map<std::string, std::string>{{"TW_OFFLINE_LIMIT", "250ms"}};
  EXPECT_EQ(offlineCallLimit(r), std::chrono::milliseconds(250));
  for (const char* bad : {"soon", "-1s", "0"}) {
    r.Env = std::map<std::string, std::string>{{"TW_OFFLINE_LIMIT", bad}};
    EXPECT_EQ(offlineCallLimit(r), std::chrono::seconds(5)) << bad;
  }
}

}  // namespace
}  // namespace tw::workspace
