// Image build contexts: the paths a check's image build names, cleaned and
// confined to the context folder, the inputs collected and hashed into the
// image's tag and family, and the copy of exactly those inputs into the
// folder handed to the container runtime. Every file access inside the
// context and the copy goes through a root-confined handle.
#ifndef TW_CHECKEXEC_BUILD_CONTEXT_H_
#define TW_CHECKEXEC_BUILD_CONTEXT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "checks/plan.h"
#include "workspace/confined.h"

namespace tw::checkexec {

// What one input hashed to: its kind ("link", "exec" or "file") and the
// SHA-256 of its link target or bytes, in lowercase hexadecimal.
struct contextEntryDigest {
  std::string kind;
  std::string digest;
  bool operator==(const contextEntryDigest&) const = default;
};

// The resolved image of a check's build.
struct builtImage {
  std::string Tag;     // "tarnwick-ci/build-<family>:<24 digits of the content hash>"
  std::string Family;  // 16 digits
  std::vector<std::string> files;  // cleaned context-relative inputs, byte order
  // What each of `files` hashed to, in the same order: the copy refuses an
  // input that no longer matches.
  std::vector<contextEntryDigest> digests;
  std::string dockerfile;  // cleaned context-relative path
  std::string root;        // the context folder on disk, links resolved
};

// A Dockerfile or input path cleaned relative to the build context: no
// control characters, not blank, not absolute, no ".." segment and nothing
// that cleans to above the context; "." only when allowDot. Messages quote
// the path as written.
Result<std::string> cleanContextRel(std::string_view path, bool allowDot);

// 16 lowercase hexadecimal digits naming a build by its scope, its context
// folder (a logical path) and its Dockerfile's place, never its content.
std::string builtImageFamily(std::string_view scope, std::string_view contextDir, std::string_view dockerfile);

// Collects, confines and hashes the build's inputs under the workspace root.
// Reads the context folder; changes nothing.
Result<builtImage> resolveBuiltImage(const std::string& workspaceRoot, std::string_view scope,
                                     const std::optional<checks::ImageBuild>& build);

// The kind and digest of one link or regular file of the context.
Result<contextEntryDigest> hashContextEntry(const workspace::ConfinedRoot& ctx, const std::string& contextDir,
                                            std::string_view path);
// Every folder above path is a real folder (no link, no file).
Err ensureRealDirParents(const workspace::ConfinedRoot& h, std::string_view path);
// The target of the link at path, when it is valid and stays inside.
Result<std::string> validateConfinedSymlink(const workspace::ConfinedRoot& ctx, const std::string& contextDir,
                                            std::string_view path);

// Copies the listed inputs from the source folder into the (empty)
// destination. With `expect` (parallel to paths), each copied input is
// hashed as it is copied and must match.
Err copyContext(const std::string& source, const std::string& dest, const std::vector<std::string>& paths,
                const std::vector<contextEntryDigest>* expect = nullptr);
// Copies one input; `digest`, when given, receives what was copied.
Err copyContextEntry(const workspace::ConfinedRoot& src, const std::string& srcDir,
                     const workspace::ConfinedRoot& dst, const std::string& dstDir, std::string_view path,
                     contextEntryDigest* digest = nullptr);
// Makes the missing folders of a folder path through the handle (0755),
// refusing links and non-folders on the way.
Err mkdirAllRealInRoot(const workspace::ConfinedRoot& h, std::string_view dir);

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_BUILD_CONTEXT_H_
