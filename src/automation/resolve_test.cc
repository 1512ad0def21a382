// Folder and automation id resolution in hand-made workspaces, with a
// stand-in for the server's listing.
#include "automation/resolve.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/test_tmpdir.h"
#include "proto/core/v1/automation.pb.h"
#include "wsmeta/workspace_meta.h"

namespace tw::automation {
namespace {

namespace api = tarnwick::core::v1;
namespace fs = std::filesystem;

TEST(ResolveTest, FolderOfID) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"acme", "services/billing/deploy", "/acme/services/billing"},
      {"/acme/", " /services/deploy/ ", "/acme/services"},
      {"acme", "deploy", "/acme"},
      {"acme", "", "/acme"},
  };
  for (const auto& [account, id, want] : cases) EXPECT_EQ(want, automationFolderOf(account, id)) << id;
}

class WorkspaceResolveTest : public ::testing::Test {
 protected:
  // A workspace of `account` at root/ws with the included paths; its files
  // lie under root/ws/<account>/.
  fs::path Workspace(const std::string& account, std::vector<std::string> included) {
    fs::path root = fs::path(tmp_.path()) / "ws";
    fs::create_directories(root / account / "services" / "api");
    wsmeta::WorkspaceConfig cfg;
    cfg.Account = account;
    cfg.Slice = "app";
    cfg.IncludedPaths = std::move(included);
    EXPECT_FALSE(wsmeta::writeWorkspaceConfigAt(root.string(), cfg));
    return root;
  }
  cli::Runner At(const fs::path& dir) {
    cli::Runner r;
    r.Dir = dir.string();
    return r;
  }
  tw::testing::TempDir tmp_;
};

