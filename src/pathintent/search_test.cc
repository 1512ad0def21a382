/*
 * Checks which intents and changesets the search reports for a set of paths or for a pattern, and
 * the exact text of the warning lines. Inputs are built in memory around one fixed time, so expiry
 * and time left do not depend on the real clock. The pattern test also passes a found warning on
 * to the formatter, while the last test feeds the formatter warnings made by hand.
 */
#include "pathintent/search.h"

#include <gtest/gtest.h>

namespace tw::intents {
namespace {

using namespace std::chrono_literals;

const SysTime kNow = SysTime(std::chrono::seconds(1767225600));

// The default expiry lies 90 minutes after kNow, which is why the pattern test's warning line
// reads "1h30m left".
ActiveIntent intent(std::string id, std::string pattern, std::string subject, std::string changeset = "",
                    std::optional<SysTime> expires = kNow + 90min) {
  // Designated initializers must follow the declaration order of ActiveIntent, so reordering its
  // fields breaks this build.
  return ActiveIntent{.ID = std::move(id),
                      .Pattern = std::move(pattern),
                      .Message = "note",
                      .CreatorSubjectID = std::move(subject),
                      .CreatorName = "",
                      .ChangesetID = std::move(changeset),
                      .ExpiresAt = expires};
}

TEST(SearchTest, PathOverlapsSkipOwnExpiredAndExcluded) {
  // Only int_1 and int_forever should survive: int_own has the caller's subject, int_linked an
  // excluded changeset, int_owncs the caller's current one, and int_miss another folder.
  // int_expired ends exactly at kNow, which already counts as expired.
  std::vector<ActiveIntent> intents = {
      intent("int_1", "/acme/pay/**", "u-other"),
      intent("int_own", "/acme/pay/**", "u-me"),
      intent("int_linked", "/acme/pay/**", "u-other", "cs_mine"),
      intent("int_owncs", "/acme/pay/**", "u-other", "cs_cur"),
      intent("int_expired", "/acme/pay/**", "u-other", "", kNow),
      intent("int_forever", "/acme/pay", "u-other", "", std::nullopt),
      intent("int_miss", "/acme/other/**", "u-other"),
  };
  std::vector<OpenChangeset> changesets = {
      {.ID = "cs_a", .Title = "t", .Author = "bob", .AffectedPaths = {"/acme/pay/a", "/acme/pay/b", "/acme/pay/a"}},
      {.ID = "cs_mine", .Title = "t", .Author = "me", .AffectedPaths = {"/acme/pay/a"}},
      {.ID = "cs_sub", .Title = "", .Author = "eve", .AffectedPaths = {"/acme/pay/a/deeper"}},
  };
  OwnWork own{.SubjectID = "u-me", .ChangesetID = "cs_cur", .ExcludedIDs = {"cs_mine"}};
  // The paths come unsorted and with /acme/pay/b twice, to show that MatchedPaths is sorted and
  // free of duplicates.
  auto got = FindPathOverlaps({"/acme/pay/b", "/acme/pay/a", "/acme/pay/b", "/acme/pay"}, intents, changesets, own,
                              kNow);
  // An ASSERT, because the indexing below would run past the end of a shorter result.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, "int_1");
  EXPECT_EQ(got[0].Owner, "u-other");  // no display name: the subject id
  EXPECT_EQ(got[0].MatchedPaths, (std::vector<std::string>{"/acme/pay/a", "/acme/pay/b"}));
  EXPECT_EQ(got[1].ID, "int_forever");
  EXPECT_EQ(got[1].MatchedPaths, (std::vector<std::string>{"/acme/pay", "/acme/pay/a", "/acme/pay/b"}));
  // Changesets match exact paths only: cs_sub's deeper path does not count.
  EXPECT_EQ(got[2].Kind, "changeset");
  EXPECT_EQ(got[2].ID, "cs_a");
  EXPECT_EQ(got[2].MatchedPaths, (std::vector<std::string>{"/acme/pay/a", "/acme/pay/b"}));

  EXPECT_TRUE(FindPathOverlaps({}, intents, changesets, own, kNow).empty());
  // A changeset touching a path below the changed one does not overlap.
  EXPECT_TRUE(FindPathOverlaps({"/acme/pay"}, {}, changesets, own, kNow).empty());
  // Without a time nothing counts as expired.
  auto noNow = FindPathOverlaps({"/acme/pay/a"}, intents, {}, own, std::nullopt);
  // int_expired joins int_1 and int_forever here; the caller's own and excluded entries stay out
  // even without a time.
  EXPECT_EQ(noNow.size(), 3u);
}

TEST(SearchTest, PatternOverlaps) {
  std::vector<ActiveIntent> intents = {intent("int_7", "/acme/pay/**", "u-a"), intent("int_8", "/acme/x/*", "u-a")};
  std::vector<OpenChangeset> changesets = {
      {.ID = "cs_1", .Title = "fix", .Author = "bob", .AffectedPaths = {"/acme/pay/src/a", "/acme/pay/lib/b"}}};
  auto got = FindPatternOverlaps("/acme/pay/src/", intents, changesets, {}, kNow);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ConflictPattern, "/acme/pay/src/**");
  // Two patterns are compared here, so there are no concrete paths to list; only the changeset
  // warning has them.
  EXPECT_TRUE((*got)[0].MatchedPaths.empty());
  EXPECT_EQ((*got)[1].MatchedPaths, (std::vector<std::string>{"/acme/pay/src/a"}));

