/*
 * Pins the exact text, colour codes and JSON that the record helpers produce for a changeset. The
 * builders `withID`, `actor` and `detailed` fill messages in memory; a test passes them to a
 * helper and compares the returned value, or prints into a string stream and compares the whole
 * text. Because the comparisons are literal, a changed space, heading or member order fails here.
 * Tests share only the builders, which return fresh values, so they can run in any order.
 */
#include "changesets/records.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tw::changesets {
namespace {

v1::Changeset withID(const std::string& id) {
  v1::Changeset cs;
  cs.set_id(id);
  return cs;
}

// The prefix goes first and the cut to ten bytes comes after, so "cs_0123456789abcdef" keeps ten
// id characters rather than seven. An id without the prefix is cut the same way.
TEST(RecordsTest, DisplayChangesetID) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"cs_0123456789abcdef", "0123456789"},
      {"cs_abc", "abc"},
      {"abcdefghijkl", "abcdefghij"},
      {"cs_", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    v1::Changeset cs = withID(c.id);
    EXPECT_EQ(c.want, displayChangesetID(&cs)) << c.id;
  }
  EXPECT_EQ("", displayChangesetID(nullptr));
  // Nothing is left of "cs_" once the prefix is dropped, so the display name falls back to the
  // full id.
  v1::Changeset bare = withID("cs_");
  EXPECT_EQ("cs_", changesetDisplayName(bare));
}

// Matching ignores surrounding spaces but not letter case. A reason that matches nothing comes
// back untouched, with its spaces, as the last case shows.
TEST(RecordsTest, BlockedReasons) {
  EXPECT_EQ("needs base update", displaySubmitBlockedReason(" NeedsRestack "));
  EXPECT_EQ("needs base update", displaySubmitBlockedReason("NeedsBaseUpdate"));
  EXPECT_EQ("base changeset has not landed", displaySubmitBlockedReason("BlockedOnStackParent"));
  EXPECT_EQ("base changeset has not landed", displaySubmitBlockedReason("BlockedOnBaseChangeset"));
  EXPECT_EQ(" needsrestack ", displaySubmitBlockedReason(" needsrestack "));
}

// A final newline does not start another prefixed line. A line holding one space is not empty, so
// it gets the two-space prefix and comes out as three spaces.
TEST(RecordsTest, IndentLines) {
  EXPECT_EQ("  a\n\n  b", indentLines("a\n\nb", "  "));
  EXPECT_EQ("  a\n", indentLines("a\n", "  "));
  EXPECT_EQ("   ", indentLines(" ", "  "));
  EXPECT_EQ("", indentLines("", "  "));
}

// The daemon argument fills both the id and the name, so a test can check that the two travel
// together.
v1::ActorAttribution actor(const std::string& subject, const std::string& user, const std::string& daemon = "",
                           const std::string& conversation = "") {
  v1::ActorAttribution a;
  a.set_acting_subject_id(subject);
  a.set_acting_username(user);
  a.set_daemon_id(daemon);
  a.set_daemon_name(daemon);
  a.set_conversation_id(conversation);
  return a;
}

