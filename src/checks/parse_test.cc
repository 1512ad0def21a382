/*
 * Feeds YAML text to ParsePartial and compares the outcome with literal expectations: either a
 * rejection with its message and check names, or a File whose good checks and Problems are both
 * looked at. Three small helpers carry this: one unwraps a success, one unwraps a rejection, and
 * one flattens the problems into a single string. The first tests cover faults, inheritance,
 * aliases and line numbers. The later ones push alias depth, node counts and the file-wide copy
 * budget past their limits, and check that the damage stays with the check or file it belongs to.
 * Many messages are compared whole, so rewording one in the parser means changing it here too.
 */
#include "checks/parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tw::checks {
namespace {

// A rejection is recorded as a non-fatal failure and an empty File comes back, so the calling test
// runs on and its own expectations fail as well. The streamed f.error() is evaluated only when the
// expectation fails, so it is not asked of a good result.
File mustParse(std::string_view text) {
  Result<File> f = ParsePartial(text);
  EXPECT_TRUE(f.ok()) << f.error().Text();
  return f.ok() ? std::move(*f) : File{};
}

// The rejection's message and check names.
std::pair<std::string, std::vector<std::string>> rejected(std::string_view text) {
  Result<File> f = ParsePartial(text);
  // An accepted file fails the test at once. The empty pair returned here then also differs from
  // the expected message, and the caller can go on to its next case.
  if (f.ok()) {
    ADD_FAILURE() << "file was not rejected";
    return {};
  }
  // The error type is part of the contract: the plan resolver files a parseError under the checks
  // it names but gives up the whole plan on any other error.
  const parseError* pe = f.error().As<parseError>();
  if (pe == nullptr) {
    ADD_FAILURE() << "not a parseError: " << f.error().Text();
    return {};
  }
  // Message and names are copied out, because the result through which pe was reached ends with
  // this function.
  return {pe->message, pe->checkNames};
}

// Keeps the order of File::Problems, so a comparison also proves the ascending name order. A
// message that holds a line break, such as a YAML type error, takes two lines of the output. No
// problems give an empty string.
std::string problemsText(const File& f) {
  std::string out;
  for (const auto& p : f.Problems) out += p.Name + ": " + p.Message + "\n";
  return out;
}

// The expected names show how far the reading got. A syntax error, an unknown key or a wrong type
// outside the checks leaves them empty, even when a check is plainly written. Later faults list
// them sorted: `b` before `a` in the text gives {"a", "b"}. The list also holds checks that would
// be set aside themselves, such as the empty `test` under version 2.
TEST(ParsePartialTest, FileLevelRejections) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string name, text, message;
    Names names;
  } cases[] = {
      {"empty", "", "parse checks yaml: EOF", {}},
      {"comments only", "# nothing\n", "parse checks yaml: EOF", {}},
      {"unknown top-level key", "version: 1\nchecks: {}\nbuild: {dockerfile: D}\n",
       "parse checks yaml: yaml: unmarshal errors:\n  line 3: field build not found in type checks.rawFile", {}},
      {"unknown defaults key", "version: 1\ndefaults: {imag: x}\nchecks: {a: {run: x}}\n",
       "parse checks yaml: yaml: unmarshal errors:\n  line 2: field imag not found in type checks.rawDefaults", {}},
      {"unknown defaults build key", "version: 1\ndefaults:\n  build: {dockerfile: D, ctx: x}\nchecks: {}\n",
       "parse checks yaml: yaml: unmarshal errors:\n  line 3: field ctx not found in type checks.rawBuild", {}},
      {"unknown service key", "version: 1\nservices:\n  db: {image: pg, port: 5}\nchecks: {}\n",
       "parse checks yaml: yaml: unmarshal errors:\n  line 3: field port not found in type checks.rawService", {}},
      {"tab", "version: 1\nchecks:\n\ta: {}\n",
       "parse checks yaml: yaml: line 3: found character that cannot start any token", {}},
      {"check name repeated", "version: 1\nchecks:\n  a: {run: x}\n  a: {run: y}\n",
       "parse checks yaml: yaml: unmarshal errors:\n  line 4: mapping key \"a\" already defined at line 3", {}},
      {"version missing", "checks: {b: {run: x}, a: {run: y}}\n", "version is required", {"a", "b"}},
      {"version 2", "version: 2\nchecks:\n  lint: {run: x}\n  test: {}\n", "unsupported version 2", {"lint", "test"}},
      {"checks missing", "version: 1\n", "checks is required", {}},
      {"checks null", "version: 1\nchecks:\n", "checks is required", {}},
      {"bad defaults", "version: 1\ndefaults: {timeout: 5}\nchecks: {a: {run: x}}\n",
       "defaults.timeout: parse duration \"5\": time: missing unit in duration \"5\"", {"a"}},
      {"defaults image and build", "version: 1\ndefaults: {image: x, build: {dockerfile: D}}\nchecks: {a: {run: x}}\n",
       "defaults: set image or build, not both", {"a"}},
      {"defaults build", "version: 1\ndefaults: {build: {context: x}}\nchecks: {a: {run: x}}\n",
       "defaults build: dockerfile is required", {"a"}},
      {"defaults build timeout", "version: 1\ndefaults: {build: {dockerfile: D, timeout: x}}\nchecks: {a: {run: x}}\n",
       "defaults build timeout: parse duration \"x\": time: invalid duration \"x\"", {"a"}},
      {"defaults started_by", "version: 1\ndefaults: {started_by: Automation}\nchecks: {z: {run: x}}\n",
       "defaults started_by \"Automation\" (use patchset or automation)", {"z"}},
      {"defaults setup", "version: 1\ndefaults: {setup: [' ']}\nchecks: {a: {run: x}}\n",
       "defaults setup[0] is empty", {"a"}},
      {"service name", "version: 1\nservices: {DB: {image: pg}}\nchecks: {a: {run: x}}\n",
       "service \"DB\": name must be a host name (lowercase letters, digits and -)", {"a"}},
      {"service image", "version: 1\nservices: {db: {}}\nchecks: {a: {run: x}}\n",
       "service \"db\": image is required", {"a"}},
      {"service ready timeout", "version: 1\nservices: {db: {image: pg, ready_timeout: soon}}\nchecks: {a: {run: x}}\n",
       "service \"db\" ready_timeout: parse duration \"soon\": time: invalid duration \"soon\"", {"a"}},
      {"wrong type outside checks", "version: one\nchecks: {}\n",
       "parse checks yaml: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `one` into int64", {}},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message, since all cases share the same two expectations
    // below.
    SCOPED_TRACE(c.name);
    auto [message, names] = rejected(c.text);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(names, c.names);
  }
}

