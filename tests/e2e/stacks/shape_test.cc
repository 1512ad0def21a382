// tw move, reorder, insert and detach through the real binary: the exact
// ReparentStackEntry calls each sends (parents, parent patchsets, sibling
// orders), the restack that follows, the workspace moved onto the right
// entry, the refusals made before anything changes on the server, a
// sequence of calls refused half-way, and the way back to every tree after
// a detach.
#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

// Checks tree edits from two sides: the calls the test server journalled, and the files and
// state.json the command left in the workspace. A test builds its tree with Fresh and Add, usually
// clears the journal so that set-up calls do not count, runs one tw command, and compares
// Reparents() with the calls it expects, in order. It then reads the tree back through ParentOf
// and the workspace through State and app_. Fresh has to run before app_ is used, since it is what
// sets it. Add leaves the workspace on the entry it made, so the order of the Add calls decides
// the tree's shape.
class ShapeE2E : public StacksE2E {
 protected:
  // Creates a changeset writing `file` on the entry the workspace is on
  // (`on`, when given, is switched to first).
  std::string Add(const fs::path& ws, const std::string& name, const std::string& on = "") {
    if (!on.empty()) {
      RunResult r = TwIn(ws, {"switch", on});
      EXPECT_EQ(r.exitCode, 0) << r.Describe();
    }
    WriteText(ws / "acme/app" / (name + ".txt"), name + "\n");
    return Create(ws, {"-m", name});
  }
  fs::path Fresh() {
    fs::path ws = Checkout();
    app_ = ws / "acme/app";
    return ws;
  }
  // The defaulted comparison covers all four fields, so one expected Call checks parent, parent
  // patchset and order at once. An empty parent and parent patchset stand for a move to the root.
  struct Call {
    std::string id, parent, parentPatchset;
    int64_t order;
    bool operator==(const Call&) const = default;
  };
  // Holds what was journalled since the last Clear, so clear the journal right before the command
  // whose calls are to be compared.
  std::vector<Call> Reparents() {
    std::vector<Call> out;
    for (const auto& e : server().journal().Entries("ChangesetStackService/ReparentStackEntry")) {
      auto req = e.Request<api::ReparentStackEntryRequest>();
      out.push_back({req.changeset_id(), req.new_parent_changeset_id(), req.new_parent_patchset_id(),
                     req.sibling_order()});
    }
    return out;
  }
  // Asks the server at the moment of the call. A restack may give an entry a new patchset, so a
  // value expected in a call sent before the restack is best read before the command runs.
  std::string Current(const std::string& id) { return Changeset(id)->current_patchset_id(); }
  // The pointer returned points into `t`, so the tree must outlive it. On a temporary tree, use
  // the result within the same expression.
  const api::ChangesetStackEntry* Entry(const api::ChangesetStack& t, const std::string& id) {
    for (const auto& e : t.entries()) {
      if (e.changeset_id() == id) return &e;
    }
    return nullptr;
  }
  // A missing entry gives "?", which keeps it apart from a root, whose parent is the empty string.
  // The tree is held in a local because Entry points into it.
  std::string ParentOf(const std::string& tree, const std::string& id) {
    api::ChangesetStack t = Tree(tree);
    const auto* e = Entry(t, id);
    return e ? e->parent_changeset_id() : "?";
  }

  fs::path app_;
};

