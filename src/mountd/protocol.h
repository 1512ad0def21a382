// The mount daemon's control protocol: one JSON request and one JSON reply
// per connection, and the per-path merge decisions and edit fingerprints
// that requests carry.
#ifndef TW_MOUNTD_PROTOCOL_H_
#define TW_MOUNTD_PROTOCOL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "lazyfs/edit.h"
#include "lazyfs/manifest.h"

namespace tw::mountd {

// The decision for one path of a rebase.
struct Resolution {
  std::string Ours;  // EditFingerprint of the local edit decided on
  bool Keep = false;
  bool Theirs = false;
  bool Delete = false;
  std::string Content;  // bytes; base64 in JSON
  uint32_t Mode = 0;
  bool Conflict = false;

  lazyfs::MergeResult Result() const;
  Json ToJSON() const;
  static Err FromJSON(const Json& value, Resolution& out);
  bool operator==(const Resolution&) const = default;
};

struct ControlRequest {
  std::string Op;
  std::vector<std::string> Paths;
  std::string Commit;
  std::map<std::string, Resolution> Resolutions;
  std::map<std::string, std::optional<lazyfs::BaseEntry>> Diff;
  // "switch" and "restore": the paths whose local entries stay (for a
  // restore, files that are no edit: ignored ones).
  std::vector<std::string> Keep;
  // "switch" and "restore": the edits the command saw (and saved in its
  // checkpoint); the layer must still hold them. None: a restore not
  // checked (one dropping an edit whose content is lost).
  std::optional<std::vector<lazyfs::Edit>> Expect;
  // "edits": which base files an "edits" reply carries. Empty: every file
  // of the base. kEditedBaseFiles: only those at edited paths and the
  // .gitignore files, which is all a status or diff looks up (a daemon
  // that does not know the field answers with every file).
  std::string BaseFiles;
  // "rebase" and "switch" onto a base listed under another slice
  // definition: that definition's hash and included paths, which the
  // record then names (later listings are asked as changes against it).
  // Empty: the record keeps its definition.
  std::string DefinitionHash;
  std::vector<std::string> IncludedPaths;

  Json ToJSON() const;
  static Err FromJSON(const Json& value, ControlRequest& out);
};

inline constexpr const char* kEditedBaseFiles = "edited";

// One base file of a reply.
struct BaseFile {
  std::string Path;
  std::string RelPath;
  std::string ContentHash;
  uint32_t Mode = 0;
  int64_t Size = 0;
  bool operator==(const BaseFile&) const = default;
};

struct ControlReply {
  int64_t PID = 0;
  std::string MountedAt;
  int64_t Opens = 0;
  int64_t Fetches = 0;
  int64_t FetchedFiles = 0;
  int64_t FetchedBytes = 0;
  int64_t Errors = 0;
  std::string LastError;
  std::vector<lazyfs::Edit> Edits;
  std::string BaseCommit;
  std::map<std::string, BaseFile> BaseFiles;
  std::string BaseFilesDigest;
  std::vector<std::string> Conflicts;
  int64_t Changed = 0;
  std::string Error;
  // The code and hint of a coded error, whose message is Error.
  std::string ErrorCode;
  std::string ErrorHint;
  // "folders": the layer's empty folders that its base does not show as
  // such (EmptyFolders of the layer).
  std::vector<std::string> Folders;

  Json ToJSON() const;
  // Fills what decodes and returns the first type error, as a standard
  // decoder does.
  static Err FromJSON(const Json& value, ControlReply& out);
  // Error (and, for a coded error, its code and hint) from `err`.
  void SetError(const Err& err);

  // The reply as one line of compact JSON, the same text ToJSON encodes
  // to, written straight from the fields: an "edits" reply holds every file
  // of the base, which a document tree would copy several times.
  std::string Encode() const;
  // Reads the text of a reply: the base files straight into the map, the
  // rest through FromJSON. Text of another shape is read through the
  // general parser, with FromJSON's result.
  static Err Decode(std::string_view text, ControlReply& out);
};

// "delete" for a delete; else the content hash, a colon and the mode in
// octal, normalized to 100644, 100755 or 120000.
std::string EditFingerprint(const lazyfs::Edit& edit);

}  // namespace tw::mountd

#endif  // TW_MOUNTD_PROTOCOL_H_
