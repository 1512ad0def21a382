// slice rename (and the workspace binding that follows it), archive and
// unarchive through the binary.
#include "base/strings.h"
#include "e2e/slices/slices_e2e.h"
#include "proto/core/v1/slice.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Runs tw slice rename, archive and unarchive through the binary against a test server that SetUp
// starts and seeds anew for each test. A rename is checked from three sides: the printed text or
// JSON, the request kept in the server's journal, and the .tw/slice.json of the workspace the
// command ran in. Commands within a test build on each other, as a later rename starts from the
// name an earlier one left, so their order matters.
class SliceRenameE2E : public SlicesE2E {
 protected:
  void SetUp() override { Start(); }
};

// The binding holds members that a rename has no reason to touch, one of them nested and made up,
// so that a rewrite which dropped what it does not know would show.
const char* kBinding = R"({
  "account": "acme",
  "slice": "app",
  "slice_id": "slc_keep",
  "definition_hash": "sdh_keep",
  "included_paths": ["/acme/app"],
  "base_commit_id": "sha256:abc",
  "conversation_id": "conv_1",
  "future_member": {"kept": [1, 2]}
})";

TEST_F(SliceRenameE2E, RenameFollowsTheBoundWorkspace) {
  auto ws = Workspace("ws", kBinding);
  std::filesystem::create_directories(ws / "acme" / "app" / "deep");
  // Run three levels below the workspace root, so the binding has to be found by walking up. The
  // new name is normalised before it is sent: New_App becomes new-app.
  RunResult r = TwAt({"slice", "rename", "acme:app", "New_App"}, ws / "acme" / "app" / "deep");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("new-app", LastRequest<api::RenameSliceRequest>("SliceService/RenameSlice").new_name());
  EXPECT_EQ("renamed slice acme:app to acme:new-app\nthe old name acme:app still resolves to it and stays reserved\n",
            r.out);
  // Only the slice member changed; every other member, known or not, stays.
  Json want = ParseOut(kBinding);
  // The expected file is the old binding with one member replaced, then written with an indent of
  // two and a final newline, which kBinding itself lacks.
  want["slice"] = "new-app";
  std::string text = ReadText(ws / ".tw" / "slice.json");
  EXPECT_EQ(want.dump(2) + "\n", text);
  EXPECT_EQ(0644, Mode(ws / ".tw" / "slice.json"));
  // The old name still resolves, and stays taken.
  EXPECT_EQ("acme:new-app", ParseOut(Tw({"slice", "info", "acme:app", "--json"}).out)["ref"]);
  // app is by now only a former name of new-app, yet another slice may not take it.
  EXPECT_EQ("already_exists", ErrorCode(Tw({"slice", "rename", "acme:web", "app", "--json"})));

  // -C into a workspace bound to the old name works the same, with JSON.
  auto other = Workspace("other", R"({"account":"acme","slice":"new-app","included_paths":null})");
  RunResult j = Tw({"-C", other.string(), "slice", "rename", "acme:new-app", "apps", "--json"});
  ASSERT_EQ(0, j.exitCode) << j.Describe();
  Json rec = ParseOut(j.out);
  EXPECT_EQ("acme:apps", rec["ref"]);
  // The last member is looked at by position: previous_ref would sort before ref, so this holds
  // only while the record keeps its written order.
  EXPECT_EQ("previous_ref", std::prev(rec.end()).key());
  EXPECT_EQ("acme:new-app", rec["previous_ref"]);
  // Former names pile up over both renames, oldest first.
  EXPECT_EQ((std::vector<std::string>{"app", "new-app"}), rec["former_names"].get<std::vector<std::string>>());
  EXPECT_EQ("apps", ParseOut(ReadText(other / ".tw" / "slice.json"))["slice"]);
}