TEST_F(WorkspaceResolveTest, Folders) {
  fs::path ws = Workspace("acme", {"/acme/services"});
  fs::path outside = fs::path(tmp_.path()) / "elsewhere";
  fs::create_directories(outside);
  struct Case {
    fs::path dir;
    std::string arg, want, code, message;
  };
  const Case cases[] = {
      {outside, "/acme/services/", "/acme/services", "", ""},
      {ws / "acme", "services", "/acme/services", "", ""},
      {ws / "acme" / "services" / "api", "", "/acme/services/api", "", ""},
      {ws / "acme" / "services", "../services/api", "/acme/services/api", "", ""},
      // The workspace root: its one included path.
      {ws, "", "/acme/services", "", ""},
      {outside, "services", "", "path_required", "not in a tarnwick workspace"},
      {ws, "..", "", "path_required", "not in a tarnwick workspace"},
      {ws, ".", "", "path_required", "cannot tell which folder that is"},
      {outside, "/", "", "invalid_argument", "path must include at least an account segment: \"/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string() + " " + c.arg);
    auto got = automationFolder(At(c.dir), c.arg);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(c.want, *got);
      continue;
    }
    ASSERT_FALSE(got);
    auto e = AsError(got.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(c.code, e->Code);
    EXPECT_EQ(c.message, e->Message);
    if (c.code == "path_required") {
      EXPECT_EQ("Pass a canonical folder, such as /acme/services.", e->Hint);
    }
  }
}

TEST_F(WorkspaceResolveTest, TwoIncludedPathsNeedAFolder) {
  fs::path ws = Workspace("acme", {"/acme/services", "/acme/web"});
  auto got = automationFolder(At(ws), "");
  ASSERT_FALSE(got);
  EXPECT_EQ("cannot tell which folder that is", AsError(got.error())->Message);
  EXPECT_EQ("", resolveWorkspaceAutomationFolder(At(ws), "acme"));
  fs::path api = ws / "acme" / "services" / "api";
  EXPECT_EQ("/acme/services/api", resolveWorkspaceAutomationFolder(At(api), "acme"));
  EXPECT_EQ("/acme/services/api", resolveWorkspaceAutomationFolder(At(api), "/acme/"));
  EXPECT_EQ("", resolveWorkspaceAutomationFolder(At(api), "acm"));
  EXPECT_EQ("", resolveWorkspaceAutomationFolder(At(api), "Acme"));
}

api::AutomationDefinition def(const std::string& id, const std::string& name, const std::string& folder) {
  api::AutomationDefinition d;
  d.set_id(id);
  d.set_name(name);
  d.set_folder(folder);
  return d;
}

// A listing over fixed definitions per folder, counting its calls.
struct fakeListing {
  std::map<std::string, std::vector<api::AutomationDefinition>> at;
  bool fail = false;
  std::vector<std::string> asked;
  listAutomationsFunc fn() {
    return [this](const std::string& path, const std::string& ref, api::ListAutomationsResponse* out) -> Err {
      asked.push_back(path + "@" + ref);
      if (fail) return Errorf("unavailable");
      for (const auto& d : at[path]) *out->add_automations() = d;
      return {};
    };
  }
};

TEST_F(WorkspaceResolveTest, AutomationIDs) {
  fs::path ws = Workspace("acme", {"/acme"});
  fs::path api = ws / "acme" / "services" / "api";
  fs::create_directories(ws / "acme" / "services" / "billing");
  fakeListing l;
  // As the server lists them at /acme/services/api: the nearest folder last.
  l.at["/acme/services/api"] = {def("deploy", "deploy", "/acme"), def("services/deploy", "deploy", "/acme/services"),
                                def("services/lint", "lint", "/acme/services"),
                                def("services/fmt", "fmt", "/acme/services"), def("solo", "solo-name", "/acme")};
  l.at["/acme"] = {def("deploy", "deploy", "/acme")};
  l.at["/acme/services"] = {def("services/deploy", "deploy", "/acme/services")};
  struct Case {
    fs::path dir;
    std::string account, reference;
    bool fromChangeset;
    std::string wantID;
    bool wantDef;
  };
  const Case cases[] = {
      // The nearest definition with that name wins.
      {api, "acme", " deploy ", false, "services/deploy", true},
      {api, "acme", "lint", false, "services/lint", true},
      // A bare name matches an id or a name; the id sent is the definition's.
      {api, "acme", "solo", false, "solo", true},
      {api, "acme", "solo-name", false, "solo", true},
      // An id with a slash is looked up at its own folder.
      {api, "acme", "services/deploy", false, "services/deploy", true},
      {api, "acme", "x/y/none", false, "x/y/none", false},
      // From a changeset: the id is formed from the workspace folder, nothing is listed.
      {ws / "acme" / "services" / "billing", "acme", "deploy", true, "services/billing/deploy", false},
      {ws, "acme", "deploy", true, "deploy", false},
      // Another account: only its root folder.
      {api, "other", "deploy", true, "deploy", false},
      {api, "other", "deploy", false, "deploy", false},
      {fs::path(tmp_.path()), "acme", "deploy", false, "deploy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string() + " " + c.reference);
    resolvedAutomation got = resolveAutomationIDAndDef(At(c.dir), l.fn(), c.account, c.reference, "", c.fromChangeset);
    EXPECT_EQ(c.wantID, got.id);
    EXPECT_EQ(c.wantDef, got.def != nullptr);
    if (got.def) {
      EXPECT_EQ(c.wantID, got.def->id());
    }
  }
  // Two names in equally long folders: the first listed.
  l.at["/acme/services/api"].push_back(def("services/twin", "twin", "/acme/services"));
  l.at["/acme/services/api"].push_back(def("services/twin2", "twin", "/acme/services"));
  EXPECT_EQ("services/twin", resolveAutomationIDAndDef(At(api), l.fn(), "acme", "twin", "", false).id);

  // The ref goes along; a failed listing leaves the name as it is.
  l.asked.clear();
  l.fail = true;
  resolvedAutomation got = resolveAutomationIDAndDef(At(api), l.fn(), "acme", "deploy", "refs/tags/v1", false);
  EXPECT_EQ("deploy", got.id);
  EXPECT_EQ(nullptr, got.def);
  EXPECT_EQ((std::vector<std::string>{"/acme/services/api@refs/tags/v1"}), l.asked);
}

}  // namespace
}  // namespace tw::automation