// R with children A and S; A with open children X and Y and a landed Z.
TEST_F(ShapeE2E, MoveDownSwapsWithTheParentAndHandsTheOpenChildrenOver) {
  std::string tree;
  fs::path ws = Fresh();
  std::string r = Add(ws, "r");
  std::string a = Add(ws, "a");
  std::string x = Add(ws, "x");
  std::string y = Add(ws, "y", a);
  std::string z = Add(ws, "z", a);
  std::string s = Add(ws, "s", r);
  tree = State(ws)["active_stack_id"];
  Land(z);
  // Without a changeset argument, move acts on the one the workspace is on, and the last Add left
  // it on S.
  ASSERT_EQ(TwIn(ws, {"switch", a}).exitCode, 0);
  server().journal().Clear();
  // The order and both patchsets are read before the move: A is to take over R's place among its
  // siblings, and the calls name the patchsets from before the restack.
  int64_t rOrder = Entry(Tree(tree), r)->sibling_order();
  std::string aPatchset = Current(a), rPatchset = Current(r);

  RunResult res = TwIn(ws, {"move", "--down"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  // A goes to the root first, so R is never put under its own descendant. Then R goes onto A, and
  // A's open children X and Y go onto R with orders 1 and 2. The landed Z and R's other child S
  // get no call.
  EXPECT_EQ(Reparents(), (std::vector<Call>{{a, "", "", rOrder},
                                            {r, a, aPatchset, 1},
                                            {x, r, rPatchset, 1},
                                            {y, r, rPatchset, 2}}));
  // A is now the highest entry whose place changed, so a restack from there reaches R, X and Y as
  // well.
  EXPECT_EQ(LastRequest<api::RestackRequest>("ChangesetStackService/Restack").start_changeset_id(), a);
  EXPECT_EQ(ParentOf(tree, z), a);
  EXPECT_EQ(ParentOf(tree, s), r);
  // The workspace is on A, now a root: R's file is gone from it.
  EXPECT_FALSE(fs::exists(app_ / "r.txt"));
  EXPECT_EQ(ReadText(app_ / "a.txt"), "a\n");
  EXPECT_EQ(State(ws)["current_changeset_id"], a);
  EXPECT_EQ(State(ws)["current_patchset_id"], Current(a));
  EXPECT_NE(res.out.find("updated: "), std::string::npos) << res.out;
  // rfind with position 0 matches only at the start, so the tree's heading has to be the very
  // first output.
  EXPECT_EQ(res.out.rfind("dependencies: " + tree + "\n", 0), 0u) << res.out;
}

TEST_F(ShapeE2E, MoveUpDownBeforeAndOntoChooseTheirCalls) {
  std::string tree;
  fs::path ws = Fresh();
  std::string a = Add(ws, "a");
  std::string x = Add(ws, "x");
  std::string z = Add(ws, "z", a);
  tree = State(ws)["active_stack_id"];
  Land(z);
  ASSERT_EQ(TwIn(ws, {"switch", a}).exitCode, 0);

  // --up passes the landed child by and swaps with the open one.
  server().journal().Clear();
  RunResult res = TwIn(ws, {"move", "--up", "--quiet"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(res.out, "");
  // X takes A's place before A goes onto X, the same order as in a move down: the entry that rises
  // is sent first.
  auto calls = Reparents();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, x);
  EXPECT_EQ(calls[1].id, a);
  EXPECT_EQ(calls[1].parent, x);
  EXPECT_EQ(ParentOf(tree, a), x);
  EXPECT_EQ(State(ws)["current_changeset_id"], a);

  // Before its own direct child: nothing to reparent, still restacked.
  ASSERT_EQ(TwIn(ws, {"move", "--down"}).exitCode, 0);
  server().journal().Clear();
  res = TwIn(ws, {"move", a, "--before", Handle(x)});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_TRUE(Reparents().empty());
  EXPECT_EQ(LastRequest<api::RestackRequest>("ChangesetStackService/Restack").start_changeset_id(), a);

  // --onto root with an order; a changeset alone makes it a root with 0.
  server().journal().Clear();
  // The blanks around "root" show that the value is trimmed before it is compared with the
  // keyword. The order given is passed on as it is.
  res = TwIn(ws, {"move", x, "--onto", " root ", "--order", "3", "--json"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(Reparents(), (std::vector<Call>{{x, "", "", 3}}));
  Json j = ParseOut(res.out);
  EXPECT_EQ(j["dependency_id"], tree);
  EXPECT_EQ(j["updated_changesets"], Json::array({x}));
  // The workspace was on A; a move that names another changeset takes the workspace to that one.
  EXPECT_EQ(State(ws)["current_changeset_id"], x);
  server().journal().Clear();
  res = TwIn(ws, {"move", x, "--onto", a});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  // With no --order the call carries 0, and the parent patchset is the one A has at present.
  EXPECT_EQ(Reparents(), (std::vector<Call>{{x, a, Current(a), 0}}));

  // Upper-case ROOT names a changeset, which the server does not know.
  server().journal().Clear();
  res = TwIn(ws, {"move", x, "--onto", "ROOT", "--json"});
  EXPECT_EQ(res.exitCode, 1);
  // The keyword is matched by case, so "ROOT" is looked up as a changeset id, and the failed
  // lookup ends the command before any reparent call.
  EXPECT_EQ(LastRequest<api::GetChangesetRequest>("ChangesetService/GetChangeset").changeset_id(), "ROOT");
  EXPECT_TRUE(Reparents().empty());
}

TEST_F(ShapeE2E, MoveRefusalsComeBeforeAnyChange) {
  std::string tree;
  fs::path ws = Fresh();
  std::string a = Add(ws, "a");
  std::string x = Add(ws, "x");
  server().journal().Clear();
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  };
  // The workspace is on X, the top of the chain, so a bare --up has nothing above it, while --down
  // needs A named to meet the root. An empty --onto still counts as a form given, hence the clash
  // with --before.
  std::vector<Case> cases = {
      {{"move", "--up", "--down"}, "invalid_args", "pass only one of --onto, --before, --up, or --down"},
      {{"move", "--onto", "", "--before", a}, "invalid_args", "pass only one of --onto, --before, --up, or --down"},
      {{"move"}, "invalid_args", "specify a changeset or one of --up, --down, --before, or --onto"},
      {{"move", "--up"}, "already_at_top", "changeset has no dependent changesets above it"},
      {{"move", a, "--down"}, "already_at_root", "changeset is already at the base of the dependency tree"},
      {{"move", x, "--before", x}, "invalid_args", "cannot move a changeset before itself"},
      {{"move", "cs_ffffffff"}, "stack_entry_not_found", "changeset not found"},
      {{"move", x, "--before", "cs_ffffffff"}, "stack_entry_not_found", "target changeset for --before not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    auto args = c.args;
    // Code reads the error's code from the JSON form, so each case runs with --json.
    args.push_back("--json");
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(Code(r), c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Calls("ChangesetStackService/ReparentStackEntry"), 0u);

  // A blank --before does not count as a form.
  RunResult r = TwIn(ws, {"move", "--before", "  ", "--up", "--json"});
  // Had the blank --before counted, the code would be invalid_args. already_at_top shows that --up
  // was carried out on X.
  EXPECT_EQ(Code(r), "already_at_top");

  // No current changeset: refused before any connection.
  Json st = State(ws);
  // Only the current ids are emptied; the active tree stays named in state.json, so the refusal is
  // due to the missing changeset alone.
  st["current_changeset_id"] = "";
  st["current_patchset_id"] = "";
  WriteText(ws / ".tw/state.json", st.dump());
  server().journal().Clear();
  r = TwIn(ws, {"move", "--up", "--json"});
  EXPECT_EQ(Code(r), "stack_entry_not_found");
  EXPECT_NE(r.err.find("no active changeset in workspace"), std::string::npos) << r.err;
  EXPECT_EQ(Calls("ChangesetStackService/GetStack"), 0u);

  // Uncaptured edits.
  st["current_changeset_id"] = x;
  st["current_patchset_id"] = Current(x);
  WriteText(ws / ".tw/state.json", st.dump());
  WriteText(app_ / "x.txt", "edited\n");
  r = TwIn(ws, {"move", "--down"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Run tw modify before moving entries."), std::string::npos) << r.err;
  EXPECT_EQ(Calls("ChangesetStackService/ReparentStackEntry"), 0u);
  EXPECT_EQ(ReadText(app_ / "x.txt"), "edited\n");
}

TEST_F(ShapeE2E, AHalfDoneSwapIsReportedAndTheWorkspaceLeftAlone) {
  std::string tree;
  fs::path ws = Fresh();
  std::string a = Add(ws, "a");
  std::string x = Add(ws, "x");
  // The skip of 1 lets the first reparent call through and fails the second: X is already at the
  // root when putting A onto X fails. That is the 1 call the error has to report.
  server().faults().Add("ChangesetStackService/ReparentStackEntry",
                        testserver::Fault{.code = grpc::StatusCode::UNAVAILABLE, .message = "down", .skip = 1});
  std::string before = ReadText(ws / ".tw/state.json");
  RunResult r = TwIn(ws, {"move", "--down"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the tree was changed by 1 call(s) before this one failed; it now stands as:"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("The workspace and its state were not changed."), std::string::npos) << r.err;
  // A restack after a failed call would replay a tree that is only half rearranged, so none may be
  // sent.
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);
  EXPECT_EQ(ReadText(ws / ".tw/state.json"), before);
  EXPECT_EQ(ReadText(app_ / "x.txt"), "x\n");
  EXPECT_EQ(ReadText(app_ / "a.txt"), "a\n");
}

// P, A, B, C in a chain and D on C; reordered to C, A, B.
TEST_F(ShapeE2E, ReorderMakesTheCallsOfTheNewChain) {
  std::string tree;
  fs::path ws = Fresh();
  std::string p = Add(ws, "p");
  std::string a = Add(ws, "a");
  std::string b = Add(ws, "b");
  std::string c = Add(ws, "c");
  std::string d = Add(ws, "d");
  tree = State(ws)["active_stack_id"];
  server().journal().Clear();
  // C becomes the first of the new chain and takes the order A had under P, so it is read before
  // the command changes it.
  int64_t aOrder = Entry(Tree(tree), a)->sibling_order();
  std::string pPatchset = Current(p);

  RunResult r = TwIn(ws, {"reorder", c, Handle(a), b, "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto calls = Reparents();
  // Seven calls in two passes. The first four put D, C, A and B directly on P, which undoes the
  // old links; the last three build the chain by putting A on C, B on A and D on B. With all of
  // them siblings in between, no call puts an entry under its own descendant.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0], (Call{d, p, pPatchset, 0}));
  EXPECT_EQ(calls[1], (Call{c, p, pPatchset, aOrder}));
  // The 0 for A and B holds only between the passes; calls 4 and 5 place both again.
  EXPECT_EQ(calls[2], (Call{a, p, pPatchset, 0}));
  EXPECT_EQ(calls[3], (Call{b, p, pPatchset, 0}));
  // Only id and parent are compared here, so the parent patchset sent in the second pass is left
  // open by this test.
  EXPECT_EQ((std::vector<std::string>{calls[4].id, calls[4].parent}), (std::vector<std::string>{a, c}));
  EXPECT_EQ(calls[4].order, 1);
  EXPECT_EQ((std::vector<std::string>{calls[5].id, calls[5].parent}), (std::vector<std::string>{b, a}));
  EXPECT_EQ((std::vector<std::string>{calls[6].id, calls[6].parent}), (std::vector<std::string>{d, b}));
  EXPECT_EQ(calls[6].order, 1);
  EXPECT_EQ(LastRequest<api::RestackRequest>("ChangesetStackService/Restack").start_changeset_id(), c);
  EXPECT_EQ(ParentOf(tree, c), p);
  EXPECT_EQ(ParentOf(tree, a), c);
  EXPECT_EQ(ParentOf(tree, b), a);
  EXPECT_EQ(ParentOf(tree, d), b);
  // The workspace stays on D, whose path holds every file still.
  Json j = ParseOut(r.out);
  // D was not named in the command. It follows as the child of the old last entry, and the
  // workspace stays on it.
  EXPECT_EQ(j["active_changeset_id"], d);
  EXPECT_EQ(State(ws)["current_changeset_id"], d);
  for (const char* f : {"p", "a", "b", "c", "d"}) EXPECT_TRUE(fs::exists(app_ / (std::string(f) + ".txt"))) << f;
}

TEST_F(ShapeE2E, ReorderOfSiblingsAndItsRefusals) {
  std::string tree;
  fs::path ws = Fresh();
  std::string p = Add(ws, "p");
  std::string a = Add(ws, "a");
  std::string g = Add(ws, "g");
  std::string b = Add(ws, "b", p);
  std::string l = Add(ws, "l", p);
  tree = State(ws)["active_stack_id"];
  Land(l);
  ASSERT_EQ(TwIn(ws, {"switch", p}).exitCode, 0);
  server().journal().Clear();
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  };
  // The duplicate is found although one argument is an id and the other a handle, so arguments are
  // resolved before they are compared. B and G fail as a subchain because B's parent is P and G's
  // is A, and neither P nor A is in the list: two bases.
  std::vector<Case> cases = {
      {{"reorder", a, g + "x"}, "stack_entry_not_found",
       "changeset \"" + g + "x\" not found in active dependency tree"},
      {{"reorder", a, l}, "invalid_reorder", "changeset \"" + l + "\" is submitted and cannot be reordered"},
      {{"reorder", a, Handle(a)}, "invalid_args", "duplicate changeset \"" + Handle(a) + "\" in reorder list"},
      {{"reorder", b, g}, "invalid_reorder", "changesets to reorder must form a connected subchain with a single base"},
      {{"reorder", a}, "invalid_args", "expected at least 2 argument(s), got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    auto args = c.args;
    args.push_back("--json");
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(Code(r), c.code) << r.err;
    // The whole message is compared, not a part of it, so the changeset has to be quoted exactly
    // as it was typed.
    EXPECT_EQ(ParseOut(r.err)["error"].value("message", ""), c.message) << r.err;
  }
  EXPECT_EQ(Calls("ChangesetStackService/ReparentStackEntry"), 0u);

  // Siblings A and B of P become the chain P, A, B; A takes B's order and
  // A's child G goes onto B.
  int64_t bOrder = Entry(Tree(tree), b)->sibling_order();
  RunResult r = TwIn(ws, {"reorder", a, b});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto calls = Reparents();
  // G, A and B are sent once to undo the old links, then B goes onto A and G onto B. That makes
  // five calls for three entries, as A is already in place after the first pass.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].id, g);
  EXPECT_EQ(calls[1], (Call{a, p, Current(p), bOrder}));
  EXPECT_EQ(calls[2], (Call{b, p, Current(p), 0}));
  EXPECT_EQ(calls[3].id, b);
  EXPECT_EQ(calls[3].parent, a);
  EXPECT_EQ(calls[4].id, g);
  EXPECT_EQ(calls[4].parent, b);
  // The landed L cannot be reordered itself, but as a sibling it does not stop the others and
  // keeps its parent.
  EXPECT_EQ(ParentOf(tree, l), p);
  EXPECT_EQ(State(ws)["current_changeset_id"], p);
  EXPECT_NE(r.out.find("active: " + Handle(p)), std::string::npos) << r.out;
}

TEST_F(ShapeE2E, InsertBelowTheWorkspacesChangesetTakesOnlyTheNewEdits) {
  std::string tree;
  fs::path ws = Fresh();
  std::string b = Add(ws, "b");
  std::string a = Add(ws, "a");
  tree = State(ws)["active_stack_id"];
  server().journal().Clear();
  WriteText(app_ / "n.txt", "n\n");
  RunResult r = TwIn(ws, {"insert", "--base", Handle(b), "-m", "N"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  api::ChangesetStack t = Tree(tree);
  // The plain output gives only a handle, so the new id is found as the one entry that is neither
  // A nor B.
  std::string n;
  for (const auto& e : t.entries()) {
    if (e.changeset_id() != a && e.changeset_id() != b) n = e.changeset_id();
  }
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(r.out, "inserted " + Handle(n) + " patchset 1\n");
  auto update = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  // Compared with B, the workspace also differs in a.txt, but that change belongs to A. A count of
  // 1 shows that only the uncaptured edit went into N.
  ASSERT_EQ(update.file_edits_size(), 1);
  EXPECT_EQ(update.file_edits(0).path(), "/acme/app/n.txt");
  EXPECT_EQ(update.base_patchset_id(), Current(b));
  // A sat on the base and the workspace was on A, so the new entry goes between the two: B, N, A.
  EXPECT_EQ(Reparents(), (std::vector<Call>{{a, n, Current(n), 1}}));
  EXPECT_EQ(LastRequest<api::RestackRequest>("ChangesetStackService/Restack").start_changeset_id(), n);
  EXPECT_EQ(ParentOf(tree, n), b);
  EXPECT_EQ(ParentOf(tree, a), n);
  // The workspace holds N: B's files and the new one, not A's change.
  EXPECT_EQ(State(ws)["current_changeset_id"], n);
  EXPECT_EQ(ReadText(app_ / "n.txt"), "n\n");
  // Neither B nor N changes a.txt, so it has to be back at the content of the tree's base.
  EXPECT_EQ(ReadText(app_ / "a.txt"), "one\n");
  EXPECT_EQ(ReadText(app_ / "b.txt"), "b\n");
}

TEST_F(ShapeE2E, InsertOnAnotherBaseAddsASiblingAndKeepsTheFiles) {
  std::string tree;
  fs::path ws = Fresh();
  std::string b = Add(ws, "b");
  std::string a = Add(ws, "a");
  tree = State(ws)["active_stack_id"];
  // The workspace is put on the base itself. Unlike the insert with the workspace on A, nothing is
  // to be lifted onto the new entry, and A stays where it is.
  ASSERT_EQ(TwIn(ws, {"switch", b}).exitCode, 0);
  server().journal().Clear();
  WriteText(app_ / "n.txt", "n\n");
  RunResult r = TwIn(ws, {"insert", "--base", b, "--title", "N", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseOut(r.out);
  std::string n = j["changeset_id"];
  // The whole object is compared, so a key too many fails the test as much as a missing or wrong
  // one.
  EXPECT_EQ(j, (Json{{"changeset_id", n}, {"patchset_id", Current(n)}, {"patchset_number", 1},
                     {"dependency_id", tree}, {"web_url", "https://web.test/cs/" + Handle(n)}}));
  EXPECT_EQ(Calls("ChangesetStackService/ReparentStackEntry"), 0u);
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);
  EXPECT_EQ(ParentOf(tree, n), b);
  EXPECT_EQ(ParentOf(tree, a), b);
  EXPECT_EQ(State(ws)["current_changeset_id"], n);
  EXPECT_EQ(ReadText(app_ / "n.txt"), "n\n");

  r = TwIn(ws, {"insert", "-m", "N", "--json"});
  EXPECT_EQ(Code(r), "invalid_args");
  EXPECT_NE(r.err.find("insert requires --base"), std::string::npos);
  r = TwIn(ws, {"insert", "--base", b, "--json"});
  EXPECT_NE(r.err.find("insert requires --message"), std::string::npos);
  r = TwIn(ws, {"insert", "--base", "cs_ffffffff", "-m", "N", "--json"});
  EXPECT_EQ(Code(r), "stack_entry_not_found");
  EXPECT_NE(r.err.find("base changeset not found"), std::string::npos);
}

TEST_F(ShapeE2E, DetachMovesTheWorkspaceIntoTheNewTree) {
  std::string tree;
  fs::path ws = Fresh();
  std::string r0 = Add(ws, "r");
  std::string a = Add(ws, "a");
  std::string x = Add(ws, "x");
  tree = State(ws)["active_stack_id"];
  ASSERT_EQ(TwIn(ws, {"switch", r0}).exitCode, 0);
  // A root is refused before the workspace is looked at.
  WriteText(app_ / "r.txt", "edited\n");
  RunResult res = TwIn(ws, {"detach", r0, "--json"});
  EXPECT_EQ(Code(res), "cannot_detach_root");
  // The same edit that did not matter for the root now stops the detach, which fixes the order of
  // the two checks.
  res = TwIn(ws, {"detach", a, "--json"});
  EXPECT_EQ(Code(res), "workspace_dirty");
  EXPECT_EQ(Calls("ChangesetStackService/DetachStackEntry"), 0u);
  // Writes the changeset's own content back, which makes the workspace clean again for the detach
  // that is to succeed.
  WriteText(app_ / "r.txt", "r\n");

  res = TwIn(ws, {"detach", Handle(a), "-m", "side"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  std::string fresh = State(ws)["active_stack_id"];
  EXPECT_NE(fresh, tree);
  EXPECT_EQ(res.out.rfind("detached dependencies: " + fresh + "\n", 0), 0u) << res.out;
  EXPECT_EQ(Tree(fresh).title(), "side");
  // The restack has to run in the new tree and onto that tree's base: A was built on R, which is
  // no longer below it. This is also why r.txt goes from the workspace.
  auto restack = LastRequest<api::RestackRequest>("ChangesetStackService/Restack");
  EXPECT_EQ(restack.stack_id(), fresh);
  EXPECT_EQ(restack.start_changeset_id(), a);
  EXPECT_EQ(restack.target_base_commit_id(), Tree(fresh).base_commit_id());
  EXPECT_EQ(State(ws)["current_changeset_id"], a);
  EXPECT_EQ(State(ws)["current_patchset_id"], Current(a));
  EXPECT_FALSE(fs::exists(app_ / "r.txt"));
  EXPECT_EQ(ReadText(app_ / "a.txt"), "a\n");
  // A detach takes the whole subtree: X is still on A in the new tree, and A is gone from the old
  // one.
  EXPECT_EQ(ParentOf(fresh, x), a);
  EXPECT_EQ(Entry(Tree(tree), a), nullptr);
}

// R with D and C on it, the workspace on C. Detaching D moves the
// workspace onto D in its new tree; the old tree stays reachable by any of
// its changesets or its id, and so does the new one.
TEST_F(ShapeE2E, AfterADetachEveryTreeCanBeSwitchedTo) {
  fs::path ws = Fresh();
  std::string r0 = Add(ws, "r");
  std::string d = Add(ws, "d");
  std::string c = Add(ws, "c", r0);
  std::string tree = State(ws)["active_stack_id"];
  // The files the workspace holds, the last one the current changeset's
  // own edit (what tw status shows).
  auto holds = [&](const std::vector<std::string>& names) {
    for (const char* n : {"r", "d", "c"}) {
      bool want = std::find(names.begin(), names.end(), n) != names.end();
      EXPECT_EQ(fs::exists(app_ / (std::string(n) + ".txt")), want) << n;
    }
    RunResult st = TwIn(ws, {"status", "--json"});
    EXPECT_EQ(ParseOut(st)["changed_paths"], Json::array({"/acme/app/" + names.back() + ".txt"})) << st.Describe();
  };
  // The patchset is compared with the server's at the time of the call, so after a modify this
  // also shows that state.json took up the new one.
  auto on = [&](const std::string& treeID, const std::string& id) {
    EXPECT_EQ(State(ws)["active_stack_id"], treeID);
    EXPECT_EQ(State(ws)["current_changeset_id"], id);
    EXPECT_EQ(State(ws)["current_patchset_id"], Current(id));
  };

  RunResult res = TwIn(ws, {"detach", Handle(d), "-m", "D tree"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  std::string fresh = State(ws)["active_stack_id"];
  on(fresh, d);
  holds({"d"});

  // Back onto C by its handle: the old tree is active again.
  res = TwIn(ws, {"switch", Handle(c)});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(res.out, "active: " + Handle(c) + "\n");
  on(tree, c);
  holds({"r", "c"});
  res = TwIn(ws, {"deps", "--json"});
  EXPECT_EQ(ParseOut(res)["dependency_id"], tree) << res.Describe();

  // Each tree by its id: the new one's active entry.
  res = TwIn(ws, {"switch", fresh, "--json"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(ParseOut(res)["dependency_id"], fresh);
  on(fresh, d);
  holds({"d"});

  // Edits not captured stop a move to another tree as to any entry.
  WriteText(app_ / "d.txt", "d edited\n");
  res = TwIn(ws, {"switch", Handle(r0), "--json"});
  EXPECT_EQ(Code(res), "workspace_dirty") << res.Describe();
  on(fresh, d);
  WriteText(app_ / "d.txt", "d\n");
  res = TwIn(ws, {"switch", "stk_nothing"});
  EXPECT_EQ(res.exitCode, 1) << res.Describe();
  EXPECT_EQ(res.err, "changeset not found\nhint: Run tw deps to inspect available changesets.\n");

  // Work goes on in the old tree after the way back.
  ASSERT_EQ(TwIn(ws, {"switch", Handle(r0)}).exitCode, 0);
  on(tree, r0);
  holds({"r"});
  ASSERT_EQ(TwIn(ws, {"up", Handle(c)}).exitCode, 0);
  WriteText(app_ / "c.txt", "c again\n");
  res = TwIn(ws, {"modify"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  on(tree, c);
}

// The tree printed after a shape edit names the changeset the workspace is
// on as active, not the one the server's record last named (B, the last
// one added).
TEST_F(ShapeE2E, AShapeEditShowsTheWorkspacesChangesetAsActive) {
  fs::path ws = Fresh();
  Add(ws, "r");
  std::string a = Add(ws, "x");
  std::string b = Add(ws, "y");
  // Sets up the difference the test needs: the server names B as active, while the move below
  // takes the workspace to A.
  ASSERT_EQ(Tree(State(ws)["active_stack_id"]).active_entry_id(), b);
  RunResult res = TwIn(ws, {"move", Handle(a), "--onto", "root"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(State(ws)["current_changeset_id"], a);
  // The line breaks on both sides make this match a whole line, not part of a longer one.
  EXPECT_NE(res.out.find("\nactive: " + Handle(a) + "\n"), std::string::npos) << res.out;
  res = TwIn(ws, {"move", Handle(a), "--onto", "root", "--order", "2", "--json"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(ParseOut(res)["active_changeset_id"], a);
}

TEST_F(ShapeE2E, ADetachAnswerWithoutTheNewTreeFails) {
  std::string tree;
  fs::path ws = Fresh();
  Add(ws, "r");
  std::string a = Add(ws, "a");
  // Has the server answer the detach without the new tree, so the command has no tree to restack
  // or to record in state.json.
  Control("changeset.stack_behaviour", Json{{"detach_without_tree", true}});
  std::string before = ReadText(ws / ".tw/state.json");
  RunResult r = TwIn(ws, {"detach", a, "--json"});
  EXPECT_EQ(Code(r), "detach_failed");
  EXPECT_NE(r.err.find("detach did not return a detached dependency tree"), std::string::npos);
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);
  // state.json is compared byte for byte, so the workspace still names the tree it was on before.
  EXPECT_EQ(ReadText(ws / ".tw/state.json"), before);
}

}  // namespace
}  // namespace tw::e2e
