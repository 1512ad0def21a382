// Parsed configuration records into their schema messages: pure functions
// that copy every list and map, give an absent message for an absent record,
// and never fail.
#ifndef TW_CONFIGVALIDATE_CONVERT_H_
#define TW_CONFIGVALIDATE_CONVERT_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automationspec/automation_file.h"
#include "checks/checks_file.h"
#include "folderconfig/merge_rules.h"
#include "folderconfig/owners.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace tarnwick::config::v1 {
class Action;
class AutomationsFile;
class Automation;
class BashAction;
class BuildSpec;
class Check;
class CheckDefaults;
class ChecksFile;
class MergeFile;
class OwnersFile;
class SecretBinding;
class Step;
}  // namespace tarnwick::config::v1

namespace tw::configvalidate {

namespace cfgpb = tarnwick::config::v1;

std::unique_ptr<cfgpb::AutomationsFile> AutomationsToProto(const automationspec::File* f);
std::unique_ptr<cfgpb::ChecksFile> ChecksToProto(const checks::File* f);
std::unique_ptr<cfgpb::OwnersFile> OwnersToProto(const owners::File* f);
std::unique_ptr<cfgpb::MergeFile> MergeToProto(const mergerules::File* f);

// The pieces behind them.
void automationToProto(const automationspec::Automation& a, cfgpb::Automation* out);
// One binding per slot, in ascending byte order of the slots.
void secretBindingsToProto(const std::map<std::string, std::string>& bindings,
                           google::protobuf::RepeatedPtrField<cfgpb::SecretBinding>* out);
void actionToProto(const automationspec::Action& a, cfgpb::Action* out);
std::unique_ptr<cfgpb::BashAction> bashActionToProto(const automationspec::BashAction* b);
void stepToProto(const automationspec::StepSpec& s, cfgpb::Step* out);
void checkDefaultsToProto(const checks::Defaults& d, cfgpb::CheckDefaults* out);
void checkToProto(const checks::Check& c, cfgpb::Check* out);
std::unique_ptr<cfgpb::BuildSpec> buildToProto(const checks::Build* b);

}  // namespace tw::configvalidate

#endif  // TW_CONFIGVALIDATE_CONVERT_H_
