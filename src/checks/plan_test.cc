/*
 * Runs whole plans over configuration files held in memory and compares the outcome with literal
 * expectations, while the path helpers and the glob matcher are also called directly. A test fills
 * a memReader with YAML, sends it through plan() to ResolvePlan, and then looks at the summary()
 * text, at single CheckSpec fields or at the error text. The reader also logs its reads, which
 * lets tests hold the resolver to one read per file and to a fixed order. Readers are local to
 * each test, so nothing carries over between tests.
 */
#include "checks/plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "checks/plan_internal.h"

namespace tw::checks {
namespace {

// A tree of configuration files in memory; counts reads per path.
class memReader : public TreeReader {
 public:
  // Keyed by the exact path the resolver asks for: the root file has a leading slash, the others
  // have none. A key in another spelling would simply look like an absent file.
  std::map<std::string, std::string> files;
  // Looked up before files, so an entry here fails the read even when the path also has content.
  std::map<std::string, Err> failures;
  std::map<std::string, int> reads;
  // Holds reads of absent files too, so a test can list a folder that has no checks.yaml.
  std::vector<std::string> order;

  Result<std::string> ReadFile(const Context&, const std::string& treeID, const std::string& path) override {
    EXPECT_EQ(treeID, "tree-1");
    // Counted before the lookup, so failed and absent reads weigh the same as successful ones.
    ++reads[path];
    order.push_back(path);
    if (auto f = failures.find(path); f != failures.end()) return f->second;
    auto it = files.find(path);
    // Wrapped rather than returned bare, so the resolver has to recognise the not-found error
    // through the added text. If it did not, the first folder without a file would end the plan.
    if (it == files.end()) return WrapText(ErrNotFound(), "open " + path + ": not found");
    return it->second;
  }
};

// By default the whole repository is included, which keeps "(out)" from appearing in summaries
// unless a test narrows the slice.
Result<Plan> plan(memReader& r, std::vector<std::string> changed, std::vector<std::string> included = {"/"},
                  std::vector<std::string> required = {}) {
  return ResolvePlan(Context::Background(), &r, "tree-1", changed, included, required);
}

// Keeps the order of each list, so comparing the text also pins how the plan sorts its entries.
// The slice mark is written for runnable checks and not for triggered ones.
std::string summary(const Plan& p) {
  std::string out;
  for (const auto& s : p.Runnable) out += "run " + s.Name + (s.OutOfSlice ? " (out)" : "") + "\n";
  for (const auto& s : p.Triggered) out += "trigger " + s.Name + "\n";
  for (const auto& s : p.Skipped) out += "skip " + s.Name + ": " + s.Reason + "\n";
  for (const auto& s : p.Errored) out += "error " + s.Name + ": " + s.Reason + "\n";
  return out;
}

// In both tables the want column holds either the resulting path or the error text, whichever the
// call gives.
TEST(LogicalPathTest, Helpers) {
  struct Case {
    std::string in, want;
  } cleaned[] = {
      {"acct/a/b", "acct/a/b"}, {"/acct//a/./b/", "acct/a/b"}, {"acct\\a\\b", "acct/a/b"}, {"/", "/"},
      {"acct", "acct"},         {"", "path is empty"},          {"acct/../x", "path contains .. segment"},
      {"a\\..\\b", "path contains .. segment"},
  };
  for (const auto& c : cleaned) {
    SCOPED_TRACE(c.in);
    auto r = cleanLogicalPath(c.in);
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.want);
  }
  // Repeats are found after cleaning: three of the four spellings become "a/b", and the first one
  // keeps its place.
  EXPECT_EQ(cleanLogicalPaths({"a/b", "/a/b/", "c", "a\\b"}).value(), (std::vector<std::string>{"a/b", "c"}));
  EXPECT_EQ(cleanLogicalPaths({"a", "x/../y"}).error().Text(), "\"x/../y\": path contains .. segment");

  EXPECT_EQ(logicalAbs(""), "/");
  EXPECT_EQ(logicalAbs("a/b/"), "/a/b");
  EXPECT_EQ(logicalDepth("/"), 0);
  EXPECT_EQ(logicalDepth("/a/b/"), 2);
  EXPECT_EQ(logicalDir("acct/a/f"), "acct/a");
  // The root as a folder is "", while the root as a path is "/"; the helpers keep the two apart.
  EXPECT_EQ(logicalDir("acct"), "");
  EXPECT_EQ(logicalDir("/"), "");
  EXPECT_EQ(ancestorDirs("acct/a/b"), (std::vector<std::string>{"acct/a/b", "acct/a", "acct", ""}));
  EXPECT_EQ(ancestorDirs(""), std::vector<std::string>{""});
  EXPECT_TRUE(containsLogicalPath("/", "acct/x"));
  EXPECT_TRUE(containsLogicalPath("acct/", "acct"));
  // Containment goes by whole segments, so a shared text prefix is not enough.
  EXPECT_FALSE(containsLogicalPath("acct/a", "acct/ab"));

