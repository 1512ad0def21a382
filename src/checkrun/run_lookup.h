// Finding check runs on the server: the latest run of each check on a
// changeset's current patchset, and the one run a check name, the last
// segment of one, or a run id stands for.
#ifndef TW_CHECKRUN_RUN_LOOKUP_H_
#define TW_CHECKRUN_RUN_LOOKUP_H_

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "cli/user_config.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/check.pb.h"
#include "rpc/conn.h"

namespace tw::checkrun {

struct latestRuns {
  tarnwick::core::v1::Changeset changeset;
  std::vector<tarnwick::core::v1::CheckRun> runs;  // by check name
};

// The changeset a text names (blank: the workspace's current one) and the
// latest run of each check on its current patchset.
Result<latestRuns> latestCheckRuns(cli::Session& s, const std::string& changeset);

// A key starting with "run_" is fetched by id (the changeset is not used);
// otherwise the latest run whose check name, or its last segment after a
// "/", equals the key: ambiguous_check or check_not_found when not exactly
// one does.
Result<tarnwick::core::v1::CheckRun> resolveCheckRun(cli::Session& s, const std::string& changeset,
                                                     const std::string& key);

// The same over an open connection; `ctx` gets the configuration's token.
Result<tarnwick::core::v1::CheckRun> resolveCheckRun(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                                     const std::string& changeset, const std::string& key,
                                                     const cli::UserConfig& cfg);

}  // namespace tw::checkrun

#endif  // TW_CHECKRUN_RUN_LOOKUP_H_
