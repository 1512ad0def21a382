// agent install and uninstall against substitute probes: the definitions,
// the commands they run and the files they leave.
#include "agentd/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/test_tmpdir.h"

namespace tw::agentd {
namespace {

// An error without a code gives an empty string, so a test can also assert that a plain failure
// carries none.
std::string codeOf(const Err& e) {
  auto c = AsError(e);
  return c ? c->Code : "";
}

// A file that cannot be opened reads as empty, so a missing definition shows up as a failed
// content check.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A machine whose commands are recorded and answered as the test says.
struct FakeHost {
  // Ordinary defaults for a Linux machine, so each test sets only what it is about.
  std::string os = "linux";
  std::string exe = "/opt/tw/bin/tw";
  std::vector<std::string> environ = {"PATH=/usr/local/bin:/usr/bin"};
  std::map<std::string, ServiceCommandResult> answers;  // by "program first-arg..."
  // Filled in call order and never cleared by the host itself; a test that looks at one step
  // clears it first.
  std::vector<std::string> ran;
  // Left unset, the UserHome probe stays empty and ServiceHome uses the home folder the test
  // passes in.
  std::optional<std::string> userHome;

  // The functions hold a pointer to this host, so it must outlive the probes. Later changes to
  // exe, environ and answers show through them, while the system name and userHome are fixed when
  // this is called.
  ServiceProbes Probes() {
    ServiceProbes p;
    p.OSName = os;
    p.Executable = [this]() -> Result<std::string> { return exe; };
    p.EvalSymlinks = [](const std::string& path) -> Result<std::string> { return path; };
    // With nothing on the search path and links resolving to themselves, ServiceExecutable returns
    // exe exactly as the test set it.
    p.LookPath = [](const std::string& name) -> Result<std::string> { return Errorf("{} not found", name); };
    p.Command = [this](const Context&, const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      ran.push_back(line);
      for (const auto& [prefix, res] : answers) {
        // An answer fits each command line that begins with its key: "systemctl" covers them all,
        // "systemctl --user enable" just that step. The map is walked in key order and the first
        // match wins; without a match the command succeeds silently.
        if (line.rfind(prefix, 0) == 0) return res;
      }
      return ServiceCommandResult{};
    };
    p.Environ = [this] { return environ; };
    // A fixed id, so the launchd domain is always gui/501 in the expected commands.
    p.UID = [] { return 501; };
    p.UserName = [] { return "al"; };
    if (userHome) p.UserHome = [h = *userHome]() -> Result<std::string> { return h; };
    return p;
  }
  // Builds fresh probes on each call and replaces *out rather than adding to it, so one string can
  // serve several installs in a test.
  Err Install(const std::string& home, InstallOptions o, std::string* out, bool quiet = false,
              const std::string& workDir = "/work/agents", const std::vector<std::string>& keys = {}) {
    std::ostringstream w;
    Err e = InstallService(Context::Background(), home, workDir, keys, Probes(), o, quiet, w);
    *out = w.str();
    return e;
  }
  Err Uninstall(const std::string& home, const std::string& name, std::string* out, bool quiet = false) {
    std::ostringstream w;
    Err e = UninstallService(Context::Background(), home, name, quiet, w, Probes());
    *out = w.str();
    return e;
  }
};

TEST(ServiceInstall, SystemdUnitGolden) {
  FakeHost h;
  // The path needs each kind of escape at once: the blank is held by the surrounding quotes, the
  // inner quotes get backslashes, and the percent and dollar signs are doubled.
  h.exe = "/opt/my tw/\"q\"/50%/$HOME/tw";
  // Three entries should survive: the first PATH, the concurrency setting and TARNWICK_Z. The
  // others fall to the secret-name rule, the missing TARNWICK_ prefix, the lower-case name, the
  // missing equals sign or the earlier PATH.
  h.environ = {"PATH=/usr/bin:/bin", "TARNWICK_CHECK_CONCURRENCY=2", "TARNWICK_API_TOKEN=s3cret",
               "TW_SERVER_ADDR=x:1", "path=/lower", "NOEQUALS", "TARNWICK_Z=a\"b\\c%d", "PATH=/second"};
  std::string out;
  // An Err is true when it holds a failure, so ASSERT_FALSE here means that the install succeeded.
  ASSERT_FALSE(h.Install("/home/al", {.Name = "ci-1", .Automation = true, .Print = true}, &out, false,
                         "/srv/100%", {"acme/web", "acme-corp/web"}));
  EXPECT_EQ(out,
            "[Unit]\n"
            "Description=Tarnwick agent daemon ci-1\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/my tw/\\\"q\\\"/50%%/$$HOME/tw\" agent start --name \"ci-1\" --automation "
            "--slice \"acme/web\" --slice \"acme-corp/web\"\n"
            "WorkingDirectory=/srv/100%%\n"
            "Environment=\"HOME=/home/al\"\n"
            "Environment=\"PATH=/usr/bin:/bin\"\n"
            "Environment=\"TARNWICK_CHECK_CONCURRENCY=2\"\n"
            "Environment=\"TARNWICK_Z=a\\\"b\\\\c%%d\"\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_TRUE(h.ran.empty()) << "--print runs no command";
}

TEST(ServiceInstall, LaunchdPlistGolden) {
  FakeHost h;
  h.os = "darwin";
  h.exe = "/Applications/T&W/tw";
  // The value mixes markup, both kinds of quotes, a tab and a newline with a control character and
  // a byte that is not UTF-8. The last two must each come out as U+FFFD. There is no PATH, so its
  // string element is expected to be empty.
  h.environ = {"TARNWICK_NOTE=<a href='x'>\t\"1\"\n\x01\xff"};
  std::string out;
  // The older flag is rendered as --ci, not turned into --automation.
  ASSERT_FALSE(h.Install("/Users/al", {.Name = "mac", .CI = true, .Print = true}, &out, false, "/Users/al",
                         {"acme/web"}));
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>io.tarnwick.agent.mac</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Applications/T&amp;W/tw</string>\n"
            "    <string>agent</string>\n"
            "    <string>start</string>\n"
            "    <string>--name</string>\n"
            "    <string>mac</string>\n"
            "    <string>--ci</string>\n"
            "    <string>--slice</string>\n"
            "    <string>acme/web</string>\n"
            "  </array>\n"
            "  <key>WorkingDirectory</key>\n"
            "  <string>/Users/al</string>\n"
            "  <key>EnvironmentVariables</key>\n"
            "  <dict>\n"
            "    <key>HOME</key>\n"
            "    <string>/Users/al</string>\n"
            "    <key>PATH</key>\n"
            "    <string></string>\n"
            "    <key>TARNWICK_NOTE</key>\n"
            "    <string>&lt;a href=&#39;x&#39;&gt;&#x9;&#34;1&#34;&#xA;\xef\xbf\xbd\xef\xbf\xbd</string>\n"
            "  </dict>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <true/>\n"
            "  <key>StandardOutPath</key>\n"
            "  <string>/Users/al/Library/Logs/tarnwick/agent-mac.log</string>\n"
            "  <key>StandardErrorPath</key>\n"
            "  <string>/Users/al/Library/Logs/tarnwick/agent-mac.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(ServiceInstall, EnvironmentFilterAndQuoting) {
  // Some names are dropped for a word they contain, in any case. The proxy and database entries
  // have harmless names and go because of the credentials in their values. The mirror address
  // holds no user or password and stays, and the repeated concurrency setting ends at its last
  // value, 8.
  auto env = ServiceEnvironment("/h", {"TARNWICK_CHECK_CONCURRENCY=4", "TARNWICK_GITHUB_token=x", "TW_SERVER_ADDR=y",
                                       "path=/p", "TARNWICK_DB_PASSWORD=z", "TARNWICK_SIGNING_KEY=k",
                                       "TARNWICK_SECRETS=s", "TARNWICK_CHECK_CONCURRENCY=8",
                                       // Repository code's rule: names and values that carry credentials.
                                       "TARNWICK_DB_PASSWD=p", "TARNWICK_AUTH_HEADER=a", "TARNWICK_BW_SESSION=b",
                                       "TARNWICK_PROXY=http://u:p@proxy:1", "TARNWICK_DB=Server=h;Password=p",
                                       "TARNWICK_MIRROR=https://mirror.example/x"});
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"HOME", "/h"},
                                                     {"PATH", ""},
                                                     {"TARNWICK_CHECK_CONCURRENCY", "8"},
                                                     {"TARNWICK_MIRROR", "https://mirror.example/x"}}));
  EXPECT_EQ(systemdQuote("a\\b\"c%d"), "\"a\\\\b\\\"c%%d\"");
  // The euro sign passes unchanged, U+FFFE is replaced by U+FFFD because XML does not allow it,
  // and the carriage return becomes a reference.
  EXPECT_EQ(xmlEscape("ok \xe2\x82\xac \xef\xbf\xbe \r"), "ok \xe2\x82\xac \xef\xbf\xbd &#xD;");
}

