// Check images: an image built from a check's Dockerfile and inputs, and a
// setup image of setup commands on top of a base image, both tagged by
// their content so that an image is built only when no image of that tag
// exists. Builds of one tag in one process are serialised by a lock on the
// tag; a fresh build prunes older images of the same kind.
#ifndef TW_CHECKEXEC_IMAGES_H_
#define TW_CHECKEXEC_IMAGES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "checkexec/build_context.h"
#include "checkexec/runner.h"
#include "checkexec/runtime.h"

namespace tw::checkexec {

// One inspect-or-build request.
struct cachedImageBuild {
  std::string runtimePath;
  std::string tag;
  std::string label;  // key=value
  Clock::duration timeout{0};  // zero or less: 30 minutes
  std::string tempPattern;  // a "*" in it becomes random text
  std::string errPrefix;
  std::string subject;  // "image build" or "setup"
  std::optional<std::string> stdinText;
  // Fills the empty temporary folder and returns the Dockerfile argument;
  // unset: the argument is "-".
  std::function<Result<std::string>(const std::string& dir)> prepare;
  std::function<void()> afterBuild;
};

// What an inspect-or-build ended with when it is no error.
struct imageBuildOutcome {
  int64_t ms = 0;
  bool cached = false;
  // The build command failed or timed out.
  std::optional<RunResult> failed;
};

inline constexpr std::chrono::minutes kDefaultImageBuildTimeout{30};

Result<imageBuildOutcome> buildCachedContainerImage(const Context& ctx, const cachedImageBuild& req);

struct builtImageOutcome {
  int64_t ms = 0;
  bool cached = false;
  std::string note;
  std::optional<RunResult> failed;
};
// Inspects the built image's tag and builds it from a copy of its inputs
// when missing.
Result<builtImageOutcome> ensureBuiltImage(const Context& ctx, const RuntimeInfo& rt, const builtImage& img,
                                           Clock::duration timeout);

struct setupImageOutcome {
  std::string tag;
  int64_t ms = 0;
  bool cached = false;
  std::optional<RunResult> failed;
};
// The setup image of the commands on top of the base image, built from
// standard input when missing.
Result<setupImageOutcome> prepareContainerImage(const Context& ctx, const std::string& runtimePath,
                                                const std::string& baseImage, const std::vector<std::string>& setup,
                                                Clock::duration timeout);

Result<std::string> setupDockerfile(const std::string& baseImage, const std::vector<std::string>& setup);
std::string preparedImageTag(const std::string& baseImage, const std::vector<std::string>& setup);

// Prunes of both kinds: the newest `leave` images with the label stay, the
// tag just built (`keep`) always stays. None reports anything.
void pruneBuiltImages(const RuntimeInfo& rt, const std::string& family, const std::string& keep);
void pruneSetupImages(const std::string& runtimePath, const std::string& keep);
void pruneImageListing(const Context& ctx, const std::string& runtimePath, const std::string& listing, size_t leave,
                       const std::string& keep);
// The references of a listing ("<created>\t<repository>:<tag>" lines) that
// a prune removes, newest lines first.
std::vector<std::string> pruneCandidates(const std::string& listing, size_t leave, const std::string& keep);

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_IMAGES_H_
