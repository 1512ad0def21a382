// tw skill: the built-in agent skill document (SKILL.md), printed or
// installed into the skill folders of coding agents. onboard installs it too.
#ifndef TW_DIAGNOSTICS_SKILL_H_
#define TW_DIAGNOSTICS_SKILL_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::diagnostics {

inline constexpr std::string_view kSkillName = "tarnwick";

// The document, written out unchanged.
const std::string& skillDocument();

struct skillInstallResult {
  std::string Skill;
  std::vector<std::string> Installed;  // full paths, in installation order

  static std::vector<std::string> JSONFields() { return {"skill", "installed"}; }
  Json ToJSON() const;
};

// The skill folders for a target: auto (or empty) detects the agents' folders
// under the home (only .agents/skills with `project`), a harness name picks
// one, anything else is a folder path (relative ones from the working
// folder).
Result<std::vector<std::string>> resolveSkillTargetDirs(const cli::Runner& r, const std::string& target,
                                                         bool project);
// Writes <folder>/tarnwick/SKILL.md into every folder the target resolves
// to, atomically, never through a link at <folder>/tarnwick. The first
// failure ends it; files written before it stay.
Result<skillInstallResult> installSkill(const cli::Runner& r, const std::string& target, bool project);

// The `skill` group with `print` and `install`.
std::unique_ptr<cli::Command> skillCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::diagnostics

#endif  // TW_DIAGNOSTICS_SKILL_H_
