// Edits the user makes while tw sync rewrites a checkout: at fixed steps of
// its work (before a file's turn, while its new content is written, as it
// takes the file's name, as it removes or adds one), at random moments, and
// with the sync killed half-way. No edit is ever overwritten: the sync
// stops, puts back what it changed and names the file; run again it merges
// the edit in.
#include <random>
#include <thread>

#include "base/shell_word.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class EditsDuringSyncE2E : public WorkspaceE2E {
 protected:
  static std::string Rel(int i) { return "acme/app/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"; }
  // A file's content on the main line in round `gen`: its first line
  // changes, the lines under it stay, so an edit at the end merges.
  static std::string Text(const std::string& gen, int i) { return gen + " " + std::to_string(i) + "\nkeep\nkeep\n"; }

  // A new checkout of `n` files (and gone.txt) at "old"; the main line
  // then rewrites every file, removes gone.txt and adds new/n0.txt … n4.txt.
  fs::path Checkout(int n) {
    if (made_ == 0) Start();
    n_ = n;
    Changes before, after;
    for (int i = 0; i < n; i++) {
      before["/" + Rel(i)] = File(Text("old", i));
      after["/" + Rel(i)] = File(Text("new", i));
    }
    before["/acme/app/gone.txt"] = File("gone\n");
    after["/acme/app/gone.txt"] = std::nullopt;
    for (int k = 0; k < 5; k++) {
      before["/acme/app/new/n" + std::to_string(k) + ".txt"] = std::nullopt;
      after["/acme/app/new/n" + std::to_string(k) + ".txt"] = File("n\n");
    }
    Commit(before);
    fs::path ws = MakeDir("ws" + std::to_string(made_++));
    RunResult r = TwIn(ws, {"init", "acme:app", "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    base_ = ReadJSON(ws / ".tw/state.json")["base_commit_id"];
    Commit(after);
    // A warm stat cache, as after work.
    EXPECT_EQ(TwIn(ws, {"status", "--local", "--quiet"}).exitCode, 0);
    return ws;
  }
  static void Append(const fs::path& p, const std::string& line) {
    std::ofstream(p, std::ios::binary | std::ios::app) << line;
  }
  // The file a write under a hidden name (".<name>.tw-new-<pid>-<random>")
  // is about to replace; empty when there is none.
  static std::string BeingReplaced(const fs::path& ws) {
    for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".tw") it.disable_recursion_pending();
      std::string name = it->path().filename().string();
      auto mark = name.rfind(".tw-new-");
      if (name.size() > 1 && name[0] == '.' && mark != std::string::npos && mark > 1) {
        return (it->path().parent_path() / name.substr(1, mark - 1)).lexically_relative(ws).string();
      }
    }
    return {};
  }
  static std::vector<std::string> HiddenFiles(const fs::path& ws) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".tw") it.disable_recursion_pending();
      if (it->path().filename().string().find(".tw-new") != std::string::npos) out.push_back(it->path().string());
    }
    return out;
  }
  // The workspace is on its old base, every file as it was but `edited`.
  void ExpectPutBack(const fs::path& ws, const std::map<std::string, std::string>& edited) {
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], base_);
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    EXPECT_EQ(HiddenFiles(ws), std::vector<std::string>{});
    for (int i = 0; i < n_; i++) {
      if (!edited.count(Rel(i))) {
        EXPECT_EQ(ReadText(ws / Rel(i)), Text("old", i)) << Rel(i);
      }
    }
    for (const auto& [rel, text] : edited) EXPECT_EQ(ReadText(ws / rel), text) << rel;
    if (!edited.count("acme/app/gone.txt")) {
      EXPECT_EQ(ReadText(ws / "acme/app/gone.txt"), "gone\n");
    }
    if (!edited.count("acme/app/new/n0.txt")) {
      EXPECT_FALSE(fs::exists(ws / "acme/app/new/n0.txt"));
    }
  }

  int n_ = 0, made_ = 0;
  std::string base_;
};

