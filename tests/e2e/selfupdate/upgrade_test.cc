// tw upgrade through the real binary against the release site, always on
// stand-in programs named with --path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "e2e/selfupdate/selfupdate_e2e.h"
#include "harness/leftovers.h"

namespace tw::e2e {
namespace {

class UpgradeE2E : public SelfUpdateE2E {
 protected:
  void SetUp() override {
    SelfUpdateE2E::SetUp();
    // Publishing does not make a release the latest. Tests that publish another tag without
    // calling SetLatest still have v1.1.0 as the latest.
    Publish("v1.1.0");
    site().SetLatest("v1.1.0");
  }
  // Gives an empty string when stderr is not JSON or has no error object, so a caller's comparison
  // fails with a message instead of an exception.
  static std::string ErrorCode(const RunResult& r) {
    auto doc = ParseJSON(r.err);
    return doc && doc->contains("error") ? (*doc)["error"].value("code", "") : "";
  }
  // The set-id and sticky bits are kept with the permission bits. A file that cannot be examined
  // gives -1, which equals no mode.
  static int Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  // Lists the requests in the order the site holds them, since the start of the test or the last
  // ClearRequests, as in "HEAD /releases/latest".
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
  // A version without the leading v counts as the same release, so 1.1.0 is up to date; the text
  // still shows it as the program reported it.
  std::vector<Case> cases = {
      {"v1.0.0", "tw v1.0.0 is installed; v1.1.0 is available. Run tw upgrade.\n"},
      {"v1.1.0", "tw v1.1.0 is the latest release\n"},
      {"1.1.0", "tw 1.1.0 is the latest release\n"},
      {"v2.0.0", "tw v2.0.0 is the latest release\n"},  // newer than the latest release
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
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
  // The documents are compared as parsed values, so the order of keys does not matter. The path is
  // the canonical one, which differs from the argument when the test folder is reached through a
  // link.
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
  // The upgrade reports the resolved path and puts the backup beside that file, so both
  // expectations are built from it.
  fs::path real = fs::canonical(tw);
  RunResult r = Tw({"upgrade", "--path", tw.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "upgraded tw v1.0.0 -> v1.1.0 (" + real.string() + ")\n");
  EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.1.0"));
  EXPECT_EQ(Slurp(real.string() + ".old"), testserver::StandInProgram("v1.0.0"));
  // The exact listing also shows that no temporary file stayed behind.
  EXPECT_EQ(Names(tw.parent_path()), (std::vector<std::string>{"tw", "tw.old"}));
  // The order is part of the contract: the checksum list and its signature are fetched before the
  // archive, so a release that fails verification costs no archive download.
  // EachFailureLeavesTheTargetAsItWas relies on this for its archiveAsked column.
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
  // After an installation up_to_date speaks of the new program, while current still names the
  // version that was there before, v0.1.0.
  EXPECT_EQ((*doc)["up_to_date"], true);
  EXPECT_EQ((*doc)["current"], "v0.1.0");

  fs::path quiet = StandIn("install-quiet", "v0.1.0");
  RunResult q = Tw({"upgrade", "--quiet", "--path", quiet.string()});
  EXPECT_EQ(q.exitCode, 0) << q.Describe();
  // Joining the streams tests both at once: without --json, --quiet leaves nothing on either.
  EXPECT_EQ(q.out + q.err, "");
  EXPECT_EQ(Slurp(quiet), testserver::StandInProgram("v1.1.0"));
}

TEST_F(UpgradeE2E, ChosenVersions) {
  Publish("v0.9.0");
  fs::path tw = StandIn("chosen", "v1.0.0");
  std::string real = fs::canonical(tw).string();
  // The blanks around the tag are deliberate: they are trimmed before the tag is used. A named tag
  // may be older than the installed one, and the report then says "downgraded".
  RunResult down = Tw({"upgrade", "--version", " v0.9.0 ", "--path", tw.string()});
  ASSERT_EQ(down.exitCode, 0) << down.Describe();
  EXPECT_EQ(down.out, "downgraded tw v1.0.0 -> v0.9.0 (" + real + ")\n");

  // The installed 1.1.0 and the tag v1.1.0 are the same release, so nothing happens until --force
  // is given.
  fs::path plain = StandIn("chosen-plain", "1.1.0");
  RunResult same = Tw({"upgrade", "--version", "v1.1.0", "--path", plain.string()});
  EXPECT_EQ(same.exitCode, 0) << same.Describe();
  EXPECT_EQ(same.out, "tw 1.1.0 is already installed\n");
  RunResult again = Tw({"upgrade", "--version", "v1.1.0", "--force", "--path", plain.string()});
  EXPECT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(again.out, "reinstalled tw 1.1.0 -> v1.1.0 (" + fs::canonical(plain).string() + ")\n");
  // The content now carries v1.1.0 with its v, which tells the reinstalled program from the one
  // that was there.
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
  // The failed lookup only leaves this field empty. The next field, upgraded, means that a program
  // was installed, and is true although v1.0.0 went down to v0.9.0.
  EXPECT_EQ((*doc)["latest"], "");
  EXPECT_EQ((*doc)["upgraded"], true);
  EXPECT_EQ((*doc)["up_to_date"], false);
}

// A pre-release is installed only when --version names it: the site's
// latest being one leaves every program as it is, --force included, and
// --check does not advertise it.
TEST_F(UpgradeE2E, APreReleaseIsInstalledOnlyWhenNamed) {
  Publish("v1.2.0-beta.1");
  site().SetLatest("v1.2.0-beta.1");
  const std::string offered =
      " is installed; the latest release v1.2.0-beta.1 is a pre-release, installed only when asked for: tw upgrade "
      "--version v1.2.0-beta.1\n";
  struct Case {
    std::string installed;
    std::vector<std::string> flags;
    std::string out;
  };
  // In version order v1.2.0-beta.1 lies above v1.1.0 and v1.2.0-beta.0 but below v1.2.0. Even a
  // program that is itself a pre-release is not moved on to the next one, whereas v1.2.0 sees no
  // offer because it is already newer.
  const Case cases[] = {
      {"v1.1.0", {}, "tw v1.1.0" + offered},
      {"v1.1.0", {"--force"}, "tw v1.1.0" + offered},
      {"v1.1.0", {"--check"}, "tw v1.1.0" + offered},
      {"v1.2.0-beta.0", {}, "tw v1.2.0-beta.0" + offered},
      {"dev", {}, "tw dev" + offered},
      {"v1.2.0", {}, "tw v1.2.0 is already installed\n"},
      {"v1.2.0", {"--check"}, "tw v1.2.0 is the latest release\n"},
      {"v1.2.0-beta.1", {}, "tw v1.2.0-beta.1 is already installed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed + " " + Join(c.flags, " "));
    // The address difference is the row's index, giving folders pre-0 to pre-7. Each row needs its
    // own, since versions repeat and the listing below must hold nothing from another row.
    fs::path tw = StandIn("pre-" + std::to_string(&c - cases), c.installed);
    std::vector<std::string> args = {"upgrade", "--path", tw.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Tw(args);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(Slurp(tw), testserver::StandInProgram(c.installed));
    // No tw.old means that no swap took place, even with --force.
    EXPECT_EQ(Names(tw.parent_path()), std::vector<std::string>{"tw"});
  }
  fs::path tw = StandIn("pre-json", "v1.1.0");
  RunResult j = Tw({"upgrade", "--check", "--json", "--path", tw.string()});
  ASSERT_EQ(j.exitCode, 0) << j.Describe();
  auto doc = ParseJSON(j.out);
  ASSERT_TRUE(doc) << j.out;
  // The pre-release is newer than v1.1.0, yet the program counts as up to date because a plain
  // upgrade would install nothing.
  EXPECT_EQ((*doc)["up_to_date"], true);
  EXPECT_EQ((*doc)["upgraded"], false);
  // This is the same target that was left alone above; naming the tag is the only difference.
  RunResult asked = Tw({"upgrade", "--version", "v1.2.0-beta.1", "--path", tw.string()});
  ASSERT_EQ(asked.exitCode, 0) << asked.Describe();
  EXPECT_EQ(asked.out, "upgraded tw v1.1.0 -> v1.2.0-beta.1 (" + fs::canonical(tw).string() + ")\n");
  EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.2.0-beta.1"));
}

// What an interrupted upgrade left beside the program goes at the next
// upgrade; the file of an upgrade still running (its lock held) stays.
TEST_F(UpgradeE2E, StaleTemporaryFilesOfDeadUpgradesAreRemoved) {
  fs::path tw = StandIn("stale", "v1.0.0");
  fs::path dir = tw.parent_path();
  // This is the one file that must go: six letters or digits after the prefix, and no lock on it.
  // The names ending in live01 and Others have the same form and stay because of their lock and
  // their owner, while 1234567 is one character too long.
  Overwrite(dir / ".tw-upgrade-a1B2c3", "half a program");
  Overwrite(dir / ".tw-upgrade-live01", "being written");
  fs::create_directory(dir / ".tw-upgrade-dir");
  // Names tw never gives its temporary files.
  Overwrite(dir / ".tw-upgrade-notes.txt", "my notes");
  Overwrite(dir / ".tw-upgrade-1234567", "seven");
  std::vector<std::string> kept = {".tw-upgrade-1234567", ".tw-upgrade-dir", ".tw-upgrade-live01",
                                   ".tw-upgrade-notes.txt"};
  // Another user's file (in a folder both may write) is theirs to remove.
  if (::geteuid() == 0) {
    Overwrite(dir / ".tw-upgrade-Others", "another user's");
    ASSERT_EQ(0, ::chown((dir / ".tw-upgrade-Others").c_str(), 65534, 65534));
    // Names returns a sorted list, so the entry has to go in at its sorted place: digits come
    // before capitals and capitals before small letters, which puts Others between 1234567 and
    // dir.
    kept.insert(kept.begin() + 1, ".tw-upgrade-Others");
  }
  // The lock lasts as long as this descriptor, which stays open until the test ends and so covers
  // the whole upgrade. O_CLOEXEC keeps the descriptor out of the started program, which would
  // otherwise share the lock.
  UniqueFd held(::open((dir / ".tw-upgrade-live01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(0, ::flock(held.get(), LOCK_EX));
  RunResult r = Tw({"upgrade", "--path", tw.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Appending keeps the list sorted, because the dot that starts the other names comes before "t".
  kept.insert(kept.end(), {"tw", "tw.old"});
  EXPECT_EQ(Names(dir), kept);
  EXPECT_EQ(Slurp(dir / ".tw-upgrade-notes.txt"), "my notes");
  EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.1.0"));
}

// Only a tw is replaced: a folder, a file that is not a program and a
// program that is not tw are refused, also with --force and --check, and
// nothing beside them changes; a path that does not exist fails naming it.
TEST_F(UpgradeE2E, OnlyATWIsReplaced) {
  const std::string hint =
      "\nhint: Pass the path of an installed tw with --path, or leave --path out to upgrade this one.\n";
  struct Case {
    std::string name;
    // The target is made when its row runs, not when the table is built.
    std::function<fs::path()> make;
    std::string why;
  };
  // The rows fail at different stages: the first two by the kind of file, the last two only once
  // the program is run. The third program prints a version but no dirty field, which the accepted
  // programs in the tests below do print.
  std::vector<Case> cases = {
      {"folder", [&] {
         fs::path d = MakeDir("folder") / "tw";
         fs::create_directories(d);
         Overwrite(d / "keep.txt", "kept");
         return d;
       },
       "it is a folder"},
      {"notes", [&] {
         fs::path d = MakeDir("notes");
         fs::create_directories(d);
         // Overwrite sets no execute permission, and that is what this row needs.
         Overwrite(d / "notes.txt", "notes\n");
         return d / "notes.txt";
       },
       "it is not an executable file"},
      {"another program", [&] { return Program("other", "tw", "#!/bin/sh\necho '{\"version\":\"v1.0.0\"}'\n"); },
       "it does not answer version --json as tw does"},
      {"a program that fails", [&] { return Program("failing", "tw", "#!/bin/sh\nexit 3\n"); },
       "tw version --json failed with it: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = c.make();
    std::string real = fs::canonical(target).string();
    // A folder has no content to read, so it is checked by its listing further down instead.
    std::string before = fs::is_directory(target) ? "" : Slurp(target);
    // The same refusal is expected with each flag: --quiet does not hide it, --force does not
    // override it, and --check reports it too.
    for (const std::string extra : {"--quiet", "--force", "--check"}) {
      RunResult r = Tw({"upgrade", extra, "--path", target.string()});
      EXPECT_EQ(r.exitCode, 1) << r.Describe();
      EXPECT_EQ(r.err, real + " is not a tw program (" + c.why + "), so tw upgrade does not replace it" + hint);
      EXPECT_EQ(r.out, "");
    }
    if (fs::is_directory(target)) {
      EXPECT_EQ(Names(target), std::vector<std::string>{"keep.txt"});
    } else {
      EXPECT_EQ(Slurp(target), before);
    }
    // The target must still be alone in its folder, so neither a backup nor a temporary file was
    // made.
    EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{target.filename().string()});
    RunResult j = Tw({"upgrade", "--json", "--path", target.string()});
    // The JSON code is the same for each reason; only the message tells them apart.
    EXPECT_EQ(ErrorCode(j), "not_a_tw_program") << j.Describe();
  }

  std::string missing = (MakeDir("missing") / "tw").string();
  RunResult m = Tw({"upgrade", "--path", missing});
  EXPECT_EQ(m.exitCode, 1) << m.Describe();
  EXPECT_EQ(m.err, "find " + missing + ": lstat " + missing + ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(missing));
  // Nothing above was downloaded.
  for (const auto& t : Targets()) EXPECT_EQ(t.rfind("HEAD /releases/", 0), 0u) << t;
}

// The program is asked for its version from the root folder: an
// interpreter (a copy of sh here) would otherwise run a script named
// `version` from the working folder, answer as tw, and be replaced.
TEST_F(UpgradeE2E, TheWorkingFolderCannotAnswerForTheProgram) {
  fs::path work = MakeDir("work");
  fs::create_directories(work);
  // The script prints a complete answer, dirty field included. Run as `sh version --json` in this
  // folder, the shell would execute it and pass for a tw.
  Overwrite(work / "version", "printf '%s\\n' '{\"version\":\"v1.0.0\",\"dirty\":false}'\n");
  ::chmod((work / "version").c_str(), 0755);
  fs::path sh = MakeDir("shell") / "sh";
  fs::create_directories(sh.parent_path());
  // copy_file carries the permissions over, so the copy is executable and is refused for its
  // answer, not for its mode.
  fs::copy_file("/bin/sh", sh);
  const std::string before = Slurp(sh);
  const std::string real = fs::canonical(sh).string();
  for (const std::string extra : {"--check", "--force"}) {
    SCOPED_TRACE(extra);
    // Starting tw in the folder with the script is what sets the trap: the upgrade must not hand
    // its own working folder on to the program it asks.
    RunResult r = Tw({"upgrade", extra, "--path", sh.string()}, {.cwd = work});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.out, "");
    // Only the beginning is compared, because the exit status for a script that cannot be opened
    // depends on the shell.
    EXPECT_EQ(r.err.rfind(real + " is not a tw program (tw version --json failed with it: exit status ", 0), 0u)
        << r.err;
  }
  RunResult j = Tw({"upgrade", "--json", "--path", sh.string()}, {.cwd = work});
  EXPECT_EQ(ErrorCode(j), "not_a_tw_program") << j.Describe();
  // EXPECT_TRUE on the comparison keeps a failure from printing two whole binaries.
  EXPECT_TRUE(Slurp(sh) == before) << "the copy of sh was replaced";
  EXPECT_EQ(Names(sh.parent_path()), std::vector<std::string>{"sh"});
}

// A program that leaves processes running when asked its version (one of
// them holding its output open) is not waited for: the target's answer and
// the new program's test run count once they have exited, and what they
// left running is stopped.
TEST_F(UpgradeE2E, ProcessesLeftRunningByVersionAreStopped) {
  fs::path marks = MakeDir("left");
  fs::create_directories(marks);
  const std::string pids = (marks / "pids").string();
  // The first sleep gives up the output but stays in the script's session. The second keeps the
  // output open and moves to a session of its own, so neither waiting for the end of output nor
  // stopping one process group would deal with both. In a background job of a script setsid does
  // not need to fork, so $! is the number of the sleep itself.
  auto program = [&](const std::string& version) {
    return "#!/bin/sh\n"
           "if [ \"$1\" = version ] && [ \"$2\" = --json ]; then\n"
           "  sleep 300 >/dev/null 2>&1 & echo $! >> " + pids + "\n"
           "  setsid sleep 301 & echo $! >> " + pids + "\n"
           "  printf '%s\\n' '{\"version\":\"" + version + "\",\"dirty\":false}'\n"
           "fi\n";
  };
  testserver::ReleaseSpec spec;
  // The latest release is still v1.1.0, so the check below speaks of that one and the installation
  // has to name v1.2.0.
  spec.tag = "v1.2.0";
  spec.program = program("v1.2.0");
  ASSERT_FALSE(testserver::PublishRelease(releases_.string(), spec, key_));
  fs::path tw = Program("left", "tw", program("v1.0.0"));
  // The limit allows for slow runs but is well below the 300 seconds of the shorter sleep, so an
  // upgrade that waited for the processes would time out.
  RunOptions slow{.timeout = std::chrono::seconds(90)};

  RunResult check = Tw({"upgrade", "--check", "--path", tw.string()}, slow);
  EXPECT_EQ(check.exitCode, 0) << check.Describe();
  EXPECT_EQ(check.out, "tw v1.0.0 is installed; v1.1.0 is available. Run tw upgrade.\n");
  RunResult r = Tw({"upgrade", "--version", "v1.2.0", "--path", tw.string()}, slow);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "upgraded tw v1.0.0 -> v1.2.0 (" + fs::canonical(tw).string() + ")\n");
  EXPECT_EQ(Slurp(tw), program("v1.2.0"));

  // Two left by each of the three runs (the check, the target, the new one).
  auto left = PidsIn(pids, 6);
  // With fewer numbers the loop below would check too few processes and could pass without proving
  // anything.
  ASSERT_EQ(left.size(), 6u);
  for (pid_t p : left) EXPECT_TRUE(EndsSoon(p)) << p;
}

// A file put at the target while the upgrade runs (after the target was
// checked to be a tw) is never replaced: the upgrade stops before the swap
// and says so.
TEST_F(UpgradeE2E, AFilePutAtTheTargetMeanwhileIsNotReplaced) {
  fs::path marks = MakeDir("race-marks");
  fs::create_directories(marks);
  // Two marker files order the events. The new program creates "running" when its test run begins,
  // by which time the target has been checked, and then waits until the test creates "go". The
  // swap cannot come before that, so the file is put there at a known moment.
  const std::string running = (marks / "running").string(), go = (marks / "go").string();
  testserver::ReleaseSpec spec;
  spec.tag = "v1.2.0";
  spec.program = "#!/bin/sh\n"
                 "if [ \"$1\" = version ] && [ \"$2\" = --json ]; then\n"
                 "  : > " + running + "\n"
                 "  while [ ! -e " + go + " ]; do sleep 0.01; done\n"
                 "  printf '%s\\n' '{\"version\":\"v1.2.0\",\"dirty\":false}'\n"
                 "fi\n";
  ASSERT_FALSE(testserver::PublishRelease(releases_.string(), spec, key_));
  fs::path tw = StandIn("race", "v1.0.0");
  fs::path dir = tw.parent_path();
  const std::string real = fs::canonical(tw).string();

  // The point never:1 matches no step that the upgrade reaches here, so the run is not paused;
  // PausedRun serves to keep it in the background with a handle to wait on.
  auto started = PausedRun::Start(TwCommand({"upgrade", "--version", "v1.2.0", "--path", tw.string()}), "never:1");
  ASSERT_TRUE(started) << started.error().Text();
  auto& run = *started;
  // Waits at most 3000 times 10 ms, about 30 seconds; the assertion after it reports a run that
  // never got this far.
  for (int i = 0; i < 3000 && !fs::exists(running); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(running)) << run->Err();
  // The user's own build, moved into place by hand.
  Overwrite(dir / "mine", "my own build\n");
  // A rename puts a different file at the path, where writing to tw would have changed the content
  // of the same file.
  fs::rename(dir / "mine", tw);
  Overwrite(go, "");
  RunResult r = run->Wait();
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "another file took the place of " + real +
                       " while tw upgrade ran, so tw upgrade did not replace it\n"
                       "hint: See what is there now with tw upgrade --check --path " + real + ".\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Slurp(tw), "my own build\n");
  // The downloaded program is gone and no tw.old was made, so the upgrade left nothing beside the
  // user's file.
  EXPECT_EQ(Names(dir), std::vector<std::string>{"tw"});
}

// One backup is kept: each upgrade replaces the tw program an earlier one
// kept. A file named tw.old that is not a tw program is somebody's: it
// stays, and the backup goes to the next name. The program keeps its mode.
TEST_F(UpgradeE2E, OneBackupIsKeptAndOnlyATwBackupIsReplaced) {
  fs::path tw = StandIn("one-backup", "v1.0.0");
  fs::path dir = tw.parent_path();
  // From the second round on v1.1.0 is already installed, and without --force the run would do
  // nothing and leave the old backup.
  for (int i = 0; i < 3; i++) {
    RunResult r = Tw({"upgrade", "--force", "--path", tw.string()});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"tw", "tw.old"}));
    // The backup is what the round replaced: v1.0.0 in the first round and v1.1.0 in the two after
    // it.
    EXPECT_EQ(Slurp(dir / "tw.old"), testserver::StandInProgram(i == 0 ? "v1.0.0" : "v1.1.0"));
  }

  tw = StandIn("backups", "v1.0.0");
  ::chmod(tw.c_str(), 0700);
  dir = tw.parent_path();
  Overwrite(dir / "tw.old", "my own notes");
  RunResult r = Tw({"upgrade", "--path", tw.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.1.0"));
  // StandIn makes files with mode 0755 and the test changed this one to 0700, so the mode must
  // have been taken from the old program.
  EXPECT_EQ(Mode(tw), 0700);
  EXPECT_EQ(Slurp(dir / "tw.old"), "my own notes");
  EXPECT_EQ(Slurp(dir / "tw.old.1"), testserver::StandInProgram("v1.0.0"));

  RunResult again = Tw({"upgrade", "--force", "--path", tw.string()});
  ASSERT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(again.out, "reinstalled tw v1.1.0 -> v1.1.0 (" + fs::canonical(tw).string() + ")\n");
  // The second upgrade reuses tw.old.1, which holds a tw, instead of moving on to another name;
  // tw.old is passed over again.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"tw", "tw.old", "tw.old.1"}));
  EXPECT_EQ(Slurp(dir / "tw.old"), "my own notes");
  EXPECT_EQ(Slurp(dir / "tw.old.1"), testserver::StandInProgram("v1.1.0"));
  EXPECT_EQ(Mode(tw), 0700);
}

// One upgrade of a program at a time: a second one while the first holds
// its target is refused and changes nothing; killed with SIGKILL at each
// step, an upgrade leaves the old program in place, and the next one
// finishes the work with one backup and no temporary file.
TEST_F(UpgradeE2E, OneAtATimeAndKilledAtEachStep) {
  for (const std::string point : {"upgrade:written:1", "upgrade:backup:1"}) {
    SCOPED_TRACE(point);
    // Skips the 8 characters of "upgrade:" and takes the next 6, so the folders are killed-writte
    // and killed-backup.
    fs::path tw = StandIn("killed-" + point.substr(8, 6), "v1.0.0");
    fs::path dir = tw.parent_path();
    std::string real = fs::canonical(tw).string();
    // The first upgrade stands still at the given step and holds its target until the Kill below,
    // so the second one is certain to meet it.
    auto run = TwPaused({"upgrade", "--path", tw.string()}, point);
    ASSERT_TRUE(run);

    RunResult second = Tw({"upgrade", "--force", "--path", tw.string()});
    EXPECT_EQ(second.exitCode, 1) << second.Describe();
    EXPECT_EQ(second.err, "another tw upgrade is replacing " + real +
                              " right now\nhint: Let it finish, then check the result with tw upgrade --check --path " +
                              real + ".\n");
    // A check replaces nothing, so the running upgrade does not get in its way.
    RunResult check = Tw({"upgrade", "--check", "--path", tw.string()});
    EXPECT_EQ(check.exitCode, 0) << check.Describe();

    run->Kill();
    // This holds at the backup step too: making the backup must not take the program away from its
    // path, or a kill at that moment would leave no tw at all.
    EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.0.0"));

    RunResult next = Tw({"upgrade", "--path", tw.string()});
    ASSERT_EQ(next.exitCode, 0) << next.Describe();
    EXPECT_EQ(next.out, "upgraded tw v1.0.0 -> v1.1.0 (" + real + ")\n");
    // The killed run may have left a temporary file or a backup of its own; the next upgrade has
    // to end with the same two names in both cases.
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"tw", "tw.old"}));
    EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.1.0"));
    EXPECT_EQ(Slurp(dir / "tw.old"), testserver::StandInProgram("v1.0.0"));
  }
}

// The new program's test run hangs and starts a child; SIGINT or SIGTERM
// then ends the upgrade: the temporary program is removed, the child is
// stopped and the old program stays. SIGKILL leaves the temporary file to
// the next upgrade, and still stops the child.
TEST_F(UpgradeE2E, AnInterruptedUpgradeStopsWhatItStarted) {
  fs::path marks = MakeDir("marks");
  fs::create_directories(marks);
  const std::string hang = (marks / "hang").string(), child = (marks / "child").string();
  testserver::ReleaseSpec spec;
  // This takes the place of the fixture's v1.1.0, which is still the latest, so the upgrades below
  // need no --version.
  spec.tag = "v1.1.0";
  // The program hangs only while the "hang" file exists, so the same release can serve the
  // interrupted run and the one after it. The child's number is written to a temporary name and
  // then moved, so a reader never finds the file half written.
  spec.program = "#!/bin/sh\n"
                 "if [ \"$1\" = version ] && [ \"$2\" = --json ]; then\n"
                 "  if [ -e " + hang + " ]; then sleep 300 & echo $! > " + child + ".tmp; mv " + child + ".tmp " +
                 child + "; wait; fi\n"
                 "  printf '%s\\n' '{\"version\":\"v1.1.0\",\"dirty\":false}'\n"
                 "fi\n";
  ASSERT_FALSE(testserver::PublishRelease(releases_.string(), spec, key_));
  // Waits up to about 30 seconds. If the file never comes, Slurp gives "<missing>", which atol
  // turns into 0, and the ASSERT_GT below stops the test.
  auto childPid = [&]() -> pid_t {
    for (int i = 0; i < 3000 && !fs::exists(child); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return static_cast<pid_t>(std::atol(Slurp(child).c_str()));
  };
  // The state letter stands two places after the closing bracket: in "42 (sleep) S" the bracket is
  // at index 9 and the S at 11. The last bracket is searched for because a process name may
  // contain one. A missing file means the process is gone, and Z, a dead process not yet
  // collected, counts as gone too.
  auto alive = [](pid_t pid) {
    std::string stat = tw::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  // A signal takes effect with some delay, so the process gets up to 500 times 10 ms, about 5
  // seconds, to disappear.
  auto gone = [&](pid_t pid) {
    for (int i = 0; i < 500 && alive(pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !alive(pid);
  };

  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    Overwrite(hang, "");
    // Without this, childPid would at once return the number written in the round before.
    fs::remove(child);
    fs::path tw = StandIn("interrupted-" + std::to_string(sig), "v1.0.0");
    fs::path dir = tw.parent_path();
    auto started = PausedRun::Start(TwCommand({"upgrade", "--path", tw.string()}), "never:1");
    ASSERT_TRUE(started) << started.error().Text();
    auto& run = *started;
    pid_t pid = childPid();
    ASSERT_GT(pid, 0);
    // Shows that the child was running before the signal; otherwise gone() would prove nothing.
    ASSERT_TRUE(alive(pid));
    ASSERT_EQ(0, ::kill(run->pid(), sig));
    RunResult r = sig == SIGKILL ? run->Kill() : run->Wait();
    EXPECT_TRUE(gone(pid)) << "the test run's child outlived the upgrade";
    EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.0.0"));
    // SIGKILL cannot be caught, so that run has no chance to print its message or tidy up. Its
    // folder is checked only after the next upgrade.
    if (sig != SIGKILL) {
      EXPECT_EQ(r.exitCode, 2) << r.Describe();
      EXPECT_EQ(r.err, "tw upgrade was stopped; " + fs::canonical(tw).string() +
                           " was not replaced\nhint: Run tw upgrade again when you are ready.\n");
      EXPECT_EQ(Names(dir), std::vector<std::string>{"tw"});
    }
    // The next upgrade tests the same program, which would hang again if the file were still
    // there.
    fs::remove(hang);
    RunResult next = Tw({"upgrade", "--path", tw.string()});
    ASSERT_EQ(next.exitCode, 0) << next.Describe();
    // In the SIGKILL round this also shows that the temporary file left behind was removed.
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"tw", "tw.old"}));
    EXPECT_EQ(Slurp(dir / "tw.old"), testserver::StandInProgram("v1.0.0"));
  }
}

TEST_F(UpgradeE2E, RefusalsBeforeAnyRequest) {
  fs::path tw = StandIn("refuse", "v1.0.0");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    EnvMap env;
    std::string err;
  };
  // The plain http base is refused because of its host: loopback addresses may use http, as the
  // tests' own sites do. The message shows the base without its trailing slash, so the address is
  // tidied before it is judged.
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
    SCOPED_TRACE(c.name);
    RunResult r = Tw(c.args, {.env = c.env});
    EXPECT_EQ(r.exitCode, 1) << c.name << ": " << r.Describe();
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // The refusals came from the arguments and the environment alone, without a word to the test's
  // site.
  EXPECT_TRUE(site().Requests().empty());
  EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.0.0"));
}

// A release site that answers "200 OK" and then one header line every half
// second, never ending its head.
class TricklingSite {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back for
  // Base(). The thread starts last, because serve() needs the listening socket.
  TricklingSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The flag ends the sending loop, and the shutdown wakes an accept that is
  // still waiting when no client came. The descriptor is closed only after the join, so the thread
  // never uses a closed or reused number.
  ~TricklingSite() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/releases"; }

 private:
  // Serves a single connection. No empty line is ever sent, so to the client the head stays open
  // until one side gives up.
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    std::string line = "HTTP/1.1 200 OK\r\n";
    // MSG_NOSIGNAL turns a write to a client that has gone into an error, which ends the loop,
    // instead of a SIGPIPE that would kill the test program.
    for (int i = 0; !stop_ && ::send(c, line.data(), line.size(), MSG_NOSIGNAL) > 0; ++i) {
      line = "X-" + std::to_string(i) + ": v\r\n";
      // Ten naps of 50 ms make the half second; the short steps let the destructor stop the thread
      // without waiting for the rest of it.
      for (int t = 0; t < 10 && !stop_; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The head of an answer has a limit of its own (30 s, cut to a second for
// test runs): a site trickling header lines ends in a coded network error.
TEST_F(UpgradeE2E, ATricklingHeadEndsInANetworkError) {
  TricklingSite trickle;
  fs::path tw = StandIn("trickle", "v1.0.0");
  auto start = std::chrono::steady_clock::now();
  RunResult r = Tw({"upgrade", "--check", "--path", tw.string()},
                   {.env = {{"TW_DOWNLOAD_BASE", trickle.Base()}, {"TW_TEST_WAIT_SCALE", "0"}}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("timeout after 1s waiting for the response head"), std::string::npos) << r.Describe();
  // A new line arrives every half second, so a limit that started again with each piece of data
  // would never run out. The bound leaves room for a slow machine and still lies below the uncut
  // 30 seconds.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.0.0"));
}

TEST_F(UpgradeE2E, EachFailureLeavesTheTargetAsItWas) {
  const std::string asset = Asset();
  const std::string sigHint = "hint: The release checksums signature could not be verified; nothing was installed.\n";
  struct Case {
    std::string name;
    // Runs after the loop has put everything back in order, and damages just what its row is
    // about.
    std::function<void()> setup;
    std::string err;
    // Says whether the archive was requested before the failure. It is false where the key, the
    // list or its signature already stops the upgrade.
    bool archiveAsked;
  };
  // A proper archive with a working tw v1.1.0 inside, so only the checksum can tell that it is not
  // the published one.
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
         // The signature is well formed and fits the list; only the key behind it is wrong.
         auto other = testserver::MakeReleaseKey();
         Overwrite(ReleaseFile("v1.1.0", "checksums.txt.sig"), *other->Sign(Slurp(ReleaseFile("v1.1.0", "checksums.txt"))));
       },
       "checksums.txt signature verification failed\n" + sigHint, false},
      {"list changed after signing", [&] {
         std::string list = Slurp(ReleaseFile("v1.1.0", "checksums.txt"));
         // Picks a letter that differs from the one there, so the list changes in every case while
         // its length stays the same.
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
         // The list is signed again so that it passes verification, and the missing entry is the
         // only thing wrong.
         Overwrite(ReleaseFile("v1.1.0", "checksums.txt"), testserver::Sha256Hex("x") + "  tw_other.tar.gz\n");
         Resign("v1.1.0");
       },
       "no checksum for " + asset + "\nhint: The download was damaged or tampered with; nothing was installed.\n", true},
      {"archive without tw", [&] {
         // Holds a folder entry named tw (type 5 in tar) and a file whose name merely begins with
         // tw; neither may be taken for the program. The list is rebuilt and signed for this
         // archive, so the upgrade gets as far as unpacking it.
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
    SCOPED_TRACE(c.name);
    // From here to the key, each thing a row may have damaged is restored: the release files, the
    // latest tag, the site's rules and the public key. The requests are cleared as well, so the
    // archive check sees only this row. The row's setup has to follow, or it would be undone.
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
    // A failure at any of these stages must leave neither a temporary file nor a backup.
    EXPECT_EQ(Names(tw.parent_path()), std::vector<std::string>{"tw"}) << c.name;
    bool asked = false;
    for (const auto& t : Targets()) asked = asked || t == "GET /releases/download/v1.1.0/" + asset;
    EXPECT_EQ(asked, c.archiveAsked) << c.name;
  }

  // A coded failure as the JSON error document.
  site().SetLatest("v1.1.0");
  // The last row of the table took the latest tag away. It is set again first, so the missing key
  // is the only cause of this failure.
  UnsetEnv("TW_RELEASE_PUBLIC_KEY");
  fs::path tw = StandIn("fail-json", "v1.0.0");
  RunResult r = Tw({"upgrade", "--json", "--path", tw.string()});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // With --json the error document is on stderr, where the text message would otherwise be.
  auto doc = ParseJSON(r.err);
  ASSERT_TRUE(doc) << r.err;
  EXPECT_EQ((*doc)["error"]["code"], "invalid_release_key");
}

TEST_F(UpgradeE2E, HomebrewInstallations) {
  fs::path tw = StandIn("brew/Cellar/tarnwick/1.0.0/bin", "v1.0.0");
  RunResult check = Tw({"upgrade", "--check", "--path", tw.string()});
  EXPECT_EQ(check.exitCode, 0) << check.Describe();
  // A check is not refused, and its text is the same as for other installations.
  EXPECT_EQ(check.out, "tw v1.0.0 is installed; v1.1.0 is available. Run tw upgrade.\n");

  RunResult r = Tw({"upgrade", "--path", tw.string()});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "this tw was installed with Homebrew (" + fs::canonical(tw).string() +
                       "), which tw no longer supports\nhint: Homebrew no longer gets tw releases: run brew uninstall "
                       "tarnwick, then curl -fsSL https://releases.tarnwick.com/install.sh | sh\n");
  EXPECT_EQ(Slurp(tw), testserver::StandInProgram("v1.0.0"));

  // With the latest release already installed there is nothing to replace, so the refusal does not
  // apply and the command succeeds.
  fs::path current = StandIn("brew2/Cellar/tarnwick/1.1.0/bin", "v1.1.0");
  RunResult none = Tw({"upgrade", "--path", current.string()});
  EXPECT_EQ(none.exitCode, 0) << none.Describe();
  EXPECT_EQ(none.out, "tw v1.1.0 is already installed\n");
}

}  // namespace
}  // namespace tw::e2e