  // A leading slash discards dir, so "/shared/lib" written in acct/proj gives "shared/lib",
  // whereas "sub\dir" is appended to the folder.
  struct Resolve {
    std::string dir, p, want;
  } resolved[] = {
      {"acct/proj", ".", "acct/proj"},          {"acct/proj", "sub\\dir", "acct/proj/sub/dir"},
      {"acct/proj", "/shared/lib", "shared/lib"}, {"", "tools", "tools"},
      {"", ".", "/"},                            {"acct", "/", "/"},
      {"acct", "", "path is empty"},             {"acct", "a/../b", "path \"a/../b\" contains .. segment"},
  };
  for (const auto& c : resolved) {
    SCOPED_TRACE(c.dir + " " + c.p);
    auto r = resolveLogicalPath(c.dir, c.p);
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.want);
  }
  // Depth decides first, so "z" leads although it sorts last by name; "acct/b/c" and "acct/a/x"
  // vanish into their parents.
  EXPECT_EQ(collapsePrefixes({"acct/b/c", "acct/a", "acct/b", "acct/a/x", "z"}),
            (std::vector<std::string>{"z", "acct/a", "acct/b"}));
  EXPECT_EQ(collapsePrefixes({"acct/b", "/"}), std::vector<std::string>{"/"});
  // One bad entry empties the whole result, the usable "acct" included.
  EXPECT_TRUE(collapsePrefixes({"acct", "a/../b"}).empty());
  EXPECT_EQ(checksConfigPath(""), "/.tarnwick/checks.yaml");
  EXPECT_EQ(checksConfigPath("acct/a"), "acct/a/.tarnwick/checks.yaml");
}

TEST(PlanTest, ConsultationOrderAndReadsOncePerPath) {
  memReader r;
  r.files["acct/a/.tarnwick/checks.yaml"] = "version: 1\nchecks: {lint: {run: x}}\n";
  // Both required names live in acct/a, which the changed path already brings in, so looking them
  // up must not add a fifth read.
  ASSERT_TRUE(plan(r, {"acct/a/b/file.c"}, {"/"}, {"acct/a/lint", "acct/a/other", "/acct/a/other/"}).ok());
  EXPECT_EQ(r.order, (std::vector<std::string>{"/.tarnwick/checks.yaml", "acct/.tarnwick/checks.yaml",
                                               "acct/a/.tarnwick/checks.yaml", "acct/a/b/.tarnwick/checks.yaml"}));
  memReader two;
  // Given out of order and with one path twice in different spellings; the reads must still come
  // sorted, with the shared folder acct read once.
  ASSERT_TRUE(plan(two, {"acct/y/g", "acct/x/f", "acct\\x\\f"}).ok());
  EXPECT_EQ(two.order, (std::vector<std::string>{"/.tarnwick/checks.yaml", "acct/.tarnwick/checks.yaml",
                                                 "acct/x/.tarnwick/checks.yaml", "acct/y/.tarnwick/checks.yaml"}));
}

TEST(PlanTest, MatchingAndSkipping) {
  memReader r;
  r.files["/.tarnwick/checks.yaml"] = R"(version: 1
checks:
  rel: {run: x, paths: ["acct/**"]}
  abs: {run: x, paths: ["/acct/x/*"]}
  any: {run: x}
  none: {run: x, paths: ["docs/**"]}
  auto: {run: x, started_by: automation}
)";
  r.files["acct/.tarnwick/checks.yaml"] = R"(version: 1
checks:
  rel: {run: x, paths: ["acct/**"]}
  sub: {run: x, paths: ["x/**"]}
  abs: {run: x, paths: ["/acct/**"]}
)";
  // acct/z is not on the way from acct/x/f to the root, so this file is read only because required
  // checks name it.
  r.files["acct/z/.tarnwick/checks.yaml"] = "version: 1\nchecks:\n  lint: {run: x}\n  narrow: {run: x, paths: [q]}\n";
  // The second name shows that required names are cleaned like paths. The last two cover a file
  // without the key and a folder without a file, which end in the same error.
  auto p = plan(r, {"acct/x/f"}, {"/"}, {"acct/z/lint", "acct\\z\\narrow/", "acct/z/missing", "nofile/lint"});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(summary(*p),
            "run abs\n"
            "run any\n"
            "run rel\n"
            "run acct/abs\n"
            "run acct/sub\n"
            "trigger auto\n"
            "skip none: paths filter did not match changed paths\n"
            "skip acct/rel: paths filter did not match changed paths\n"
            "skip acct/z/lint: no changed paths under acct/z\n"
            "skip acct/z/narrow: paths filter did not match changed paths\n"
            "error acct/z/missing: required check has no definition in this revision\n"
            "error nofile/lint: required check has no definition in this revision\n");
}

