// secret env: the env-file filler through the binary.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "e2e/slices/slices_e2e.h"
#include "harness/process.h"
#include "proto/core/v1/secret.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Fills env templates through the binary: a placeholder tarnwick-secret:NAME is replaced by the
// value the server reveals for the template's folder or for a slice. SetUp starts the server,
// makes a workspace, stores secrets at two folder levels and makes an output folder outside the
// workspace. Tests write a template, run the command through Env, or spawn it themselves where the
// kind of standard output matters, and then compare the output, the files on disk and the requests
// received. The refusal tests also check that no value was printed and no target was created or
// changed.
class SecretEnvE2E : public SlicesE2E {
 protected:
  void SetUp() override {
    Start();
    ws_ = Workspace("ws", R"({"account":"acme","slice":"home","included_paths":["/acme"]})");
    Put("DB_URL", "postgres://db:5432/app", "/acme");
    // PLAIN is made of characters that are written without quotes. The next three values hold a
    // blank, a single quote and a line feed, to exercise quoting.
    Put("PLAIN", "a-Z_0.9/:@+,=", "/acme/web");
    Put("SPACED", "two words", "/acme/web");
    Put("QUOTED", "it's", "/acme/web");
    Put("MULTI", "line1\nline2", "/acme/web");
    // The closer folder wins.
    Put("DB_URL", "postgres://web-db/app", "/acme/web");
    // Beside the workspace, not in it, so writing secrets here is allowed. The -C test relies on
    // this place for its relative path.
    out_ = MakeDir("out");
  }
  // Stores a secret through the test server's control call instead of the tw command, at a single
  // path. A name may be stored at several paths.
  void Put(const std::string& name, const std::string& value, const std::string& path) {
    Control("secret.put", {{"account", "acme"}, {"name", name}, {"value", value}, {"paths", {path}}});
  }
  // Runs secret env in cwd. Relative names are taken from there, and without --path or --slice the
  // template's place decides whose secrets are read.
  RunResult Env(std::vector<std::string> args, const std::filesystem::path& cwd) {
    args.insert(args.begin(), {"secret", "env"});
    return TwAt(args, cwd);
  }
  std::filesystem::path ws_, out_;
};

TEST_F(SecretEnvE2E, FillsTheTemplateFromItsFolder) {
  auto web = ws_ / "acme" / "web";
  // The quotes around the placeholder are replaced along with it: the value is quoted again only
  // if it needs to be, and this URL does not.
  WriteText(web / "env.template", "# settings\n\nPORT=1\nexport DB_URL=\"tarnwick-secret:DB_URL\"\n");
  RunResult r = Env({"env.template"}, web);
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("# settings\n\nPORT=1\nexport DB_URL=postgres://web-db/app\n", r.out);
  // The folder /acme/web comes from where the template lies in the workspace, and the one name the
  // template uses is the one asked for.
  auto req = LastRequest<api::RevealSecretsRequest>("SecretService/RevealSecrets");
  EXPECT_EQ("/acme/web", req.path());
  ASSERT_EQ(1, req.names_size());
  EXPECT_EQ("DB_URL", req.names(0));

  // Quoting, CRLF, repeated names, a missing final line feed.
  WriteText(web / "all.template",
            "A=tarnwick-secret:PLAIN\r\n# c\r\n  B = 'tarnwick-secret:SPACED'  \r\nC=tarnwick-secret:QUOTED\r\n"
            "D=tarnwick-secret:MULTI\nE=tarnwick-secret:PLAIN\nF=x");
  RunResult all = Env({"all.template", "--json"}, web);
  ASSERT_EQ(0, all.exitCode) << all.Describe();
  // Filled lines end in a bare line feed, even where the template had CRLF. The comment and the B
  // line, which has blanks around its equals sign and so is no placeholder, keep their bytes, CR
  // included. A single quote becomes '\'' inside quotes, a line feed stays inside them, and the
  // last line still has no line feed. With --json the output is the same env text.
  EXPECT_EQ("A=a-Z_0.9/:@+,=\n# c\r\n  B = 'tarnwick-secret:SPACED'  \r\nC='it'\\''s'\nD='line1\nline2'\n"
            "E=a-Z_0.9/:@+,=\nF=x",
            all.out);
  req = LastRequest<api::RevealSecretsRequest>("SecretService/RevealSecrets");
  // PLAIN is used twice but asked for once, the names are sorted, and SPACED is absent because its
  // line was left alone.
  EXPECT_EQ((std::vector<std::string>{"MULTI", "PLAIN", "QUOTED"}),
            std::vector<std::string>(req.names().begin(), req.names().end()));
}