TEST(RecordsTest, EffectiveAttribution) {
  EXPECT_FALSE(effectiveChangesetAttribution(nullptr));

  v1::Changeset cs = withID("cs_1");
  auto* ps = cs.add_patchsets();
  ps->set_id("ps_1");
  cs.set_current_patchset_id("ps_1");
  // A current patchset without an attribution of its own gives no value either.
  EXPECT_FALSE(effectiveChangesetAttribution(&cs));

  // Only the patchset names an actor.
  *ps->mutable_attribution() = actor("u1", "ann", "d1");
  EXPECT_EQ("d1", effectiveChangesetAttribution(&cs)->daemon_id());

  // Same actor: the changeset's user with the patchset's daemon.
  *cs.mutable_attribution() = actor(" u1", "ann-cs");
  auto a = effectiveChangesetAttribution(&cs);
  EXPECT_EQ("ann-cs", a->acting_username());
  EXPECT_EQ("d1", a->daemon_id());
  EXPECT_EQ("d1", a->daemon_name());

  // Another actor in the patchset: the changeset's alone.
  *ps->mutable_attribution() = actor("u2", "bob", "d2");
  a = effectiveChangesetAttribution(&cs);
  EXPECT_EQ("ann-cs", a->acting_username());
  // Daemon d2 belongs to bob's attribution, so it must not be joined to ann's.
  EXPECT_EQ("", a->daemon_id());

  // A blank acting subject on the changeset defers to the patchset.
  *cs.mutable_attribution() = actor("  ", "nobody");
  EXPECT_EQ("bob", effectiveChangesetAttribution(&cs)->acting_username());
}

TEST(RecordsTest, CurrentPatchsetFallsBackToLast) {
  v1::Changeset cs = withID("cs_1");
  for (int i = 1; i <= 2; ++i) {
    auto* ps = cs.add_patchsets();
    ps->set_id("ps_" + std::to_string(i));
    ps->set_number(i);
    // The approval count equals the patchset number, so the value read back tells which patchset
    // was chosen.
    ps->mutable_submit_requirements()->set_required_approvals(i);
  }
  cs.set_current_patchset_id("ps_1");
  EXPECT_EQ(1, currentPatchsetSubmitRequirements(&cs)->required_approvals());
  // No patchset has the id ps_9, so the last one is used and its count of 2 comes back.
  cs.set_current_patchset_id("ps_9");
  EXPECT_EQ(2, currentPatchsetSubmitRequirements(&cs)->required_approvals());
  std::ostringstream w;
  printPatchsets(w, cs);
  // The fallback does not reach the printed list: with an unmatched current id, neither row is
  // marked "current".
  EXPECT_EQ("patchsets:\n  1 changed=0\n  2 changed=0\n", w.str());
  v1::Changeset none = withID("cs_2");
  EXPECT_EQ(nullptr, currentPatchsetSubmitRequirements(&none));
}

TEST(RecordsTest, PathSetsAndAffectedPaths) {
  google::protobuf::RepeatedPtrField<v1::PathSetEntry> entries;
  auto add = [&](const char* p, bool r) {
    auto* e = entries.Add();
    e->set_path(p);
    e->set_recursive(r);
  };
  add("/b", false);
  add("", true);
  add("/a", true);
  add("/b", false);
  EXPECT_EQ((std::vector<std::string>{"/a/**", "/b", "/b"}), pathSetEntryPaths(entries));

  v1::Changeset cs = withID("cs_1");
  auto* ps = cs.add_patchsets();
  ps->add_changed_paths("/x");
  ps->add_changed_paths("/y");
  cs.add_affected_paths("/x");
  cs.add_affected_paths("/y");
  EXPECT_TRUE(sameAsOnlyPatchsetPaths(cs));
  // The same two paths in another order no longer count as a repeat.
  cs.mutable_affected_paths()->SwapElements(0, 1);
  EXPECT_FALSE(sameAsOnlyPatchsetPaths(cs));
  cs.mutable_affected_paths()->SwapElements(0, 1);
  // A second patchset is enough to turn the answer to false, even an empty one.
  cs.add_patchsets();
  EXPECT_FALSE(sameAsOnlyPatchsetPaths(cs));

  // Without changed paths, the paths of the file edits.
  v1::Patchset edits;
  auto* e = edits.add_file_edits();
  e->set_op("rename");
  e->set_old_path("/c");
  e->set_path("/d");
  // A rename contributes both of its paths, the old one before the new one.
  EXPECT_EQ((std::vector<std::string>{"/c", "/d"}), patchsetChangedPaths(edits));
}

