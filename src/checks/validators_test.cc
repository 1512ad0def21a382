/*
 * Runs tables of inputs through the validators, parsers and formatter of image references, env
 * variables, setup commands, resource limits and check rules, and compares whole result texts. A
 * validator that accepts its input gives an error whose Text() is empty, so one string comparison
 * covers both outcomes. For parsers, the tables hold either the expected value or the expected
 * error. Because complete messages are compared, a change of wording, quoting or order of checks
 * in the code under test shows up here.
 */
#include "checks/validators.h"

#include <gtest/gtest.h>

#include <string>

#include "checks/parse_internal.h"

namespace tw::checks {
namespace {

// A well-formed digest: the algorithm, a colon and 64 lowercase hex digits. The rows with 'A'
// instead of 'a' and with only three digits show that case and length both matter.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Several rows fix which check wins when an input breaks more than one rule. "-x.io/app" has a bad
// registry host, yet the leading dash is reported; "@" plus a digest has no name, yet the digest
// is blamed. The NUL row passes its length of 3, since a plain literal would end at the NUL and
// test just "a".
TEST(ValidateImageRefTest, Table) {
  struct Case {
    std::string name, ref, want;
  } cases[] = {
      {"plain", "ubuntu", ""},
      {"capital single component", "Ubuntu", ""},
      {"registry with port and tag", "localhost:5000/team/app:1.0", ""},
      {"registry host", "ghcr.io/acct/tool:v1_2.3-x", ""},
      {"digest", "app@" + kDigest, ""},
      {"tag and digest", "app:1@" + kDigest, ""},
      {"empty", "", "image reference is empty"},
      {"too long", std::string(513, 'a'), "image reference exceeds 512 characters"},
      {"space", "a b", "image reference \"a b\" contains whitespace or control characters"},
      {"NUL", std::string("a\0b", 3), "image reference \"a\\x00b\" contains whitespace or control characters"},
      {"dash", "-app", "image reference \"-app\" must not start with '-'"},
      {"dot dot", "a..b/c", "image reference \"a..b/c\" must not contain '..'"},
      {"digest without name", "@" + kDigest, "image reference \"@" + kDigest + "\" has invalid digest"},
      {"short digest", "app@sha256:abc", "image reference \"app@sha256:abc\" has invalid digest"},
      {"upper digest", "app@sha256:" + std::string(64, 'A'),
       "image reference \"app@sha256:" + std::string(64, 'A') + "\" has invalid digest"},
      {"colon without tag", "app:", "image reference \"app:\" has invalid tag"},
      {"tag without name", "reg.io/:v1", "image reference \"reg.io/:v1\" has invalid tag"},
      {"tag too long", "app:" + std::string(129, 'a'), "image reference \"app:" + std::string(129, 'a') + "\" has invalid tag"},
      {"port zero", "registry.local:0/app", "image reference \"registry.local:0/app\": invalid registry port in \"registry.local:0\""},
      {"port too big", "reg:65536/app", "image reference \"reg:65536/app\": invalid registry port in \"reg:65536\""},
      {"empty port", "reg:/app", "image reference \"reg:/app\": invalid registry authority \"reg:\""},
      {"bad host", "-x.io/app", "image reference \"-x.io/app\" must not start with '-'"},
      {"bad host inner", "x_y.io/app", "image reference \"x_y.io/app\": invalid registry host \"x_y.io\""},
      {"empty component", "team//app", "image reference \"team//app\" has invalid repository component \"\""},
      {"component ends with dot", "team/app.", "image reference \"team/app.\" has invalid repository component \"app.\""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; without it a mismatch inside the loop would not tell
    // which case it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateImageRef(c.ref).Text(), c.want);
  }
}

TEST(ValidateEnvTest, Table) {
  EXPECT_EQ(ValidateEnvKey("_A1").Text(), "");
  EXPECT_EQ(ValidateEnvKey("1A").Text(), "invalid env variable name \"1A\"");
  EXPECT_EQ(ValidateEnvKey("A-B").Text(), "invalid env variable name \"A-B\"");
  EXPECT_EQ(ValidateEnvMap({}).Text(), "");
  // Names in byte order: B's bad value is found before the bad name "c-d".
  EXPECT_EQ(ValidateEnvMap({{"c-d", "1"}, {"B", "x\ny"}, {"A", "ok"}}).Text(),
            "env variable \"B\" value must not contain CR, LF, or NUL");
  // The same bad name as above, but B is now valid, so the walk in byte order gets past 'B' (66)
  // and reaches 'c' (99).
  EXPECT_EQ(ValidateEnvMap({{"c-d", "1"}, {"B", "ok"}}).Text(), "invalid env variable name \"c-d\"");
  // The explicit length of 2 keeps the NUL in the value; built from the bare literal it would be
  // "a", which holds nothing to refuse.
  EXPECT_EQ(ValidateEnvMap({{"A", std::string("a\0", 2)}}).Text(),
            "env variable \"A\" value must not contain CR, LF, or NUL");
}

// The index in the message counts from zero, and the first bad command decides the error: "a\rb"
// at 0 is reported although the blank command at 1 is bad too. A command of blanks alone counts as
// empty.
TEST(ValidateSetupCommandsTest, Table) {
  EXPECT_EQ(ValidateSetupCommands({"apt-get update", "make"}).Text(), "");
  EXPECT_EQ(ValidateSetupCommands({"ok", "  "}).Text(), "setup[1] is empty");
  EXPECT_EQ(ValidateSetupCommands({"a\rb", " "}).Text(), "setup[0] must not contain CR, LF, or NUL");
  EXPECT_EQ(ValidateSetupCommands({"", "x\n"}).Text(), "setup[0] is empty");
}

// Units are powers of 1024, in either case, and a bare number means bytes. The two long rows sit
// on each side of the int64 limit: 8589934591 is 2^33 - 1, and times 2^30 it still fits, while
// 8589934592g would be exactly 2^63, one more than the largest int64.
TEST(ParseMemoryBytesTest, Table) {
  struct Case {
    std::string text;
    int64_t want;  // -1: fails with "invalid memory limit %q"
  } cases[] = {
      {"1GB", 1073741824}, {"1g", 1073741824}, {"512m", 536870912}, {"512MB", 536870912}, {"64k", 65536},
      {"64kb", 65536},     {"100b", 100},      {"100", 100},        {"8589934591g", 8589934591LL << 30},
      {"1.5g", -1},        {"0", -1},          {"-1g", -1},         {" 1g", -1},         {"1 g", -1},
      {"g", -1},           {"1t", -1},         {"8589934592g", -1}, {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseMemoryBytes(c.text);
    if (c.want < 0) {
      // ASSERT leaves the whole test here, before error() is called on a result that holds none.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "invalid memory limit \"" + c.text + "\"");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
  // Kept out of the table because empty input has its own message instead of the quoted one built
  // in the loop.
  EXPECT_EQ(ParseMemoryBytes("").error().Text(), "memory limit is empty");
}

// The largest unit that divides the value exactly is used, so nothing is rounded: 1610612736 is
// 1.5 GiB and becomes 1536m, and 1000 is no multiple of 1024 and stays in bytes. Zero and negative
// values are printed in bytes, even -1073741824, which a whole unit would divide.
TEST(FormatMemoryBytesTest, Table) {
  EXPECT_EQ(FormatMemoryBytes(1073741824), "1g");
  EXPECT_EQ(FormatMemoryBytes(1610612736), "1536m");
  EXPECT_EQ(FormatMemoryBytes(3072), "3k");
  EXPECT_EQ(FormatMemoryBytes(1000), "1000b");
  EXPECT_EQ(FormatMemoryBytes(0), "0b");
  EXPECT_EQ(FormatMemoryBytes(-1073741824), "-1073741824b");
}

// Exact comparison of doubles works here because 0.5 and 2.0 have exact binary forms. The bad list
// asks for a digit on both sides of a point, no exponent, no sign or blank, and a value above
// zero.
TEST(ParseCPUsTest, Table) {
  EXPECT_EQ(*ParseCPUs("0.5"), 0.5);
  EXPECT_EQ(*ParseCPUs("2"), 2.0);
  for (const char* bad : {".5", "1e3", "0", "0.0", "1.", "-1", " 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseCPUs(bad).error().Text(), std::string("invalid cpus limit \"") + bad + "\"");
  }
  EXPECT_EQ(ParseCPUs("").error().Text(), "cpus limit is empty");
}

// The default counts only when the value is empty, and with both empty the result is "patchset".
// "automation" is turned into "trigger", while "trigger" itself is also accepted though the
// message does not offer it. Matching is case-sensitive.
TEST(ParseRulesTest, StartedBy) {
  struct Case {
    std::string value, def, want;
  } cases[] = {
      {"", "", "patchset"},          {"", "trigger", "trigger"},  {"patchset", "trigger", "patchset"},
      {"trigger", "", "trigger"},    {"automation", "", "trigger"},
      {"Automation", "", "check \"x\" started_by \"Automation\" (use patchset or automation)"},
      {"manual", "", "check \"x\" started_by \"manual\" (use patchset or automation)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = parseStartedBy("check \"x\"", c.value, c.def);
    // Folds value and error into one string, so a single column of the table can hold either.
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.want);
  }
}

// Empty text is no error but a zero duration. Other text needs a known unit: "5" has none, and "d"
// is not one.
TEST(ParseRulesTest, Duration) {
  EXPECT_EQ(*parseOptionalDuration("defaults.timeout", ""), Duration{0});
  EXPECT_EQ(*parseOptionalDuration("defaults.timeout", "1h30m"), std::chrono::minutes(90));
  EXPECT_EQ(*parseOptionalDuration("defaults.timeout", "1.5s"), std::chrono::milliseconds(1500));
  EXPECT_EQ(parseOptionalDuration("check \"a\" timeout", "5").error().Text(),
            "check \"a\" timeout: parse duration \"5\": time: missing unit in duration \"5\"");
  EXPECT_EQ(parseOptionalDuration("defaults.timeout", "3d").error().Text(),
            "defaults.timeout: parse duration \"3d\": time: unknown unit \"d\" in duration \"3d\"");
}

// The glob flag decides whether brackets and braces must be closed: "src/[ab" fails with it and
// passes without it. A ".." is refused only as a whole segment, so "a..b" passes, and backslashes
// separate segments just as slashes do.
TEST(ParseRulesTest, CheckPaths) {
  struct Case {
    std::string field, value;
    bool glob;
    std::string want;
  } cases[] = {
      {"paths", "src/**/*.c", true, ""},
      {"paths", "src\\*.c", true, ""},
      {"paths", "", true, "check \"c\" paths contains empty path"},
      {"paths", "a\nb", true, "check \"c\" paths \"a\\nb\" contains control characters"},
      {"paths", "a/../b", true, "check \"c\" paths \"a/../b\" contains .. segment"},
      {"include", "a\\..\\b", false, "check \"c\" include \"a\\\\..\\\\b\" contains .. segment"},
      {"paths", "src/[ab", true, "check \"c\" paths \"src/[ab\" is an invalid glob"},
      {"paths", "{a,b", true, "check \"c\" paths \"{a,b\" is an invalid glob"},
      {"include", "src/[ab", false, ""},
      {"working_dir", "..", false, "check \"c\" working_dir \"..\" contains .. segment"},
      {"paths", "a..b", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " " + c.value);
    EXPECT_EQ(validatePathValue("c", c.field, c.value, c.glob).Text(), c.want);
  }
}

// A leading backslash makes a path absolute too. "//" and "/./" are refused because nothing but
// the root is left once empty and "." segments are dropped.
TEST(ParseRulesTest, Cache) {
  struct Case {
    std::string entry, want;
  } cases[] = {
      {"/root/.cache", ""},
      {"\\cache\\go", ""},
      {"", "defaults cache contains empty path"},
      {"/a\r", "defaults cache \"/a\\r\" contains control characters"},
      {"cache", "defaults cache \"cache\" must be an absolute container path"},
      {"/a/../b", "defaults cache \"/a/../b\" contains .. segment"},
      {"//", "defaults cache \"//\" must not be the container root"},
      {"/./", "defaults cache \"/./\" must not be the container root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The valid "/ok" in front shows that the list is searched beyond its first entry.
    EXPECT_EQ(validateCacheList("defaults", {"/ok", c.entry}).Text(), c.want);
  }
}

// The abs flag lets a path start with a slash: "/tools" passes with it, "/Dockerfile" fails
// without it. Blanks around a value are tolerated, but a value of blanks alone is empty.
TEST(ParseRulesTest, BuildPaths) {
  struct Case {
    std::string field, value;
    bool abs;
    std::string want;
  } cases[] = {
      {"context", "/tools", true, ""},
      {"context", " docker ", true, ""},
      {"dockerfile", "/Dockerfile", false, "defaults build: dockerfile \"/Dockerfile\" must be relative to the build context"},
      {"input", "\\deps.lock", false, "defaults build: input \"\\\\deps.lock\" must be relative to the build context"},
      {"input", "  ", false, "defaults build: input is empty"},
      {"input", "a\nb", false, "defaults build: input \"a\\nb\" contains control characters"},
      {"context", "../x", true, "defaults build: context \"../x\" contains .. segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " " + c.value);
    EXPECT_EQ(validateBuildPath("defaults build", c.field, c.value, c.abs).Text(), c.want);
  }
}

}  // namespace
}  // namespace tw::checks
