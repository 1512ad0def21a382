// tw upgrade through the real binary against the release site, always on
// stand-in programs named with --path.
#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/selfupdate/selfupdate_e2e.h"

namespace tw::e2e {
namespace {

class UpgradeE2E : public SelfUpdateE2E {
 protected:
  void SetUp() override {
    SelfUpdateE2E::SetUp();
    Publish("v1.1.0");
    site().SetLatest("v1.1.0");
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : site().Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(UpgradeE2E, CheckReportsInTextAndJSON) {
  struct Case {
    std::string installed, want;
  };
  std::vector<Case> cases = {
      {"v1.0.0", "tw v1.0.0 is installed; v1.1.0 is available. Run tw upgrade.\n"},
      {"v1.1.0", "tw v1.1.0 is the latest release\n"},
      {"1.1.0", "tw 1.1.0 is the latest release\n"},
      {"v2.0.0", "tw v2.0.0 is the latest release\n"},  // newer than the latest release
  };
  for (const auto& c : cases) {
    fs::path tw = StandIn("check-" + c.installed, c.installed);
    RunResult r = Tw({"upgrade", "--check", "--path", tw.string()});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(Slurp(tw), testserver::StandInProgram(c.installed));
  }
  fs::path tw = StandIn("check-json", "v1.0.0");
  RunResult r = Tw({"upgrade", "--check", "--force", "--json", "--path", tw.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  auto doc = ParseJSON(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(*doc, Json::parse(R"({"current":"v1.0.0","latest":"v1.1.0","target":"v1.1.0","path":")" +
                              fs::canonical(tw).string() + R"(","upgraded":false,"up_to_date":false})"));
  // Reports only: --check wins over --force, and nothing was downloaded.
  for (const auto& t : Targets()) EXPECT_EQ(t.rfind("HEAD /releases/", 0), 0u) << t;

  // This program itself is a development build.
  RunResult self = Tw({"upgrade", "--check"});
  EXPECT_EQ(self.exitCode, 0) << self.Describe();
  EXPECT_EQ(self.out, "tw dev is installed; v1.1.0 is available. Run tw upgrade.\n");
}

TEST_F(UpgradeE2E, InstallsTheLatestAndKeepsTheOldOne) {
  fs::path tw = StandIn("install", "v1.0.0");
  fs::path real = fs::canonical(tw);
  RunResult r = Tw({"upgrade", "--path", tw.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "upgraded tw v1.0.0 -> v1.1.0 (" + real.string() + ")\n");
  EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.1.0"));
  EXPECT_EQ(Slurp(real.string() + ".old"), testserver::StandInProgram("v1.0.0"));
  EXPECT_EQ(Names(tw.parent_path()), (std::vector<std::string>{"tw", "tw.old"}));
  EXPECT_EQ(Targets(), (std::vector<std::string>{"HEAD /releases/latest", "HEAD /releases/tag/v1.1.0",
                                                 "GET /releases/download/v1.1.0/checksums.txt",
                                                 "GET /releases/download/v1.1.0/checksums.txt.sig",
                                                 "GET /releases/download/v1.1.0/" + Asset()}));

  RunResult again = Tw({"upgrade", "--path", tw.string()});
  EXPECT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(again.out, "tw v1.1.0 is already installed\n");

  // JSON after an installation; --quiet does not silence it.
  fs::path other = StandIn("install-json", "v0.1.0");
  RunResult j = Tw({"upgrade", "--quiet", "--json", "--path", other.string()});
  ASSERT_EQ(j.exitCode, 0) << j.Describe();
  auto doc = ParseJSON(j.out);
  ASSERT_TRUE(doc) << j.out;
  EXPECT_EQ((*doc)["upgraded"], true);
  EXPECT_EQ((*doc)["up_to_date"], true);
  EXPECT_EQ((*doc)["current"], "v0.1.0");

  fs::path quiet = StandIn("install-quiet", "v0.1.0");
  RunResult q = Tw({"upgrade", "--quiet", "--path", quiet.string()});
  EXPECT_EQ(q.exitCode, 0) << q.Describe();
  EXPECT_EQ(q.out + q.err, "");
  EXPECT_EQ(Slurp(quiet), testserver::StandInProgram("v1.1.0"));
}

TEST_F(UpgradeE2E, ChosenVersions) {
  Publish("v0.9.0");
  fs::path tw = StandIn("chosen", "v1.0.0");
  std::string real = fs::canonical(tw).string();
  RunResult down = Tw({"upgrade", "--version", " v0.9.0 ", "--path", tw.string()});
  ASSERT_EQ(down.exitCode, 0) << down.Describe();
  EXPECT_EQ(down.out, "downgraded tw v1.0.0 -> v0.9.0 (" + real + ")\n");

  fs::path plain = StandIn("chosen-plain", "1.1.0");
  RunResult same = Tw({"upgrade", "--version", "v1.1.0", "--path", plain.string()});
  EXPECT_EQ(same.exitCode, 0) << same.Describe();
  EXPECT_EQ(same.out, "tw 1.1.0 is already installed\n");
  RunResult again = Tw({"upgrade", "--version", "v1.1.0", "--force", "--path", plain.string()});
  EXPECT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(again.out, "reinstalled tw 1.1.0 -> v1.1.0 (" + fs::canonical(plain).string() + ")\n");
  EXPECT_EQ(Slurp(plain), testserver::StandInProgram("v1.1.0"));

  // --check with --version speaks of the named tag and names the latest.
  fs::path check = StandIn("chosen-check", "v1.0.0");
  RunResult c = Tw({"upgrade", "--check", "--version", "v0.9.0", "--path", check.string()});
  EXPECT_EQ(c.exitCode, 0) << c.Describe();
  EXPECT_EQ(c.out,
            "tw v1.0.0 is installed; v0.9.0 can be installed with tw upgrade --version v0.9.0\n"
            "the latest release is v1.1.0\n");

  // A named release installs even when the latest link is down.
  site().SetRule("/releases/latest", {.status = 500});
  fs::path down2 = StandIn("chosen-nolatest", "v1.0.0");
  RunResult n = Tw({"upgrade", "--json", "--version", "v0.9.0", "--path", down2.string()});
  ASSERT_EQ(n.exitCode, 0) << n.Describe();
  auto doc = ParseJSON(n.out);
  ASSERT_TRUE(doc) << n.out;
  EXPECT_EQ((*doc)["latest"], "");
  EXPECT_EQ((*doc)["upgraded"], true);
  EXPECT_EQ((*doc)["up_to_date"], false);
}

// A final release stays when the site's latest is a pre-release of the same
// or an older version; --version still installs one, and a pre-release or a
// development build moves on to it.
TEST_F(UpgradeE2E, AFinalReleaseIsNotReplacedByAPreRelease) {
  Publish("v1.1.0-rc.1");
  site().SetLatest("v1.1.0-rc.1");
  struct Case {
    std::string installed, out;
    bool installs;
  };
  const Case cases[] = {
      {"v1.1.0", "tw v1.1.0 is already installed\n", false},
      {"v1.2.0", "tw v1.2.0 is already installed\n", false},
      {"v1.1.0-rc.0", "upgraded tw v1.1.0-rc.0 -> v1.1.0-rc.1 (", true},
      {"v1.0.0", "upgraded tw v1.0.0 -> v1.1.0-rc.1 (", true},  // an older final: the rc is newer
      {"dev", "upgraded tw dev -> v1.1.0-rc.1 (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    fs::path tw = StandIn("pre-" + c.installed, c.installed);
    RunResult r = Tw({"upgrade", "--path", tw.string()});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(Slurp(tw), testserver::StandInProgram(c.installs ? "v1.1.0-rc.1" : c.installed));
  }
  fs::path check = StandIn("pre-check", "v1.1.0");
  RunResult c = Tw({"upgrade", "--check", "--path", check.string()});
  EXPECT_EQ(c.out, "tw v1.1.0 is the latest release\n");
  RunResult asked = Tw({"upgrade", "--version", "v1.1.0-rc.1", "--path", check.string()});
  ASSERT_EQ(asked.exitCode, 0) << asked.Describe();
  EXPECT_EQ(Slurp(check), testserver::StandInProgram("v1.1.0-rc.1"));
}

// What an interrupted upgrade left beside the program goes at the next
// upgrade; the file of an upgrade still running (its lock held) stays.
TEST_F(UpgradeE2E, StaleTemporaryFilesOfDeadUpgradesAreRemoved) {
  fs::path tw = StandIn("stale", "v1.0.0");
  fs::path dir = tw.parent_path();
  Overwrite(dir / ".tw-upgrade-a1B2c3", "half a program");
  Overwrite(dir / ".tw-upgrade-live01", "being written");
  fs::create_directory(dir / ".tw-upgrade-dir");
  UniqueFd held(::open((dir / ".tw-upgrade-live01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(0, ::flock(held.get(), LOCK_EX));
  RunResult r = Tw({"upgrade", "--path", tw.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Names(dir), (std::vector<std::string>{".tw-upgrade-dir", ".tw-upgrade-live01", "tw", "tw.old"}));
  EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.1.0"));
}

TEST_F(UpgradeE2E, TargetsThatDoNotRunOrDoNotExist) {
  fs::path text = Program("notrun", "tw", "not a program\n");
  RunResult r = Tw({"upgrade", "--path", text.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "upgraded tw unknown -> v1.1.0 (" + fs::canonical(text).string() + ")\n");

  std::string missing = (MakeDir("missing") / "tw").string();
  RunResult m = Tw({"upgrade", "--path", missing});
  EXPECT_EQ(m.exitCode, 1) << m.Describe();
  EXPECT_EQ(m.err, "find " + missing + ": lstat " + missing + ": no such file or directory\n");
}

TEST_F(UpgradeE2E, RefusalsBeforeAnyRequest) {
  fs::path tw = StandIn("refuse", "v1.0.0");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    EnvMap env;
    std::string err;
  };
  std::vector<Case> cases = {
      {"argument", {"upgrade", "now"}, {},
       "unexpected arguments: now\nhint: Usage: tw upgrade [--check] [--version <tag>] [--force]\n"},
      {"tag without v", {"upgrade", "--version", "1.1.0", "--path", tw.string()}, {},
       "invalid release version \"1.1.0\": tag \"1.1.0\" must match vMAJOR.MINOR.PATCH\n"
       "hint: Pass a release tag such as v0.4.0.\n"},
      {"plaintext base", {"upgrade", "--path", tw.string()}, {{"TW_DOWNLOAD_BASE", "http://example.com/tw/"}},
       "invalid release download base \"http://example.com/tw\": https is required for non-loopback release hosts\n"
       "hint: Use an https:// release base URL.\n"},
      {"ftp base", {"upgrade", "--check"}, {{"TW_DOWNLOAD_BASE", "ftp://127.0.0.1/x"}},
       "invalid release download base \"ftp://127.0.0.1/x\": unsupported scheme \"ftp\"\n"
       "hint: Use an https:// release base URL.\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Tw(c.args, {.env = c.env});
    EXPECT_EQ(r.exitCode, 1) << c.name << ": " << r.Describe();
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  EXPECT_TRUE(site().Requests().empty());
  EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.0.0"));
}

TEST_F(UpgradeE2E, EachFailureLeavesTheTargetAsItWas) {
  const std::string asset = Asset();
  const std::string sigHint = "hint: The release checksums signature could not be verified; nothing was installed.\n";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string err;
    bool archiveAsked;
  };
  auto otherTarGz = testserver::TarGz({{"tw", testserver::StandInProgram("v1.1.0") + "# changed\n"}});
  std::vector<Case> cases = {
      {"no key", [&] { UnsetEnv("TW_RELEASE_PUBLIC_KEY"); },
       "no release public key is configured, so no release can be verified or installed\n", false},
      {"short key", [&] { SetEnv("TW_RELEASE_PUBLIC_KEY", key_.PublicHex().substr(2)); },
       "invalid release public key: expected 32-byte Ed25519 public key, got 31 bytes\n", false},
      {"no checksums", [&] { fs::remove(ReleaseFile("v1.1.0", "checksums.txt")); },
       "download v1.1.0 checksums: 404 Not Found\n", false},
      {"no signature", [&] { fs::remove(ReleaseFile("v1.1.0", "checksums.txt.sig")); },
       "download v1.1.0 checksums signature: 404 Not Found\n" + sigHint, false},
      {"huge signature", [&] { Overwrite(ReleaseFile("v1.1.0", "checksums.txt.sig"), std::string(4097, 'a')); },
       "download v1.1.0 checksums signature: download is too large\n" + sigHint, false},
      {"another key", [&] {
         auto other = testserver::MakeReleaseKey();
         Overwrite(ReleaseFile("v1.1.0", "checksums.txt.sig"), *other->Sign(Slurp(ReleaseFile("v1.1.0", "checksums.txt"))));
       },
       "checksums.txt signature verification failed\n" + sigHint, false},
      {"list changed after signing", [&] {
         std::string list = Slurp(ReleaseFile("v1.1.0", "checksums.txt"));
         list[0] = list[0] == 'a' ? 'b' : 'a';
         Overwrite(ReleaseFile("v1.1.0", "checksums.txt"), list);
       },
       "checksums.txt signature verification failed\n" + sigHint, false},
      {"no archive", [&] { fs::remove(ReleaseFile("v1.1.0", asset)); },
       "download v1.1.0 " + asset + ": 404 Not Found\nhint: Check the version with tw upgrade --check.\n", true},
      {"archive fails", [&] { site().SetRule("/releases/download/v1.1.0/" + asset, {.status = 500}); },
       "download v1.1.0 " + asset + ": 500 Internal Server Error\nhint: Check the version with tw upgrade --check.\n",
       true},
      {"archive replaced", [&] { Overwrite(ReleaseFile("v1.1.0", asset), otherTarGz); },
       "checksum mismatch for " + asset + "\nhint: The download was damaged or tampered with; nothing was installed.\n",
       true},
      {"asset not listed", [&] {
         Overwrite(ReleaseFile("v1.1.0", "checksums.txt"), testserver::Sha256Hex("x") + "  tw_other.tar.gz\n");
         Resign("v1.1.0");
       },
       "no checksum for " + asset + "\nhint: The download was damaged or tampered with; nothing was installed.\n", true},
      {"archive without tw", [&] {
         std::string archive = testserver::TarGz({{"bin/tw", "", '5'}, {"bin/twx", "x"}});
         Overwrite(ReleaseFile("v1.1.0", asset), archive);
         Overwrite(ReleaseFile("v1.1.0", "checksums.txt"), testserver::Sha256Hex(archive) + "  " + asset + "\n");
         Resign("v1.1.0");
       },
       asset + " has no tw\n", true},
      {"program of another version", [&] { Publish("v1.1.0", "v9.0.0"); },
       "the downloaded tw is v9.0.0, not v1.1.0\nhint: Nothing was installed.\n", true},
      {"no latest release", [&] { site().SetLatest(""); },
       "could not find the latest release: " + site().Base() +
           "/latest: 404 Not Found\nhint: Check your network, or pass --version <tag>.\n",
       false},
  };
  for (const auto& c : cases) {
    Publish("v1.1.0");
    site().SetLatest("v1.1.0");
    site().ClearRules();
    site().ClearRequests();
    SetEnv("TW_RELEASE_PUBLIC_KEY", key_.PublicHex());
    c.setup();
    fs::path tw = StandIn("fail-" + std::to_string(&c - cases.data()), "v1.0.0");
    RunResult r = Tw({"upgrade", "--path", tw.string()});
    EXPECT_EQ(r.exitCode, 1) << c.name << ": " << r.Describe();
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.0.0")) << c.name;
    EXPECT_EQ(Names(tw.parent_path()), std::vector<std::string>{"tw"}) << c.name;
    bool asked = false;
    for (const auto& t : Targets()) asked = asked || t == "GET /releases/download/v1.1.0/" + asset;
    EXPECT_EQ(asked, c.archiveAsked) << c.name;
  }

  // A coded failure as the JSON error document.
  site().SetLatest("v1.1.0");
  UnsetEnv("TW_RELEASE_PUBLIC_KEY");
  fs::path tw = StandIn("fail-json", "v1.0.0");
  RunResult r = Tw({"upgrade", "--json", "--path", tw.string()});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  auto doc = ParseJSON(r.err);
  ASSERT_TRUE(doc) << r.err;
  EXPECT_EQ((*doc)["error"]["code"], "invalid_release_key");
}

TEST_F(UpgradeE2E, HomebrewInstallations) {
  fs::path tw = StandIn("brew/Cellar/tarnwick/1.0.0/bin", "v1.0.0");
  RunResult check = Tw({"upgrade", "--check", "--path", tw.string()});
  EXPECT_EQ(check.exitCode, 0) << check.Describe();
  EXPECT_EQ(check.out, "tw v1.0.0 is installed; v1.1.0 is available. Run tw upgrade.\n");

  RunResult r = Tw({"upgrade", "--path", tw.string()});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "this tw was installed with Homebrew (" + fs::canonical(tw).string() +
                       "), which tw no longer supports\nhint: Homebrew no longer gets tw releases: run brew uninstall "
                       "tarnwick, then curl -fsSL https://releases.tarnwick.com/install.sh | sh\n");
  EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.0.0"));

  fs::path current = StandIn("brew2/Cellar/tarnwick/1.1.0/bin", "v1.1.0");
  RunResult none = Tw({"upgrade", "--path", current.string()});
  EXPECT_EQ(none.exitCode, 0) << none.Describe();
  EXPECT_EQ(none.out, "tw v1.1.0 is already installed\n");
}

}  // namespace
}  // namespace tw::e2e