// The sync stopped at one step of its work; the user changes a file there,
// then the sync goes on. The file is left as the user made it, the sync
// fails naming it and puts back the files it had written; run again, it
// takes the edit into account.
TEST_F(EditsDuringSyncE2E, AnEditAtAnyStepOfTheWriteStopsTheSyncAndIsKept) {
  enum class edit { append, saveByRename, create };
  struct step {
    const char* name;
    std::string point;
    std::string target;  // empty: the file being replaced at that point
    edit how;
    int rerunCode;  // of the next sync
  };
  // 300 files: the removal is the 1st change, the rewrites the next 300,
  // the added files the last 5.
  const std::vector<step> steps = {
      {"an edit before the file's turn", "write:100", Rel(299), edit::append, 0},
      {"an edit while its new content is written", "temp:120", "", edit::append, 0},
      {"an edit as the new file takes its name", "place:150", "", edit::append, 0},
      {"a save by rename as the new file takes its name", "place:150", "", edit::saveByRename, 0},
      {"an edit to the file the sync removes", "place:1", "acme/app/gone.txt", edit::append, 1},
      {"a file made where the sync adds one", "place:302", "", edit::create, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    fs::path ws = Checkout(300);
    auto sync = TwPaused({"sync"}, s.point, In(ws));
    ASSERT_TRUE(sync);
    std::string target = s.target.empty() ? BeingReplaced(ws) : s.target;
    ASSERT_FALSE(target.empty());
    // One of the files the sync has written already, when there is one.
    std::string written;
    for (int i = 0; i < n_ && written.empty(); i++) {
      if (ReadText(ws / Rel(i)) == Text("new", i)) written = Rel(i);
    }
    std::string before = fs::exists(ws / target) ? ReadText(ws / target) : "";
    std::string mine = before + "USER-EDIT\n";
    if (s.how == edit::append) {
      Append(ws / target, "USER-EDIT\n");
    } else if (s.how == edit::saveByRename) {
      WriteText(ws / (target + ".swp"), mine);
      fs::rename(ws / (target + ".swp"), ws / target);
    } else {
      mine = "mine\n";
      WriteText(ws / target, mine);
    }
    // An edit to a file the sync has already written is kept too.
    std::map<std::string, std::string> edited{{target, mine}};
    if (!written.empty()) {
      Append(ws / written, "LATER\n");
      edited[written] = ReadText(ws / written);
    }
    sync->Resume();
    RunResult r = sync->Wait();
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find("files in the workspace changed while tw was moving it: " + target +
                         " changed after tw sync looked at it, and was left as it is\n"
                         "hint: Run tw sync again once the edits are done: it takes them into account.\n"),
              std::string::npos)
        << r.err;
    if (!written.empty()) {
      EXPECT_NE(r.err.find("file(s) it had changed were put back as they were"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("1 of those file(s) changed again since, and were left as they are: " + written + "\n"),
                std::string::npos)
          << r.err;
    }
    ExpectPutBack(ws, edited);

    RunResult again = TwIn(ws, {"sync"});
    EXPECT_EQ(again.exitCode, s.rerunCode) << again.Describe();
    if (!written.empty()) {
      EXPECT_EQ(ReadText(ws / written), edited[written]);
    }
    if (s.rerunCode == 0) {
      std::string name = fs::path(target).stem().string();  // f<i>
      EXPECT_EQ(ReadText(ws / target), Text("new", std::stoi(name.substr(1))) + "USER-EDIT\n");
    } else {
      // Both sides changed the path: the sync refuses, the file stays.
      EXPECT_NE(again.err.find("conflicts with 1 of your uncommitted edits"), std::string::npos) << again.err;
      EXPECT_EQ(ReadText(ws / target), mine);
    }
  }
}

// In a workspace on a changeset of its own the sync restacks the tree on
// the server first; stopped by an edit afterwards, it leaves the files as
// they were and says how to catch up: the edit kept in a new changeset,
// the next sync goes through with both edits.
TEST_F(EditsDuringSyncE2E, AnEditDuringTheSyncOfAChangesetIsKeptInTheNextOne) {
  fs::path ws = Checkout(300);
  Append(ws / Rel(5), "DRAFT\n");
  RunResult created = TwIn(ws, {"create", "-m", "draft", "--json"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  auto sync = TwPaused({"sync"}, "write:100", In(ws));
  ASSERT_TRUE(sync);
  Append(ws / Rel(299), "USER-EDIT\n");
  sync->Resume();
  RunResult r = sync->Wait();
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find(Rel(299) + " changed after tw sync looked at it, and was left as it is; the workspace stays "
                       "on the entry it held"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadText(ws / Rel(299)), Text("old", 299) + "USER-EDIT\n");
  EXPECT_EQ(ReadText(ws / Rel(5)), Text("old", 5) + "DRAFT\n");
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], base_);

  RunResult kept = TwIn(ws, {"create", "--message", "mine", "--json"});
  ASSERT_EQ(kept.exitCode, 0) << kept.Describe();
  RunResult again = TwIn(ws, {"sync"});
  ASSERT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(ReadText(ws / Rel(299)), Text("new", 299) + "USER-EDIT\n");
  EXPECT_EQ(ReadText(ws / Rel(5)), Text("new", 5) + "DRAFT\n");
  EXPECT_EQ(ReadText(ws / Rel(6)), Text("new", 6));
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], ReadJSON(ws / ".tw/base_snapshot.json")["commit_id"]);
  EXPECT_NE(ReadJSON(ws / ".tw/state.json")["base_commit_id"], base_);
}