TEST(ServiceInstall, NamesAndPlatforms) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Covers both sides of the length limit, 64 and 65 letters, and a name that is valid only once
  // its outer blanks are trimmed.
  const Case cases[] = {{"ci-1", true},          {" Box.name_2 ", true},      {std::string(64, 'a'), true},
                        {std::string(65, 'a'), false}, {"two words", false}, {"-lead", false},
                        {"../x", false},          {"n\nx", false}};
  for (const auto& c : cases) {
    auto n = NormalizedServiceName(c.name);
    EXPECT_EQ(n.ok(), c.ok) << c.name;
    if (!n.ok()) {
      EXPECT_EQ(codeOf(n.error()), "invalid_args");
      // The message shows the name after trimming, which is the text the pattern was matched
      // against.
      EXPECT_EQ(n.error().Text(), "invalid agent daemon name: " + TrimSpace(c.name));
    }
  }
  // Both commands must stop at the platform check, before any service command is run.
  FakeHost win;
  win.os = "windows";
  std::string out;
  Err e = win.Install("/h", {.Name = "box"}, &out);
  EXPECT_EQ(codeOf(e), "unsupported_platform");
  EXPECT_EQ(e.Text(), "tw agent install supports Linux (systemd) and macOS (launchd)");
  EXPECT_EQ(codeOf(win.Uninstall("/h", "box", &out)), "unsupported_platform");
  // The name is checked before the system.
  EXPECT_EQ(codeOf(win.Install("/h", {.Name = "bad name"}, &out)), "invalid_args");

  FakeHost nohome;
  // With no UserHome probe and an empty home there is nothing to fall back on. Printing is refused
  // too, as the definition's path needs a home.
  Err none = nohome.Install("", {.Name = "box", .Print = true}, &out);
  EXPECT_EQ(codeOf(none), "no_home");
  EXPECT_EQ(AsError(none)->Hint, "Set HOME.");
}