TEST_F(SliceRenameE2E, OtherAndUnreadableBindingsAreLeftAlone) {
  struct Case {
    const char* name;
    std::string binding;
  };
  const Case cases[] = {
      {"another slice", R"({"account":"acme","slice":"web"})"},
      {"the same name in another account", R"({"account":"globex","slice":"app"})"},
      {"case differs", R"({"account":"acme","slice":"App"})"},
      {"invalid JSON", "{not json"},
      {"not an object", "[1,2]"},
      {"slice not a string", R"({"account":"acme","slice":7})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = "renamed" + std::to_string(n);
    // One slice is renamed through all the cases: app to renamed0, renamed0 to renamed1, and so on
    // up to renamed5. A failed rename therefore breaks the cases after it.
    std::string from = n == 0 ? "acme:app" : "acme:renamed" + std::to_string(n - 1);
    // n moves on only here, after target and from have used it.
    auto ws = Workspace("ws" + std::to_string(n++), c.binding);
    RunResult r = TwAt({"slice", "rename", from, target, "--quiet"}, ws);
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.out);
    // Compared as text, so even a mere reformatting of the file would fail.
    EXPECT_EQ(c.binding, ReadText(ws / ".tw" / "slice.json"));
  }
  // Outside any workspace nothing is read or written.
  RunResult outside = TwAt({"slice", "rename", "acme:web", "site"}, MakeDir("plain"));
  EXPECT_EQ(0, outside.exitCode) << outside.Describe();
  EXPECT_FALSE(std::filesystem::exists(MakeDir("plain") / ".tw"));
}

TEST_F(SliceRenameE2E, ArgumentsAndNames) {
  RunResult one = Tw({"slice", "rename", "acme:app"});
  EXPECT_EQ("expected 2 argument(s), got 1\nhint: Usage: tw slice rename <slice|account:slice> <new-name>\n", one.err);
  server().journal().Clear();
  // X_ is normalised to x-, which is why the message speaks of a '-' that was not typed.
  RunResult bad = Tw({"slice", "rename", "acme:app", "X_", "--json"});
  EXPECT_EQ("invalid_slug", ErrorCode(bad)) << bad.err;
  EXPECT_EQ("new slice name must not start or end with '-'", ParseOut(bad.err)["error"]["message"]);
  EXPECT_EQ(0u, Calls("SliceService/RenameSlice"));
  // A bad slice argument is reported before a bad new name.
  EXPECT_EQ("slice must be account:slice\nhint: Pass a slice reference such as acme:payment.\n",
            Tw({"slice", "rename", "acme:", "X_"}).err);
}

TEST_F(SliceRenameE2E, ArchiveAndUnarchive) {
  RunResult a = Tw({"slice", "archive", "ACME:web"});
  ASSERT_EQ(0, a.exitCode) << a.Describe();
  EXPECT_EQ("archived slice acme:web: hidden from listings and read-only; tw slice unarchive restores it\n", a.out);
  EXPECT_EQ(std::string::npos, Tw({"slice", "list", "acme"}).out.find("acme:web"));
  EXPECT_NE(std::string::npos, Tw({"slice", "list", "acme", "--archived"}).out.find("  acme:web (archived)\n"));
  // Archived slices are read-only.
  EXPECT_EQ(1, Tw({"slice", "update", "acme:web", "--required-approvals", "1"}).exitCode);

  // The slice is still archived here, so info must find it although the plain listing hides it.
  std::string id = ParseOut(Tw({"slice", "info", "acme:web", "--json"}).out)["id"];
  // --quiet drops the confirmation line but not the JSON record.
  EXPECT_EQ("{\n  \"archived\": false,\n  \"id\": \"" + id + "\",\n  \"ref\": \"acme:web\"\n}\n",
            Tw({"slice", "unarchive", "acme:web", "--json", "--quiet"}).out);
  // The slice is already unarchived by the command above; doing it again reports the same line.
  EXPECT_EQ("unarchived slice acme:web\n", Tw({"slice", "unarchive", "acme:web"}).out);
  EXPECT_EQ("", Tw({"slice", "archive", "acme:web", "--quiet"}).out);
  // The options carry bob's token for this one run; he is no member of acme.
  RunResult denied = Tw({"slice", "archive", "acme:app"}, [] {
    RunOptions o;
    o.env = {{"TW_TOKEN", "tok-bob"}};
    return o;
  }());
  EXPECT_EQ(1, denied.exitCode);
}

}  // namespace
}  // namespace tw::e2e