  auto line = FindPatternOverlaps("/acme/pay/src", intents, {}, {}, kNow);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(FormatWarningLine(kNow, line->at(0)),
            "warning: pattern /acme/pay/src overlap active intent int_7 by u-a (1h30m left, /acme/pay/**): \"note\"");

  auto bad = FindPatternOverlaps("acme/pay", intents, changesets, {}, kNow);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "intent pattern \"acme/pay\" must start with '/'");
}

TEST(SearchTest, FormatWarningLine) {
  OverlapWarning in{.Kind = "intent",
                    .ID = "int_7",
                    .Owner = "user-a",
                    .Pattern = "/acme/pay/**",
                    .Message = "refactor billing",
                    .ExpiresAt = kNow + 90min,
                    .MatchedPaths = {"/acme/pay/a.txt", "/acme/pay/b.txt", "/acme/pay/c.txt"}};
  struct lcase {
    OverlapWarning w;
    std::optional<SysTime> now;
    std::string want;
  };
  // Each edit works on a copy of the base warning, so no case sees another's changes.
  auto with = [&](auto edit) {
    OverlapWarning w = in;
    edit(w);
    return w;
  };
  const lcase cases[] = {
      {in, kNow,
       "warning: 3 paths (/acme/pay/a.txt, /acme/pay/b.txt, +1 more) overlap active intent int_7 by user-a (1h30m "
       "left, /acme/pay/**): \"refactor billing\""},
      {with([](OverlapWarning& w) { w.ExpiresAt.reset(); }), kNow,
       "warning: 3 paths (/acme/pay/a.txt, /acme/pay/b.txt, +1 more) overlap active intent int_7 by user-a "
       "(/acme/pay/**): \"refactor billing\""},
      {with([](OverlapWarning& w) {
         // Blank owner text becomes "unknown" and a blank message is dropped. With no pattern and
         // no current time to measure the expiry against, the parentheses go too.
         w.Owner = "  ";
         w.Message = "   ";
         w.Pattern = "";
         w.MatchedPaths = {"/acme/pay/a"};
       }),
       std::nullopt, "warning: 1 path (/acme/pay/a) overlap active intent int_7 by unknown"},
      {with([](OverlapWarning& w) {
         w.MatchedPaths = {"/a", "/b", "/c", "/d"};
         // A message that is not blank keeps its outer spaces, and its quotes and newline are
         // escaped so the warning stays on one line.
         w.Message = " say \"hi\"\n";
       }),
       kNow + 2h,
       "warning: 4 paths (/a, /b, +2 more) overlap active intent int_7 by user-a (expired left, /acme/pay/**): \" say "
       "\\\"hi\\\"\\n\""},
      {with([](OverlapWarning& w) {
         // The copy still has a pattern and an expiry, but a changeset's line shows neither.
         w.Kind = "changeset";
         w.ID = "k7m2q9x4w8";
         w.MatchedPaths = {"/a", "/b"};
         w.Message = "fix";
       }),
       kNow, "warning: 2 paths (/a, /b) overlap open changeset k7m2q9x4w8 by user-a: \"fix\""},
      {with([](OverlapWarning& w) {
         w.Kind = "changeset";
         // With neither matched paths nor a conflict pattern, the line falls back to the bare word
         // "paths".
         w.MatchedPaths = {};
         w.Message = "";
       }),
       kNow, "warning: paths overlap open changeset int_7 by user-a"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatWarningLine(c.now, c.w), c.want);
}

}  // namespace
}  // namespace tw::intents
