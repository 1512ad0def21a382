// Shared setup of the workspace end-to-end tests: alice signed in through
// TW_TOKEN, the organisation acme with the slices app (/acme/app), lib
// (/acme/lib) and multi (/acme/app and /acme/lib), and helpers to commit
// files and look at what a workspace holds.
#ifndef TW_TESTS_E2E_WORKSPACE_WORKSPACE_E2E_H_
#define TW_TESTS_E2E_WORKSPACE_WORKSPACE_E2E_H_

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"
#include "server/content_model.h"
#include "server/model.h"

namespace tw::e2e {

namespace fs = std::filesystem;
using testserver::FileChange;

// Fixture that runs the tw client against a test server and lets a test compare both sides: the
// main line through content() and Commit(), the files on disk through ReadText(), Mode() and
// Tree(). Start() has to come first, because it starts and seeds the server and sets the token
// that later tw runs take from the environment. TwIn() then runs tw in the folder under test.
class WorkspaceE2E : public TwTest {
 protected:
  using Changes = std::map<std::string, std::optional<FileChange>>;

  testserver::TestServer& Start() {
    auto& s = StartServer();
    Err e = s.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok-alice"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [
        {"account": "acme", "name": "app", "included_paths": ["/acme/app"]},
        {"account": "acme", "name": "lib", "included_paths": ["/acme/lib/"]},
        {"account": "acme", "name": "multi", "included_paths": ["/acme/app", "/acme/lib"]}
      ]})"));
    // A set Err means the seeding failed. EXPECT rather than ASSERT, as gtest's ASSERT macros
    // return without a value and this method returns a reference.
    EXPECT_FALSE(e) << e.Text();
    SetEnv("TW_TOKEN", "tok-alice");
    return s;
  }

  testserver::ContentModel& content() { return testserver::Content(server()); }
  // A path mapped to nullopt is deleted, so one call can swap a file for a folder: a.txt to
  // nullopt and a.txt/y to File("y\n").
  std::string Commit(const Changes& changes) { return content().Commit(changes); }
  static FileChange File(std::string data, uint32_t mode = 0100644) { return FileChange{std::move(data), mode}; }
  static FileChange ServerLink(std::string target) { return FileChange{std::move(target), 0120000, true}; }
  static FileChange EmptyFolder() {
    FileChange c;
    c.directory = true;
    return c;
  }
  std::string HashOf(const std::string& data) { return testserver::ContentModel::ContentHash(data); }

  static RunOptions In(const fs::path& dir) {
    RunOptions o;
    o.cwd = dir;
    return o;
  }
  RunResult TwIn(const fs::path& dir, std::vector<std::string> args) { return Tw(args, In(dir)); }

  // A missing file reads as "", the same as an empty one; check fs::exists where the difference
  // matters.
  static std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteText(const fs::path& p, const std::string& text) {
    // Throws if a parent is an ordinary file, so a test that turns a file into a folder removes
    // the file first.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static int Mode(const fs::path& p) {
    struct stat st;
    // lstat looks at a link itself, not its target; -1 means nothing could be read at p.
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  static Json ReadJSON(const fs::path& p) {
    auto j = ParseJSON(ReadText(p));
    return j ? *j : Json();
  }
  // Every entry below `root` (workspace-relative, "/" after folders, "@"
  // after links), sorted.
  static std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(root).string();
      // Links are tested first because is_directory() follows them and would mark a link to a
      // folder with "/".
      if (it->is_symlink()) rel += "@";
      else if (it->is_directory()) rel += "/";
      out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The object cache's folder in the test's HOME.
  fs::path CacheRoot() const { return home() / ".cache" / "tarnwick"; }
  fs::path ObjectPath(const std::string& hash) const {
    // Drops the seven characters before the digest; a digest starting abcd is then found under
    // ab/cd/, with its full name repeated.
    std::string d = hash.substr(7);
    return CacheRoot() / "objects" / "sha256" / d.substr(0, 2) / d.substr(2, 2) / d;
  }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_WORKSPACE_WORKSPACE_E2E_H_