// An empty mapping under `checks` is a valid file, unlike a missing or null `checks`, which the
// table above rejects. StartedBy is filled in even when the file has no defaults at all.
TEST(ParsePartialTest, EmptyChecksAndDefaults) {
  File f = mustParse("version: 1\nchecks: {}\n");
  EXPECT_TRUE(f.Checks.empty());
  EXPECT_TRUE(f.Problems.empty());
  EXPECT_TRUE(f.Services.empty());
  EXPECT_EQ(f.Defaults.StartedBy, "patchset");
}

// Each bad check carries one fault, so its message shows which rule caught it. The raw string
// leaves \0 and \n to the YAML reader, which turns them into a real NUL and line feed inside
// double quotes. svc-shell has neither image nor build, while svc-missing has an image and so gets
// as far as the lookup of its service.
TEST(ParsePartialTest, ChecksSetAsideWhileOthersStay) {
  File f = mustParse(R"(version: 1
services:
  db: {image: postgres:16}
checks:
  unit.tests: {run: x}
  unit_tests: {run: make test}
  unit-tests: {run: make test}
  extra: {run: x, colour: red}
  blank: {run: "   "}
  nul: {run: "a\0b"}
  nulled:
  svc-shell: {run: x, services: [db], setup: [apt-get install x]}
  svc-missing: {run: x, image: alpine, services: [cache]}
  typed: {run: x, network: maybe}
  both: {run: x, image: alpine, build: {dockerfile: D}}
  badimage: {run: x, image: "a b"}
  memory: {run: x, memory: 1.5g}
  cpus: {run: x, cpus: .5}
  env: {run: x, env: {1X: y}}
  setup: {run: x, setup: [ok, "a\nb"]}
  started: {run: x, started_by: Automation}
  timeout: {run: x, timeout: 10}
  cache: {run: x, cache: [/]}
  wd: {run: x, working_dir: a\..\b}
  build: {run: x, build: {dockerfile: /D}}
)");
  // The problems come in byte order of the name, not in file order: "svc-missing" precedes
  // "svc-shell" although it is written after it. In the last entry, four backslashes in this
  // source are two in the message, which is one backslash of the value after quoting.
  EXPECT_EQ(problemsText(f),
            "badimage: check \"badimage\" image: image reference \"a b\" contains whitespace or control characters\n"
            "blank: check \"blank\" run is required\n"
            "both: check \"both\": set image or build, not both\n"
            "build: check \"build\" build: dockerfile \"/D\" must be relative to the build context\n"
            "cache: check \"cache\" cache \"/\" must not be the container root\n"
            "cpus: check \"cpus\" cpus: invalid cpus limit \".5\"\n"
            "env: check \"env\" env: invalid env variable name \"1X\"\n"
            "extra: check \"extra\": yaml: unmarshal errors:\n  line 2: field colour not found in type checks.rawCheck\n"
            "memory: check \"memory\" memory: invalid memory limit \"1.5g\"\n"
            "nul: check \"nul\" run must not contain NUL\n"
            "nulled: check \"nulled\" run is required\n"
            "setup: check \"setup\" setup[1] must not contain CR, LF, or NUL\n"
            "started: check \"started\" started_by \"Automation\" (use patchset or automation)\n"
            "svc-missing: check \"svc-missing\" names service \"cache\", which this file does not define\n"
            "svc-shell: check \"svc-shell\": services need a containerized check; set image or build\n"
            "timeout: check \"timeout\" timeout: parse duration \"10\": time: missing unit in duration \"10\"\n"
            "typed: check \"typed\": yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool\n"
            "unit.tests: check \"unit.tests\" has invalid local name\n"
            "wd: check \"wd\" working_dir \"a\\\\..\\\\b\" contains .. segment\n");
  // The file has 21 checks, of which 19 are set aside. The two that stay differ only in `_` and
  // `-`, so those names are distinct and both valid, while the dot in unit.tests is not allowed.
  ASSERT_EQ(f.Checks.size(), 2u);
  EXPECT_TRUE(f.Checks.count("unit_tests"));
  EXPECT_TRUE(f.Checks.count("unit-tests"));
}

