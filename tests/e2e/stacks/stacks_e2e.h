// Shared setup of the dependency-tree end-to-end tests: the changeset
// fixture (alice, acme:app, a checkout holding a.txt and b.txt) and helpers
// that create entries through the real binary and read the server's trees.
#ifndef TW_TESTS_E2E_STACKS_STACKS_E2E_H_
#define TW_TESTS_E2E_STACKS_STACKS_E2E_H_

#include <string>
#include <vector>

#include "../changesets/changesets_e2e.h"
#include "server/test_server.h"

namespace tw::e2e {

class StacksE2E : public ChangesetsE2E {
 protected:
  // tw create with the arguments (and --json); the new changeset's id.
  std::string Create(const fs::path& ws, std::vector<std::string> args) {
    args.insert(args.begin(), "create");
    args.push_back("--json");
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    auto j = ParseJSON(r.out);
    return j && j->is_object() ? j->value("changeset_id", std::string()) : std::string();
  }
  // A copy of the server's tree.
  api::ChangesetStack Tree(const std::string& id) {
    auto lock = server().model().Acquire();
    api::ChangesetStack* st = testserver::FindStack(server().model(), id);
    return st ? *st : api::ChangesetStack();
  }
  Json State(const fs::path& ws) { return ReadJSON(ws / ".tw/state.json"); }
  // Lands a changeset as a submission would; returns its commit.
  std::string Land(const std::string& id) {
    auto lock = server().model().Acquire();
    api::Changeset* cs = Changeset(id);
    EXPECT_NE(cs, nullptr);
    if (cs == nullptr) return {};
    testserver::PublishChangeset(server(), *cs);
    EXPECT_EQ(cs->status(), "submitted");
    return cs->commit_id();
  }
  static std::string Handle(const std::string& id) { return id.substr(3, 10); }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_STACKS_STACKS_E2E_H_
