/*
 * Builds parsed records by hand, runs them through the converters and checks the messages, so no
 * parser is involved. The automations test works on a shared sample, the others write their
 * records inline. They look at what a plain field copy could get wrong: null records, optional
 * parts that must stay absent, durations cut to milliseconds, the order of bindings and rules, and
 * independence from the source record.
 */
#include "configvalidate/convert.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "proto/config/v1/automations.pb.h"
#include "proto/config/v1/checks.pb.h"
#include "proto/config/v1/merge.pb.h"
#include "proto/config/v1/owners.pb.h"

namespace tw::configvalidate {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;

// Returned by value, so a test may change its own copy. "deploy" fills the nested parts, while
// "plain" sets just an action, to show that the optional parts stay absent.
automationspec::File sampleAutomations() {
  automationspec::File f;
  automationspec::Automation& a = f.Automations["deploy"];
  a.Description = "ship it";
  a.On = {"push", "manual"};
  // Listed out of order on purpose: the converted list must begin with ALPHA and end with ZED.
  a.SecretBindings = {{"ZED", "z"}, {"ALPHA", "a"}, {"MID", "m"}};
  a.Secrets = {"a", "m", "z"};
  a.Inputs["env"] = {.Type = "choice", .Description = "where", .Required = true, .Default = "", .HasDefault = true,
                     .Options = {"dev", "prod"}, .Pattern = ""};
  // Present but without any setting, which tests that presence is carried over apart from content.
  a.Manual = automationspec::ManualPolicy{};
  a.Timeout = 5min;
  a.Retry = 2;
  a.Action.Kind = "steps";
  automationspec::StepSpec s;
  s.ID = "step-3";
  s.If = "always";
  // Not a whole number of milliseconds, so the message must hold 1 and not 2.
  s.Timeout = 1500us;
  s.Action.Kind = "bash";
  automationspec::BashAction bash;
  bash.Run = "make";
  bash.Cache = {{.Key = "k", .RestoreKeys = {"r"}, .Paths = {"p"}}};
  s.Action.Bash = bash;
  a.Action.Steps.push_back(s);
  f.Automations["plain"].Action.Kind = "worker";
  f.Automations["plain"].Action.Worker = "w.js";
  return f;
}

TEST(ConvertTest, Automations) {
  EXPECT_EQ(AutomationsToProto(nullptr), nullptr);
  automationspec::File f = sampleAutomations();
  auto p = AutomationsToProto(&f);
  ASSERT_NE(p, nullptr);
  // The sample never sets a version, so this 1 is the record's initial value copied through.
  EXPECT_EQ(p->version(), 1);
  const auto& a = p->automations().at("deploy");
  ASSERT_EQ(a.secret_bindings_size(), 3);
  EXPECT_EQ(a.secret_bindings(0).slot(), "ALPHA");
  EXPECT_EQ(a.secret_bindings(2).slot(), "ZED");
  EXPECT_EQ(a.secret_bindings(2).secret(), "z");
  EXPECT_TRUE(a.has_manual());
  EXPECT_EQ(a.manual().roles_size(), 0);
  EXPECT_EQ(a.timeout_ms(), 300000);
  EXPECT_EQ(a.retry(), 2);
  EXPECT_TRUE(a.inputs().at("env").has_default());
  EXPECT_EQ(a.inputs().at("env").options_size(), 2);
  ASSERT_EQ(a.action().steps_size(), 1);
  EXPECT_EQ(a.action().steps(0).id(), "step-3");
  EXPECT_EQ(a.action().steps(0).if_condition(), "always");
  EXPECT_EQ(a.action().steps(0).timeout_ms(), 1);
  EXPECT_EQ(a.action().steps(0).action().bash().cache(0).restore_keys(0), "r");
  const auto& plain = p->automations().at("plain");
  EXPECT_FALSE(plain.has_manual());
  // Every automation gets an action message, but the parts within it exist only where the record
  // has them.
  EXPECT_TRUE(plain.has_action());
  EXPECT_FALSE(plain.action().has_bash());
  EXPECT_EQ(plain.action().worker(), "w.js");

  // Twice gives equal messages that share nothing with the record.
  auto again = AutomationsToProto(&f);
  // Compares field by field and matches map entries by key, so the order in which the maps store
  // them has no effect.
  EXPECT_TRUE(MessageDifferencer::Equals(*p, *again));
  // The record now has three triggers. The message made earlier must still have two, which fails
  // if it refers to the record instead of copying it.
  f.Automations["deploy"].On.push_back("call");
  EXPECT_EQ(p->automations().at("deploy").on_size(), 2);
}

TEST(ConvertTest, Checks) {
  EXPECT_EQ(ChecksToProto(nullptr), nullptr);
  checks::File f;
  f.Defaults.StartedBy = "patchset";
  checks::Check c;
  c.Run = "go test";
  c.Build = checks::Build{.Context = ".", .Dockerfile = "Dockerfile", .Inputs = {"go.mod"}, .Timeout = 1500us};
  c.Env = {{"A", "1"}};
  c.WorkingDir = ".";
  f.Checks["unit"] = c;
  f.Services["db"] = {.Image = "postgres", .Env = {}, .Ready = "pg_isready", .ReadyTimeout = 2s, .Memory = ""};
  // "bad" is named only in the problems and not in Checks, so the count further down must be 0.
  f.Problems.push_back({"bad", "nope"});
  auto p = ChecksToProto(&f);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->has_defaults());
  EXPECT_EQ(p->defaults().started_by(), "patchset");
  EXPECT_FALSE(p->defaults().has_build());
  EXPECT_EQ(p->defaults().image(), "");
  const auto& unit = p->checks().at("unit");
  EXPECT_EQ(unit.build().timeout_ms(), 1);
  EXPECT_EQ(unit.build().inputs(0), "go.mod");
  EXPECT_EQ(unit.env().at("A"), "1");
  EXPECT_EQ(p->services().at("db").ready_timeout_ms(), 2000);
  EXPECT_EQ(p->checks().count("bad"), 0u);