// A writer appends lines to random files while tw sync runs, over several
// rounds of main-line changes, with random starts and pauses (the seed is
// printed). Every line the writer was told it wrote is in its file after the
// sync, whether the sync finished or stopped; a second sync finishes.
TEST_F(EditsDuringSyncE2E, AWriterAtRandomMomentsLosesNothing) {
  constexpr int kFiles = 2000;
  fs::path ws = Checkout(kFiles);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::map<std::string, std::vector<std::string>> written;  // file -> lines
  int line = 0;
  for (int round = 1; round <= 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 1) {
      Changes next;
      for (int i = 0; i < kFiles; i++) next["/" + Rel(i)] = File(Text("r" + std::to_string(round), i));
      Commit(next);
    }
    auto started = PausedRun::Start(TwCommand({"sync"}, In(ws)), "never:1");
    ASSERT_TRUE(started) << started.error().Text();
    auto& sync = *started;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    for (int k = 0; k < 30; k++) {
      int i = static_cast<int>(rng() % kFiles);
      std::string text = "USER-EDIT-" + std::to_string(line++) + "\n";
      Append(ws / Rel(i), text);
      written[Rel(i)].push_back(text);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    }
    RunResult r = sync->Wait();
    EXPECT_TRUE(r.exitCode == 0 || r.err.find("changed after tw sync looked at it") != std::string::npos)
        << r.Describe();
    for (int attempt = 0; attempt < 2 && ReadJSON(ws / ".tw/state.json")["base_commit_id"] == base_; attempt++) {
      RunResult again = TwIn(ws, {"sync"});
      EXPECT_EQ(again.exitCode, 0) << again.Describe();
    }
    base_ = ReadJSON(ws / ".tw/state.json")["base_commit_id"];
    for (const auto& [rel, lines] : written) {
      std::string text = ReadText(ws / rel);
      for (const auto& l : lines) EXPECT_NE(text.find(l), std::string::npos) << rel << " lost " << l;
    }
    EXPECT_EQ(HiddenFiles(ws), std::vector<std::string>{});
  }
}

// tw sync killed at a random file write while a writer appends to files
// around it: the next command puts back the sync's files and keeps every
// line; the sync made again finishes with them merged in.
TEST_F(EditsDuringSyncE2E, ASyncKilledWhileTheUserEditsKeepsEveryEdit) {
  constexpr int kFiles = 600;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 3; round++) {
    fs::path ws = Checkout(kFiles);
    int at = 1 + static_cast<int>(rng() % (kFiles + 6));
    SCOPED_TRACE("killed at write " + std::to_string(at));
    auto sync = TwPaused({"sync"}, "write:" + std::to_string(at), In(ws));
    ASSERT_TRUE(sync);
    std::map<std::string, std::string> edited, lines;
    for (int k = 0; k < 10; k++) {
      int i = static_cast<int>(rng() % kFiles);
      std::string text = "USER-EDIT-" + std::to_string(k) + "\n";
      Append(ws / Rel(i), text);
      edited[Rel(i)] = ReadText(ws / Rel(i));
      lines[Rel(i)] += text;
    }
    sync->Kill();
    RunResult status = TwIn(ws, {"status", "--local", "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.Describe();
    EXPECT_EQ(ParseOut(status)["changed_path_count"], edited.size()) << status.Describe();
    ExpectPutBack(ws, edited);
    RunResult again = TwIn(ws, {"sync"});
    ASSERT_EQ(again.exitCode, 0) << again.Describe();
    for (const auto& [rel, text] : lines) {
      std::string name = fs::path(rel).stem().string();
      EXPECT_EQ(ReadText(ws / rel), Text("new", std::stoi(name.substr(1))) + text) << rel;
    }
  }
}

// The next command puts back what a killed sync wrote; an edit made to a
// file while that put-back writes it is left as the user made it, and
// named, not overwritten with the old content.
TEST_F(EditsDuringSyncE2E, AnEditWhileAKilledSyncIsPutBackIsKept) {
  fs::path ws = Checkout(300);
  auto sync = TwPaused({"sync"}, "write:100", In(ws));
  ASSERT_TRUE(sync);
  sync->Kill();
  auto status = TwPaused({"status", "--local"}, "temp:10", In(ws));
  ASSERT_TRUE(status);
  std::string target = BeingReplaced(ws);
  ASSERT_FALSE(target.empty());
  Append(ws / target, "USER-EDIT\n");
  std::string mine = ReadText(ws / target);
  status->Resume();
  RunResult r = status->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("1 of those file(s) changed again since, and were left as they are: " + target + "\n"),
            std::string::npos)
      << r.err;
  ExpectPutBack(ws, {{target, mine}});
}

