// A dependency tree with an abandoned changeset in the middle, and the
// refusals of tw submit on the way: the hints name the command that moves
// on (tw move … --onto, tw restack --continue) and run as printed, with the
// main line moving in between.
#include <sstream>

#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

class AbandonedE2E : public StacksE2E {
 protected:
  std::string Main(const std::string& path, const std::string& text) {
    return testserver::Content(server()).Commit({{path, FileChange{text}}});
  }
  // The tw command a hint names after "run tw ", as arguments.
  static std::vector<std::string> HintCommand(const std::string& err) {
    size_t at = err.find("run tw ");
    if (at == std::string::npos) return {};
    std::string rest = err.substr(at + 7);
    rest = rest.substr(0, rest.find(','));
    std::vector<std::string> args;
    std::istringstream in(rest);
    for (std::string w; in >> w;) args.push_back(w);
    return args;
  }
};

TEST_F(AbandonedE2E, AnAbandonedMiddleChangesetNamesTheMoveThatGetsPastIt) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  std::string a = Create(ws, {"-m", "A"});
  WriteText(ws / "acme/app/bb.txt", "B's\n");
  std::string b = Create(ws, {"-m", "B"});
  WriteText(ws / "acme/app/c.txt", "C's\n");
  std::string c = Create(ws, {"-m", "C"});
  Main("/acme/app/m1.txt", "m1\n");
  RunResult r = TwIn(ws, {"cs", "abandon", b});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();

  // A lands, C is held back by the abandoned B; the hint says how on.
  r = TwIn(ws, {"submit"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  std::string hint = "hint: It stacks on " + Handle(b) + ", which was abandoned: run tw move " + Handle(c) +
                     " --onto root, then run tw submit again.\n";
  ASSERT_GE(r.err.size(), hint.size()) << r.Describe();
  EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint);
  EXPECT_EQ(Changeset(a)->status(), "submitted");
  EXPECT_EQ(r.out.find("submitted " + Handle(a)), 0u) << r.out;

  Main("/acme/app/m2.txt", "m2\n");
  std::vector<std::string> move = HintCommand(r.err.substr(r.err.find("hint: ")));
  ASSERT_EQ(move, std::vector<std::string>({"move", Handle(c), "--onto", "root"}));
  r = TwIn(ws, move);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Main("/acme/app/m3.txt", "m3\n");
  r = TwIn(ws, {"submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Changeset(c)->status(), "submitted");
  // A's landing was said once, by the submit that landed it.
  EXPECT_EQ(r.out, "submitted " + Handle(c) + "\n");
  // What landed is A's and C's work with the main line's; B's is nowhere.
  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "ONE\n");
  EXPECT_EQ(ReadText(ws / "acme/app/c.txt"), "C's\n");
  EXPECT_EQ(ReadText(ws / "acme/app/m3.txt"), "m3\n");
  EXPECT_FALSE(fs::exists(ws / "acme/app/bb.txt"));
  r = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value()["changed_paths"], Json::array());
}

// A bad TW_LOCK_WAIT is refused by the commands that only read a workspace
// as by those that take its lock.
TEST_F(AbandonedE2E, ABadLockWaitIsRefusedByEveryWorkspaceCommand) {
  fs::path ws = Checkout();
  RunOptions o;
  o.env["TW_LOCK_WAIT"] = "abc";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"status"}, {"sync"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = TwIn(ws, args, o);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err, "TW_LOCK_WAIT is not a duration: \"abc\"\nhint: Set TW_LOCK_WAIT to a duration such as 500ms or "
                     "10s, or unset it to wait 5s.\n");
  }
}

}  // namespace
}  // namespace tw::e2e
