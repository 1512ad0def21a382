// tw upgrade: reports whether a newer release exists and installs the latest
// one, or a chosen one, over this program or another copy.
#include "selfupdate/upgrade_cmd.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/signal_watch.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "buildinfo/build_info.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/test_wait.h"
#include "cli/validators.h"
#include "selfupdate/install.h"
#include "selfupdate/release.h"
#include "selfupdate/update_check.h"

namespace tw::selfupdate {
namespace {

using namespace std::chrono_literals;

struct upgradeOutput {
  std::string Current, Latest, Target, Path;
  bool Upgraded = false, UpToDate = false;
  // The latest release is a pre-release that was not asked for (text only).
  bool PreReleaseOnly = false;

  Json ToJSON() const {
    JSONObject o;
    o.Add("current", Current);
    o.Add("latest", Latest);
    o.Add("target", Target);
    o.AddOmitEmpty("path", Path);
    o.Add("upgraded", Upgraded);
    o.Add("up_to_date", UpToDate);
    return std::move(o).Build();
  }
};

struct upgradeFlags {
  bool check = false, force = false;
  std::string version, path;
};

// A self-update error reaches the user as the frame's coded error.
Err asFrameError(const Err& e) {
  if (auto* s = e.As<selfupdate::Error>()) {
    tw::Error out(s->Code, s->Message, s->Hint);
    out.Cause = e;
    return Err(std::move(out));
  }
  return e;
}

// `v` is a final release of `other`'s numbers or newer ones: a pre-release
// `other` has nothing to offer it.
bool finalAtLeast(std::string_view v, std::string_view other) {
  auto a = ParseVersion(v), b = ParseVersion(other);
  if (!a) return false;
  return NewerVersion(v, other) || (b && *a == *b && !IsPreRelease(v));
}

Err writeUpgrade(const cli::Runner& r, const cli::Options& opts, const upgradeOutput& rep, bool checkOnly,
                 bool versionGiven) {
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, rep.ToJSON());
  if (opts.Quiet) return {};
  auto& out = r.out();
  if (rep.Upgraded) {
    const char* action = SameVersion(rep.Current, rep.Target)     ? "reinstalled"
                         : NewerVersion(rep.Current, rep.Target) ? "downgraded"
                                                                  : "upgraded";
    out << action << " tw " << TerminalSafeLine(rep.Current) << " -> " << rep.Target << " ("
        << TerminalSafeLine(rep.Path) << ")\n";
  } else if (checkOnly && versionGiven) {
    // --check with --version: about the named tag, and the latest besides.
    if (rep.UpToDate) {
      out << "tw " << TerminalSafeLine(rep.Current) << " is installed, the same as " << rep.Target << "\n";
    } else {
      out << "tw " << TerminalSafeLine(rep.Current) << " is installed; " << rep.Target
          << " can be installed with tw upgrade --version " << rep.Target << "\n";
    }
    if (!rep.Latest.empty() && rep.Latest != rep.Target) out << "the latest release is " << rep.Latest << "\n";
  } else if (rep.PreReleaseOnly && !finalAtLeast(rep.Current, rep.Latest)) {
    out << "tw " << TerminalSafeLine(rep.Current) << " is installed; the latest release " << rep.Latest
        << " is a pre-release, installed only when asked for: tw upgrade --version " << rep.Latest << "\n";
  } else if (checkOnly && rep.UpToDate) {
    out << "tw " << TerminalSafeLine(rep.Current) << " is the latest release\n";
  } else if (checkOnly) {
    out << "tw " << TerminalSafeLine(rep.Current) << " is installed; " << rep.Latest << " is available. Run "
        << upgradeInstruction() << ".\n";
  } else {
    out << "tw " << TerminalSafeLine(rep.Current) << " is already installed\n";
  }
  out.flush();
  return {};
}

// Ctrl-C or SIGTERM stopped the upgrade; the temporary program is gone and
// what it started was stopped with it.
Err interrupted(const std::string& target) {
  tw::Error e("interrupted", "tw upgrade was stopped; " + target + " was not replaced",
              "Run tw upgrade again when you are ready.");
  e.Cause = Canceled();
  return Err(std::move(e));
}

// The program an upgrade may replace: this tw, or with --path a regular
// file that answers as tw. Its version.
Result<std::string> targetVersion(const Context& ctx, const std::string& target, bool pathGiven) {
  if (!pathGiven) return cliVersionInfo().version;
  auto v = TWProgramVersion(ctx, target);
  if (v) return v;
  if (ctx.Done()) return v.error();
  return Err(tw::Error("not_a_tw_program",
                       fmt::format("{} is not a tw program ({}), so tw upgrade does not replace it", target,
                                   v.error().Text()),
                       "Pass the path of an installed tw with --path, or leave --path out to upgrade this one."));
}

Err runUpgrade(const Context& ctxIn, const cli::Runner& r, const cli::Options& opts, const upgradeFlags& f) {
  // Ctrl-C or SIGTERM ends the run through its context, so that the
  // temporary program is removed and what it started is stopped (the watch
  // is made first: it is undone last).
  auto [stoppable, stop] = ctxIn.WithCancel();
  SignalWatch signals(stop);
  auto [ctx, cancel] = stoppable.WithTimeout(300s);
  struct Release {
    Context::CancelFunc fn;
    ~Release() { fn(); }
  } release{cancel};

  std::string version = TrimSpace(f.version);
  if (!version.empty()) {
    if (Err e = ValidateReleaseTag(version)) {
      return Err(tw::Error("invalid_version", fmt::format("invalid release version {}: {}", GoQuote(version), e.Text()),
                           "Pass a release tag such as v0.4.0."));
    }
  }
  std::string base = DownloadBase();
  auto baseURL = ValidateReleaseBaseURL(base);
  if (!baseURL) {
    return Err(tw::Error("invalid_download_base",
                         fmt::format("invalid release download base {}: {}", GoQuote(base), baseURL.error().Text()),
                         "Use an https:// release base URL."));
  }
  // Each answer's head must end within 30 s (test runs shorten that, to no
  // less than a second).
  auto headLimit = std::max<std::chrono::nanoseconds>(
      1s, std::chrono::duration_cast<std::chrono::nanoseconds>(30s * cli::testWaitScale(r)));
  HttpClient client = NewReleaseHTTPClient(*baseURL, 120s, headLimit);
  auto target = ResolveBinaryTarget(f.path);
  if (!target) return target.error();
  const bool pathGiven = !TrimSpace(f.path).empty();
  // One upgrade of a program at a time, from before its version is read
  // until the new one is in place.
  std::optional<UniqueFd> lock;
  if (!f.check) {
    struct stat st {};
    if (::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto held = LockUpgradeTarget(*target);
      if (!held) return held.error();
      lock = std::move(*held);
    }
  }
  auto current = targetVersion(ctx, *target, pathGiven);
  if (!current) return stoppable.Done() ? interrupted(*target) : current.error();

  // With --version the lookup only fills the report: a site whose latest
  // link is down must not stop an install of a named release.
  std::string latest;
  auto found = LatestReleaseTag(ctx, client, base);
  if (found) {
    latest = *found;
  } else if (stoppable.Done()) {
    return interrupted(*target);
  } else if (version.empty()) {
    return Err(tw::Error("release_lookup_failed", "could not find the latest release: " + found.error().Text(),
                         "Check your network, or pass --version <tag>."));
  }

  upgradeOutput rep;
  rep.Current = *current;
  rep.Latest = latest;
  rep.Target = version.empty() ? latest : version;
  rep.Path = *target;
  // A pre-release is installed only when --version names it: the latest
  // being one leaves the installed program as it is.
  rep.PreReleaseOnly = version.empty() && IsPreRelease(latest) && !SameVersion(rep.Current, latest);
  rep.UpToDate = SameVersion(rep.Current, rep.Target) || (version.empty() && NewerVersion(rep.Current, latest)) ||
                 rep.PreReleaseOnly;
  if (f.check || (rep.UpToDate && !f.force) || rep.PreReleaseOnly) {
    return writeUpgrade(r, opts, rep, f.check, !version.empty());
  }

  std::string slashed = *target;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.find("/Cellar/tarnwick/") != std::string::npos) {
    return Err(tw::Error("installed_by_homebrew",
                         "this tw was installed with Homebrew (" + *target + "), which tw no longer supports",
                         "Homebrew no longer gets tw releases: run brew uninstall tarnwick, then curl -fsSL " +
                             releaseSettings().installScriptURL + " | sh"));
  }
  if (Err e = InstallRelease(ctx, client, base, rep.Target, *target, releaseSettings().upgradeKey, stoppable,
                             lock ? lock->get() : -1)) {
    if (stoppable.Done()) return interrupted(*target);
    return asFrameError(e);
  }
  rep.Upgraded = true;
  rep.UpToDate = !latest.empty() && SameVersion(rep.Target, latest);
  return writeUpgrade(r, opts, rep, false, !version.empty());
}

}  // namespace

std::unique_ptr<cli::Command> upgradeCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("upgrade", "Upgrade tw to the latest release (or --version)");
  cmd->Long = "Download the latest tw release for this platform from " + releaseSettings().downloadBase +
              ", check it against the release checksums, and replace this tw with it. --check only reports whether "
              "a newer release exists.";
  cmd->Args = cli::NoArgs("tw upgrade [--check] [--version <tag>] [--force]");
  auto f = std::make_shared<upgradeFlags>();
  cmd->Flags().Bool("check", "", false, "only report the installed and latest versions", &f->check);
  cmd->Flags().Bool("force", "", false, "reinstall even if the version is already installed", &f->force);
  cmd->Flags().String("version", "", "", "release tag to install, such as v0.4.0 (default: the latest)", &f->version);
  cmd->Flags().String("path", "", "", "tw binary to replace (default: this one)", &f->path);
  cmd->Run = [r, opts, f](const Context& ctx, cli::Command&, const std::vector<std::string>&) {
    cli::Options o = *opts;
    return runUpgrade(ctx, r, o, *f);
  };
  return cmd;
}

}  // namespace tw::selfupdate