// A file the ignore rules hide from the scan, at a path the new base or
// the next entry of the tree brings: it is the user's, not a file to
// replace. The command stops before it changes anything and names it; the
// file moved away, the command goes through.
TEST_F(EditsDuringSyncE2E, AnIgnoredFileWhereATrackedOneComesStopsTheMoveAndIsKept) {
  Start();
  Commit({{"/acme/app/.gitignore", File("*.log\n")}, {"/acme/app/a.txt", File("a\n")}});
  fs::path ws = MakeDir("ignored");
  ASSERT_EQ(TwIn(ws, {"init", "acme:app", "--quiet"}).exitCode, 0);
  const std::string base = ReadJSON(ws / ".tw/state.json")["base_commit_id"];
  WriteText(ws / "acme/app/build.log", "mine\n");
  Commit({{"/acme/app/build.log", File("theirs\n")}, {"/acme/app/a.txt", File("b\n")}});

  RunResult sync = TwIn(ws, {"sync"});
  EXPECT_EQ(sync.exitCode, 1) << sync.Describe();
  EXPECT_NE(sync.err.find("where tw sync would put tracked ones: acme/app/build.log; nothing was changed\n"
                          "hint: Move " + ShellWord((ws / "acme/app/build.log").string()) +
                          " out of the workspace, then run tw sync again.\n"),
            std::string::npos)
      << sync.err;
  EXPECT_EQ(ReadText(ws / "acme/app/build.log"), "mine\n");
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "a\n");
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], base);
  fs::rename(ws / "acme/app/build.log", MakeDir("aside") / "build.log");
  RunResult again = TwIn(ws, {"sync"});
  EXPECT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/build.log"), "theirs\n");

  // The same for a move within the tree: up to a changeset that adds a
  // file where the user keeps an ignored one.
  WriteText(ws / "acme/app/a.txt", "one\n");
  ASSERT_EQ(TwIn(ws, {"create", "-m", "one", "--quiet"}).exitCode, 0);
  WriteText(ws / "acme/app/scratch/x.txt", "theirs\n");
  ASSERT_EQ(TwIn(ws, {"create", "-m", "two", "--quiet"}).exitCode, 0);
  ASSERT_EQ(TwIn(ws, {"down", "--quiet"}).exitCode, 0);
  ASSERT_FALSE(fs::exists(ws / "acme/app/scratch/x.txt"));
  WriteText(ws / "acme/app/scratch/.gitignore", "*\n");
  WriteText(ws / "acme/app/scratch/x.txt", "mine\n");
  RunResult up = TwIn(ws, {"up"});
  EXPECT_EQ(up.exitCode, 1) << up.Describe();
  EXPECT_NE(up.err.find("then run tw up again."), std::string::npos) << up.err;
  EXPECT_EQ(ReadText(ws / "acme/app/scratch/x.txt"), "mine\n");
  fs::remove(ws / "acme/app/scratch/x.txt");
  RunResult upAgain = TwIn(ws, {"up"});
  EXPECT_EQ(upAgain.exitCode, 0) << upAgain.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/scratch/x.txt"), "theirs\n");
}

