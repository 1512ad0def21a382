// Shared setup of the import end-to-end tests: zorn is signed in through
// TW_TOKEN and owns zorn:home over /zorn; Git repositories are made with git
// in the test's folder; waits of retries are shortened.
#ifndef TW_TESTS_E2E_GITIMPORT_IMPORT_E2E_H_
#define TW_TESTS_E2E_GITIMPORT_IMPORT_E2E_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "harness/tw_fixture.h"
#include "server/content_model.h"

namespace tw::e2e {

class ImportE2E : public TwTest {
 protected:
  void SetUp() override {
    StartServer();
    Seed(R"({"users": [{"username": "zorn", "token": "tok-z"}]})");
    SetEnv("TW_TOKEN", "tok-z");
    SetEnv("TW_TEST_WAIT_SCALE", "0");
  }

  testserver::ContentModel& Content() { return testserver::Content(server()); }

  // Runs git in `dir` with a fixed identity and no user configuration.
  std::string Git(const std::filesystem::path& dir, std::vector<std::string> args,
                  std::map<std::string, std::string> env = {}) {
    ProcessOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = dir.string();
    std::map<std::string, std::string> vars = {
        {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", home().string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "Ada Lovelace"},
        {"GIT_AUTHOR_EMAIL", "ada@example.com"},
        {"GIT_COMMITTER_NAME", "Ada Lovelace"},
        {"GIT_COMMITTER_EMAIL", "ada@example.com"},
        {"GIT_AUTHOR_DATE", "2024-05-01T10:00:00+02:00"},
        {"GIT_COMMITTER_DATE", "2024-05-01T10:00:00+02:00"}};
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> e;
    for (const auto& [k, v] : vars) e.push_back(k + "=" + v);
    o.env = e;
    auto r = RunProcess(o);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().Text());
    if (!r) return "";
    EXPECT_TRUE(r->status.Success()) << "git " << Join(args, " ") << ": " << r->err;
    return TrimSpace(r->out);
  }

  // One commit: files to write (nullopt removes), then its message.
  struct GitCommit {
    std::map<std::string, std::optional<std::string>> files;
    std::string message;
    std::map<std::string, int> modes{};  // path -> permission bits
  };

  std::filesystem::path NewRepo(const std::string& name) {
    auto dir = MakeDir(name);
    Git(dir, {"init", "-q", "-b", "main"});
    return dir;
  }
  std::string AddCommit(const std::filesystem::path& repo, const GitCommit& c) {
    for (const auto& [path, data] : c.files) {
      auto p = repo / path;
      if (!data) {
        std::filesystem::remove(p);
        continue;
      }
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << *data;
      auto m = c.modes.find(path);
      ::chmod(p.c_str(), static_cast<mode_t>(m == c.modes.end() ? 0644 : m->second));
    }
    Git(repo, {"add", "-A"});
    Git(repo, {"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", c.message});
    return Git(repo, {"rev-parse", "HEAD"});
  }
  // A repository of `n` commits, commit i writing f<i>.txt.
  std::filesystem::path LinearRepo(const std::string& name, int n) {
    auto repo = NewRepo(name);
    for (int i = 1; i <= n; i++) {
      AddCommit(repo, {{{"f" + std::to_string(i) + ".txt", "v" + std::to_string(i) + "\n"}}, "commit " + std::to_string(i)});
    }
    return repo;
  }

  // The bytes of a file on the main line's head.
  std::string HeadData(const std::string& path) {
    auto e = Content().Entry(Content().Head(), path);
    if (!e) return "<missing>";
    auto blob = Content().FindBlob(e->content_hash());
    return blob ? blob->data : "<no blob>";
  }
  size_t Calls(const char* method = "") { return server().journal().Count(method); }
  static size_t CountOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
  }
  std::string ErrorCode(const RunResult& r) {
    auto j = ParseJSON(r.err);
    return j.ok() && j->contains("error") ? (*j)["error"].value("code", std::string()) : "";
  }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_GITIMPORT_IMPORT_E2E_H_