// Three checks against one set of defaults: `inherit` gives only a run command, `override`
// replaces or clears what it can, and `built` swaps the default image for a build.
TEST(ParsePartialTest, DefaultsInheritance) {
  File f = mustParse(R"(version: 1
defaults:
  image: golang:1.22
  setup: [go mod download]
  cache: [/root/go/pkg/, '\root\.cache']
  env: {FOO: "1", BAR: "2"}
  timeout: 10m
  network: true
  memory: 2g
  cpus: 2
  started_by: automation
  required: true
checks:
  inherit:
    run: go test ./...
  override:
    run: |
      go vet ./...
      go build ./...
    setup: []
    cache: []
    env: {BAR: "3"}
    timeout: 90s
    network: false
    required: false
    memory: 512m
    cpus: "0.5"
    started_by: patchset
    working_dir: sub\dir
    paths: ['src\**']
    include: [/shared/lib]
  built:
    run: make
    build: {context: docker, dockerfile: ./x/./Dockerfile, inputs: [' deps.lock ', 'a\b']}
)");
  ASSERT_EQ(problemsText(f), "");
  const Check& in = f.Checks.at("inherit");
  EXPECT_EQ(in.Image, "golang:1.22");
  EXPECT_FALSE(in.Build);
  EXPECT_EQ(in.Setup, std::vector<std::string>{"go mod download"});
  // Cache paths are normalized in the defaults already: the trailing slash goes and backslashes
  // become slashes, so both the check and f.Defaults hold the same cleaned text.
  EXPECT_EQ(in.Cache, (std::vector<std::string>{"/root/go/pkg", "/root/.cache"}));
  EXPECT_EQ(in.Env, (std::map<std::string, std::string>{{"BAR", "2"}, {"FOO", "1"}}));
  EXPECT_EQ(in.Timeout, std::chrono::minutes(10));
  EXPECT_TRUE(in.Network);
  EXPECT_TRUE(in.Required);
  EXPECT_EQ(in.Memory, "2g");
  EXPECT_EQ(in.CPUs, "2");  // a bare number read as its text
  // The YAML word `automation` is stored as "trigger". The plan resolver compares against that
  // stored word when it chooses between Triggered and Runnable.
  EXPECT_EQ(in.StartedBy, "trigger");
  EXPECT_EQ(in.WorkingDir, ".");

  const Check& ov = f.Checks.at("override");
  EXPECT_EQ(ov.Run, "go vet ./...\ngo build ./...\n");
  // A written empty list clears the inherited one, while a list left out keeps it. The parser
  // therefore has to tell `setup: []` from no setup at all.
  EXPECT_TRUE(ov.Setup.empty());
  EXPECT_TRUE(ov.Cache.empty());
  // Env is merged key by key, unlike the lists: BAR takes the check's "3" and FOO keeps the
  // default "1".
  EXPECT_EQ(ov.Env, (std::map<std::string, std::string>{{"BAR", "3"}, {"FOO", "1"}}));
  EXPECT_EQ(ov.Timeout, std::chrono::seconds(90));
  EXPECT_FALSE(ov.Network);
  EXPECT_FALSE(ov.Required);
  EXPECT_EQ(ov.Memory, "512m");
  EXPECT_EQ(ov.CPUs, "0.5");
  EXPECT_EQ(ov.StartedBy, "patchset");
  EXPECT_EQ(ov.WorkingDir, "sub/dir");
  EXPECT_EQ(ov.Paths, std::vector<std::string>{"src/**"});
  EXPECT_EQ(ov.Include, std::vector<std::string>{"/shared/lib"});

  const Check& b = f.Checks.at("built");
  // The default image must be dropped here, since a check may not end up with both an image and a
  // build.
  EXPECT_EQ(b.Image, "");
  ASSERT_TRUE(b.Build);
  EXPECT_EQ(b.Build->Context, "docker");
  EXPECT_EQ(b.Build->Dockerfile, "x/Dockerfile");
  // Inputs are trimmed of outer spaces and have their backslashes turned, so ' deps.lock ' names
  // the plain file. The Dockerfile above is cleaned as well, from ./x/./Dockerfile to
  // x/Dockerfile.
  EXPECT_EQ(b.Build->Inputs, (std::vector<std::string>{"deps.lock", "a/b"}));
  // Zero stands for a timeout that was not given. The parser leaves it so, and buildCheckSpec puts
  // in its 30 minutes.
  EXPECT_EQ(b.Build->Timeout, Duration{0});

  EXPECT_EQ(f.Defaults.Cache, (std::vector<std::string>{"/root/go/pkg", "/root/.cache"}));
  EXPECT_EQ(f.Defaults.StartedBy, "trigger");
}

