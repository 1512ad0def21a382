/*
 * Builds small dependency trees in memory and compares the JSON records, listings, tree order and
 * selector lookups made from them with exact expected results. One helper appends entries, and the
 * tests fill in further fields through the pointer it returns, so the order of calls is the
 * record's stored order. Several trees are stored out of tree order or have looping parents on
 * purpose. The last test covers the overlap helpers, which also read a tree's entries.
 */
#include "workspace/stack_view.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "workspace/overlap.h"

namespace tw::workspace {
namespace {

// Checks nothing, so a test can build loops, blank ids and missing parents. The sibling order
// stays 0 and the embedded changeset absent unless the caller sets them through the returned
// pointer.
v1::ChangesetStackEntry* entry(v1::ChangesetStack& s, const std::string& id, const std::string& parent,
                               int64_t depth, const std::string& state) {
  auto* e = s.add_entries();
  e->set_changeset_id(id);
  e->set_parent_changeset_id(parent);
  e->set_depth(depth);
  e->set_state(state);
  return e;
}

TEST(StackViewTest, RecordsAndListings) {
  v1::ChangesetStack s;
  s.set_id("dep_1");
  s.set_status("open");
  s.set_active_entry_id("cs_aaaa1111bbbb");
  // The padded states show both sides of displayState: this one is recognised after trimming,
  // while " ready " below keeps its spaces in the JSON.
  entry(s, "cs_aaaa1111bbbb", "", 0, " needs_restack ");
  auto* child = entry(s, "cs_cccc2222dddd", "cs_aaaa1111bbbb", 1, " ready ");
  auto* cs = child->mutable_changeset();
  cs->set_id("cs_cccc2222dddd");
  cs->set_current_patchset_id("ps_2");
  cs->set_current_patchset_number(2);
  cs->set_status("draft");
  // Has an embedded changeset with nothing but an id. The JSON must drop its patchset and status,
  // and the listing must fall back to the entry's state.
  auto* zero = entry(s, "cs_eeee3333ffff", "cs_cccc2222dddd", 2, "ready");
  zero->mutable_changeset()->set_id("cs_eeee3333ffff");

  Json j = stackOutputFromProto(s).ToJSON();
  // Parsing and dumping the literal removes its layout but keeps its key order, so the order of
  // the keys is checked too. The root id was never set and must be absent.
  EXPECT_EQ(j.dump(), Json::parse(R"({
    "dependency_id": "dep_1", "status": "open", "active_changeset_id": "cs_aaaa1111bbbb",
    "changesets": [
      {"changeset_id": "cs_aaaa1111bbbb", "display_order": 0, "sibling_order": 0, "depth": 0,
       "state": "needs_base_update"},
      {"changeset_id": "cs_cccc2222dddd", "changeset_handle": "cccc2222dd", "patchset_id": "ps_2",
       "patchset_number": 2, "base_changeset_id": "cs_aaaa1111bbbb", "display_order": 0, "sibling_order": 0,
       "depth": 1, "state": " ready ", "status": "draft"},
      {"changeset_id": "cs_eeee3333ffff", "changeset_handle": "eeee3333ff", "base_changeset_id": "cs_cccc2222dddd",
       "display_order": 0, "sibling_order": 0, "depth": 2, "state": "ready"}]})")
                          .dump());

  std::ostringstream w;
  // The id passed in differs from the tree's active entry and must win. The child's line shows
  // "draft", as the changeset's status outranks the entry's state.
  printWorkspaceStack(w, s, "cs_cccc2222dddd");
  EXPECT_EQ(w.str(),
            "dependencies: dep_1 (open)\n"
            "active: cccc2222dd\n"
            "changesets:\n"
            "  aaaa1111bb needs_base_update\n"
            "    cccc2222dd patchset 2 draft\n"
            "      eeee3333ff ready\n");

