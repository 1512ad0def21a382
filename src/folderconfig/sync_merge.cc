// The merge-rule decision for one sync conflict.
#include "folderconfig/sync_merge.h"

namespace tw::mergerules {

Result<SyncMergeDecision> DecideSyncMerge(const SyncConflict& c) {
  using Kind = SyncMergeDecision::Kind;
  auto strategy = Lookup(c.path, c.readRuleFile);
  if (!strategy.ok()) return strategy.error();
  SyncMergeDecision d;
  if (!strategy->has_value()) return d;
  const std::string& s = **strategy;
  if (s == kOurs) {
    d.kind = Kind::KeepLocal;
  } else if (s == kNewest) {
    d.kind = c.inRemote ? Kind::TakeRemote : Kind::DeleteRemote;
  } else if (s == kUnion) {
    // Added on both sides, or deleted on one: nothing to take a union of.
    if (!c.inBase || !c.inLocal || !c.inRemote) return d;
    std::optional<std::string> sides[3];
    const ReadSideFunc* reads[3] = {&c.readBase, &c.readLocal, &c.readRemote};
    for (int i = 0; i < 3; ++i) {
      if (!*reads[i]) return d;
      auto bytes = (*reads[i])();
      if (!bytes.ok()) return bytes.error();
      if (!bytes->has_value()) return d;
      sides[i] = std::move(*bytes);
    }
    d.kind = Kind::Merged;
    d.data = MergeUnion(*sides[0], *sides[1], *sides[2]);
    d.mode = c.localMode != 0 ? c.localMode : 0100644;
  }
  return d;
}

}  // namespace tw::mergerules
