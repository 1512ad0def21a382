#include "base/repo_code.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"

namespace tw {
namespace {

TEST(IsCredentialEnvName, Table) {
  for (const char* k :
       {"AWS_SECRET_ACCESS_KEY", "AWS_PROFILE", "GITHUB_TOKEN", "GH_TOKEN", "AZURE_CLIENT_SECRET", "NPM_TOKEN",
        "VAULT_TOKEN", "VAULT_ADDR", "OPENAI_API_KEY", "SSH_AUTH_SOCK", "TW_TOKEN", "TW_JOIN_TOKEN", "TW_API_KEY",
        "TARNWICK_TOKEN", "TARNWICK_API_KEY", "TARNWICK_JOIN_TOKEN", "DATABASE_URL", "GOOGLE_APPLICATION_CREDENTIALS",
        "DB_PASSWORD", "PGPASSWORD_FILE_X", "MY_SECRET_VALUE", "SECRET", "PASSWORD", "TOKEN", "STRIPE_APIKEY",
        "SMTP_PASSWD", "DEPLOY_PRIVATE_KEY", "CI_ACCESS_KEY_ID", "REGISTRY_CREDENTIALS", " tw_token ",
        "TW_SERVICE_PRIVATE_KEY_FILE"}) {
    EXPECT_TRUE(IsCredentialEnvName(k)) << k;
  }
  for (const char* k : {"HOME", "PATH", "LANG", "TW_SERVER_ADDR", "TARNWICK_SERVER_ADDR", "TOKENIZERS_PARALLELISM",
                        "KEEP_ME", "GITHUB_ACTIONS", "SECRETARY", "TOKEN_COUNT", "KEYBOARD", ""}) {
    EXPECT_FALSE(IsCredentialEnvName(k)) << k;
  }
  // The daemon's runtime rule: tw's own secrets only, the token allowance.
  EXPECT_TRUE(IsTwSecretEnvName("tw_token", false));
  EXPECT_FALSE(IsTwSecretEnvName("TW_TOKEN", true));
  EXPECT_TRUE(IsTwSecretEnvName("TARNWICK_RUNNER_TOKEN", true));
  EXPECT_FALSE(IsTwSecretEnvName("OPENAI_API_KEY", false));
}

TEST(RepoCodeEnv, DropsCredentialsAndGivesItsOwnHome) {
  std::vector<std::string> host = {"PATH=/bin",         "HOME=/home/alice", "GITHUB_TOKEN=ghp_x", "TMPDIR=/tmp",
                                   "=nameless",         "NOEQUALS",         "LANG=C",             "AWS_REGION=x",
                                   "TW_SERVER_ADDR=a:1", "SSH_AUTH_SOCK=/s"};
  EXPECT_EQ(RepoCodeEnv(host, "/run/h", "/run/t"),
            (std::vector<std::string>{"PATH=/bin", "LANG=C", "TW_SERVER_ADDR=a:1", "HOME=/run/h", "TMPDIR=/run/t"}));
}

TEST(RunDirs, PrivateAndRemovedWhateverTheRunLeft) {
  testing::TempDir parent;
  std::string root;
  {
    auto d = RunDirs::Make("tw-run-", parent.path());
    ASSERT_TRUE(d) << d.error().Text();
    root = d->root();
    EXPECT_EQ(root.rfind(parent.path() + "/tw-run-", 0), 0u) << root;
    for (const std::string& p : {root, d->home(), d->tmp()}) {
      struct stat st;
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    // A run that locks its owner out of a folder it made.
    std::filesystem::create_directories(d->home() + "/locked/deep");
    ASSERT_FALSE(WriteAtomicFile(d->home() + "/locked/deep/f", "x", 0400));
    ::chmod((d->home() + "/locked/deep").c_str(), 0500);
    ::chmod((d->home() + "/locked").c_str(), 0);
    RunDirs moved = std::move(*d);
    EXPECT_EQ(moved.root(), root);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(RemoveAllForce(root));  // gone already: no error

  auto bad = RunDirs::Make("x-", parent / "missing");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsNotExist(bad.error())) << bad.error().Text();
}

}  // namespace
}  // namespace tw