// A fault is filed at the narrowest level that can be named: one bad check leaves its sibling
// acct/ok runnable, a wrong version puts every check of that file in error, and a file that does
// not parse has no check names, so its own path is reported.
TEST(PlanTest, RejectedFilesProblemsAndRequiredChecks) {
  memReader r;
  r.files["acct/a/.tarnwick/checks.yaml"] = "version: 2\nchecks:\n  test: {run: x}\n  lint: {run: y}\n";
  r.files["acct/b/.tarnwick/checks.yaml"] = "version: 1\nchecks: {a: {run: x}\n";
  r.files["acct/.tarnwick/checks.yaml"] = "version: 1\nchecks:\n  bad.name: {run: x}\n  ok: {run: x}\n";
  r.files["other/.tarnwick/checks.yaml"] = "version: 1\nchecks:\n  broken: {run: ' '}\n";
  // "acct/a/lint" is both errored through its folder and required, and must still be listed once.
  auto p = plan(r, {"acct/a/f", "acct/b/g"}, {"/acct"}, {"acct/a/lint", "other/broken", "acct/ok"});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  std::string s = summary(*p);
  EXPECT_EQ(s,
            "run acct/ok\n"
            "error acct/bad.name: check \"bad.name\" has invalid local name\n"
            "error acct/a/lint: unsupported version 2\n"
            "error acct/a/test: unsupported version 2\n"
            "error acct/b/.tarnwick/checks.yaml: parse checks yaml: yaml: line 3: did not find expected ',' or '}'\n"
            "error other/broken: check \"broken\" run is required\n")
      << s;
  // Each configuration path was read once, the required lookups included.
  for (const auto& [path, n] : r.reads) EXPECT_EQ(n, 1) << path;
}

TEST(PlanTest, SpecsMaterializedPathsAndSlices) {
  memReader r;
  // "sub" lies inside acct/proj and is absorbed by it, while shared/lib stays as a second path. It
  // is outside both included folders, which is what sets OutOfSlice.
  r.files["acct/proj/.tarnwick/checks.yaml"] = R"(version: 1
services:
  db: {image: postgres:16, env: {PG: "1"}, ready_timeout: 5s}
checks:
  lib: {run: make, include: [/shared/lib, sub], working_dir: sub, image: alpine, services: [db]}
)";
  // The three contexts lie below the check's folder, in another folder and at the repository root,
  // so each resolves and materializes differently.
  r.files["acct/svc/.tarnwick/checks.yaml"] = R"(version: 1
checks:
  inside: {run: x, build: {context: docker, dockerfile: Dockerfile, inputs: [deps.lock]}}
  outside: {run: x, build: {context: /tools, dockerfile: Dockerfile, inputs: [deps.lock], timeout: 5m}}
  rootctx: {run: x, build: {context: /, dockerfile: tools/D}}
)";
  auto p = plan(r, {"acct/proj/a.c", "acct/svc/b.c"}, {"/acct/proj", "/acct/svc"});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_EQ(p->Runnable.size(), 4u) << summary(*p);
  // The indexes rely on plan order: folder acct/proj before acct/svc, then keys by name.
  const CheckSpec& lib = p->Runnable[0];
  EXPECT_EQ(lib.Name, "acct/proj/lib");
  EXPECT_EQ(lib.WorkingDir, "acct/proj/sub");
  EXPECT_EQ(lib.MaterializePaths, (std::vector<std::string>{"acct/proj", "shared/lib"}));
  EXPECT_TRUE(lib.OutOfSlice);
  ASSERT_EQ(lib.Services.size(), 1u);
  EXPECT_EQ(lib.Services[0].Name, "db");
  EXPECT_EQ(lib.Services[0].Env.at("PG"), "1");
  EXPECT_EQ(lib.Services[0].ReadyTimeout, std::chrono::seconds(5));

  const CheckSpec& in = p->Runnable[1];
  EXPECT_EQ(in.Name, "acct/svc/inside");
  ASSERT_TRUE(in.Build);
  EXPECT_EQ(in.Build->ContextDir, "acct/svc/docker");
  EXPECT_EQ(in.Build->Timeout, std::chrono::minutes(30));
  EXPECT_EQ(in.MaterializePaths, std::vector<std::string>{"acct/svc"});
  EXPECT_FALSE(in.OutOfSlice);

  const CheckSpec& out = p->Runnable[2];
  EXPECT_EQ(out.Build->ContextDir, "tools");
  EXPECT_EQ(out.Build->Timeout, std::chrono::minutes(5));
  // Of an outside context only the Dockerfile and the listed inputs are materialized, not the
  // whole folder.
  EXPECT_EQ(out.MaterializePaths, (std::vector<std::string>{"acct/svc", "tools/Dockerfile", "tools/deps.lock"}));
  EXPECT_TRUE(out.OutOfSlice);

  EXPECT_EQ(p->Runnable[3].Build->ContextDir, "/");
  EXPECT_EQ(p->Runnable[3].MaterializePaths, (std::vector<std::string>{"acct/svc", "tools/D"}));

  // With the whole repository included nothing is out of the slice; with no
  // included paths everything is.
  auto all = plan(r, {"acct/proj/a.c"}, {"/"});
  EXPECT_FALSE(all->Runnable[0].OutOfSlice);
  auto none = plan(r, {"acct/proj/a.c"}, {});
  EXPECT_TRUE(none->Runnable[0].OutOfSlice);
}