TEST_F(SecretEnvE2E, TemplateErrorsAndLocalRefusalsRevealNothing) {
  auto web = ws_ / "acme" / "web";
  WriteText(web / "lower.template", "A=1\nB=tarnwick-secret:db_url\n");
  WriteText(web / "empty.template", "A=tarnwick-secret:\n");
  WriteText(web / "none.template", "A=1\n");
  WriteText(web / "ok.template", "A=tarnwick-secret:PLAIN\n");
  WriteText(out_ / "exists.env", "old");
  WriteText(ws_ / "root.template", "A=tarnwick-secret:PLAIN\n");
  WriteText(out_ / "far.template", "A=tarnwick-secret:PLAIN\n");
  std::filesystem::create_directory_symlink(web, out_ / "to-web");
  // A link may be made before its target exists. The folder is created next, and must be there
  // when the cases run for to-deep/.. to resolve to web.
  std::filesystem::create_directory_symlink(web / "deep", out_ / "to-deep");
  std::filesystem::create_directories(web / "deep");
  // The first line is 24 bytes, so the file is 24 bytes over 1 MiB.
  WriteText(web / "big.template", "A=tarnwick-secret:PLAIN\n" + std::string(1 << 20, '#'));
  const std::string tooLargeHint =
      " is larger than 1 MiB, more than an env template holds\nhint: Pass the env template "
      "(NAME=tarnwick-secret:SECRET_NAME lines), such as env.prod.template.\n";
  // The working folder is part of a case because the same template name can belong to a folder, to
  // the workspace root or to no workspace.
  struct Case {
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::string err;
  };
  // Some cases also fix the order of checks: none.template is refused for lacking placeholders
  // although its target exists too. For the link cases, out/to-deep/../.env.bypass looks like
  // out/.env.bypass when read as text, but the kernel follows to-deep to web/deep first, so its
  // parent is web, inside the workspace.
  const Case cases[] = {
      {{"ok.template", "--path", "/acme", "--slice", "acme:app"}, web, "use --path or --slice, not both\n"},
      {{"missing.template"}, web, "open missing.template: no such file or directory\n"},
      // A template that never ends, or is too long for one, is refused, not
      // read without bound.
      {{"/dev/zero"}, web, "/dev/zero" + tooLargeHint},
      {{"big.template"}, web, "big.template" + tooLargeHint},
      {{"lower.template"}, web,
       "line 2: \"db_url\" is not a secret name\nhint: Write placeholders as NAME=tarnwick-secret:SECRET_NAME, with "
       "SECRET_NAME like CI_TOKEN.\n"},
      {{"empty.template"}, web,
       "line 1: \"\" is not a secret name\nhint: Write placeholders as NAME=tarnwick-secret:SECRET_NAME, with "
       "SECRET_NAME like CI_TOKEN.\n"},
      {{"none.template", "-o", (out_ / "exists.env").string()}, web,
       "none.template has no tarnwick-secret: placeholders\nhint: Write a secret's place as "
       "NAME=tarnwick-secret:SECRET_NAME.\n"},
      {{"ok.template", "-o", (out_ / "exists.env").string()}, web,
       (out_ / "exists.env").string() + " already exists\nhint: Pass --force to replace it.\n"},
      {{"root.template"}, ws_,
       "cannot tell which folder root.template belongs to\nhint: Pass --path /<account>/<folder>, or --slice.\n"},
      {{"far.template"}, out_,
       "cannot tell which folder far.template belongs to: it is not in a tarnwick workspace\nhint: Pass --path "
       "/<account>/<folder>, or --slice.\n"},
      {{"ok.template", "-o", "local.env"}, web,
       "refusing to write secret values into the workspace at " + ws_.string() +
           ", where the next change would upload them\nhint: Write them outside the workspace, such as -o "
           "~/local.env, or redirect stdout to a file outside it.\n"},
      // A folder reached through a link is the folder it leads to.
      {{"ok.template", "-o", (out_ / "to-web" / ".env.prod").string()}, web,
       "refusing to write secret values into the workspace at " + ws_.string() +
           ", where the next change would upload them\nhint: Write them outside the workspace, such as -o "
           "~/.env.prod, or redirect stdout to a file outside it.\n"},
      // "link/.." is the parent of the link's target for the kernel, not
      // the folder holding the link: the folder written into is judged.
      {{"ok.template", "-o", (out_ / "to-deep" / ".." / ".env.bypass").string()}, web,
       "refusing to write secret values into the workspace at " + ws_.string() +
           ", where the next change would upload them\nhint: Write them outside the workspace, such as -o "
           "~/.env.bypass, or redirect stdout to a file outside it.\n"},
      {{"ok.template", "-o", (out_ / "to-deep" / ".." / "new" / ".env.bypass").string()}, web,
       "refusing to write secret values into the workspace at " + ws_.string() +
           ", where the next change would upload them\nhint: Write them outside the workspace, such as -o "
           "~/.env.bypass, or redirect stdout to a file outside it.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    RunResult r = Env(c.args, c.cwd);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
  }
  // Refusing before the first call means no value ever reached the client in these cases.
  EXPECT_EQ(0u, Calls());
  EXPECT_EQ("old", ReadText(out_ / "exists.env"));
  EXPECT_FALSE(std::filesystem::exists(web / "local.env"));
  EXPECT_FALSE(std::filesystem::exists(web / ".env.prod"));
  EXPECT_FALSE(std::filesystem::exists(web / ".env.bypass"));
  // The missing folder on the way to a refused target is not created either.
  EXPECT_FALSE(std::filesystem::exists(web / "new"));

  // With --path the template may lie anywhere.
  RunResult far = Env({"far.template", "--path", "/acme/web/"}, out_);
  ASSERT_EQ(0, far.exitCode) << far.Describe();
  EXPECT_EQ("A=a-Z_0.9/:@+,=\n", far.out);
}

// tw holding revealed values (blocked writing them to a full pipe) and
// killed with SIGABRT, core dumps allowed: no core file is left in the
// folder (in a workspace the next tw create would upload it).
TEST_F(SecretEnvE2E, ACrashWritesNoCoreFileWithTheValues) {
  // A pattern starting with | hands the dump to a program and one starting with / names a fixed
  // place. With either, a clean folder would prove nothing, so the test is skipped.
  std::string pattern = TrimSpace(ReadFile("/proc/sys/kernel/core_pattern"));
  if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/') {
    GTEST_SKIP() << "core files do not go to the current folder here (core_pattern " << pattern << ")";
  }
  auto web = ws_ / "acme" / "web";
  // Larger than a pipe holds.
  WriteText(web / "big.template", "A=tarnwick-secret:PLAIN\n" + std::string(512 << 10, '#') + "\n");
  RunOptions o;
  o.cwd = web;
  Command cmd = TwCommand({"secret", "env", "big.template", "-o", "-"}, o);
  // The shell lifts the core size limit and then becomes tw through exec, so the pid stays the
  // same and the signal hits tw itself. The program is passed as $0 and its arguments as $@, which
  // avoids quoting them.
  std::vector<std::string> args = {"-c", "ulimit -c unlimited && exec \"$0\" \"$@\"", cmd.program.string()};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  int out[2];
  ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
  internal::ChildStreams streams;
  streams.out = out[1];
  auto pid = internal::Spawn("/bin/sh", args, cmd.env, cmd.cwd, streams);
  ::close(out[1]);
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  // Blocked once the pipe is full.
  int queued = 0;
  // FIONREAD gives the bytes waiting in the pipe. Polling lasts up to 3000 times 5 ms, 15 seconds,
  // and ends early once 65536 bytes are queued.
  for (int i = 0; i < 3000 && queued < 65536; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::ioctl(out[0], FIONREAD, &queued);
  }
  EXPECT_GE(queued, 65536);
  ::kill(*pid, SIGABRT);
  // The read end stays open until tw has ended; closed earlier, it could let SIGPIPE end the
  // blocked write instead.
  auto status = internal::WaitUntil(*pid, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ::close(out[0]);
  ASSERT_TRUE(status);
  // Death by SIGABRT itself shows that the signal was not caught and turned into an ordinary exit.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);
  for (const auto& e : std::filesystem::directory_iterator(web)) {
    EXPECT_EQ(e.path().filename().string().rfind("core", 0), std::string::npos) << e.path();
  }
}

// Standard output redirected to a file: refused when that file lies in a
// workspace (as the refusal of -o suggests redirecting), written elsewhere.
TEST_F(SecretEnvE2E, StandardOutputRedirectedIntoAWorkspaceIsRefused) {
  auto web = ws_ / "acme" / "web";
  WriteText(web / "ok.template", "A=tarnwick-secret:PLAIN\n");
  // Runs the filler with standard output opened on target, truncated as a shell's > does, and
  // collects stderr through a pipe. The target is not among the arguments, so tw can learn of it
  // from the descriptor alone.
  auto run = [&](const std::filesystem::path& target) {
    RunOptions o;
    o.cwd = web;
    Command cmd = TwCommand({"secret", "env", "ok.template"}, o);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err[2];
    EXPECT_EQ(0, ::pipe2(err, O_CLOEXEC));
    internal::ChildStreams streams;
    streams.out = out;
    streams.err = err[1];
    auto pid = internal::Spawn(cmd.program, cmd.args, cmd.env, cmd.cwd, streams);
    ::close(out);
    ::close(err[1]);
    RunResult r;
    char buf[4096];
    // Reads to the end of the pipe, which comes once the child is gone, because the parent closed
    // its own write end above. Reading before waiting keeps a long message from blocking the
    // child.
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    if (!pid.ok()) return r;
    auto status = internal::WaitUntil(*pid, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    // A child that outlives the 30 seconds is killed and reaped, so it does not outlast the test.
    if (!status) internal::KillAndReap(*pid);
    if (status) internal::SetExit(r, *status);
    return r;
  };
  auto inside = web / ".env.prod";
  RunResult r = run(inside);
  EXPECT_EQ(1, r.exitCode) << r.err;
  EXPECT_EQ("refusing to write secret values into the workspace at " + ws_.string() + " through standard output (" +
                inside.string() + "), where the next change would upload them\nhint: Write them outside the "
                "workspace, such as -o ~/.env.prod.\n",
            r.err);
  // The file exists because the redirection created it; tw added nothing.
  EXPECT_EQ("", ReadText(inside));
  EXPECT_EQ(0u, Calls("SecretService/RevealSecrets"));

  auto outside = out_ / "stdout.env";
  r = run(outside);
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("A=a-Z_0.9/:@+,=\n", ReadText(outside));

  // A hard link outside to a workspace file is the workspace file: the file
  // opened is judged, whatever name it was opened by.
  auto tracked = web / "index.html";
  WriteText(tracked, "<html>\n");
  auto hardLink = out_ / "hl";
  // The link gives the file its second name, the 2 in the message. Path checks on out/hl alone
  // would place it outside the workspace.
  ASSERT_EQ(0, ::link(tracked.c_str(), hardLink.c_str()));
  r = run(hardLink);
  EXPECT_EQ(1, r.exitCode) << r.err;
  EXPECT_EQ("refusing to write secret values into a file that has 2 names (hard links): another of them may lie in a "
            "workspace, where the next change would upload them\nhint: Write them to a file of their own with -o "
            "~/.env.prod, or redirect stdout to a new file.\n",
            r.err);
  EXPECT_EQ("", ReadText(tracked));  // truncated by the redirection alone, nothing written
}

TEST_F(SecretEnvE2E, AValueWithANulByteIsRefusedBeforeAnythingIsWritten) {
  // Stored before NUL bytes were refused: the filler still writes nothing.
  Put("NUL", std::string("ab\0cd", 5), "/acme/web");
  auto web = ws_ / "acme" / "web";
  // The good value stands before the bad one: a filler that wrote line by line would leave a file
  // holding A.
  WriteText(web / "nul.template", "A=tarnwick-secret:PLAIN\nN=tarnwick-secret:NUL\n");
  RunResult r = Env({"nul.template", "-o", (out_ / "nul.env").string()}, web);
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("the secret NUL at /acme/web holds a NUL byte, which no environment can carry\nhint: Give it a value "
            "without NUL bytes: tw secret update NUL --account acme --value < value.\n",
            r.err);
  EXPECT_FALSE(std::filesystem::exists(out_ / "nul.env"));
  // The hint works as written.
  RunOptions o;
  o.cwd = web;
  // The final line feed of the input is not stored: the file below has N=ab without quotes.
  o.stdinData = "ab\n";
  RunResult fix = Tw({"secret", "update", "NUL", "--account", "acme", "--value"}, o);
  ASSERT_EQ(0, fix.exitCode) << fix.Describe();
  r = Env({"nul.template", "-o", (out_ / "nul.env").string()}, web);
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("A=a-Z_0.9/:@+,=\nN=ab\n", ReadText(out_ / "nul.env"));
}

TEST_F(SecretEnvE2E, WritesAPrivateFileAndReplacesItOnlyWithForce) {
  auto web = ws_ / "acme" / "web";
  WriteText(web / "env.template", "DB=tarnwick-secret:DB_URL\nP=tarnwick-secret:PLAIN\n");
  auto target = out_ / "env.prod";
  RunResult first = Env({"env.template", "-o", target.string()}, web);
  ASSERT_EQ(0, first.exitCode) << first.Describe();
  EXPECT_EQ("", first.out);
  // The notice goes to stderr and counts the secrets, without showing their values.
  EXPECT_EQ("wrote " + target.string() + " (mode 600) with 2 secret(s) at /acme/web\n", first.err);
  EXPECT_EQ("DB=postgres://web-db/app\nP=a-Z_0.9/:@+,=\n", ReadText(target));
  EXPECT_EQ(0600, Mode(target));

  // Loosens the mode and changes the content, so the checks after --force prove that both are put
  // right.
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  WriteText(target, "stale");
  RunResult forced = Env({"env.template", "-o", target.string(), "--force", "--quiet", "--json"}, web);
  ASSERT_EQ(0, forced.exitCode) << forced.Describe();
  EXPECT_EQ("", forced.err);
  EXPECT_EQ("", forced.out);
  EXPECT_EQ("DB=postgres://web-db/app\nP=a-Z_0.9/:@+,=\n", ReadText(target));
  EXPECT_EQ(0600, Mode(target));
  // The target must be the sole entry here, so a temporary file left by either run would fail.
  for (const auto& e : std::filesystem::directory_iterator(out_)) {
    EXPECT_EQ(target.filename(), e.path().filename()) << "left behind: " << e.path();
  }

  // -C is where relative paths are taken from, for the template and the file.
  auto elsewhere = MakeDir("elsewhere");
  // From ws/acme/web, three levels up is the folder that holds both ws and out. The process starts
  // in elsewhere, which must stay empty.
  RunResult viaC = TwAt({"-C", web.string(), "secret", "env", "env.template", "-o", "../../../out/c.env"}, elsewhere);
  ASSERT_EQ(0, viaC.exitCode) << viaC.Describe();
  EXPECT_EQ("DB=postgres://web-db/app\nP=a-Z_0.9/:@+,=\n", ReadText(out_ / "c.env"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(SecretEnvE2E, MissingSecretsWriteNothing) {
  auto web = ws_ / "acme" / "web";
  // The missing names are written as B before A, while the message lists them sorted. PLAIN
  // exists, but one missing name is enough to write no file.
  WriteText(web / "env.template", "A=tarnwick-secret:NOPE_B\nB=tarnwick-secret:PLAIN\nC=tarnwick-secret:NOPE_A\n");
  auto target = out_ / "x.env";
  RunResult r = Env({"env.template", "-o", target.string()}, web);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("no secret at /acme/web is named NOPE_A, NOPE_B\nhint: Create it with tw secret create NAME --path "
            "/acme/web < value, or fix the template.\n",
            r.err);
  EXPECT_FALSE(std::filesystem::exists(target));

  // A name the server answers neither way is missing too, not empty.
  server().Handle<api::RevealSecretsRequest, api::RevealSecretsResponse>(
      "SecretService/RevealSecrets",
      [](testserver::CallCtx&, const api::RevealSecretsRequest&, api::RevealSecretsResponse* out) {
        (*out->mutable_values())["PLAIN"] = "p";
        return grpc::Status::OK;
      });
  // The handler above gives PLAIN a value and says nothing about SPACED, so the client has to
  // compare the answer with the names it asked for.
  WriteText(web / "two.template", "A=tarnwick-secret:PLAIN\nB=tarnwick-secret:SPACED\n");
  RunResult partial = Env({"two.template", "-o", target.string()}, web);
  EXPECT_EQ(1, partial.exitCode);
  EXPECT_TRUE(HasPrefix(partial.err, "no secret at /acme/web is named SPACED\n")) << partial.err;
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SecretEnvE2E, SliceSecretsAndPermissions) {
  // The slice gets its own PLAIN, which must win over the one stored at /acme/web.
  ASSERT_EQ(0, TwIn({"slice", "secret", "set", "acme:app", "PLAIN"}, "slice-own\n").exitCode);
  WriteText(out_ / "t", "X=tarnwick-secret:PLAIN\nY=tarnwick-secret:DB_URL\nZ=tarnwick-secret:NONE\n");
  // The template lies outside the workspace, and --slice stands in for its folder. The slice is
  // written acme/app here and acme:app above; both forms work.
  RunResult r = Env({"t", "--slice", "acme/app"}, out_);
  EXPECT_EQ("no secret at acme/app is named NONE\nhint: Create it with tw secret create NAME --slice app < value, or "
            "fix the template.\n",
            r.err);
  auto req = LastRequest<api::RevealSliceSecretsRequest>("SecretService/RevealSliceSecrets");
  EXPECT_EQ("app", req.slice().slice());
  WriteText(out_ / "t", "X=tarnwick-secret:PLAIN\nY=tarnwick-secret:DB_URL\n");
  RunResult ok = Env({"t", "--slice", "acme/app", "-o", (out_ / "s.env").string()}, out_);
  ASSERT_EQ(0, ok.exitCode) << ok.Describe();
  // PLAIN comes from the slice itself; DB_URL, which was not set on it, comes from /acme, not from
  // /acme/web.
  EXPECT_EQ("X=slice-own\nY=postgres://db:5432/app\n", ReadText(out_ / "s.env"));
  EXPECT_TRUE(HasSuffix(ok.err, " with 2 secret(s) at acme/app\n")) << ok.err;

  // Only owners and admins read values.
  Seed(R"({"accounts": [{"name": "acme", "kind": "organization", "members": [{"username": "bob", "role": "writer"}]}]})");
  // Bob is a writer in acme, a role that does not let him read secret values.
  RunOptions bob;
  bob.env = {{"TW_TOKEN", "tok-bob"}};
  bob.cwd = out_;
  RunResult denied = Tw({"secret", "env", "t", "--path", "/acme"}, bob);
  EXPECT_EQ(1, denied.exitCode);
  EXPECT_TRUE(HasSuffix(denied.err, "hint: Secrets are managed by the account's owners and admins.\n")) << denied.err;
}

TEST_F(SecretEnvE2E, RefusesATerminal) {
  auto web = ws_ / "acme" / "web";
  WriteText(web / "env.template", "A=tarnwick-secret:PLAIN\n");
  // Leaving out -o and passing "-o -" both mean standard output, so both have to be refused.
  for (std::vector<std::string> args : {std::vector<std::string>{"secret", "env", "env.template"},
                                        {"secret", "env", "env.template", "-o", "-"}}) {
    RunOptions o;
    o.cwd = web;
    auto pty = TwPty(args, o);
    ASSERT_TRUE(pty);
    RunResult r = pty->Wait();
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    // The refusal is looked for in r.out because the terminal's output is collected there.
    EXPECT_NE(std::string::npos, r.out.find("refusing to print secret values to a terminal")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("a-Z_0.9")) << r.out;
  }
  // The terminal is noticed before the server is asked, so no value was revealed.
  EXPECT_EQ(0u, Calls());
}

}  // namespace
}  // namespace tw::e2e
