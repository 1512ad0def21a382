// An imported merge history, by either road, read back the way git reads
// it: each commit's show (paths and line counts) and the path filter of log
// agree with git diff against the commit's first parent, whichever commit
// the import took before it.
#include <set>

#include "base/text.h"
#include "e2e/gitimport/import_e2e.h"

namespace tw::e2e {
namespace {

class MergeHistoryE2E : public ImportE2E {
 protected:
  // main: c1, m1, merge, m2; side (from c1): s1, s2. Topological order puts
  // a side commit right after a main one (or the other way round), so some
  // commit's predecessor in the import is not its first parent.
  std::filesystem::path MergeRepo() {
    auto repo = NewRepo("repo");
    AddCommit(repo, {{{"a.txt", "a1\n"}, {"b.txt", "b1\nb\n"}}, "c1"});
    Git(repo, {"checkout", "-q", "-b", "side"});
    AddCommit(repo, {{{"b.txt", "b2\nb\n"}, {"side.txt", "s1\n"}}, "s1"});
    AddCommit(repo, {{{"side.txt", "s2\nmore\n"}}, "s2"});
    Git(repo, {"checkout", "-q", "main"});
    AddCommit(repo, {{{"a.txt", "a2\n"}, {"main.txt", "m\n"}}, "m1"});
    Git(repo, {"merge", "-q", "--no-ff", "-m", "merge side\n\nbody of the merge", "side"});
    AddCommit(repo, {{{"a.txt", "a3\n"}, {"side.txt", std::nullopt}}, "m2"});
    return repo;
  }

  // What git says commit `id` changed against its first parent (a root
  // commit: everything it holds): path -> "+added -removed".
  std::map<std::string, std::string> GitChange(const std::filesystem::path& repo, const std::string& id) {
    std::string parents = Git(repo, {"log", "-1", "--format=%P", id});
    std::string out = parents.empty() ? Git(repo, {"show", "--numstat", "--format=", id})
                                      : Git(repo, {"diff", "--numstat", Fields(parents)[0], id});
    std::map<std::string, std::string> change;
    for (const auto& line : Split(out, "\n")) {
      auto f = Fields(line);
      if (f.size() == 3) change[f[2]] = "+" + f[0] + " -" + f[1];
    }
    return change;
  }

  // "+added -removed" of a path's line in show --stat ("  kind  path  +n -m",
  // a count left out when it is nothing).
  static std::string StatLine(const std::string& out, const std::string& path) {
    for (const auto& line : Split(out, "\n")) {
      auto f = Fields(line);
      if (f.size() < 2 || f[1] != path) continue;
      std::string added = "0", removed = "0";
      for (size_t k = 2; k < f.size(); k++) {
        if (HasPrefix(f[k], "+")) added = f[k].substr(1);
        if (HasPrefix(f[k], "-")) removed = f[k].substr(1);
      }
      return "+" + added + " -" + removed;
    }
    return "<no line for " + path + ">";
  }
};

TEST_F(MergeHistoryE2E, EachCommitShowsItsChangeAgainstItsFirstParent) {
  auto repo = MergeRepo();
  std::vector<std::string> order = Split(Git(repo, {"rev-list", "--topo-order", "--reverse", "HEAD"}), "\n");
  ASSERT_EQ(6u, order.size());
  // The import takes some commit after one that is not its first parent.
  bool interleaved = false;
  for (size_t i = 1; i < order.size(); i++) {
    interleaved = interleaved || Fields(Git(repo, {"log", "-1", "--format=%P", order[i]}))[0] != order[i - 1];
  }
  ASSERT_TRUE(interleaved);

  struct road {
    std::string name, mount;
    std::vector<std::string> args;
  };
  const road roads[] = {{"local", "/zorn/loc", {"--local"}}, {"server", "/zorn/srv", {}}};
  for (const auto& rd : roads) {
    SCOPED_TRACE(rd.name);
    std::vector<std::string> args = {"import", repo.string(), "--mount", rd.mount, "--deep", "--json"};
    args.insert(args.end(), rd.args.begin(), rd.args.end());
    RunResult r = Tw(args);
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    std::map<std::string, std::string> native;  // git id -> native id
    // Parsed into a name first: a range over a member of a temporary
    // document would outlive the document.
    const Json imported = Json::parse(r.out);
    for (const auto& c : imported["commits"]) {
      native[c["git_commit_id"].get<std::string>()] = c["native_commit_id"].get<std::string>();
    }
    ASSERT_EQ(order.size(), native.size());

    std::map<std::string, std::set<std::string>> touching;  // repository path -> native ids
    for (const auto& id : order) {
      SCOPED_TRACE(Git(repo, {"log", "-1", "--format=%s", id}));
      auto want = GitChange(repo, id);
      r = Tw({"show", native[id], "--json"});
      ASSERT_EQ(0, r.exitCode) << r.Describe();
      const Json shown = Json::parse(r.out);
      std::set<std::string> got, wantPaths;
      for (const auto& p : shown["changed_paths"]) got.insert(p.get<std::string>());
      for (const auto& [path, counts] : want) {
        wantPaths.insert(rd.mount + "/" + path);
        touching[rd.mount + "/" + path].insert(native[id]);
      }
      EXPECT_EQ(wantPaths, got);
      // The parents are what the Git parents became.
      std::vector<std::string> wantParents;
      for (const auto& p : Fields(Git(repo, {"log", "-1", "--format=%P", id}))) wantParents.push_back(native[p]);
      std::vector<std::string> gotParents;
      for (const auto& p : shown.value("parent_ids", Json::array())) gotParents.push_back(p.get<std::string>());
      if (!wantParents.empty()) {
        EXPECT_EQ(wantParents, gotParents);
      }

      r = Tw({"show", native[id], "--stat"});
      ASSERT_EQ(0, r.exitCode) << r.Describe();
      for (const auto& [path, counts] : want) EXPECT_EQ(counts, StatLine(r.out, rd.mount + "/" + path)) << r.out;
      EXPECT_TRUE(HasPrefix(r.out, std::to_string(want.size()) + " changed path(s), ")) << r.out;
    }
    // log --path lists exactly the commits whose change touches the path.
    for (const auto& [path, ids] : touching) {
      SCOPED_TRACE(path);
      r = Tw({"log", "--all", "--path", path, "--json", "-n", "100"});
      ASSERT_EQ(0, r.exitCode) << r.Describe();
      std::set<std::string> got;
      const Json listed = Json::parse(r.out);
      for (const auto& c : listed["commits"]) got.insert(c["id"].get<std::string>());
      EXPECT_EQ(ids, got);
    }
    // The tree is still the head's, file for file.
    EXPECT_EQ("a3\n", HeadData(rd.mount + "/a.txt"));
    EXPECT_EQ("b2\nb\n", HeadData(rd.mount + "/b.txt"));
    EXPECT_EQ("<missing>", HeadData(rd.mount + "/side.txt"));
  }
}

}  // namespace
}  // namespace tw::e2e