// These faults return an error in place of a plan, unlike a faulty checks.yaml, which only adds
// Errored entries.
TEST(PlanTest, FailuresThatEndThePlan) {
  memReader r;
  EXPECT_EQ(ResolvePlan(Context::Background(), nullptr, "tree-1", {}, {}, {}).error().Text(),
            "tree reader is required");
  EXPECT_EQ(ResolveWithResolver(Context::Background(), nullptr, "tree-1", {}, {}, {}).error().Text(),
            "checks resolver is required");
  EXPECT_EQ(plan(r, {"acct/../etc/passwd"}).error().Text(),
            "clean changed paths: \"acct/../etc/passwd\": path contains .. segment");
  // The message quotes the path with its backslashes escaped, hence the doubled ones in the
  // expected text.
  EXPECT_EQ(plan(r, {"acct/x"}, {"acct\\..\\y"}).error().Text(),
            "clean included paths: \"acct\\\\..\\\\y\": path contains .. segment");
  r.failures["acct/.tarnwick/checks.yaml"] = MakeError("permission denied");
  EXPECT_EQ(plan(r, {"acct/x/f"}).error().Text(), "read checks file acct/.tarnwick/checks.yaml: permission denied");
  memReader q;
  // No changed path leads to z, so this failure can only come from the required lookup, and it
  // ends the plan too.
  q.failures["z/.tarnwick/checks.yaml"] = MakeError("connection reset");
  EXPECT_EQ(plan(q, {"acct/x/f"}, {"/"}, {"z/lint"}).error().Text(),
            "read checks file z/.tarnwick/checks.yaml: connection reset");
  // A required name that climbs out of the tree is never read.
  memReader d;
  // Unlike a changed path with "..", such a required name does not fail the plan; it is filed as
  // errored in the spelling given.
  auto p = plan(d, {"acct/x/f"}, {"/"}, {"../etc/lint"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(summary(*p), "error ../etc/lint: required check has no definition in this revision\n");
  EXPECT_EQ(d.reads.count("../etc/.tarnwick/checks.yaml"), 0u);
}

// The Check is built by hand, without the parser, so even a malformed glob reaches the matcher and
// must come back as an error.
TEST(PlanTest, RootFolderPatterns) {
  Check c;
  c.Run = "x";
  c.Paths = {"acct/**"};
  std::vector<std::string> changed{"acct/x"};
  EXPECT_TRUE(*checkMatchesChangedPaths("", c, changed));
  EXPECT_FALSE(*checkMatchesChangedPaths("acct", c, changed));
  c.Paths = {"x"};
  EXPECT_TRUE(*checkMatchesChangedPaths("acct", c, changed));
  // "." stands for the check's own folder, matched here because the changed path is that folder
  // itself.
  c.Paths = {"."};
  EXPECT_TRUE(*checkMatchesChangedPaths("acct/x", c, changed));
  c.Paths = {"[bad"};
  EXPECT_EQ(checkMatchesChangedPaths("acct", c, changed).error().Text(), "invalid paths glob \"[bad\"");
  // A sibling folder whose name extends the check's folder is not inside it.
  Check any;
  any.Run = "x";
  EXPECT_FALSE(*checkMatchesChangedPaths("acct/a", any, {"acct/a-b/f", "acct/ab"}));
  // '-' sorts before '/', so the sibling's file comes ahead of acct/a/f; a search that stopped at
  // the first path starting with "acct/a" would miss the match.
  EXPECT_TRUE(*checkMatchesChangedPaths("acct/a", any, {"acct/a-b/f", "acct/a/f"}));
}

}  // namespace
}  // namespace tw::checks