TEST(ServiceInstall, ProgramPathAndServiceHome) {
  FakeHost h;
  ServiceProbes p = h.Probes();
  p.Executable = []() -> Result<std::string> { return std::string("/usr/local/bin/tw"); };
  // The running program and the entry in the user's bin folder lead to the same file, so the first
  // check expects the entry itself. Every other path fails to resolve.
  p.EvalSymlinks = [](const std::string& path) -> Result<std::string> {
    if (path == "/usr/local/bin/tw" || path == "/home/al/bin/tw") return std::string("/opt/tw/1.2/tw");
    return MakeError("no such file");
  };
  p.LookPath = [](const std::string&) -> Result<std::string> { return std::string("/home/al/bin/tw"); };
  EXPECT_EQ(*ServiceExecutable(p), "/home/al/bin/tw");
  // This entry cannot be resolved, so it is passed over and the running program's resolved path is
  // used.
  p.LookPath = [](const std::string&) -> Result<std::string> { return std::string("/other/tw"); };
  EXPECT_EQ(*ServiceExecutable(p), "/opt/tw/1.2/tw");
  // A program that cannot be found ends the lookup with the probe's own error, although the search
  // path still has an entry.
  p.Executable = []() -> Result<std::string> { return MakeError("no /proc"); };
  EXPECT_EQ(ServiceExecutable(p).error().Text(), "no /proc");

  p.UserHome = []() -> Result<std::string> { return std::string("/home/db"); };
  EXPECT_EQ(*ServiceHome("/home/env", p), "/home/db");
  // A successful lookup with a blank answer must count as no answer.
  p.UserHome = []() -> Result<std::string> { return std::string(" "); };
  EXPECT_EQ(*ServiceHome("/home/env", p), "/home/env");
  // Without the probe only the passed home is left, and a blank one does not count.
  p.UserHome = nullptr;
  EXPECT_EQ(codeOf(ServiceHome(" ", p).error()), "no_home");
}

