// Where intent patterns point, through the binary: the slice and pattern
// CreatePathIntent receives, and the slice lookups resolution made.
#include "e2e/intents/intents_e2e.h"

namespace tw::e2e {
namespace {

using testserver::Fault;

// Runs `tw intent` with `--json` on tables of patterns and compares the slice, the full pattern
// and the number of ResolveSlice calls with what the test server journaled. Rows meant to succeed
// go through Expect, which empties the journal first, so the counts belong to that one run. One
// test runs in a workspace bound to acme:app, the other in a plain folder, where refusals are
// checked too. Faults put on ResolveSlice after the first tables show what a pattern resolves to
// when the lookup fails.
struct resolution {
  std::vector<std::string> args;
  std::string slice, pattern;
  size_t lookups;
};

class ResolveE2E : public IntentsE2E {
 protected:
  // The ASSERT returns from this helper alone, so a row whose command fails skips its own
  // comparisons and the caller's loop goes on to the next row.
  void Expect(const fs::path& dir, const resolution& c) {
    server().journal().Clear();
    std::vector<std::string> args = {"intent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    RunResult r = TwIn(dir, args);
    ASSERT_EQ(0, r.exitCode) << c.args[0] << ": " << r.Describe();
    // Without a journaled call LastRequest gives an empty message, so the slice reads ":" and the
    // comparison fails cleanly.
    auto req = LastRequest<api::CreatePathIntentRequest>("ChangesetService/CreatePathIntent");
    EXPECT_EQ(c.slice, req.slice().account() + ":" + req.slice().slice()) << c.args[0];
    EXPECT_EQ(c.pattern, req.pattern()) << c.args[0];
    EXPECT_EQ(c.lookups, Calls("SliceService/ResolveSlice")) << c.args[0];
  }
};

TEST_F(ResolveE2E, InsideAWorkspace) {
  fs::path ws = Workspace({"acme/app/src", "acme"});
  const resolution cases[] = {
      {{"src/billing/**"}, "acme:app", "/acme/app/src/billing/**", 0},
      {{"./src/"}, "acme:app", "/acme/app/src/**", 0},
      {{"acme/app/src/**"}, "acme:app", "/acme/app/src/**", 0},
      {{"/acme/app/src/**"}, "acme:app", "/acme/app/src/**", 0},
      {{"acme:app"}, "acme:app", "/acme/app/**", 1},
      {{"/other/lib/x/**"}, "other:lib", "/other/lib/x/**", 0},
      // The workspace has an acme folder: a path in it, not another slice.
      {{"acme/other/x/**"}, "acme:app", "/acme/app/acme/other/x/**", 0},
      // No other folder here, and the server knows other:lib.
      {{"other/lib/src/**"}, "other:lib", "/other/lib/src/**", 1},
      {{"x/*.go", "--slice", "other/lib"}, "other:lib", "/other/lib/x/*.go", 1},
  };
  for (const auto& c : cases) Expect(ws, c);

  // A failed lookup is no error: the text is read relative to the slice.
  server().faults().Add("SliceService/ResolveSlice", Fault{.code = grpc::StatusCode::INTERNAL, .times = Fault::kAlways});
  // The count of 1 shows that the failed call is journaled and not tried again.
  Expect(ws, {{"other/lib/src/**"}, "acme:app", "/acme/app/other/lib/src/**", 1});
}

TEST_F(ResolveE2E, OutsideAWorkspace) {
  fs::path dir = MakeDir("plain");
  const resolution cases[] = {
      {{"acme/app"}, "acme:app", "/acme/app/**", 0},
      {{"acme/app/"}, "acme:app", "/acme/app/**", 0},
      {{"acme/app/src/**"}, "acme:app", "/acme/app/src/**", 0},
      {{"acme:app/src"}, "acme:app", "/acme/app/src", 1},
      {{"src/**", "--slice", "acme:app"}, "acme:app", "/acme/app/src/**", 1},
  };
  for (const auto& c : cases) Expect(dir, c);
  server().faults().Add("SliceService/ResolveSlice", Fault{.code = grpc::StatusCode::INTERNAL, .times = Fault::kAlways});
  // With the lookup failing, the slice is still taken from the text before the colon.
  Expect(dir, {{"acme:app/src"}, "acme:app", "/acme/app/src", 1});
  server().faults().Clear();
  server().journal().Clear();

  struct refusal {
    std::vector<std::string> args;
    std::string code, message, hint;
  };
  // Eleven {a,b} groups expand to 2^11 = 2048 alternatives, past the limit of 1024; ten would give
  // exactly 1024.
  const refusal refusals[] = {
      {{"billing"}, "slice_required", "outside a workspace, pattern must start with <account>/<slice>/", ""},
      {{"/acme"}, "invalid_intent_pattern", "canonical intent pattern must start with /<account>/<slice>", ""},
      {{"src/**", "--slice", "acme:multi"}, "ambiguous_intent_pattern",
       "slice acme:multi includes multiple path roots; pass a full path under one of /acme/multi/a, /acme/multi/b",
       "Example: tw intent '/acme/multi/a/src/**'"},
      {{"acme/app/a\\b"}, "invalid_intent_pattern", "intent pattern cannot contain backslashes", ""},
      {{"acme/app/[x"}, "invalid_intent_pattern", "invalid glob syntax in intent pattern \"/acme/app/[x\"", ""},
      // A pattern the matcher cannot compile would never warn anyone.
      {{"acme/app/{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}"}, "invalid_intent_pattern",
       "invalid glob in intent pattern \"/acme/app/{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}\": more "
       "than 1024 brace alternatives",
       ""},
  };
  for (const auto& c : refusals) {
    std::vector<std::string> args = {"intent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    RunResult r = TwIn(dir, args);
    EXPECT_NE(0, r.exitCode);
    Json err = ErrorOf(r);
    EXPECT_EQ(c.code, err.value("code", std::string())) << r.err;
    EXPECT_EQ(c.message, err.value("message", std::string())) << r.err;
    // An empty hint in a row means the hint is not compared, not that there must be none.
    if (!c.hint.empty()) {
      EXPECT_EQ(c.hint, err.value("hint", std::string())) << r.err;
    }
  }
  EXPECT_EQ(0u, Calls("ChangesetService/CreatePathIntent"));
}

}  // namespace
}  // namespace tw::e2e
