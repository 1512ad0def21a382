// Tests of shell completion: the request protocol, the completers and the
// bash script in a real bash.
#include "cli/completion.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/validators.h"

namespace tw::cli {
namespace {

using V = std::vector<std::string>;

// Answers from fixed data, so no server is needed. The changeset entries cover an id longer than
// ten characters, a short id, an entry with no title and one with no id; the last never turns up
// among the candidates the tests expect.
CompletionHooks fakeHooks() {
  CompletionHooks hooks;
  hooks.ActiveTreeEntries = [](const Context&) -> Result<std::vector<ChangesetTreeEntry>> {
    return std::vector<ChangesetTreeEntry>{
        {"cs_0123456789abcdef", "Fix the bug"}, {"cs_0456", "Add a test"}, {"cs_9999", ""}, {"", "no id"}};
  };
  // The order of Accounts shows in the results: the slices of acme come before zorn/home. An
  // account not known here lists as empty, not as an error.
  hooks.OpenSliceSource = [](const Context&) -> Result<SliceCompletionSource> {
    SliceCompletionSource s;
    s.Accounts = {"acme", "zorn"};
    s.ListSlices = [](const Context&, const std::string& account) -> Result<std::vector<std::string>> {
      if (account == "acme") return V{"acme/payments", "acme/platform"};
      if (account == "zorn") return V{"zorn/home"};
      return V{};
    };
    return s;
  };
  return hooks;
}

// Succeeds at once, since an empty Err means no error. It lets a command count as runnable without
// doing any work.
auto noop() {
  return [](const Context&, Command&, const std::vector<std::string>&) -> Err { return {}; };
}

// Builds a fresh tree on every call. The tree writes to out when it is executed later, so the
// stream must outlive the returned root.
std::unique_ptr<Command> completionTree(std::ostream* out) {
  auto root = std::make_unique<Command>("tw", "Tarnwick native CLI");
  root->SetOut(out);
  root->Run = noop();
  root->PersistentFlags().String("json", "", "", "emit JSON output").NoOptDefVal = "*";
  root->PersistentFlags().Bool("quiet", "", false, "suppress non-essential text");
  root->AddCommand(std::make_unique<Command>("status", "Show workspace status"))->Run = noop();
  root->AddCommand(std::make_unique<Command>("show [changeset]", "Show a changeset"))->Run = noop();
  root->AddCommand(std::make_unique<Command>("init <slice|account:slice>", "Check a slice out"))->Run = noop();
  // Runnable but hidden; the row for all top-level commands expects it to be left out.
  auto* hidden = root->AddCommand(std::make_unique<Command>("mountd", "Serve mounts"));
  hidden->Hidden = true;
  hidden->Run = noop();
  auto* cs = root->AddCommand(std::make_unique<Command>("cs", "Changeset commands"));
  cs->Run = RequireSubcommand("cs");
  auto* create = cs->AddCommand(std::make_unique<Command>("create [title]", "Create a changeset"));
  create->Run = noop();
  create->Flags().Int("limit", "n", 20, "most entries");
  create->Flags().Bool("all", "a", false, "everything");
  create->Flags().StringArray("tag", "", {}, "a tag");
  create->Flags().Bool("secret", "", false, "hidden").Hidden = true;
  // Echoes its input as candidates, so a table row can see what the parser counted. For "cs create
  // x -n 4" with y being typed it answers args=1 and typed=y, because 4 belongs to -n. NoSpace
  // marks the answer as coming from here and not from the built-in name completion.
  create->ValidArgsFunction = [](Command&, const V& args, const std::string& toComplete) {
    Completions c{{"args=" + std::to_string(args.size()), "typed=" + toComplete}, ShellCompDirectiveNoSpace};
    return c;
  };
  root->InitDefaultHelpCmd();
  root->InitDefaultCompletionCmd();
  // Comes last, when every command is in the tree, because it works on the commands present at the
  // call. show and init get their completers here from their usage lines.
  attachCompletions(*root, fakeHooks());
  return root;
}

// Run as a tiny `tw` when the bash test asks for it.
int runAsProgram() {
  const char* mode = std::getenv("TW_FRAME_TEST_PROGRAM");
  // An ordinary test run leaves the variable unset or empty and goes on to main; only the tw
  // function in the bash script sets it.
  if (!mode || !*mode) return 0;
  // The arguments are read from /proc because this runs in a static initializer, before main
  // receives argv. Each argument ends in a NUL byte.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  V args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      // Two NULs in a row yield an empty string, which must be kept: a completion request for a
      // new word ends in an empty argument, as in __complete cs "".
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  // Drops the program name, as Execute expects only the words after it.
  if (!args.empty()) args.erase(args.begin());
  auto root = completionTree(&std::cout);
  Err err = root->Execute(Context::Background(), args);
  // _Exit does not flush C++ streams, so without this the candidates would be lost when stdout is
  // a pipe.
  std::cout.flush();
  if (err) std::cerr << err.Text() << "\n";
  // Ends the process here, before main can start the test runner and mix its own output into the
  // answer.
  std::_Exit(err ? 1 : 0);
}
// The variable exists for its initializer, which runs before main. The value is not read.
const int kProgramMode = runAsProgram();

// Calls GetCompletions directly, without the request command. args holds the finished words after
// the program name and toComplete the word under the cursor, empty when a new word begins.
// Candidates are compared in order, each as the word, a tab and the description.
TEST(CompletionTest, GetCompletionsTable) {
  struct Case {
    const char* name;
    V args;
    std::string toComplete;
    V want;
    int directive;
  };
  const Case cases[] = {
      {"subcommands by prefix", {}, "s", {"show\tShow a changeset", "status\tShow workspace status"},
       ShellCompDirectiveNoFileComp},
      {"all top-level commands, help included, hidden left out",
       {},
       "",
       {"completion\tGenerate the autocompletion script for the specified shell", "cs\tChangeset commands",
        "help\tHelp about any command", "init\tCheck a slice out", "show\tShow a changeset",
        "status\tShow workspace status"},
       ShellCompDirectiveNoFileComp},
      {"group", {"cs"}, "", {"create\tCreate a changeset"}, ShellCompDirectiveNoFileComp},
      {"flag names", {"cs", "create"}, "--li", {"--limit\tmost entries"}, ShellCompDirectiveNoFileComp},
      {"inherited flags first", {"cs", "create"}, "--", {"--json\temit JSON output", "--quiet\tsuppress non-essential text",
                                                         "--all\teverything", "--help\thelp for create",
                                                         "--limit\tmost entries", "--tag\ta tag"},
       ShellCompDirectiveNoFileComp},
      {"shorthands too", {"cs", "create"}, "-n", {"-n\tmost entries"}, ShellCompDirectiveNoFileComp},
      {"a given flag is not offered again, a repeatable one is",
       {"cs", "create", "--limit", "3", "--tag", "x"},
       "--",
       {"--json\temit JSON output", "--quiet\tsuppress non-essential text", "--all\teverything",
        "--help\thelp for create", "--tag\ta tag"},
       ShellCompDirectiveNoFileComp},
      {"a flag's value: the shell's default", {"cs", "create", "--limit"}, "", {}, ShellCompDirectiveDefault},
      {"a flag's value after =", {"cs", "create"}, "--limit=", {}, ShellCompDirectiveDefault},
      {"positional after a bool", {"cs", "create", "--all"}, "", {"args=0", "typed="}, ShellCompDirectiveNoSpace},
      {"positionals counted", {"cs", "create", "x", "-n", "4"}, "y", {"args=1", "typed=y"}, ShellCompDirectiveNoSpace},
      {"after -- no flag names", {"cs", "create", "--"}, "-", {"args=0", "typed=-"}, ShellCompDirectiveNoSpace},
      {"help completes command words", {"help"}, "s", {"show\tShow a changeset", "status\tShow workspace status"},
       ShellCompDirectiveNoFileComp},
      {"unknown first word", {"nosuch"}, "", {}, ShellCompDirectiveDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    // A new tree for each case, so that flags set by one row's words cannot count as already given
    // in the next.
    auto root = completionTree(&out);
    Completions got = GetCompletions(*root, c.args, c.toComplete);
    EXPECT_EQ(c.want, got.Candidates);
    // Checked apart from the candidates because some rows differ only here: an empty list with
    // Default leaves the word to the shell, while NoFileComp also rules out file names.
    EXPECT_EQ(c.directive, got.Directive);
  }
}

// Goes through Execute, as the shell scripts do. The answer is one candidate per line and then a
// colon with the directive's number: 4 where the shell must not offer files, 0 for its default
// behaviour.
TEST(CompletionTest, RequestCommandOutput) {
  struct Case {
    // The last argument is the word being completed, so a new word has to be passed as an explicit
    // empty string. In the row with "x" and "" the changeset is already given, and only the
    // directive line is left.
    V args;
    std::string want;
  };
  const Case cases[] = {
      {{"__complete", "cs", ""}, "create\tCreate a changeset\n:4\n"},
      {{"__completeNoDesc", "cs", ""}, "create\n:4\n"},
      {{"__complete", "show", "04"}, "0456\tAdd a test\n:4\n"},
      {{"__complete", "show", "x", ""}, ":4\n"},
      {{"__complete", "init", "acme:"}, "acme/payments\nacme/platform\n:4\n"},
      {{"__complete", "cs", "create", "--limit", ""}, ":0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::ostringstream out;
    auto root = completionTree(&out);
    ASSERT_FALSE(root->Execute(Context::Background(), c.args));
    EXPECT_EQ(c.want, out.str());
  }
}

// The completer is chosen from the placeholder in the usage line. A single changeset or slice
// argument gets one; a user, a repeated "[changeset...]" or no argument at all gets none.
TEST(CompletionTest, AttachCompletionsByUsageLine) {
  struct Case {
    std::string use;
    const char* kind;  // "changeset", "slice" or ""
  };
  const Case cases[] = {
      {"show [changeset]", "changeset"},
      {"approve <changeset>", "changeset"},
      {"init <slice|account:slice>", "slice"},
      {"doctor [account/slice]", "slice"},
      {"browse [account:slice | /account/path | workspace/path | web-page]", "slice"},
      {"members <user>", ""},
      {"versions [changeset...]", ""},
      {"list", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    Command root("tw", "");
    Command* cmd = root.AddCommand(std::make_unique<Command>(c.use, ""));
    attachCompletions(root, fakeHooks());
    // The root has no placeholder in its usage, so it must stay without a function.
    EXPECT_FALSE(root.ValidArgsFunction);
    if (std::string(c.kind).empty()) {
      EXPECT_FALSE(cmd->ValidArgsFunction);
      continue;
    }
    ASSERT_TRUE(cmd->ValidArgsFunction);
    // An empty word with no earlier arguments returns everything the fake hooks offer, which tells
    // the two completers apart. The long id is cut to ten characters, and 9999 has no tab because
    // its title is empty.
    Completions got = cmd->ValidArgsFunction(*cmd, {}, "");
    V want = std::string(c.kind) == "changeset" ? V{"0123456789\tFix the bug", "0456\tAdd a test", "9999"}
                                                : V{"acme/payments", "acme/platform", "zorn/home"};
    EXPECT_EQ(want, got.Candidates);
  }
  // A completion function already set is kept.
  Command root("tw", "");
  // This usage line would otherwise get the changeset completer, so the answer "mine" proves that
  // the existing function was not replaced.
  Command* own = root.AddCommand(std::make_unique<Command>("show [changeset]", ""));
  own->ValidArgsFunction = [](Command&, const V&, const std::string&) { return Completions{{"mine"}, 0}; };
  attachCompletions(root, fakeHooks());
  EXPECT_EQ(V{"mine"}, own->ValidArgsFunction(*own, {}, "").Candidates);
}

// Calls the completer directly, to check prefix matching, the limit to one positional, the
// deadline and what a failing hook leads to.
TEST(CompletionTest, ChangesetCompleter) {
  Command cmd("show [changeset]", "");
  CompletionHooks hooks = fakeHooks();
  EXPECT_EQ((V{"0123456789\tFix the bug", "0456\tAdd a test"}), completeChangesets(hooks, cmd, {}, "0").Candidates);
  // Eleven characters typed, of which the first ten match. The full id goes on with "a" and not
  // "0", so nothing fits.
  EXPECT_EQ(V{}, completeChangesets(hooks, cmd, {}, "01234567890").Candidates);
  // Only the first positional completes; the hook is not even asked after it.
  int calls = 0;
  // Replaces the fixed data with a hook that counts its calls and then fails. It also checks that
  // its context carries a deadline no further off than kCompletionTimeout, so a slow server cannot
  // hold up the user's prompt for longer.
  hooks.ActiveTreeEntries = [&](const Context& ctx) -> Result<std::vector<ChangesetTreeEntry>> {
    ++calls;
    EXPECT_TRUE(ctx.Deadline());
    EXPECT_LE(*ctx.Deadline() - Clock::now(), kCompletionTimeout);
    return MakeError("server down");
  };
  Completions none = completeChangesets(hooks, cmd, {"x"}, "");
  EXPECT_EQ(0, calls);
  EXPECT_EQ(ShellCompDirectiveNoFileComp, none.Directive);
  // A failing hook must not surface as an error: the user sees no candidates, and NoFileComp keeps
  // the shell from offering file names instead.
  Completions failed = completeChangesets(hooks, cmd, {}, "");
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(failed.Candidates.empty());
  EXPECT_EQ(ShellCompDirectiveNoFileComp, failed.Directive);
}

TEST(CompletionTest, SliceCompleter) {
  Command cmd("init <slice>", "");
  // Records which accounts were asked, in order, so the test can check the requests made as well
  // as the candidates returned.
  V listed;
  CompletionHooks hooks;
  hooks.OpenSliceSource = [&](const Context&) -> Result<SliceCompletionSource> {
    SliceCompletionSource s;
    for (int i = 0; i < 10; ++i) s.Accounts.push_back("a" + std::to_string(i));
    s.ListSlices = [&](const Context&, const std::string& account) -> Result<std::vector<std::string>> {
      listed.push_back(account);
      if (account == "a1") return MakeError("listing failed");
      return V{account + "/home", account + "/pay"};
    };
    return s;
  };
  // With nothing typed, only the first eight of the ten accounts are asked. The failure of a1
  // costs just its own two slices, which leaves 8 * 2 - 2 = 14 candidates.
  Completions all = completeSlices(hooks, cmd, {}, "");
  EXPECT_EQ((V{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7"}), listed);
  EXPECT_EQ(14u, all.Candidates.size());  // eight accounts, one of them failing
  EXPECT_EQ("a0/home", all.Candidates[0]);

  listed.clear();
  // A typed account is asked directly and alone, even though acme is not among Accounts.
  // Candidates come back in the slash form although a colon was typed.
  EXPECT_EQ((V{"acme/home", "acme/pay"}), completeSlices(hooks, cmd, {}, "acme:").Candidates);
  EXPECT_EQ(V{"acme"}, listed);
  EXPECT_EQ(V{"acme/pay"}, completeSlices(hooks, cmd, {}, "acme/pa").Candidates);
  EXPECT_EQ(V{"a2/pay"}, completeSlices(hooks, cmd, {}, "a2:p").Candidates);

  // The calls above appended to the record, so it is emptied before checking that a second
  // positional asks for no listing.
  listed.clear();
  EXPECT_TRUE(completeSlices(hooks, cmd, {"a0/home"}, "").Candidates.empty());
  EXPECT_TRUE(listed.empty());
  // Failing to open the source is handled like a failing changeset hook: no candidates, no file
  // names and no error.
  hooks.OpenSliceSource = [](const Context&) -> Result<SliceCompletionSource> { return MakeError("not signed in"); };
  Completions none = completeSlices(hooks, cmd, {}, "");
  EXPECT_TRUE(none.Candidates.empty());
  EXPECT_EQ(ShellCompDirectiveNoFileComp, none.Directive);
}

TEST(CompletionTest, ScriptsNameTheProgramAndTheRequest) {
  std::ostringstream out;
  auto root = completionTree(&out);
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    // All runs write to the same stream, so it is emptied before each one; otherwise the search
    // would find text from an earlier script.
    out.str("");
    ASSERT_FALSE(root->Execute(Context::Background(), {"completion", shell}));
    // The trailing space matters: "__completeNoDesc " does not contain "__complete " with its
    // space, so the two searches cannot be confused.
    EXPECT_NE(std::string::npos, out.str().find("__complete "));
    out.str("");
    ASSERT_FALSE(root->Execute(Context::Background(), {"completion", shell, "--no-descriptions"}));
    EXPECT_NE(std::string::npos, out.str().find("__completeNoDesc "));
    EXPECT_EQ(std::string::npos, out.str().find("__complete "));
  }
  // The hyphen becomes an underscore in the function name, while the command being registered
  // keeps its own spelling.
  EXPECT_NE(std::string::npos, BashCompletionScript("my-tw").find("complete -o default -F __my_tw_complete my-tw"));
}

// Runs the bash script in a real bash against this binary acting as `tw`.
std::string bashComplete(const std::string& line, bool withBashCompletion) {
  // This process's own executable, even if the file is rebuilt meanwhile.
  std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  // The process id keeps test processes running at the same time out of each other's folder. Calls
  // within one process run in turn and may reuse the name, as each removes the folder at its end.
  std::string dir = std::filesystem::temp_directory_path() / ("tw-bash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string scriptPath = dir + "/run.sh";
  std::ofstream script(scriptPath);
  // Posix mode can turn off process substitution, which the script needs for its source <(...)
  // line.
  script << "set +o posix\n";
  // Loaded before tw's own script, so that its functions already exist when that script runs.
  if (withBashCompletion) script << "source /usr/share/bash-completion/bash_completion\n";
  // The variable is set for the child only and makes this binary answer as tw; "$@" keeps empty
  // words. The rest sets up what readline would. For "tw cs " the split yields tw and cs, the
  // trailing blank adds an empty word, and COMP_CWORD becomes 2.
  script << "tw() { TW_FRAME_TEST_PROGRAM=1 '" << self << "' \"$@\"; }\n"
         << "source <(tw completion bash)\n"
         << "COMP_LINE=$1\nCOMP_POINT=${#COMP_LINE}\n"
         // Split the line as readline does: blanks, and ':' '=' as words of their own.
         << "read -ra parts <<<\"${COMP_LINE//[:=]/ & }\"\n"
         << "COMP_WORDS=()\nfor p in \"${parts[@]}\"; do COMP_WORDS+=(\"$p\"); done\n"
         << "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
         << "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
         << "__tw_complete\n"
         << "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  // Flushes the script to disk before bash opens it.
  script.close();
  // The line sits in single quotes, so a test line must not contain one. Error output is merged
  // in, so any complaint from bash shows up in the comparison.
  std::string cmd = "bash " + scriptPath + " '" + line + "' 2>&1";
  std::string out;
  // If popen fails the result stays empty, which matches no expected value: even with no
  // candidates the final printf writes one newline.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST(CompletionTest, BashScriptInRealBash) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  bool haveBashCompletion = std::filesystem::exists("/usr/share/bash-completion/bash_completion");
  struct Case {
    std::string line;
    std::string want;
  };
  // A lone candidate comes without its description; several are padded to the longest and show it
  // in brackets. After "acme:" the reply is just "payments", because the colon is a word break and
  // only the part behind it is replaced. With a slash the whole "zorn/home" is returned.
  const Case cases[] = {
      {"tw st", "status\n"},
      {"tw cs ", "create\n"},
      {"tw cs create --li", "--limit\n"},
      {"tw init ", "acme/payments\nacme/platform\nzorn/home\n"},
      {"tw init acme:p", "payments\nplatform\n"},
      {"tw init acme:pa", "payments\n"},
      {"tw init zorn/h", "zorn/home\n"},
      {"tw show 0", "0123456789  (Fix the bug)\n0456        (Add a test)\n"},
      {"tw show 01", "0123456789\n"},
      {"tw show x ", "\n"},
  };
  // The script has to work with and without the bash-completion package; the second round is left
  // out where the package is not installed.
  for (bool withBC : {false, true}) {
    if (withBC && !haveBashCompletion) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line + (withBC ? " (bash-completion)" : ""));
      EXPECT_EQ(c.want, bashComplete(c.line, withBC));
    }
  }
}

}  // namespace
}  // namespace tw::cli