TEST(ServiceInstall, LinuxInstallRunsItsCommandsAndAdvisesOnLingering) {
  testing::TempDir dir;
  FakeHost h;
  // An absolute folder inside the temporary one, so the unit lands there and not under the default
  // .config.
  h.environ = {"XDG_CONFIG_HOME=" + dir / "cfg", "PATH=/bin"};
  h.answers["loginctl"] = {"no\n", {}};
  std::string out;
  ASSERT_FALSE(h.Install(dir.path(), {.Name = "box"}, &out));
  std::string unit = dir / "cfg/systemd/user/tw-agent-box.service";
  // The closing newline is part of the search, so the test also shows that no mode or slice words
  // follow the name.
  EXPECT_NE(readFile(unit).find("ExecStart=\"/opt/tw/bin/tw\" agent start --name \"box\"\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // The mask leaves only the permission bits: nobody but the owner may read the unit.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The order is part of the contract: the reload has to come before the enable, and lingering is
  // asked about only once the service is up.
  EXPECT_EQ(h.ran, (std::vector<std::string>{"systemctl --user daemon-reload",
                                             "systemctl --user enable --now tw-agent-box.service",
                                             "loginctl show-user al -p Linger --value"}));
  EXPECT_EQ(out,
            "run \"sudo loginctl enable-linger al\" so it also runs while you are logged out\n"
            "logs: journalctl --user -u tw-agent-box.service -f\n");

  // Lingering on, or no loginctl: nothing about it; --quiet: nothing at all.
  h.answers["loginctl"] = {"yes\n", {}};
  ASSERT_FALSE(h.Install(dir.path(), {.Name = "box"}, &out));
  EXPECT_EQ(out, "logs: journalctl --user -u tw-agent-box.service -f\n");
  h.answers["loginctl"] = {"", MakeError("exec: \"loginctl\": executable file not found in $PATH")};
  ASSERT_FALSE(h.Install(dir.path(), {.Name = "box"}, &out));
  EXPECT_EQ(out, "logs: journalctl --user -u tw-agent-box.service -f\n");
  h.answers["loginctl"] = {"no\n", {}};
  // Quiet drops the advice as well as the log line, even though the answer is "no" again.
  ASSERT_FALSE(h.Install(dir.path(), {.Name = "box"}, &out, true));
  EXPECT_EQ(out, "");

  // A relative XDG_CONFIG_HOME is not used.
  h.environ = {"XDG_CONFIG_HOME=cfg"};
  ASSERT_FALSE(h.Install(dir.path(), {.Name = "rel"}, &out));
  EXPECT_TRUE(std::filesystem::exists(dir / ".config/systemd/user/tw-agent-rel.service"));
}

TEST(ServiceInstall, EachFailingCommandLeavesTheFile) {
  testing::TempDir dir;
  struct Case {
    std::string failing, folder, want;
  };
  // In the first case the reload fails. In the second it succeeds and the enable fails, so the
  // message has to name the step that actually went wrong.
  const Case cases[] = {
      {"systemctl --user daemon-reload", "a", "systemctl --user daemon-reload: exit status 1: Failed to connect to bus"},
      {"systemctl --user enable", "b",
       "systemctl --user enable --now tw-agent-box.service: exit status 1: Failed to connect to bus"},
  };
  for (const auto& c : cases) {
    FakeHost h;
    // A separate folder for each case, so the file check at the end cannot be met by the previous
    // case's unit.
    h.environ = {"XDG_CONFIG_HOME=" + dir / c.folder};
    Err exit = MakeError("exit status 1");
    // The blank lines around the output check that it is trimmed before it joins the message.
    h.answers[c.failing] = {"\nFailed to connect to bus\n", exit};
    std::string out;
    Err e = h.Install(dir.path(), {.Name = "box"}, &out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.want);
    // The message is rebuilt, yet the original error must still be found inside it.
    EXPECT_TRUE(e.Is(exit));
    EXPECT_EQ(codeOf(e), "");
    // The unit is written before the first command and is not taken back when a command fails.
    EXPECT_TRUE(std::filesystem::exists(dir / c.folder + "/systemd/user/tw-agent-box.service"));
  }
  // Without output the text ends at the error.
  FakeHost h;
  h.environ = {"XDG_CONFIG_HOME=" + dir / "q"};
  // The short key fits each systemctl command, so the install stops at the first, the reload.
  // Blank output must not leave a dangling colon.
  h.answers["systemctl"] = {" \n", MakeError("signal: killed")};
  std::string out;
  EXPECT_EQ(h.Install(dir.path(), {.Name = "box"}, &out).Text(), "systemctl --user daemon-reload: signal: killed");
}

TEST(ServiceInstall, MacInstallAndUninstall) {
  testing::TempDir dir;
  FakeHost h;
  h.os = "darwin";
  // This answer stays for the whole test, so both install and uninstall have to get past a failing
  // bootout.
  h.answers["launchctl bootout"] = {"Boot-out failed: 3: No such process", MakeError("exit status 3")};
  std::string out;
  ASSERT_FALSE(h.Install(dir.path(), {.Name = "mac"}, &out));
  std::string plist = dir / "Library/LaunchAgents/io.tarnwick.agent.mac.plist";
  EXPECT_TRUE(std::filesystem::exists(plist));
  // The log folder must exist as well, since the job's output is sent to a file in it.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Library/Logs/tarnwick"));
  // Bootout has to come before bootstrap, so that a job already loaded under this label is out of
  // the way.
  EXPECT_EQ(h.ran, (std::vector<std::string>{"launchctl bootout gui/501/io.tarnwick.agent.mac",
                                             "launchctl bootstrap gui/501 " + plist}));
  EXPECT_EQ(out, "logs: " + dir / "Library/Logs/tarnwick/agent-mac.log" + "\n");

  // Unlike the bootout, a failing bootstrap is reported, with launchd's output after the exit
  // status.
  h.answers["launchctl bootstrap"] = {"Bootstrap failed: 5: Input/output error", MakeError("exit status 5")};
  EXPECT_EQ(h.Install(dir.path(), {.Name = "mac"}, &out).Text(),
            "launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error");

  // The failed install left its property list behind, so there is still something to uninstall.
  // Clearing the record leaves just the uninstall's own commands to compare.
  h.ran.clear();
  ASSERT_FALSE(h.Uninstall(dir.path(), "mac", &out));
  EXPECT_EQ(out, "uninstalled agent daemon mac\n");
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_EQ(h.ran, (std::vector<std::string>{"launchctl bootout gui/501/io.tarnwick.agent.mac"}));
}

TEST(ServiceInstall, LinuxUninstallTwice) {
  testing::TempDir dir;
  FakeHost h;
  h.environ = {"XDG_CONFIG_HOME=" + dir / "cfg"};
  std::string out;
  ASSERT_FALSE(h.Install(dir.path(), {.Name = "box"}, &out));
  h.ran.clear();
  // The padded name must reach the same unit as the plain one.
  ASSERT_FALSE(h.Uninstall(dir.path(), " box ", &out));
  EXPECT_EQ(out, "uninstalled agent daemon box\n");
  // The disable comes while the file still exists, and the reload after it has been removed.
  EXPECT_EQ(h.ran, (std::vector<std::string>{"systemctl --user disable --now tw-agent-box.service",
                                             "systemctl --user daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "cfg/systemd/user/tw-agent-box.service"));
  // The second attempt finds no file and reports that with a code of its own.
  Err again = h.Uninstall(dir.path(), "box", &out);
  EXPECT_EQ(codeOf(again), "agent_not_installed");
  EXPECT_EQ(again.Text(), "no installed agent daemon named box");
  // Installing again after an uninstall must work, and a quiet uninstall prints nothing.
  ASSERT_FALSE(h.Install(dir.path(), {.Name = "box"}, &out));
  ASSERT_FALSE(h.Uninstall(dir.path(), "box", &out, true));
  EXPECT_EQ(out, "");
}

TEST(ServiceInstall, ValuesThatWouldBreakAUnitLineAreRefusedBeforeAnythingIsWritten) {
  testing::TempDir dir;
  struct Case {
    std::string exe, workDir;
    std::vector<std::string> environ;
  };
  // Each case spoils one value: a line break in the program path, the working folder or a
  // variable, a lone carriage return, and the trailing backslash and space that matter only in the
  // unquoted working folder.
  const Case cases[] = {
      {"/opt/tw\n[Service]", "/w", {}},
      {"/opt/tw", "/w\nExecStartPre=/bin/evil", {}},
      {"/opt/tw", "/w\r", {}},
      {"/opt/tw", "/w\\", {}},
      {"/opt/tw", "/w ", {}},
      {"/opt/tw", "/w", {"TARNWICK_NOTE=a\nExecStartPre=/bin/evil"}},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.exe = c.exe;
    h.environ = c.environ;
    // Points the unit's folder into the temporary one, so its absence at the end shows that not
    // even a folder was made.
    h.environ.push_back("XDG_CONFIG_HOME=" + dir / "cfg");
    std::string out;
    // Printing must refuse as well, before any part of the text goes out.
    for (bool print : {true, false}) {
      Err e = h.Install(dir.path(), {.Name = "box", .Print = print}, &out, false, c.workDir);
      EXPECT_EQ(codeOf(e), "unsafe_service_value") << c.exe << c.workDir;
      EXPECT_EQ(out, "");
    }
    EXPECT_TRUE(h.ran.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "cfg"));
  }
}

TEST(ServiceInstall, CommandFlags) {
  testing::TempDir dir;
  FakeHost h;
  h.environ = {"XDG_CONFIG_HOME=" + dir / "cfg"};
  // The probes refer back to h, so both live until the end of the test.
  ServiceProbes p = h.Probes();
  cli::Runner r;
  std::ostringstream out;
  r.Stdout = &out;
  // Home and current folder are the same temporary folder, empty at first, which is why it passes
  // as a workspace for a conversation daemon.
  r.Home = dir.path();
  r.Dir = dir.path();
  cli::Options opts;
  // Returns just the ExecStart line, or the error's code and message in one string, so each case
  // below is a single comparison. It takes the options by value, because it sets the name and the
  // print flag itself.
  auto print = [&](InstallOptions o) {
    out.str("");
    o.Name = "box";
    o.Print = true;
    Err e = runAgentInstall(Context::Background(), r, opts, o, &p);
    std::string text = out.str();
    size_t at = text.find("ExecStart=");
    // The cut is made only on success; after an error there is no ExecStart line, and substr would
    // throw on the position that was not found.
    return e ? "error " + codeOf(e) + ": " + AsError(e)->Message : text.substr(at, text.find('\n', at) - at);
  };
  const std::string head = "ExecStart=\"/opt/tw/bin/tw\" agent start --name \"box\"";
  EXPECT_EQ(print({.CI = true}), head + " --ci");
  // With both flags given, the daemon is started with the newer one alone.
  EXPECT_EQ(print({.Automation = true, .CI = true}), head + " --automation");
  // A colon or a slash, capitals and an underscore are all accepted. The third reference repeats
  // the first and adds no second --slice.
  EXPECT_EQ(print({.Slices = {"acme:web", "Acme_Corp/Web", "acme/web"}}),
            head + " --slice \"acme/web\" --slice \"acme-corp/web\"");
  // The alias counts as automation here, and the message names the current flag, not the one that
  // was typed.
  EXPECT_EQ(print({.CI = true, .Slices = {"acme:web"}}), "error invalid_args: --automation cannot be used with --slice");
  EXPECT_EQ(print({.Slices = {"web"}}), "error invalid_slice_ref: slice must be account:slice");
  // A conversation daemon needs a folder of its own.
  std::ofstream(dir / "notes.txt") << "x";
  // Finding the text at position 0 makes this a "starts with" check, so the rest of the message
  // may change freely.
  EXPECT_EQ(print({}).rfind("error agent_workspace_not_empty", 0), 0u);
  // The automation daemon works in the home folder.
  out.str("");
  // The stray file is still there, so this also shows that an automation daemon skips the
  // workspace check.
  ASSERT_FALSE(runAgentInstall(Context::Background(), r, opts, {.Name = "box", .Automation = true, .Print = true}, &p));
  EXPECT_NE(out.str().find("\nWorkingDirectory=" + dir.path() + "\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tw::agentd