// A changeset with two patchsets whose fields are chosen to reach particular printer branches. The
// golden texts below depend on these values, so a change here has to be matched there.
v1::Changeset detailed() {
  v1::Changeset cs = withID("cs_0123456789abc");
  cs.set_status("open");
  // The title carries a raw escape byte, which the printers must show as the visible text \x1b and
  // the JSON record must keep.
  cs.set_title("Fix \x1b[2Jit");
  cs.set_description("line one\n\nline two");
  cs.set_author("ann");
  cs.add_collaborators("bob");
  cs.add_collaborators("cy");
  auto* ap = cs.add_approvals();
  ap->set_username("dee");
  // This approval has no username, so "approved_by" names dee alone.
  cs.add_approvals();
  cs.mutable_authoring_slice()->set_account("acme");
  cs.mutable_authoring_slice()->set_slice("web");
  cs.set_base_commit_id("sha256:base");
  cs.set_current_patchset_number(2);
  cs.add_affected_paths("/acme/a");
  auto* p1 = cs.add_patchsets();
  p1->set_id("ps_1");
  p1->set_number(1);
  p1->set_author("ann");
  p1->add_changed_paths("/acme/a");
  auto* p2 = cs.add_patchsets();
  p2->set_id("ps_2");
  p2->set_number(2);
  // The author differs from the changeset's, which is what makes the row end in "by bob"; the
  // first patchset has the same author and gets no such ending.
  p2->set_author("bob");
  cs.set_current_patchset_id("ps_2");
  auto* req = p2->mutable_submit_requirements();
  req->set_required_approvals(1);
  req->add_required_checks("lint");
  req->add_required_checks("test");
  auto* rs = p2->add_read_set();
  rs->set_path("/acme");
  rs->set_recursive(true);
  auto* b = p2->add_path_bases();
  b->set_path("/acme/a");
  b->set_exists(true);
  b->set_entry_kind("file");
  // The printed fingerprint loses "sha256:" and is cut to twelve characters, giving 0123456789ab.
  b->set_entry_fingerprint("sha256:0123456789abcdef");
  // `exists` stays unset here, so the row says "missing" where the other shows its entry kind; the
  // short fingerprint is printed whole.
  auto* gone = p2->add_path_bases();
  gone->set_path("/acme/z");
  gone->set_entry_fingerprint("abc");
  return cs;
}

// The headings follow different rules when they have no rows: "validation:" stands alone when the
// current patchset has no checks, while "write_set:" is followed by "none".
TEST(RecordsTest, DetailBlockGolden) {
  std::ostringstream w;
  printChangesetDetails(w, detailed(), true);
  EXPECT_EQ(
      "changeset: 0123456789\n"
      "status: open\n"
      "title: Fix \\x1b[2Jit\n"
      "description:\n"
      "  line one\n"
      "\n"
      "  line two\n"
      "author: ann\n"
      "collaborators: bob, cy\n"
      "approved_by: dee\n"
      "authoring_slice: acme:web\n"
      "base_commit: sha256:base\n"
      "current_patchset: 2\n"
      "affected_paths:\n"
      "  /acme/a\n"
      "patchsets:\n"
      "  1 changed=1\n"
      "    /acme/a\n"
      "  2 current changed=0 by bob\n"
      "validation:\n"
      "submit_requirements:\n"
      "  required_approvals: 1\n"
      "  required_checks: lint, test\n"
      "read_set:\n"
      "  /acme/**\n"
      "write_set:\n"
      "  none\n"
      "path_bases:\n"
      "  /acme/a file 0123456789ab\n"
      "  /acme/z missing abc\n",
      w.str());
}

// The green codes are written around an empty marker too, so the row for patchset 1 contains a
// colour start directly followed by a reset.
TEST(RecordsTest, PatchsetsInColour) {
  std::ostringstream w;
  printPatchsetsColor(w, detailed(), true);
  EXPECT_EQ(
      "patchsets:\n"
      "  \x1b[33m1\x1b[0m\x1b[32m\x1b[0m changed=1\n"
      "    \x1b[34m/acme/a\x1b[0m\n"
      "  \x1b[33m2\x1b[0m\x1b[32m current\x1b[0m changed=0 by bob\n",
      w.str());
}

