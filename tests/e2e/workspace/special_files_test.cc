// Pipes, sockets and devices in a workspace through the real binary: no
// changeset can hold one, so status names it, tw create and tw modify
// refuse naming it (never recording the file it stands in place of as
// deleted), and a hydration names one it would replace.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "server/changeset_model.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class SpecialFilesE2E : public WorkspaceE2E {
 protected:
  fs::path Checkout() {
    Start();
    Commit({{"/acme/app/README.md", File("hello\n")}, {"/acme/app/docs/guide.md", File("guide\n")}});
    fs::path ws = MakeDir("ws");
    RunResult r = TwIn(ws, {"init", "acme:app", "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return ws;
  }
  static void Pipe(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << std::strerror(errno); }
  // A socket bound at the path, closed again (the name stays).
  static void Socket(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(p.string().size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    ::close(fd);
  }
  size_t Calls(const std::string& method) { return server().journal().Count(method); }
  static std::string Code(const RunResult& r) {
    auto j = ParseJSON(r.err);
    return j.ok() && j->contains("error") ? (*j)["error"].value("code", std::string()) : "";
  }
};

// A new pipe or socket, and a pipe where a tracked file was: status names
// it (the tracked file is not shown as deleted), create and modify refuse
// naming it and make nothing, and once it is moved out as the hint says
// they go on.
TEST_F(SpecialFilesE2E, StatusNamesThemAndCreateOrModifyRefuse) {
  fs::path ws = Checkout();
  // The socket's path must be short: it is made in a short folder and moved in.
  struct Case {
    const char* name;
    const char* rel;  // under acme/app
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a new pipe", "docs/pipe", [](const fs::path& p) { Pipe(p); }},
      {"a new socket", "sock", [this](const fs::path& p) {
         fs::path made = MakeDir("s") / "s";
         Socket(made);
         fs::rename(made, p);
       }},
      {"a pipe where a tracked file was", "README.md", [](const fs::path& p) {
         fs::remove(p);
         Pipe(p);
       }},
  };
  bool created = false;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = ws / "acme/app" / c.rel;
    const std::string global = std::string("/acme/app/") + c.rel;
    c.make(at);
    RunResult r = TwIn(ws, {"status", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    for (const auto& p : ParseOut(r)["changed_paths"]) EXPECT_NE(p, global) << r.out;
    EXPECT_NE(r.err.find("note: " + global + " is a pipe, socket or device, which no changeset can hold"),
              std::string::npos)
        << r.err;

    // Something to send beside it.
    WriteText(ws / "acme/app/docs/guide.md", std::string("guide, ") + c.name + "\n");
    const size_t made = Calls("ChangesetService/CreateChangeset");
    const size_t updates = Calls("ChangesetService/UpdateChangeset");
    std::vector<std::string> cmd = created ? std::vector<std::string>{"modify"}
                                           : std::vector<std::string>{"create", "-m", "Guide"};
    r = TwIn(ws, cmd);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find(global + " is a pipe, socket or device, which no changeset can hold; nothing was sent"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.ends_with("hint: Move " + at.string() +
                                " out of the workspace (or leave it out with a .gitignore rule), then run the "
                                "command again; tw status lists every such file.\n"))
        << r.err;
    std::vector<std::string> asJSON = cmd;
    asJSON.push_back("--json");
    r = TwIn(ws, asJSON);
    EXPECT_EQ(Code(r), "not_a_regular_file") << r.err;
    EXPECT_EQ(Calls("ChangesetService/CreateChangeset"), made);
    EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), updates);

    // As the hint says: moved out, the command runs, and a tracked file
    // it stood for is no deletion.
    fs::rename(at, MakeDir("out" + std::to_string(n++)) / "it");
    if (std::string(c.rel) == "README.md") WriteText(at, "hello\n");
    r = TwIn(ws, cmd);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    created = true;
    r = TwIn(ws, {"status", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.err.find("pipe, socket or device"), std::string::npos) << r.err;
  }
}

// A hydration over a pipe where a file goes refuses naming it; with
// --force it replaces it and says so.
TEST_F(SpecialFilesE2E, HydrateNamesAPipeItWouldReplace) {
  fs::path ws = Checkout();
  const fs::path readme = ws / "acme/app/README.md";
  fs::remove(readme);
  Pipe(readme);
  RunResult r = TwIn(ws, {"workspace", "hydrate", "README.md"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("would replace 1 pipe(s), socket(s) or device(s) standing where files of the slice go: "
                       "acme/app/README.md"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("hint: Move them out of the workspace, or run tw workspace hydrate --force README.md "
                              "to replace them (no copy of them can be kept).\n"))
      << r.err;
  struct stat st;
  ASSERT_EQ(::lstat(readme.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  r = TwIn(ws, {"workspace", "hydrate", "--force", "README.md"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("replaced 1 pipe(s), socket(s) or device(s) (acme/app/README.md); no copy of them could be "
                       "kept\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadText(readme), "hello\n");
  fs::remove(readme);
  Pipe(readme);
  r = TwIn(ws, {"workspace", "hydrate", "--force", "README.md", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["replaced_paths"], Json::array({"acme/app/README.md"})) << r.out;
}

}  // namespace
}  // namespace tw::e2e
