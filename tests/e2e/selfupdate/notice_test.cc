// The daily update notice and the update line of `tw version`, through
// tw-versioned (this program built as release v1.5.0) against the release
// site.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "e2e/selfupdate/selfupdate_e2e.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

// The text starts with a newline and is compared byte for byte: AnnouncesOnceADay matches it with
// the end of stderr and FollowsAFailedCommand with its beginning.
const std::string kNotice = "\ntw v1.6.0 is available (this is v1.5.0). Run tw upgrade to install it.\n";

// The site offers v1.6.0 to a program that calls itself v1.5.0, so a notice is due unless a test's
// record, environment or arguments prevent it. The tests judge by three traces: the text on
// stderr, the number of requests for the latest link, and the record file under the test's home.
class NoticeE2E : public SelfUpdateE2E {
 protected:
  void SetUp() override {
    // The base must run first, because site() dereferences a pointer that the base SetUp fills.
    SelfUpdateE2E::SetUp();
    site().SetLatest("v1.6.0");
  }
  fs::path Record() const { return home() / ".tarnwick" / "update-check.json"; }
  void WriteRecord(const std::string& content) {
    // Overwrite opens a plain stream, which creates no folders, so the parent has to exist before
    // the write.
    fs::create_directories(Record().parent_path());
    Overwrite(Record(), content);
  }
  // The offset is signed: At(-25h) lies in the past and At(1h) in the future. It is applied when a
  // table is built, not when its row runs, so the rows use whole hours that a slow run hardly
  // shifts.
  static std::string At(std::chrono::hours from) { return FormatRFC3339Nano(Now() + from); }
  // The arguments and environment are the fixture's usual ones; only the program path is swapped
  // for the release build.
  RunResult V(const std::vector<std::string>& args, const RunOptions& opts = {}) {
    Command cmd = TwCommand(args, opts);
    cmd.program = BuildDir() / "tests" / "tw-versioned";
    return Run(cmd);
  }
  // A function that returns a value cannot use ASSERT, so a failed start is recorded as a test
  // failure and an empty result goes back to the caller, whose own checks then still run.
  RunResult Run(const Command& cmd) {
    auto r = RunCommand(cmd);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return {};
    }
    EXPECT_FALSE(r->timedOut) << r->Describe();
    return *r;
  }
  size_t Lookups() {
    size_t n = 0;
    // Each comparison adds 0 or 1. The whole target has to match, so requests for a tag's page or
    // a download do not count. The number grows until a test clears the requests.
    for (const auto& r : site().Requests()) n += r.target == "/releases/latest";
    return n;
  }
  // The phrase leaves out the newer tag, so a notice for an unexpected tag, such as a pre-release,
  // is found as well.
  bool HasNotice(const RunResult& r) const { return r.err.find("is available (this is v1.5.0)") != std::string::npos; }
};