  v1::ChangesetStack empty;
  empty.set_id("dep_2");
  std::ostringstream e1, e2;
  // With an empty status this form drops the parentheses, while printStackWithActive below keeps
  // its "status: " line. Neither prints an active line, as no id is given or stored.
  printWorkspaceStack(e1, empty, "");
  EXPECT_EQ(e1.str(), "dependencies: dep_2\nchangesets:\n  none\n");
  printStackWithActive(e2, empty, "");
  EXPECT_EQ(e2.str(), "dependencies: dep_2\nstatus: \nchangesets:\n  none\n");
  EXPECT_EQ(stackOutputFromProto(empty).ToJSON().dump(), R"({"dependency_id":"dep_2","status":"","changesets":[]})");
}

TEST(StackViewTest, EntriesInTreeOrder) {
  struct row {
    const char* id;
    const char* parent;
    int64_t order;
  };
  struct Case {
    const char* name;
    std::vector<row> rows;  // the record's order
    std::string want;       // ids in tree order
  };
  // In the second case z leads with order 0, and x and y tie on 1, so the id decides. In the
  // third, "gone" names no row, which makes q a root; its order 2 puts it after p, and its child k
  // follows it.
  const std::vector<Case> cases = {
      {"storage order after moves", {{"c", "a", 1}, {"b", "a", 2}, {"d", "c", 1}, {"a", "", 1}}, "a c d b"},
      {"siblings by order, then id", {{"y", "r", 1}, {"x", "r", 1}, {"z", "r", 0}, {"r", "", 1}}, "r z x y"},
      {"two roots and a parent outside the tree", {{"q", "gone", 2}, {"p", "", 1}, {"k", "q", 1}}, "p q k"},
      {"a loop follows in the record's order", {{"m", "n", 1}, {"n", "m", 1}, {"o", "", 1}}, "o m n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::ChangesetStack s;
    // The depth is 0 in each row, which shows that the order comes from the parent links and
    // sibling orders alone.
    for (const auto& r : c.rows) entry(s, r.id, r.parent, 0, "open")->set_sibling_order(r.order);
    std::string got;
    for (const auto* e : stackEntriesInTreeOrder(s)) got += (got.empty() ? "" : " ") + e->changeset_id();
    EXPECT_EQ(got, c.want);
  }
  // The listing follows it.
  v1::ChangesetStack s;
  // The children are stored before their parent, and their sibling orders run against their ids,
  // so neither storage order nor id order would pass. The depths are real here because the
  // indentation reads them.
  entry(s, "cs_cccc", "cs_aaaa", 1, "open")->set_sibling_order(1);
  entry(s, "cs_bbbb", "cs_aaaa", 1, "open")->set_sibling_order(2);
  entry(s, "cs_aaaa", "", 0, "open");
  std::ostringstream w;
  printStackEntries(w, s);
  EXPECT_EQ(w.str(), "changesets:\n  aaaa open\n    cccc open\n    bbbb open\n");
}

TEST(StackViewTest, Selectors) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", true},              // equal texts
      {"abc", "cs_abcdef", false},       // three digits have no body
      {"ABCD", "cs_abcd1234", true},     // case and prefix
      {" cs_abcd ", "cs_abcd1234", true},
      {"", "", false},
      {"xyz1", "xyz12", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameChangesetSelector(c.a, c.b), c.same) << c.a << " / " << c.b;

  v1::ChangesetStack s;
  entry(s, "cs_abcd1111", "", 0, "");
  entry(s, "cs_abcd2222", "", 0, "");
  // Its own id shares no digits with the selectors used below, so a hit on cs_99 proves that the
  // embedded id was searched.
  auto* handled = entry(s, "cs_99", "", 0, "");
  handled->mutable_changeset()->set_id("cs_0123456789ab");
  // Two entries begin with these digits; the plain lookup takes the one stored first, where the
  // unique form further down reports an error.
  EXPECT_EQ(stackEntryByChangesetSelector(&s, " abcd ")->changeset_id(), "cs_abcd1111");
  EXPECT_EQ(stackEntryByChangesetSelector(&s, "0123456789ab")->changeset_id(), "cs_99");
  // A selector never names an id shorter than itself, even one its first
  // digits spell.
  EXPECT_EQ(stackEntryByChangesetSelector(&s, "0123456789ff"), nullptr);
  EXPECT_EQ(stackEntryByChangesetSelector(&s, "abcd1111ff"), nullptr);
  EXPECT_EQ(stackEntryByChangesetSelector(&s, "  "), nullptr);
  EXPECT_EQ(stackEntryByChangesetSelector(nullptr, "abcd"), nullptr);

  // A full id names its own entry even when an earlier id begins with it.
  v1::ChangesetStack longer;
  // The longer id is stored first, so a prefix scan alone would return it; the exact comparison
  // has to run before the scan.
  entry(longer, "cs_abcd12345678", "", 0, "");
  entry(longer, "cs_abcd1234", "", 0, "");
  EXPECT_EQ(stackEntryByChangesetSelector(&longer, "cs_abcd1234")->changeset_id(), "cs_abcd1234");
  EXPECT_EQ(uniqueStackEntryByChangesetSelector(&longer, " cs_abcd1234 ").value()->changeset_id(), "cs_abcd1234");

  // The unique form: one match, none, or several (a short prefix).
  EXPECT_EQ(uniqueStackEntryByChangesetSelector(&s, "ABCD2").value()->changeset_id(), "cs_abcd2222");
  EXPECT_EQ(uniqueStackEntryByChangesetSelector(&s, "0123456789a").value()->changeset_id(), "cs_99");
  EXPECT_EQ(uniqueStackEntryByChangesetSelector(&s, "0123456789ff").value(), nullptr);
  // No match is not an error: value() can be read and holds null.
  EXPECT_EQ(uniqueStackEntryByChangesetSelector(&s, "ffff").value(), nullptr);
  auto many = uniqueStackEntryByChangesetSelector(&s, "abcd");
  // Stops the test here if the lookup succeeded, since the lines below read the error.
  ASSERT_FALSE(many);
  auto coded = AsError(many.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->Code, "ambiguous_changeset");
  EXPECT_EQ(coded->Message, "changeset abcd names several changesets of the dependency tree: abcd1111, abcd2222");

  // No entry has the id "p": stackChildren compares the parent text only and does not need the
  // parent in the tree. cs_a and cs_z tie on order 1 and go by id; cs_b has order 2 and comes
  // last.
  v1::ChangesetStack kids;
  entry(kids, "cs_b", "p", 0, "")->set_sibling_order(2);
  entry(kids, "cs_z", "p", 0, "")->set_sibling_order(1);
  entry(kids, "cs_a", "p", 0, "")->set_sibling_order(1);
  entry(kids, "cs_root", "", 0, "");
  auto c = stackChildren(&kids, "p");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0]->changeset_id(), "cs_a");
  EXPECT_EQ(c[1]->changeset_id(), "cs_z");
  EXPECT_EQ(c[2]->changeset_id(), "cs_b");
  EXPECT_EQ(stackChildren(&kids, "")[0]->changeset_id(), "cs_root");
}

