// Conversion of parsed automations, checks, owners and merge files into the
// configuration schema.
#include "configvalidate/convert.h"

#include <chrono>

#include "proto/config/v1/automations.pb.h"
#include "proto/config/v1/checks.pb.h"
#include "proto/config/v1/merge.pb.h"
#include "proto/config/v1/owners.pb.h"

namespace tw::configvalidate {
namespace {

// Whole milliseconds; the remainder is dropped.
int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Appends to what the field already holds and never clears it, so converting into a message that
// was filled before would double its lists. The order of the strings is kept.
void copyList(const std::vector<std::string>& from, google::protobuf::RepeatedPtrField<std::string>* to) {
  for (const std::string& s : from) to->Add(std::string(s));
}

// Assigns by key, so an entry already there is overwritten. The order of the std::map is lost,
// since a protobuf map promises none.
void copyMap(const std::map<std::string, std::string>& from, google::protobuf::Map<std::string, std::string>* to) {
  for (const auto& [k, v] : from) (*to)[k] = v;
}

}  // namespace

// A repeated field keeps the order in which it is filled, so slots ZED, ALPHA and MID come out as
// ALPHA, MID, ZED however the record was written.
void secretBindingsToProto(const std::map<std::string, std::string>& bindings,
                           google::protobuf::RepeatedPtrField<cfgpb::SecretBinding>* out) {
  // std::map walks its keys in ascending byte order.
  for (const auto& [slot, secret] : bindings) {
    cfgpb::SecretBinding* b = out->Add();
    b->set_slot(slot);
    b->set_secret(secret);
  }
}

// Null in gives null out. Otherwise the caller owns the new message, which holds copies of all
// strings and can outlive the record.
std::unique_ptr<cfgpb::BashAction> bashActionToProto(const automationspec::BashAction* b) {
  if (b == nullptr) return nullptr;
  auto out = std::make_unique<cfgpb::BashAction>();
  out->set_run(b->Run);
  out->set_script(b->Script);
  out->set_runtime(b->Runtime);
  out->set_size(b->Size);
  out->set_checkout(b->Checkout);
  copyList(b->Include, out->mutable_include());
  out->set_working_dir(b->WorkingDir);
  copyMap(b->Env, out->mutable_env());
  for (const automationspec::BashCacheSpec& c : b->Cache) {
    cfgpb::BashCacheSpec* spec = out->add_cache();
    spec->set_key(c.Key);
    copyList(c.RestoreKeys, spec->mutable_restore_keys());
    copyList(c.Paths, spec->mutable_paths());
  }
  copyList(b->RunsOn, out->mutable_runs_on());
  return out;
}

// Copies each part that the record holds, whatever Kind says; Kind itself travels as plain text
// and selects nothing here. Calls stepToProto for its steps, which calls back for the action of
// each step, so the depth of the recursion is the nesting depth of the record.
void actionToProto(const automationspec::Action& a, cfgpb::Action* out) {
  out->set_kind(a.Kind);
  // Calling mutable_http() is enough to mark the part as present, even if nothing is then set. It
  // must stay inside the condition, or has_http() would be true for an action without one.
  if (a.HTTP) {
    cfgpb::HttpAction* h = out->mutable_http();
    h->set_url(a.HTTP->URL);
    copyMap(a.HTTP->Headers, h->mutable_headers());
    h->set_sign(a.HTTP->Sign);
    h->set_wait_for_callback(a.HTTP->WaitForCallback);
  }
  out->set_worker(a.Worker);
  copyList(a.Check, out->mutable_check());
  // release() gives the message up and set_allocated_bash makes the parent its owner, so it is
  // neither copied nor freed twice.
  if (a.Bash) out->set_allocated_bash(bashActionToProto(&*a.Bash).release());
  if (a.Uses) {
    cfgpb::UsesAction* u = out->mutable_uses();
    u->set_ref(a.Uses->Ref);
    copyMap(a.Uses->With, u->mutable_with());
  }
  // Steps are filled in place in their new elements, so step i of the message is step i of the
  // record.
  for (const automationspec::StepSpec& s : a.Steps) stepToProto(s, out->add_steps());
}

void stepToProto(const automationspec::StepSpec& s, cfgpb::Step* out) {
  out->set_id(s.ID);
  out->set_name(s.Name);
  out->set_if_condition(s.If);
  copyList(s.Secrets, out->mutable_secrets());
  secretBindingsToProto(s.SecretBindings, out->mutable_secret_bindings());
  copyList(s.Reveal, out->mutable_reveal());
  copyList(s.Network, out->mutable_network());
  out->set_egress(s.Egress);
  // Cut to whole milliseconds: 1500us gives 1, and anything shorter than 1ms gives 0. The explicit
  // flag is copied from the record and not worked out from this number.
  out->set_timeout_ms(millis(s.Timeout));
  out->set_timeout_explicit(s.TimeoutExplicit);
  // Always marks the action as present, even when the record's action is empty.
  actionToProto(s.Action, out->mutable_action());
}

void automationToProto(const automationspec::Automation& a, cfgpb::Automation* out) {
  out->set_description(a.Description);
  copyList(a.On, out->mutable_on());
  copyList(a.Paths, out->mutable_paths());
  copyList(a.Changes, out->mutable_changes());
  copyList(a.Refs, out->mutable_refs());
  for (const auto& [name, in] : a.Inputs) {
    // Indexing the map inserts an empty entry under the name and returns a reference to it, which
    // is then filled in place.
    cfgpb::InputSpec& spec = (*out->mutable_inputs())[name];
    spec.set_type(in.Type);
    spec.set_description(in.Description);
    spec.set_required(in.Required);
    // An empty default value alone is ambiguous: with has_default true it is a default that
    // happens to be empty, with false there is none. The two must be copied together.
    spec.set_default_value(in.Default);
    spec.set_has_default(in.HasDefault);
    copyList(in.Options, spec.mutable_options());
    spec.set_pattern(in.Pattern);
  }
  // A policy with no roles and no flags still yields a message, so has_manual() tells an empty
  // policy from a missing one.
  if (a.Manual) {
    cfgpb::ManualPolicy* m = out->mutable_manual();
    copyList(a.Manual->Roles, m->mutable_roles());
    m->set_require_human(a.Manual->RequireHuman);
    m->set_confirm(a.Manual->Confirm);
  }
  copyList(a.Secrets, out->mutable_secrets());
  secretBindingsToProto(a.SecretBindings, out->mutable_secret_bindings());
  copyList(a.Reveal, out->mutable_reveal());
  copyList(a.Network, out->mutable_network());
  out->set_egress(a.Egress);
  copyList(a.Checks, out->mutable_checks());
  out->set_concurrency(a.Concurrency);
  out->set_concurrency_group(a.ConcurrencyGroup);
  out->set_timeout_ms(millis(a.Timeout));
  out->set_timeout_explicit(a.TimeoutExplicit);
  out->set_retry(static_cast<int32_t>(a.Retry));
  actionToProto(a.Action, out->mutable_action());
}

// Gives null for a null record. Otherwise each automation is built directly in its map entry under
// the name it has in the record, and the caller owns the whole tree.
std::unique_ptr<cfgpb::AutomationsFile> AutomationsToProto(const automationspec::File* f) {
  if (f == nullptr) return nullptr;
  auto out = std::make_unique<cfgpb::AutomationsFile>();
  out->set_version(static_cast<int32_t>(f->Version));
  for (const auto& [name, a] : f->Automations) automationToProto(a, &(*out->mutable_automations())[name]);
  return out;
}

std::unique_ptr<cfgpb::BuildSpec> buildToProto(const checks::Build* b) {
  if (b == nullptr) return nullptr;
  auto out = std::make_unique<cfgpb::BuildSpec>();
  out->set_context(b->Context);
  out->set_dockerfile(b->Dockerfile);
  copyList(b->Inputs, out->mutable_inputs());
  out->set_timeout_ms(millis(b->Timeout));
  return out;
}

void checkDefaultsToProto(const checks::Defaults& d, cfgpb::CheckDefaults* out) {
  out->set_image(d.Image);
  // Without a build the field stays unset, so has_build() is false. An empty message here would
  // look like a build with empty settings.
  if (d.Build) out->set_allocated_build(buildToProto(&*d.Build).release());
  copyList(d.Setup, out->mutable_setup());
  copyList(d.Cache, out->mutable_cache());
  out->set_timeout_ms(millis(d.Timeout));
  copyMap(d.Env, out->mutable_env());
  out->set_network(d.Network);
  out->set_memory(d.Memory);
  out->set_cpus(d.CPUs);
  out->set_started_by(d.StartedBy);
  out->set_required(d.Required);
}

// Copies only what the check itself holds. Nothing is filled in from the defaults, so an image the
// check does not name stays empty in the message.
void checkToProto(const checks::Check& c, cfgpb::Check* out) {
  out->set_description(c.Description);
  out->set_run(c.Run);
  out->set_image(c.Image);
  if (c.Build) out->set_allocated_build(buildToProto(&*c.Build).release());
  copyList(c.Setup, out->mutable_setup());
  copyList(c.Services, out->mutable_services());
  copyList(c.Cache, out->mutable_cache());
  copyList(c.Paths, out->mutable_paths());
  copyList(c.Include, out->mutable_include());
  out->set_working_dir(c.WorkingDir);
  copyMap(c.Env, out->mutable_env());
  out->set_network(c.Network);
  out->set_memory(c.Memory);
  out->set_cpus(c.CPUs);
  out->set_timeout_ms(millis(c.Timeout));
  out->set_started_by(c.StartedBy);
  out->set_required(c.Required);
}

// Converts the defaults, checks and services. The record's Problems are not carried over, so a
// name that occurs only there does not show up among the checks.
std::unique_ptr<cfgpb::ChecksFile> ChecksToProto(const checks::File* f) {
  if (f == nullptr) return nullptr;
  auto out = std::make_unique<cfgpb::ChecksFile>();
  out->set_version(static_cast<int32_t>(f->Version));
  // Done without a condition, so has_defaults() is true even for an empty record.
  checkDefaultsToProto(f->Defaults, out->mutable_defaults());
  for (const auto& [name, c] : f->Checks) checkToProto(c, &(*out->mutable_checks())[name]);
  for (const auto& [name, s] : f->Services) {
    cfgpb::ServiceSpec& spec = (*out->mutable_services())[name];
    spec.set_image(s.Image);
    copyMap(s.Env, spec.mutable_env());
    spec.set_ready(s.Ready);
    spec.set_ready_timeout_ms(millis(s.ReadyTimeout));
    spec.set_memory(s.Memory);
  }
  return out;
}

std::unique_ptr<cfgpb::OwnersFile> OwnersToProto(const owners::File* f) {
  if (f == nullptr) return nullptr;
  auto out = std::make_unique<cfgpb::OwnersFile>();
  // Written as a constant, whereas the automations and checks files copy the version from their
  // records.
  out->set_version(1);
  out->set_dir(f->Dir);
  for (const owners::Rule& r : f->Rules) {
    // One message rule per record rule, in the same order, so an index into one list fits the
    // other.
    cfgpb::OwnerRule* rule = out->add_owners();
    copyList(r.Paths, rule->mutable_paths());
    copyList(r.Owners, rule->mutable_owners());
    // The parser keeps the counts within 32 bits.
    rule->set_require(static_cast<int32_t>(r.Require));
    rule->set_require_human(static_cast<int32_t>(r.RequireHuman));
  }
  return out;
}

std::unique_ptr<cfgpb::MergeFile> MergeToProto(const mergerules::File* f) {
  if (f == nullptr) return nullptr;
  auto out = std::make_unique<cfgpb::MergeFile>();
  out->set_version(1);
  out->set_dir(f->Dir);
  for (const mergerules::Rule& r : f->Rules) {
    cfgpb::MergeRule* rule = out->add_rules();
    copyList(r.Paths, rule->mutable_paths());
    // Stands when no name below matches. The comparison is exact, so "Union" with a capital stays
    // unspecified; the rule is added all the same and the number of rules does not change.
    cfgpb::MergeStrategy s = cfgpb::MERGE_STRATEGY_UNSPECIFIED;
    if (r.Strategy == mergerules::kUnion) s = cfgpb::MERGE_STRATEGY_UNION;
    if (r.Strategy == mergerules::kNewest) s = cfgpb::MERGE_STRATEGY_NEWEST;
    if (r.Strategy == mergerules::kOurs) s = cfgpb::MERGE_STRATEGY_OURS;
    rule->set_merge(s);
  }
  return out;
}

}  // namespace tw::configvalidate
