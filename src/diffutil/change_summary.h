// Change summaries: one record per changed path with the kind of change and,
// where both versions are at hand, the lines added and removed.
#ifndef TW_DIFFUTIL_CHANGE_SUMMARY_H_
#define TW_DIFFUTIL_CHANGE_SUMMARY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/json_stream.h"
#include "diffutil/line_diff.h"

namespace tw::diffutil {

// One changed path; also its JSON record.
struct pathChange {
  std::string Path;
  std::string Kind;  // added, modified, deleted, renamed
  std::string OldPath;
  int64_t Added = 0;
  int64_t Removed = 0;
  bool Counted = false;  // both versions were read and neither is binary
  bool Binary = false;   // both versions were read and one is binary
  uint32_t OldMode = 0;  // set, with NewMode, when the change flips a file's mode
  uint32_t NewMode = 0;

  // path, kind, old_path (omitted when empty), lines_added and lines_removed
  // (omitted when zero), lines_counted, binary (omitted when false),
  // old_mode and new_mode (octal texts, omitted when the mode stayed).
  Json ToJSON() const;
  // The same record written in place.
  void WriteJSON(JSONStreamWriter& w) const;
  bool operator==(const pathChange&) const = default;
};

// One workspace edit as the summary reads it: the operation ("upsert",
// "delete", "rename", "mkdir", …), its path and, for a rename, the old path.
struct summaryEdit {
  std::string Op;
  std::string Path;
  std::string OldPath;
};

// One version of a file as a reader found it.
struct versionRead {
  enum class State {
    kAbsent,      // no entry: the version is empty, and that is known
    kUnreadable,  // an entry whose bytes cannot be had: nothing is counted
    kRead,        // the bytes are in `data`
    kBinary,      // known binary from its first kBinaryProbeBytes bytes; not read further
    kLarge,       // too large to hold: read by position from `file`, an open regular file
  };
  State state = State::kAbsent;
  std::string data;
  std::shared_ptr<const UniqueFd> file{};

  static versionRead Absent() { return {}; }
  static versionRead Unreadable() { return {State::kUnreadable, {}}; }
  static versionRead Read(std::string bytes) { return {State::kRead, std::move(bytes)}; }
  static versionRead Binary() { return {State::kBinary, {}}; }
  static versionRead Large(UniqueFd fd) {
    return {State::kLarge, {}, std::make_shared<const UniqueFd>(std::move(fd))};
  }
};

// Where the two versions of a path come from. `base` reads the base files
// (the object cache holds their contents), `working` the working tree; each
// version is asked for once.
struct summaryVersions {
  std::function<versionRead(const std::string& path)> base;
  std::function<versionRead(const std::string& path)> working;
  // When given: the counts of an added path known without reading it
  // (LineStats of nothing against its content), or nothing.
  std::function<std::optional<LineCounts>(const std::string& path)> addedCounts = {};
};

// The records of the edits, sorted by path (byte order). Never fails: a
// version that cannot be read leaves its record uncounted. Directory
// creations are skipped; a deletion's new version is empty whatever the
// working tree holds.
std::vector<pathChange> summarizeChanges(const std::vector<summaryEdit>& edits, const summaryVersions& versions);

}  // namespace tw::diffutil

#endif  // TW_DIFFUTIL_CHANGE_SUMMARY_H_