// Files of the user's named as tw's hidden files once were
// (".<name>.tw-new"), beside every file a sync rewrites: the sync killed
// while it writes, the put-back that follows, and the sync made again
// leave each as the user made it; tw status shows one the ignore rules do
// not hide.
TEST_F(EditsDuringSyncE2E, AUsersFilesNamedLikeTwsHiddenFilesAreKept) {
  fs::path ws = Checkout(300);
  WriteText(ws / "acme/app/.gitignore", "*.tw-new\n.gitignore\n");
  auto mine = [](int i) {
    fs::path rel = Rel(i);
    return (rel.parent_path() / ("." + rel.filename().string() + ".tw-new")).string();
  };
  for (int i = 0; i < n_; i++) WriteText(ws / mine(i), "mine " + std::to_string(i) + "\n");
  auto expectMine = [&] {
    for (int i = 0; i < n_; i++) EXPECT_EQ(ReadText(ws / mine(i)), "mine " + std::to_string(i) + "\n") << mine(i);
  };

  auto sync = TwPaused({"sync"}, "temp:120", In(ws));
  ASSERT_TRUE(sync);
  sync->Kill();
  RunResult status = TwIn(ws, {"status", "--local"});
  ASSERT_EQ(status.exitCode, 0) << status.Describe();
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], base_);
  expectMine();
  RunResult again = TwIn(ws, {"sync"});
  ASSERT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(ReadText(ws / Rel(7)), Text("new", 7));
  expectMine();
  EXPECT_EQ(HiddenFiles(ws).size(), static_cast<size_t>(n_));  // the user's, and none of tw's

  fs::remove(ws / "acme/app/.gitignore");
  for (int i = 0; i < n_; i++) fs::remove(ws / mine(i));
  WriteText(ws / "acme/app/.notes.tw-new", "notes\n");
  RunResult shown = TwIn(ws, {"status", "--local"});
  ASSERT_EQ(shown.exitCode, 0) << shown.Describe();
  EXPECT_NE(shown.out.find("added  /acme/app/.notes.tw-new"), std::string::npos) << shown.out;
}

// A folder of the user's (ignored files in it) where a sync or a move
// brings a tracked file: refused the same way, naming the folder, before
// anything changes; the folder moved away, the same command goes through.
TEST_F(EditsDuringSyncE2E, AFolderWhereATrackedFileComesStopsTheMoveAndIsKept) {
  struct road {
    const char* name;
    std::string command, folder;
  };
  const std::vector<road> roads = {
      {"sync brings the file", "sync", "acme/app/out.log"},
      {"up brings the file", "up", "acme/app/gen"},
  };
  Start();
  Commit({{"/acme/app/.gitignore", File("*.log\nscratch/\n")}, {"/acme/app/a.txt", File("a\n")}});
  int made = 0;
  for (const auto& c : roads) {
    SCOPED_TRACE(c.name);
    fs::path ws = MakeDir("folder" + std::to_string(made++));
    ASSERT_EQ(TwIn(ws, {"init", "acme:app", "--quiet"}).exitCode, 0);
    if (c.command == "sync") {
      Commit({{"/" + c.folder, File("theirs\n")}});
    } else {
      WriteText(ws / "acme/app/a.txt", "one " + std::to_string(made) + "\n");
      ASSERT_EQ(TwIn(ws, {"create", "-m", "one", "--quiet"}).exitCode, 0);
      WriteText(ws / c.folder, "theirs\n");
      ASSERT_EQ(TwIn(ws, {"create", "-m", "two", "--quiet"}).exitCode, 0);
      ASSERT_EQ(TwIn(ws, {"down", "--quiet"}).exitCode, 0);
      ASSERT_FALSE(fs::exists(ws / c.folder));
      WriteText(ws / c.folder / ".gitignore", "*\n");
    }
    WriteText(ws / c.folder / "x.log", "mine\n");
    WriteText(ws / c.folder / "sub/y.log", "mine too\n");
    const std::string state = ReadText(ws / ".tw/state.json");

    RunResult r = TwIn(ws, {c.command, "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    Json err = ParseJSON(r.err).value_or(Json())["error"];
    EXPECT_EQ(err["code"], "untracked_in_the_way") << r.err;
    EXPECT_NE(err["message"].get<std::string>().find("would put tracked ones: " + c.folder + "; nothing was changed"),
              std::string::npos)
        << r.err;
    // Named from the root, so that it works from wherever the user stands.
    EXPECT_EQ(err["hint"],
              "Move " + ShellWord((ws / c.folder).string()) + " out of the workspace, then run tw " + c.command + " again.");
    EXPECT_EQ(ReadText(ws / c.folder / "x.log"), "mine\n");
    EXPECT_EQ(ReadText(ws / c.folder / "sub/y.log"), "mine too\n");
    EXPECT_EQ(ReadText(ws / ".tw/state.json"), state);
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));

    fs::rename(ws / c.folder, MakeDir("aside" + std::to_string(made)) / "moved");
    RunResult again = TwIn(ws, {c.command});
    EXPECT_EQ(again.exitCode, 0) << again.Describe();
    EXPECT_EQ(ReadText(ws / c.folder), "theirs\n");
  }
}

}  // namespace
}  // namespace tw::e2e