// Runs the replacement in both directions: first a default build against a check's own image, then
// a default image against a check's own build.
TEST(ParsePartialTest, ImageAndBuildReplaceEachOther) {
  File f = mustParse(R"(version: 1
defaults:
  build: {dockerfile: Dockerfile}
checks:
  img: {run: x, image: alpine}
  inherited: {run: x}
)");
  EXPECT_EQ(f.Checks.at("img").Image, "alpine");
  EXPECT_FALSE(f.Checks.at("img").Build);
  ASSERT_TRUE(f.Checks.at("inherited").Build);
  EXPECT_EQ(f.Checks.at("inherited").Build->Context, ".");

  File g = mustParse(R"(version: 1
defaults: {image: alpine}
services: {db: {image: postgres}}
checks:
  built: {run: x, build: {context: /tools, dockerfile: D}, services: [db, db]}
  svc: {run: x, services: [db]}
)");
  EXPECT_EQ(g.Checks.at("built").Image, "");
  ASSERT_TRUE(g.Checks.at("built").Build);
  EXPECT_EQ(g.Checks.at("built").Build->Context, "/tools");
  // A service named twice stays in the list twice; the parser checks that it is defined but does
  // not drop repeats.
  EXPECT_EQ(g.Checks.at("built").Services, (std::vector<std::string>{"db", "db"}));
  // `svc` has no image of its own, so the rule that services need a container must be applied
  // after the defaults are merged in.
  EXPECT_EQ(g.Checks.at("svc").Image, "alpine");
}

