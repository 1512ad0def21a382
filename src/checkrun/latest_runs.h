// The latest run of each check of a patchset, as every view of a
// changeset's checks shows them (status, the submission's progress, the
// agent tools).
#ifndef TW_CHECKRUN_LATEST_RUNS_H_
#define TW_CHECKRUN_LATEST_RUNS_H_

#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/core/v1/check.pb.h"

namespace tw::checkrun {

// Absent entries are skipped; with a patchset id only its runs count; of
// each check name the run with the highest attempt wins, on equal attempts
// the one whose created_at text compares greater. Sorted by check name.
std::vector<tarnwick::core::v1::CheckRun> LatestPatchsetCheckRuns(
    const std::vector<const tarnwick::core::v1::CheckRun*>& runs, std::string_view patchsetID);
std::vector<tarnwick::core::v1::CheckRun> LatestPatchsetCheckRuns(
    const google::protobuf::RepeatedPtrField<tarnwick::core::v1::CheckRun>& runs, std::string_view patchsetID);

}  // namespace tw::checkrun

#endif  // TW_CHECKRUN_LATEST_RUNS_H_