TEST(OverlapTest, ExclusionsAndLines) {
  v1::ChangesetStack s;
  // The padded id equals the changeset's own id once trimmed, so "cs_own" must appear once, at the
  // front. The blank entry below must add nothing.
  entry(s, " cs_own ", "", 0, "");
  auto* e = entry(s, "cs_b", "", 0, "");
  // An entry's embedded id is excluded as well as its own, and follows it in the result.
  e->mutable_changeset()->set_id("cs_b_embedded");
  entry(s, "  ", "", 0, "");
  EXPECT_EQ(excludeChangesetIDsFromStack("cs_own", &s),
            (std::vector<std::string>{"cs_own", "cs_b", "cs_b_embedded"}));
  EXPECT_TRUE(excludeChangesetIDsFromStack(" ", nullptr).empty());

  std::ostringstream w;
  // The second warning has a blank summary and must print no line at all, so three warnings give
  // two lines.
  printOverlapWarnings(w, {{.Kind = "intent", .ID = "i1", .Summary = "first"},
                           {.Kind = "intent", .ID = "i2", .Summary = "  "},
                           {.Kind = "changeset", .ID = "c", .Summary = "second"}});
  EXPECT_EQ(w.str(), "first\nsecond\n");
  overlapWarningOutput o{.Kind = "changeset", .ID = "cs_k7m2q9x4w8z1", .Summary = "s"};
  EXPECT_EQ(o.ToJSON().dump(), R"({"kind":"changeset","id":"cs_k7m2q9x4w8z1","summary":"s"})");
}

}  // namespace
}  // namespace tw::workspace
