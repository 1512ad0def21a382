/*
 * Reduces a list of check runs to one per check name. The repeated-field overload only collects
 * pointers into its input and passes them on; the pointer overload keeps the current winner of
 * each name in a map and copies the winners out at the end, so the result does not depend on the
 * input's lifetime.
 */
#include "checkrun/latest_runs.h"

#include <map>
#include <string>

namespace tw::checkrun {

namespace v1 = tarnwick::core::v1;

std::vector<v1::CheckRun> LatestPatchsetCheckRuns(const std::vector<const v1::CheckRun*>& runs,
                                                  std::string_view patchsetID) {
  std::map<std::string, const v1::CheckRun*> latest;  // ordered by name in byte order
  for (const v1::CheckRun* run : runs) {
    if (run == nullptr) continue;
    if (!patchsetID.empty() && run->patchset_id() != patchsetID) continue;
    auto [it, added] = latest.emplace(run->check_name(), run);
    if (added) continue;
    const v1::CheckRun* have = it->second;
    // Both comparisons are strict, so on a full tie the run seen first stays.
    if (run->attempt() > have->attempt() ||
        (run->attempt() == have->attempt() && run->created_at() > have->created_at())) {
      it->second = run;
    }
  }
  std::vector<v1::CheckRun> out;
  out.reserve(latest.size());
  for (const auto& [name, run] : latest) out.push_back(*run);
  return out;
}

std::vector<v1::CheckRun> LatestPatchsetCheckRuns(const google::protobuf::RepeatedPtrField<v1::CheckRun>& runs,
                                                  std::string_view patchsetID) {
  std::vector<const v1::CheckRun*> ptrs;
  ptrs.reserve(runs.size());
  for (const auto& r : runs) ptrs.push_back(&r);
  return LatestPatchsetCheckRuns(ptrs, patchsetID);
}

}  // namespace tw::checkrun
