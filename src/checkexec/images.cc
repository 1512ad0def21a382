/*
 * Finds or builds the images that checks run in, and removes older ones. ensureBuiltImage and
 * prepareContainerImage each fill a cachedImageBuild and hand it to buildCachedContainerImage,
 * which locks the tag, asks the runtime for it and builds only when that fails. A build that fails
 * or times out is returned as a RunResult inside the outcome; errors are kept for what goes wrong
 * around it, such as an invalid tag or a missing build folder. After a successful build the
 * afterBuild hook prunes images with the same label, sparing the new tag.
 */
#include "checkexec/images.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "checkexec/capped_log.h"
#include "checkexec/isolation.h"
#include "checkexec/settings_internal.h"
#include "checks/validators.h"
#include "keylock/keylock.h"
#include "store/content_hash.h"

namespace tw::checkexec {
namespace {

// Applied per family, since the family is part of the label. Setup images all share one label, so
// kLeaveSetup is a limit across every base image and command list.
constexpr size_t kLeaveBuilt = 2;
constexpr size_t kLeaveSetup = 8;
constexpr auto kPruneLimit = std::chrono::seconds(60);

// One lock per image tag for the whole process.
keylock::Locker& imageLocks() {
  // Created on first use, which C++ makes safe between threads. Both kinds of image share it.
  static keylock::Locker locks;
  return locks;
}

// Runs fn when the scope ends, on whichever return path. The guard has to be built in place, as a
// copy would run fn a second time, and fn must not throw, because destructors are noexcept by
// default.
template <class F>
struct onReturn {
  F fn;
  ~onReturn() { fn(); }
};
template <class F>
onReturn(F) -> onReturn<F>;

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A fresh folder in the temporary folder named by the pattern, its "*"
// replaced by random text.
Result<std::string> makeTempDir(const std::string& pattern) {
  std::string dir = setting("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  std::string name = pattern;
  size_t star = name.rfind('*');
  // mkdtemp needs the six X at the very end, so a "*" is replaced only as the last character;
  // otherwise they are appended. "tarnwick-ci-build-*" under /tmp becomes
  // "/tmp/tarnwick-ci-build-XXXXXX".
  if (star != std::string::npos && star + 1 == name.size()) {
    name.replace(star, 1, "XXXXXX");
  } else {
    name += "XXXXXX";
  }
  std::string tmpl = CleanPath(dir + "/" + name);
  // Rewrites the X in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return SysError("mkdtemp", tmpl);
  return tmpl;
}

// Shapes a failed build like the result of a check. The exit code -1 cannot be mistaken for one
// returned by a command.
RunResult failedBuild(std::string summary, std::string log, int64_t ms) {
  RunResult r;
  r.Status = "errored";
  r.ExitCode = -1;
  r.Summary = std::move(summary);
  r.Log = std::move(log);
  r.SetupMs = ms;
  return r;
}

// Best effort: if the listing fails, nothing is removed and nothing is reported. The one time
// limit covers the listing and all the removals after it.
void pruneLabel(const std::string& runtimePath, const std::string& label, size_t leave, const std::string& keep) {
  // Its own limit: a prune follows a build whose caller may be gone.
  auto [ctx, cancel] = Context::Background().WithTimeout(kPruneLimit);
  ProcessOptions o;
  // The creation time stands first in each line because pruneCandidates sorts whole lines as text.
  o.argv = {runtimePath, "image", "ls", "--filter", "label=" + label, "--format",
            "{{.CreatedAt}}\t{{.Repository}}:{{.Tag}}"};
  o.env = containerClientEnv();
  o.err = Stdio::Null;
  auto listed = RunProcess(o, ctx);
  if (!listed || !listed->status.Success()) return;
  pruneImageListing(ctx, runtimePath, listed->out, leave, keep);
}

}  // namespace

// Sorts newest first, passes over the first `leave` lines and returns the usable references among
// the rest. With leave 2 and lines dated 05, 04, 03 and 02, the last two are candidates. Lines are
// counted before filtering, so an untagged image among the newest takes up a place.
std::vector<std::string> pruneCandidates(const std::string& listing, size_t leave, const std::string& keep) {
  std::string text = TrimSpace(listing);
  if (text.empty()) return {};
  std::vector<std::string> lines = Split(text, "\n");
  std::sort(lines.begin(), lines.end(), std::greater<>());
  std::vector<std::string> out;
  for (size_t i = leave; i < lines.size(); ++i) {
    size_t tab = lines[i].find('\t');
    if (tab == std::string::npos) continue;
    std::string ref = TrimSpace(std::string_view(lines[i]).substr(tab + 1));
    // Without a repository or a tag there is no reference to remove the image by.
    if (ref.empty() || HasSuffix(ref, ":<none>") || HasPrefix(ref, "<none>:")) continue;
    // ValidateImageRef returns an error for a bad reference, so a true value here means skip.
    if (checks::ValidateImageRef(ref)) continue;
    // The image just built stays whatever its creation time sorts as (local
    // times around a clock change do not sort in time order).
    if (!keep.empty() && (ref == keep || ref == "localhost/" + keep)) continue;
    out.push_back(std::move(ref));
  }
  return out;
}

void pruneImageListing(const Context& ctx, const std::string& runtimePath, const std::string& listing, size_t leave,
                       const std::string& keep) {
  // Removal is not forced, so the runtime can refuse an image that a container still uses. The
  // result is ignored and the loop goes on to the next one.
  for (const auto& ref : pruneCandidates(listing, leave, keep)) {
    ProcessOptions o;
    o.argv = {runtimePath, "image", "rm", "--", ref};
    o.env = containerClientEnv();
    o.out = o.err = Stdio::Null;
    (void)RunProcess(o, ctx);
  }
}

void pruneBuiltImages(const RuntimeInfo& rt, const std::string& family, const std::string& keep) {
  pruneLabel(rt.Path, "io.tarnwick.ci.family=" + family, kLeaveBuilt, keep);
}

void pruneSetupImages(const std::string& runtimePath, const std::string& keep) {
  pruneLabel(runtimePath, "io.tarnwick.ci.setup=1", kLeaveSetup, keep);
}

// The lock is held from the probe to the end of the build. A second caller for the same tag
// therefore waits, and its own probe then finds the new image instead of building it again.
Result<imageBuildOutcome> buildCachedContainerImage(const Context& ctx, const cachedImageBuild& req) {
  if (Err e = checks::ValidateImageRef(req.tag)) return e;
  auto release = imageLocks().LockContext(ctx, req.tag);
  if (!release) return release.error();
  // Declared before removeDir and so destroyed after it: the build folder is gone before the next
  // caller for this tag goes on.
  onReturn unlock{[&] { (*release)(); }};

  {
    // A runtime that never answers the probe gets the probe limit, then a
    // build.
    auto [pctx, cancel] = ctx.WithTimeout(waits().probeTimeout);
    ProcessOptions o;
    o.argv = {req.runtimePath, "image", "inspect", "--", req.tag};
    o.env = containerClientEnv();
    o.out = o.err = Stdio::Null;
    auto probe = RunProcess(o, pctx);
    // Only a clean exit counts as a hit. An absent image, a probe that could not start and one
    // that timed out all lead to a build.
    if (probe && probe->status.Success()) return imageBuildOutcome{0, true, std::nullopt};
  }

  auto dir = makeTempDir(req.tempPattern);
  if (!dir) return Wrap(dir.error(), req.errPrefix);
  // Set up right after the folder is made, so a failing prepare cleans up too. The error code
  // overload keeps remove_all from throwing inside a destructor.
  onReturn removeDir{[&] {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  }};
  // "-" makes the runtime read the Dockerfile from standard input, which goes with stdinText;
  // prepare replaces it with a path.
  std::string dockerfileArg = "-";
  if (req.prepare) {
    auto arg = req.prepare(*dir);
    if (!arg) return arg.error();
    dockerfileArg = std::move(*arg);
  }

  Clock::duration timeout = req.timeout > Clock::duration::zero() ? req.timeout
                                                                   : Clock::duration(kDefaultImageBuildTimeout);
  auto [dctx, cancel] = ctx.WithTimeout(timeout);
  cappedBuffer log;
  StreamedRunOptions o;
  o.process.argv = {req.runtimePath, "build", "--label", req.label, "-t", req.tag, "-f", dockerfileArg};
  if (HostNetwork()) o.process.argv.push_back("--network=host");
  o.process.argv.push_back(*dir);
  o.process.env = containerClientEnv();
  // Gives the build a process group of its own, so that stop can end the client's children with it
  // and leave this process's group alone.
  o.process.newProcessGroup = true;
  if (req.stdinText) {
    o.process.in = Stdio::Pipe;
    o.process.input = *req.stdinText;
  }
  // Holds a reference to log, which therefore has to outlive RunStreamed.
  o.output = [&log](std::string_view b) { log.Write(b); };
  o.stop = [](Process& p) { (void)killProcessGroup(&p); };
  o.waitDelay = waits().waitDelay;
  auto started = Clock::now();
  auto run = RunStreamed(o, dctx);
  int64_t ms = millisSince(started);

  Err ended = dctx.Error();
  std::string why;
  // The deadline is tested first, because a build stopped by it also ends with a failing status
  // and would otherwise be reported as an ordinary exit. Cancellation is tested after success, so
  // a build that finished is kept even if the caller has gone.
  if (ended && ended.Is(DeadlineExceeded())) {
    why = fmt::format("{} timed out after {}", req.subject, FormatDuration(timeout));
  } else if (run && run->status.Success()) {
    // Still under the tag's lock, and only after a fresh build; a cached image or a failed build
    // prunes nothing.
    if (req.afterBuild) req.afterBuild();
    return imageBuildOutcome{ms, false, std::nullopt};
  } else if (ended) {
    why = fmt::format("{} failed: {}", req.subject, ended.Text());
  } else if (run) {
    why = fmt::format("{} failed: exit {}", req.subject, run->status.code);
  } else {
    why = fmt::format("{} failed: {}", req.subject, run.error().Text());
  }
  return imageBuildOutcome{ms, false, failedBuild(why, log.String(), ms)};
}

Result<builtImageOutcome> ensureBuiltImage(const Context& ctx, const RuntimeInfo& rt, const builtImage& img,
                                           Clock::duration timeout) {
  cachedImageBuild req;
  req.runtimePath = rt.Path;
  req.tag = img.Tag;
  req.label = "io.tarnwick.ci.family=" + img.Family;
  req.timeout = timeout;
  req.tempPattern = "tarnwick-ci-build-*";
  req.errPrefix = "create build context";
  req.subject = "image build";
  // The lambdas hold references to the arguments, which works because buildCachedContainerImage
  // calls them before it returns.
  req.prepare = [&img](const std::string& dir) -> Result<std::string> {
    if (Err e = copyContext(img.root, dir, img.files, &img.digests)) return e;
    // Points into the copy, so the build reads the Dockerfile from the same folder as its other
    // inputs.
    return JoinPath(dir, img.dockerfile);
  };
  req.afterBuild = [&rt, &img] { pruneBuiltImages(rt, img.Family, img.Tag); };
  auto out = buildCachedContainerImage(ctx, req);
  if (!out) return out.error();
  builtImageOutcome r;
  r.ms = out->ms;
  r.cached = out->cached;
  // A failed build leaves the note empty; its summary and log are in `failed`.
  if (out->failed) {
    r.failed = std::move(out->failed);
  } else if (out->cached) {
    r.note = "using image " + img.Tag + ", built earlier from the same Dockerfile and inputs";
  } else {
    r.note = fmt::format("built image {} in {}; later runs reuse it until the Dockerfile or its inputs change", img.Tag,
                         FormatDuration(std::chrono::milliseconds(out->ms)));
  }
  return r;
}

// Both inputs are validated before they are joined, since each becomes part of a Dockerfile line.
// {"a", "b"} gives a FROM line followed by "RUN a" and "RUN b".
Result<std::string> setupDockerfile(const std::string& baseImage, const std::vector<std::string>& setup) {
  if (Err e = checks::ValidateImageRef(baseImage)) return Wrap(e, "setup base image");
  if (Err e = checks::ValidateSetupCommands(setup)) return Wrap(e, "setup commands");
  std::string text = "FROM " + baseImage + "\n";
  for (const auto& cmd : setup) text += "RUN " + cmd + "\n";
  return text;
}

// Hashes the base reference and the commands in order, so swapping two commands gives another tag,
// just as it gives another Dockerfile. A change to this format makes existing setup images
// unfindable and has them built again.
std::string preparedImageTag(const std::string& baseImage, const std::vector<std::string>& setup) {
  store::Sha256 h;
  h.Write(baseImage);
  h.Write("\n");
  h.Write(Join(setup, "\n"));
  auto sum = h.Sum();
  return "tarnwick-ci/" + store::HexEncode(sum.data(), sum.size()).substr(0, 24);
}

Result<setupImageOutcome> prepareContainerImage(const Context& ctx, const std::string& runtimePath,
                                                const std::string& baseImage, const std::vector<std::string>& setup,
                                                Clock::duration timeout) {
  // Comes first so that invalid input is refused before a tag is computed or the runtime is
  // called.
  auto dockerfile = setupDockerfile(baseImage, setup);
  if (!dockerfile) return dockerfile.error();
  cachedImageBuild req;
  req.runtimePath = runtimePath;
  req.tag = preparedImageTag(baseImage, setup);
  req.label = "io.tarnwick.ci.setup=1";
  req.timeout = timeout;
  req.tempPattern = "tarnwick-ci-context-*";
  req.errPrefix = "create setup build context";
  req.subject = "setup";
  // No prepare is set, so the context folder stays empty and the Dockerfile goes in through
  // standard input.
  req.stdinText = *dockerfile;
  std::string tag = req.tag;
  req.afterBuild = [runtimePath, tag] { pruneSetupImages(runtimePath, tag); };
  auto out = buildCachedContainerImage(ctx, req);
  if (!out) return out.error();
  // The tag is filled in even when the build failed, so callers have to look at `failed` before
  // using it.
  return setupImageOutcome{tag, out->ms, out->cached, std::move(out->failed)};
}

}  // namespace tw::checkexec
