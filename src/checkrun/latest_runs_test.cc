/*
 * Passes one mixed list of runs to the pointer overload and compares the surviving ids, in order,
 * for a known patchset, for none and for an unknown one.
 */
#include "checkrun/latest_runs.h"

#include <gtest/gtest.h>

namespace tw::checkrun {
namespace {

namespace v1 = tarnwick::core::v1;

v1::CheckRun run(const std::string& id, const std::string& name, const std::string& ps, int attempt,
                 const std::string& created) {
  v1::CheckRun r;
  r.set_id(id);
  r.set_check_name(name);
  r.set_patchset_id(ps);
  r.set_attempt(attempt);
  r.set_created_at(created);
  return r;
}

TEST(LatestPatchsetCheckRuns, HighestAttemptThenLaterCreationPerCheckSortedByName) {
  // For ps1, b2 beats b1 on attempt although b1 was created later, while a1 and a2 tie on attempt
  // 1 and a2 wins by its later time. "Zed" comes first because upper case sorts before lower case
  // in byte order.
  std::vector<v1::CheckRun> runs = {
      run("a1", "lint", "ps1", 1, "2026-01-01T00:00:03Z"), run("b2", "build", "ps1", 2, "2026-01-01T00:00:01Z"),
      run("b1", "build", "ps1", 1, "2026-01-01T00:00:09Z"), run("a2", "lint", "ps1", 1, "2026-01-01T00:00:04Z"),
      run("o1", "build", "ps0", 7, "2026-01-01T00:00:09Z"), run("c1", "Zed", "ps1", 1, "")};
  std::vector<const v1::CheckRun*> ptrs;
  for (const auto& r : runs) ptrs.push_back(&r);
  ptrs.insert(ptrs.begin() + 2, nullptr);
  auto ids = [](const std::vector<v1::CheckRun>& got) {
    std::vector<std::string> out;
    for (const auto& r : got) out.push_back(r.id());
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"c1", "b2", "a2"}), ids(LatestPatchsetCheckRuns(ptrs, "ps1")));
  // Without a patchset every run counts.
  EXPECT_EQ((std::vector<std::string>{"c1", "o1", "a2"}), ids(LatestPatchsetCheckRuns(ptrs, "")));
  EXPECT_TRUE(LatestPatchsetCheckRuns(ptrs, "ps9").empty());
}

}  // namespace
}  // namespace tw::checkrun
