// Model records to API messages.
#include "server/convert.h"

namespace tw::testserver {

// Copies a slice record field by field into protobuf messages; the overload for the full message
// fills its nested definition through the other one. List entries are appended, not replaced, so
// both expect a fresh or cleared message.
void ToProto(const Slice& s, tarnwick::core::v1::SliceDefinition* d) {
  d->set_slice_id(s.id);
  d->set_version(s.version);
  for (const auto& p : s.includedPaths) d->add_included_paths(p);
  d->set_visibility(s.visibility);
  d->set_required_approvals(s.requiredApprovals);
  for (const auto& c : s.requiredChecks) d->add_required_checks(c);
  d->set_required_human_approvals(s.requiredHumanApprovals);
  d->set_approvers(s.approvers);
}

void ToProto(const Slice& s, tarnwick::core::v1::Slice* out) {
  out->set_id(s.id);
  out->mutable_ref()->set_account(s.account);
  out->mutable_ref()->set_slice(s.name);
  ToProto(s, out->mutable_definition());
  out->set_definition_hash(s.definitionHash);
  // The singular id and name carry the first entry of lists that also go out whole below; with an
  // empty list the field stays unset.
  if (!s.ciDaemonIds.empty()) out->set_ci_daemon_id(s.ciDaemonIds.front());
  if (!s.ciDaemonNames.empty()) out->set_ci_daemon_name(s.ciDaemonNames.front());
  out->set_archived(s.archived);
  for (const auto& f : s.formerNames) out->add_former_names(f);
  out->set_description(s.description);
  out->set_merge_on_submit(s.mergeOnSubmit);
  out->set_created_at(s.createdAt);
  out->set_last_activity_at(s.lastActivityAt);
  for (const auto& id : s.ciDaemonIds) out->add_ci_daemon_ids(id);
  for (const auto& n : s.ciDaemonNames) out->add_ci_daemon_names(n);
}

}  // namespace tw::testserver
