// Review of the files a new changeset would add: new directories that got
// many files are listed, a very large addition is asked about on a terminal,
// and files repeating the slice's own path (a workspace copied into itself)
// are refused without --yes. Runs before any blob is uploaded.
#ifndef TW_CHANGESETS_REVIEW_H_
#define TW_CHANGESETS_REVIEW_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "lazyfs/manifest.h"
#include "workspace/edit_source.h"
#include "workspace/ignore.h"

namespace tw::cli {
struct Runner;
struct Options;
}  // namespace tw::cli

namespace tw::changesets {

// The review starts at this many new files; a directory with this many is
// listed; one with kReviewConfirmFiles or more needs an answer.
inline constexpr int kReviewStartFiles = 20;
inline constexpr int kReviewListFiles = 20;
inline constexpr int kReviewConfirmFiles = 100;

struct newDirAddition {
  std::string Path;  // the shallowest directory missing from the base
  int64_t Files = 0;
  bool RepeatsSlice = false;
};

namespace v1 = ::tarnwick::core::v1;

using pathTest = std::function<bool(const std::string&)>;

bool repeatsSlicePath(std::string_view path, const std::vector<std::string>& included);
bool hasReviewableAdditions(const workspace::FileEdits& edits, const pathTest& inBase,
                            const std::vector<std::string>& included);
std::string shallowestNewDir(std::string_view path, const std::unordered_set<std::string>& existing);
std::vector<newDirAddition> newDirAdditionsFromDirs(const std::vector<std::string>& newPaths,
                                                    const std::unordered_set<std::string>& existing,
                                                    const std::vector<std::string>& included);
// Directories known from the base files.
std::vector<newDirAddition> newDirAdditions(const workspace::FileEdits& edits, const workspace::FileMap& baseFiles,
                                            const std::vector<std::string>& included);
// Directories known from a lookup, asked once per directory.
std::vector<newDirAddition> newDirAdditionsWithLookup(const workspace::FileEdits& edits, const pathTest& inBase,
                                                      const pathTest& isDir,
                                                      const std::vector<std::string>& included);

// Lists the groups on standard error and decides: asks on a terminal,
// refuses a repeated slice path without one, passes otherwise.
Err reviewAdditions(const std::vector<newDirAddition>& additions, bool yes, const cli::Runner& r,
                    const cli::Options& opts);
// "Add these files? [y/N] " and one line of standard input.
Err askToAddFiles(const cli::Runner& r);

// The full-workspace review callback over the base snapshot's files.
std::function<Err(const workspace::FileEdits&)> reviewEdits(const workspace::FileMap& baseFiles,
                                                            std::vector<std::string> included, bool yes,
                                                            const cli::Runner& r, const cli::Options& opts);

// Whether the manifest holds anything but directories (false without one).
bool manifestHasFiles(const lazyfs::Manifest* m);

// The lazy-workspace review callback over the edit record (its base files
// tell what is new). Directories come from the layer's base manifest
// (carried through the ancestors' edits for a stacked creation), else from
// base_snapshot.json; without either nothing is asked.
std::function<Err(const workspace::workspaceEdits&)> reviewLazyEdits(std::shared_ptr<const lazyfs::Manifest> base,
                                                                     workspace::FileEdits ancestors,
                                                                     workspace::Config ws, bool yes,
                                                                     const cli::Runner& r, const cli::Options& opts);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_REVIEW_H_