// Anchors are set in one place and used in another: `envs` lives under the defaults and `base` in
// a sibling check. `derived` merges base and overrides run, while `whole` is nothing but an alias.
// Each check must therefore resolve aliases to nodes outside itself.
TEST(ParsePartialTest, AnchorsAndMergeKeysAcrossChecks) {
  File f = mustParse(R"(version: 1
defaults:
  env: &envs {A: "1"}
checks:
  base: &base
    run: make
    env: *envs
    paths: [src/**]
  derived:
    <<: *base
    run: make test
  fromdefaults:
    run: echo
    env: *envs
  whole: *base
)");
  ASSERT_EQ(problemsText(f), "");
  EXPECT_EQ(f.Checks.at("derived").Run, "make test");
  EXPECT_EQ(f.Checks.at("derived").Paths, std::vector<std::string>{"src/**"});
  EXPECT_EQ(f.Checks.at("derived").Env.at("A"), "1");
  EXPECT_EQ(f.Checks.at("fromdefaults").Env.at("A"), "1");
  EXPECT_EQ(f.Checks.at("whole").Run, "make");
}

TEST(ParsePartialTest, LineNumbersCountTheCheckOnItsOwn) {
  File f = mustParse("version: 1\nchecks:\n\n\n  a:\n    run: x\n    env: {A: b}\n    bogus: 1\n");
  ASSERT_EQ(f.Problems.size(), 1u);
  EXPECT_EQ(f.Problems[0].Message,
            "check \"a\": yaml: unmarshal errors:\n  line 3: field bogus not found in type checks.rawCheck");
}

TEST(ParsePartialTest, PerCheckLimits) {
  // Depth: each alias hop counts one level; a chain of 40 aliases is too deep
  // for one check and leaves the others alone.
  // The chained anchors live under one check (itself set aside); "deep"
  // uses the deepest.
  std::string text = "version: 1\nchecks:\n  ok: {run: x}\n  holder:\n    run: x\n    setup:\n";
  text += "      - &a0 echo\n";
  // Builds a chain in which each item is a one-element list holding an alias to the item before
  // it, so resolving *a40 passes through 40 levels, above the limit of 32.
  for (int i = 1; i <= 40; ++i) text += "      - &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  text += "  deep: {run: x, setup: *a40}\n";
  File f = mustParse(text);
  EXPECT_TRUE(f.Checks.count("ok"));
  std::string probs = problemsText(f);
  EXPECT_NE(probs.find("deep: check \"deep\": yaml alias nesting exceeds 32 levels"), std::string::npos) << probs;

  // Node count: one check expanding an anchor of more than 10000 nodes.
  std::string big = "version: 1\nchecks:\n  big:\n    run: x\n    include: &many [";
  // 6000 nodes fit the limit of 10000 once, so `big` is kept. `twice` uses the same anchor for
  // include and paths, which comes to about 12000, and is set aside.
  for (int i = 0; i < 6000; ++i) big += (i ? ",a" : "a");
  big += "]\n  twice: {run: x, env: {}, include: *many, paths: *many}\n";
  f = mustParse(big);
  EXPECT_TRUE(f.Checks.count("big"));
  EXPECT_EQ(problemsText(f), "twice: check \"twice\": yaml node count exceeds 10000\n");
}

TEST(ParsePartialTest, FileBudgetSetsAsideTheRest) {
  // Many small checks that each alias one 5000-node anchor: within the
  // per-check bound, but the file's budget runs out after 50 of them.
  std::string text = "version: 1\ndefaults:\n  setup: &big [";
  for (int i = 0; i < 5000; ++i) text += (i ? ",a" : "a");
  text += "]\nchecks:\n";
  // Four-digit names make byte order equal to numeric order. That is what lets the test expect
  // c1999, the last check written, as the last problem.
  for (int i = 0; i < 2000; ++i) text += fmt::format("  c{:04}: {{run: x, setup: *big}}\n", i);
  auto start = std::chrono::steady_clock::now();
  File f = mustParse(text);
  auto took = std::chrono::steady_clock::now() - start;
  // Each check must end up either accepted or set aside; running out of budget may not lose one
  // silently.
  EXPECT_EQ(f.Checks.size() + f.Problems.size(), 2000u);
  ASSERT_FALSE(f.Problems.empty());
  // The budget of 250000 nodes divided by 5000 for each expansion gives about 50 checks. The bound
  // of 40 leaves room for nodes counted beside the list items.
  EXPECT_GE(f.Checks.size(), 40u);
  EXPECT_EQ(f.Problems.back().Message,
            "check \"c1999\": yaml alias expansion exceeds the budget of " + std::to_string(kFileCopyNodeBudget) +
                " nodes for this input");
  EXPECT_LT(took, std::chrono::seconds(20));  // guard against a hang only
}

// Malformed, oversized and explosive inputs may be accepted or rejected, but they must come back
// in reasonable time, and a rejection must be a parseError.
TEST(ParsePartialTest, BadBytesNeverCrash) {
  std::string deep(300, '[');
  // An alias bomb under checks, expanded by the defaults: the decoder's
  // budget stops it and the file is rejected.
  std::string bomb = "version: 1\nchecks:\n  x0: &s0 {run: a}\n";
  for (int i = 1; i < 10; ++i) {
    // Each step merges the one before it ten times, so full expansion of s9 would visit s0 10^9
    // times. The defaults come last in the text because an anchor has to be defined before it is
    // used.
    bomb += fmt::format("  x{0}: &s{0} {{<<: [*s{1},*s{1},*s{1},*s{1},*s{1},*s{1},*s{1},*s{1},*s{1},*s{1}]}}\n", i, i - 1);
  }
  bomb += "defaults: {<<: *s9}\n";
  std::string checkBomb = "version: 1\nchecks:\n  x: {run: y, setup: &s0 [a,a,a,a,a,a,a,a,a,a]}\n";
  for (int i = 1; i < 9; ++i) {
    // The same tenfold growth, but through include lists inside the checks, so it meets the limits
    // for checks and not the decoding of the defaults.
    checkBomb += fmt::format("  x{0}: &s{0} {{run: y, include: [*s{1},*s{1},*s{1},*s{1},*s{1},*s{1},*s{1},*s{1},*s{1},*s{1}]}}\n", i, i - 1);
  }
  std::string huge = "version: 1\nchecks:\n  a: {run: '" + std::string(8 << 20, 'x') + "'}\n";
  const std::string inputs[] = {
      "\xff\xfe version: 1", "version: 1\nchecks: {a: {run: \"\xc3\x28\"}}\n", "version: 1\nchecks: {}\n---\nversion: 2\n",
      "version: 1\nchecks: " + deep, bomb, checkBomb, huge, "version: 1\nchecks: [a, b]\n",
      "version: 1\nchecks: {? [a]: {run: x}}\n", "version: 1\nchecks: {a: [run, x]}\n",
  };
  for (const std::string& in : inputs) {
    // Cut to 60 bytes, since one of the inputs is over 8 MiB and would flood the failure output.
    SCOPED_TRACE(in.substr(0, 60));
    auto start = std::chrono::steady_clock::now();
    Result<File> f = ParsePartial(in);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    if (!f.ok()) {
      EXPECT_NE(f.error().As<parseError>(), nullptr) << f.error().Text();
    }
  }
  EXPECT_NE(ParsePartial(bomb).error().Text().find("yaml alias expansion exceeds"), std::string::npos)
      << ParsePartial(bomb).error().Text();
  // A huge scalar is read whole; several documents read the first only.
  EXPECT_EQ(ParsePartial(huge)->Checks.at("a").Run.size(), size_t(8 << 20));
  // The second document has version 2, which would reject the file if it were read.
  EXPECT_TRUE(ParsePartial("version: 1\nchecks: {}\n---\nversion: 2\n").ok());
}

}  // namespace
}  // namespace tw::checks