TEST_F(NoticeE2E, AnnouncesOnceADay) {
  RunResult r = V({"alias", "list"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  // The sizes are unsigned: with a shorter stderr the subtraction below would wrap around and
  // substr would throw, so the length is asserted first.
  ASSERT_GE(r.err.size(), kNotice.size()) << r.Describe();
  EXPECT_EQ(r.err.substr(r.err.size() - kNotice.size()), kNotice);
  EXPECT_EQ(Lookups(), 1u);
  auto rec = ReadJSONFile(Record().string());
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ((*rec)["latest"], "v1.6.0");
  auto at = ParseRFC3339((*rec)["checked_at"].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_LT(std::chrono::abs(Now() - *at), 1min);
  // The mask also keeps the set-id and sticky bits, so equality demands exactly owner read and
  // write and nothing else.
  EXPECT_EQ(fs::status(Record()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(Record().parent_path()).permissions() & fs::perms::all, fs::perms(0700));

  RunResult again = V({"alias", "list"});
  // The record now names v1.6.0, yet nothing is printed: the notice goes with a lookup, not with
  // what a fresh record holds.
  EXPECT_FALSE(HasNotice(again)) << again.Describe();
  EXPECT_EQ(Lookups(), 1u);

  // A newer pre-release is not announced: it is installed only by name.
  fs::remove(Record());
  site().SetLatest("v1.6.0-rc.1");
  RunResult pre = V({"alias", "list"});
  EXPECT_EQ(pre.err, "") << pre.Describe();
  EXPECT_EQ(Lookups(), 2u);
  // With v1.6.0 back as the latest, the silence of the next run can only come from the 500 answer
  // and not from the pre-release.
  site().SetLatest("v1.6.0");

  // A failed lookup is recorded too, and closes the day as well.
  fs::remove(Record());
  site().SetRule("/releases/latest", {.status = 500});
  RunResult failed = V({"alias", "list"});
  EXPECT_FALSE(HasNotice(failed));
  rec = ReadJSONFile(Record().string());
  ASSERT_TRUE(rec);
  // The key must be there with an empty string; a missing key would read as null and fail this
  // comparison.
  EXPECT_EQ((*rec)["latest"], "");
  V({"alias", "list"});
  // The requests are not cleared in this test: the first run, the pre-release run and the failed
  // run made one each, and the last run added none.
  EXPECT_EQ(Lookups(), 3u);
}

TEST_F(NoticeE2E, RecordsDecideWhetherToAsk) {
  struct Case {
    std::string name;
    std::optional<std::string> record;
    bool asks;
  };
  // The ages lie on both sides of the limits: 2 hours is fresh and 25 hours is stale. A time one
  // hour ahead still counts as recent, but three days ahead does not, so a record written under a
  // wrong clock does not silence the check until that date.
  std::vector<Case> cases = {
      {"two hours old", R"({"checked_at":")" + At(-2h) + R"(","latest":"v1.5.0"})", false},
      {"25 hours old", R"({"checked_at":")" + At(-25h) + R"(","latest":"v1.5.0"})", true},
      {"missing", std::nullopt, true},
      {"malformed", "{\"checked_at\":", true},
      {"no time", R"({"latest":"v1.6.0"})", true},
      {"an hour ahead", R"({"checked_at":")" + At(1h) + R"(","latest":""})", false},
      {"three days ahead", R"({"checked_at":")" + At(72h) + R"(","latest":""})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the record left by the row before would decide the outcome of rows such as
    // "missing".
    fs::remove(Record());
    if (c.record) WriteRecord(*c.record);
    site().ClearRequests();
    RunResult r = V({"alias", "list"});
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.Describe();
    EXPECT_EQ(Lookups(), c.asks ? 1u : 0u) << c.name;
    // Asking and announcing go together here, since the answer is v1.6.0 whatever tag the old
    // record held.
    EXPECT_EQ(HasNotice(r), c.asks) << c.name << ": " << r.Describe();
  }
}

TEST_F(NoticeE2E, WhenACheckIsWanted) {
  struct Case {
    std::vector<std::string> args;
    EnvMap env;
    bool asks;
    size_t ownLookups = 0;  // what the command asks itself (doctor's release check)
  };
  // Some rows are easy to misread: "false" turns the check off just as "1" does, while "0" and
  // blanks leave it on, and --quiet=true still asks although --quiet does not.
  std::vector<Case> cases = {
      {{"alias", "list"}, {{"TW_NO_UPDATE_CHECK", "1"}}, false},
      {{"alias", "list"}, {{"TW_NO_UPDATE_CHECK", "true"}}, false},
      {{"alias", "list"}, {{"TW_NO_UPDATE_CHECK", "false"}}, false},
      {{"alias", "list"}, {{"TW_NO_UPDATE_CHECK", "0"}}, true},
      {{"alias", "list"}, {{"TW_NO_UPDATE_CHECK", "  "}}, true},
      {{"alias", "list", "--json"}, {}, false},
      {{"--format", "json", "alias", "list"}, {}, false},
      {{"alias", "list", "--jq", ".x"}, {}, false},
      {{"alias", "list", "--quiet"}, {}, false},
      {{"alias", "list", "--quiet=true"}, {}, true},
      {{"help"}, {}, false},
      {{"schema"}, {}, false},
      {{"completion", "bash"}, {}, false},
      {{"__complete", "al"}, {}, false},
      {{"doctor"}, {}, false, 1},
      {{"upgrade", "now"}, {}, false},
      {{"version", "--json"}, {}, false},
      {{"hv"}, {}, false},  // an alias of `help`
      {{"--verbose"}, {}, true},
      {{"no-such-command"}, {}, true},
  };
  // The alias has to exist before the "hv" row runs; the check is off so that this preparation
  // asks nothing.
  ASSERT_EQ(V({"alias", "set", "hv", "help"}, {.env = {{"TW_NO_UPDATE_CHECK", "1"}}}).exitCode, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    fs::remove(Record());
    site().ClearRequests();
    RunResult r = V(c.args, {.env = c.env});
    std::string name = Join(c.args, " ");
    // For doctor this is 0 + 1: its own request is counted, but it must bring neither a notice nor
    // a record.
    EXPECT_EQ(Lookups(), (c.asks ? 1u : 0u) + c.ownLookups) << name << ": " << r.Describe();
    EXPECT_EQ(HasNotice(r), c.asks) << name << ": " << r.Describe();
    // A command that skips the check must not write the record either, or it would use up the
    // day's notice without showing it.
    EXPECT_EQ(fs::exists(Record()), c.asks) << name;
  }
}

TEST_F(NoticeE2E, FollowsAFailedCommand) {
  RunResult r = V({"alias", "set", "only-a-name"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // The notice comes after the command, before the frame reports its error.
  EXPECT_EQ(r.err, kNotice + "expected 2 argument(s), got 1\nhint: Usage: tw alias set <name> '<command>'\n");
}

TEST_F(NoticeE2E, ALateAnswerIsDropped) {
  // The answer names a newer tag and would bring a notice if it came in time; only the delay of
  // 5000 ms stands in the way.
  site().SetRule("/releases/latest", {.status = 302, .location = "/releases/tag/v1.6.0", .delayMs = 5000});
  auto start = std::chrono::steady_clock::now();
  RunResult r = V({"alias", "list"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(HasNotice(r)) << r.Describe();
  EXPECT_LT(took, 3s);  // the 3 s lookup was not waited for
  // The request did go out, so the command started the lookup and left without it.
  EXPECT_EQ(Lookups(), 1u);
  EXPECT_FALSE(fs::exists(Record()));  // ended before the lookup: nothing recorded, the next command asks again
}

TEST_F(NoticeE2E, DevelopmentBuildsNeverAsk) {
  // Tw runs the ordinary build instead of tw-versioned, against the same site with the same newer
  // release.
  RunResult r = Tw({"alias", "list"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  RunResult v = Tw({"version"});
  EXPECT_EQ(v.out.find("update:"), std::string::npos);
  EXPECT_EQ(Lookups(), 0u);
  EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(NoticeE2E, NoHomeNoRecord) {
  // The working folder is a known one, so a record path that became relative without HOME would
  // show up there in the last check.
  Command cmd = TwCommand({"alias", "list"}, {.cwd = MakeDir("work")});
  cmd.program = BuildDir() / "tests" / "tw-versioned";
  cmd.env.erase("HOME");
  RunResult r = Run(cmd);
  EXPECT_FALSE(HasNotice(r)) << r.Describe();
  EXPECT_EQ(Lookups(), 0u);
  EXPECT_FALSE(fs::exists(MakeDir("work") / ".tarnwick"));
}

TEST_F(NoticeE2E, HomebrewInstruction) {
  // The Cellar path is what changes the instruction: the same program run from the build folder is
  // told to run tw upgrade.
  fs::path bin = MakeDir("brew/Cellar/tarnwick/1.5.0/bin");
  fs::copy_file(BuildDir() / "tests" / "tw-versioned", bin / "tw");
  Command cmd = TwCommand({"alias", "list"});
  cmd.program = bin / "tw";
  RunResult r = Run(cmd);
  EXPECT_NE(r.err.find("\ntw v1.6.0 is available (this is v1.5.0). Run brew uninstall tarnwick, then curl -fsSL "
                       "https://releases.tarnwick.com/install.sh | sh (Homebrew no longer gets tw releases) to install "
                       "it.\n"),
            std::string::npos)
      << r.Describe();
}

TEST_F(NoticeE2E, VersionUpdateLine) {
  struct Case {
    std::string name;
    std::optional<std::string> record;
    std::vector<std::string> args;
    EnvMap env;
    size_t lookups;
    bool line;
  };
  // Lookups and line vary independently. A fresh record naming v1.6.0 gives the line with no
  // request, while the one 30 hours old names v1.5.0 and still leads to the line, because one
  // request brings the newer tag.
  std::vector<Case> cases = {
      {"fresh record names a newer tag", R"({"checked_at":")" + At(-1h) + R"(","latest":"v1.6.0"})", {"version"}, {}, 0,
       true},
      {"fresh record names this tag", R"({"checked_at":")" + At(-1h) + R"(","latest":"v1.5.0"})", {"version"}, {}, 0,
       false},
      {"fresh record names a newer pre-release", R"({"checked_at":")" + At(-1h) + R"(","latest":"v1.6.0-rc.1"})",
       {"version"}, {}, 0, false},
      {"fresh record holds no tag", R"({"checked_at":")" + At(-1h) + R"(","latest":"latest"})", {"version"}, {}, 0,
       false},
      {"no record: asks", std::nullopt, {"version"}, {}, 1, true},
      {"stale record: asks", R"({"checked_at":")" + At(-30h) + R"(","latest":"v1.5.0"})", {"version"}, {}, 1, true},
      {"json", std::nullopt, {"version", "--json"}, {}, 0, false},
      {"turned off", std::nullopt, {"version"}, {{"TW_NO_UPDATE_CHECK", "1"}}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Record());
    if (c.record) WriteRecord(*c.record);
    site().ClearRequests();
    RunResult r = V(c.args, {.env = c.env});
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.Describe();
    EXPECT_EQ(Lookups(), c.lookups) << c.name;
    bool line = r.out.find("update: v1.6.0 is available; run tw upgrade\n") != std::string::npos;
    EXPECT_EQ(line, c.line) << c.name << ": " << r.Describe();
    // The version command tells of the update on stdout, so a notice on stderr would say the same
    // thing twice.
    EXPECT_FALSE(HasNotice(r)) << c.name;
  }
}

}  // namespace
}  // namespace tw::e2e