TEST(RecordsTest, OneLineAndEmptyForms) {
  std::ostringstream w;
  v1::Changeset cs = withID("cs_");
  cs.set_status("draft");
  // A title of blanks becomes "(untitled)" in the one-line form, but the detail block prints its
  // three spaces as they are.
  cs.set_title("   ");
  printChangesetOneLine(w, cs);
  EXPECT_EQ("  cs_ draft patchset=0 (untitled)\n", w.str());

  std::ostringstream d;
  printChangesetDetails(d, cs, true);
  EXPECT_EQ(
      "changeset: cs_\nstatus: draft\ntitle:    \nauthoring_slice: \npatchsets:\n  none\n"
      "validation:\n  no current patchset\n",
      d.str());

  std::ostringstream r;
  v1::SubmitRequirements empty;
  printSubmitRequirements(r, &empty);
  printSubmitRequirements(r, nullptr);
  v1::SubmitRequirements negative;
  // A count of -1 is not treated as empty, so "none" is missing, yet no approvals line is printed:
  // the heading stands alone.
  negative.set_required_approvals(-1);
  printSubmitRequirements(r, &negative);
  EXPECT_EQ("submit_requirements:\n  none\nsubmit_requirements:\n  none\nsubmit_requirements:\n", r.str());
}

TEST(RecordsTest, OutputRecordLeavesOutEmptyMembers) {
  v1::Changeset bare;
  // The changeset id is written even when empty, unlike the other members.
  EXPECT_EQ(R"({"changeset_id":""})", changesetOutputFromProto(bare).ToJSON().dump());

  v1::Changeset cs = detailed();
  cs.set_submit_blocked_reason("NeedsRestack");
  // The stack id appears in the record under the name "dependency_id".
  cs.set_stack_id("stk_1");
  changesetOutput o = changesetOutputFromProto(cs);
  // Both the run id and the daemon are empty, but only the daemon is left out of the check's JSON.
  o.Checks.push_back({"lint", "passed", "", ""});
  Json j = o.ToJSON();
  EXPECT_EQ("ps_2", j["patchset_id"]);
  EXPECT_EQ(2, j["patchset_number"]);
  EXPECT_EQ("needs base update", j["submit_blocked_reason"]);
  EXPECT_EQ("stk_1", j["dependency_id"]);
  EXPECT_EQ("Fix \x1b[2Jit", j["title"]);
  EXPECT_EQ(R"({"required_approvals":1,"required_checks":["lint","test"]})", j["submit_requirements"].dump());
  EXPECT_EQ(R"([{"name":"lint","status":"passed","run_id":""}])", j["checks"].dump());
  EXPECT_FALSE(j.contains("attribution"));
  std::vector<std::string> keys;
  // Keys are gathered in iteration order and compared as a list, so both the set of members and
  // their order are fixed.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ((std::vector<std::string>{"changeset_id", "patchset_id", "patchset_number", "status", "author",
                                      "collaborators", "submit_blocked_reason", "submit_requirements",
                                      "dependency_id", "title", "description", "checks"}),
            keys);

  changesetOutput warned;
  warned.ChangesetID = "cs_1";
  warned.OverlapWarnings.push_back({"changeset", "cs_2", "bob", "/acme/**", "", "", {"/acme/a"}, "overlap"});
  ASSERT_EQ(1u, warned.ToJSON()["overlap_warnings"].size());
  // The nested warning must equal what the warning's own `ToJSON` gives.
  EXPECT_EQ(warned.OverlapWarnings[0].ToJSON(), warned.ToJSON()["overlap_warnings"][0]);
}

}  // namespace
}  // namespace tw::changesets
