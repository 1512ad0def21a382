// Fetching one changeset or one dependency tree: the reads every family that
// works on changesets starts with.
#ifndef TW_WORKSPACE_CHANGESET_FETCH_H_
#define TW_WORKSPACE_CHANGESET_FETCH_H_

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "proto/core/v1/changeset.pb.h"
#include "rpc/conn.h"

namespace tw::workspace {

// GetChangeset over an open connection; `ctx` carries the bearer token.
// `id` is sent as given (an id, a handle or a landed commit id).
Result<tarnwick::core::v1::Changeset> getChangeset(const Context& ctx, const rpc::Conn& conn, const std::string& id);

// GetStack over an open connection; `ctx` carries the bearer token. The
// tree read is noted (below).
Result<tarnwick::core::v1::ChangesetStack> getStack(const Context& ctx, const rpc::Conn& conn,
                                                    const std::string& id);

// Notes the tree as this process now knows it: the metadata commit that
// next writes a state.json naming it also writes it to the tree cache
// (wsmeta::MetadataCommit), so every move leaves the cache on the tree it
// moved onto.
void noteDependencyTree(const tarnwick::core::v1::ChangesetStack& tree);

// One changeset over a connection of its own: dials the configured server
// with the runner's dialing rules, sends GetChangeset with the
// configuration's token and closes the connection whatever the outcome.
Result<tarnwick::core::v1::Changeset> getChangeset(const cli::Runner& r, const Context& ctx, const std::string& id,
                                                   const cli::UserConfig& cfg);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_CHANGESET_FETCH_H_