  // An empty record still gives a defaults message, though no checks.
  checks::File bare;
  auto q = ChecksToProto(&bare);
  EXPECT_TRUE(q->has_defaults());
  EXPECT_EQ(q->checks_size(), 0);
}

TEST(ConvertTest, OwnersAndMerge) {
  EXPECT_EQ(OwnersToProto(nullptr), nullptr);
  EXPECT_EQ(MergeToProto(nullptr), nullptr);
  // The two numbers are Require and then RequireHuman, so the second rule asks for 3 and 2.
  owners::File o{"/acme", {{{"a"}, {"x"}, 1, 0}, {{"b", "c"}, {"y", "z"}, 3, 2}}};
  auto op = OwnersToProto(&o);
  EXPECT_EQ(op->version(), 1);
  EXPECT_EQ(op->dir(), "/acme");
  ASSERT_EQ(op->owners_size(), 2);
  EXPECT_EQ(op->owners(0).require(), 1);
  EXPECT_EQ(op->owners(1).require_human(), 2);
  EXPECT_EQ(op->owners(1).paths_size(), 2);

  // The last name differs from the first only in its capital, and must be kept as a rule with an
  // unspecified strategy.
  mergerules::File m{"/acme", {{{"a"}, "union"}, {{"b"}, "ours"}, {{"c"}, "newest"}, {{"d"}, "Union"}}};
  auto mp = MergeToProto(&m);
  ASSERT_EQ(mp->rules_size(), 4);
  EXPECT_EQ(mp->rules(0).merge(), tarnwick::config::v1::MERGE_STRATEGY_UNION);
  EXPECT_EQ(mp->rules(1).merge(), tarnwick::config::v1::MERGE_STRATEGY_OURS);
  EXPECT_EQ(mp->rules(2).merge(), tarnwick::config::v1::MERGE_STRATEGY_NEWEST);
  EXPECT_EQ(mp->rules(3).merge(), tarnwick::config::v1::MERGE_STRATEGY_UNSPECIFIED);
  mergerules::File none{"/", {}};
  EXPECT_EQ(MergeToProto(&none)->rules_size(), 0);
}

}  // namespace
}  // namespace tw::configvalidate
