// The self-update end-to-end fixture: the test server's release site with a
// folder of releases signed by a key made for the test, and stand-in
// programs to upgrade.
#ifndef TW_TESTS_E2E_SELFUPDATE_SELFUPDATE_E2E_H_
#define TW_TESTS_E2E_SELFUPDATE_SELFUPDATE_E2E_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/tw_fixture.h"
#include "selfupdate/release.h"
#include "server/release_build.h"
#include "server/release_site.h"

namespace tw::e2e {

namespace fs = std::filesystem;

class SelfUpdateE2E : public TwTest {
 protected:
  void SetUp() override {
    site_ = &testserver::ReleaseSiteOf(StartServer());
    ASSERT_FALSE(site_->Start());
    releases_ = MakeDir("releases");
    site_->SetFolder(releases_.string());
    auto key = testserver::MakeReleaseKey();
    ASSERT_TRUE(key) << key.error().Text();
    key_ = *key;
    SetEnv("TW_DOWNLOAD_BASE", site_->Base());
    SetEnv("TW_RELEASE_PUBLIC_KEY", key_.PublicHex());
  }

  testserver::ReleaseSite& site() { return *site_; }

  // Publishes `tag` (its stand-in reports `version`, the tag when empty).
  void Publish(const std::string& tag, const std::string& version = "") {
    testserver::ReleaseSpec spec;
    spec.tag = tag;
    spec.version = version;
    ASSERT_FALSE(testserver::PublishRelease(releases_.string(), spec, key_));
  }
  fs::path ReleaseFile(const std::string& tag, const std::string& name) const { return releases_ / tag / name; }
  void Overwrite(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }
  // Re-signs a release whose checksum list a test changed.
  void Resign(const std::string& tag) {
    auto list = tw::ReadFile(ReleaseFile(tag, "checksums.txt").string());
    ASSERT_TRUE(list);
    Overwrite(ReleaseFile(tag, "checksums.txt.sig"), *key_.Sign(*list));
  }

  // An executable file in a fresh folder.
  fs::path Program(const std::string& folder, const std::string& name, const std::string& content) {
    fs::path dir = MakeDir(folder);
    fs::create_directories(dir);
    fs::path p = dir / name;
    Overwrite(p, content);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  fs::path StandIn(const std::string& folder, const std::string& version) {
    return Program(folder, "tw", testserver::StandInProgram(version));
  }

  static std::string Asset() {
    return *selfupdate::ReleaseAsset(selfupdate::BuildOS(), selfupdate::BuildArch());
  }
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Slurp(const fs::path& p) { return tw::ReadFile(p.string()).value_or("<missing>"); }

  testserver::ReleaseKey key_;
  fs::path releases_;

 private:
  testserver::ReleaseSite* site_ = nullptr;
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_SELFUPDATE_SELFUPDATE_E2E_H_
