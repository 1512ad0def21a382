// tw version: the build information as text or JSON.
#include "buildinfo/build_info.h"
#include "cli/command.h"
#include "cli/frame_commands.h"
#include "cli/output.h"
#include "cli/schema_meta.h"
#include "cli/validators.h"

namespace tw::cli {
namespace {

// Prints the build information in one of two forms that share a single versionOutput value. The
// run function copies the build data into it and passes WriteSchemaOutput both the JSON and a
// callback that writes the text form. The factory at the end ties this to a command that takes no
// arguments.
struct versionOutput {
  std::string Version, Commit, BuildDate, Compiler;
  bool Dirty = false;

  Json ToJSON() const {
    JSONObject o;
    o.Add("version", Version);
    o.AddOmitEmpty("commit", Commit);
    o.AddOmitEmpty("build_date", BuildDate);
    o.Add("compiler", Compiler);
    o.Add("dirty", Dirty);
    return std::move(o).Build();
  }
  // Keep these names in step with the keys ToJSON adds; commit and build_date are listed although
  // they are left out when empty.
  static std::vector<std::string> JSONMembers() { return {"version", "commit", "build_date", "compiler", "dirty"}; }
};

Err runVersion(const Context& ctx, const Runner& r, const Options& opts, const VersionUpdateLineFunc& updateLine) {
  const BuildInfo& b = cliVersionInfo();
  versionOutput v{b.version, b.commit, b.buildDate, b.compiler, b.dirty};
  return WriteSchemaOutput(r.out(), opts, v.ToJSON(), [&]() -> Err {
    auto& out = r.out();
    out << "tw version " << v.Version << "\n";
    if (!v.Commit.empty()) out << "commit: " << v.Commit << "\n";
    if (!v.BuildDate.empty()) out << "built: " << v.BuildDate << "\n";
    out << "compiler: " << v.Compiler << "\n";
    if (v.Dirty) out << "dirty: true\n";
    // The update line exists only in the text form; the JSON has no member for it.
    if (updateLine) out << updateLine(ctx, r, v.Version);
    return {};
  });
}

}  // namespace

std::unique_ptr<Command> versionCommand(const Runner& r, Options* opts, VersionUpdateLineFunc updateLine) {
  auto cmd = std::make_unique<Command>("version", "Print CLI version information");
  cmd->Args = NoArgs("tw version [--format text|json] [--json]");
  WithSchemaOutputFields(cmd.get(), versionOutput::JSONMembers());
  // The runner is copied but opts stays a pointer, read when the command runs. It must outlive the
  // command, and values set after this factory returns are still seen.
  cmd->Run = [r, opts, updateLine](const Context& ctx, Command&, const std::vector<std::string>&) {
    return runVersion(ctx, r, *opts, updateLine);
  };
  return cmd;
}

}  // namespace tw::cli
