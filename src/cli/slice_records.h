// The slice vocabulary every command shares: the JSON record of a slice and
// its text form, the paged listing of an account's slices, the slices other
// accounts share with the caller, the --include splitter, on/off words and
// the web link of a slice. The grammar of slice arguments itself is
// resolveSliceRefInput (session.h).
#ifndef TW_CLI_SLICE_RECORDS_H_
#define TW_CLI_SLICE_RECORDS_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "proto/core/v1/common.pb.h"
#include "rpc/conn.h"

namespace tarnwick::core::v1 {
class Slice;
}

namespace tw::cli {

// The JSON record of one slice.
struct sliceOutput {
  std::string ID;
  std::string Ref;  // account:slice; empty without a ref
  std::string Account;
  std::string Slice;
  int64_t Version = 0;
  std::string Visibility;
  std::string CIDaemonID;
  std::string CIDaemonName;
  std::vector<std::string> CIDaemonIDs;
  std::vector<std::string> CIDaemonNames;
  // Arrays when the slice has a definition, null without one.
  std::optional<std::vector<std::string>> IncludedPaths;
  int32_t RequiredApprovals = 0;
  int32_t RequiredHumanApprovals = 0;
  std::string Approvers;
  std::optional<std::vector<std::string>> RequiredChecks;
  std::string DefinitionHash;
  bool Archived = false;
  std::string Description;
  bool MergeOnSubmit = false;
  std::vector<std::string> FormerNames;
  std::string WebURL;

  static std::vector<std::string> JSONFields();
  Json ToJSON() const;
};

// The record of a slice message; an absent slice gives every member its
// zero value.
sliceOutput sliceToOutput(const tarnwick::core::v1::Slice* slice);

// The text form: ref, id, version, visibility, description, archived state,
// former names, CI daemons, approvals, merge-on-submit, checks, definition
// hash and included paths, one per line. Write errors are ignored.
void writeSliceText(std::ostream& w, const tarnwick::core::v1::Slice* slice);

// "account:slice", or "" for an absent reference.
std::string sliceRefLabel(const tarnwick::core::v1::SliceRef* ref);

// The web page of the slice; "" for an absent or blank reference or when no
// link can be formed.
std::string webSliceResourceURL(const tarnwick::core::v1::SliceRef* ref);

// NormalizeSlug under the command line's name.
Result<std::string> normalizeCLISlug(std::string_view value, std::string_view label);

// Splits repeated --include values at commas and trims each piece; an empty
// piece fails with invalid_include. Order and duplicates are kept.
Result<std::vector<std::string>> expandSliceIncludedPaths(const std::vector<std::string>& values);

// 1/on/yes/true and 0/off/no/false, trimmed and in any case.
Result<bool> parseOnOff(std::string_view word);

// Every slice of the account in the server's order, 100 a page, archived
// ones too when asked. A server that hands back a cursor it gave before
// would make the walk endless: that fails with listing_cursor_repeated.
Result<std::vector<tarnwick::core::v1::Slice>> listAllSlicesIncluding(const Context& ctx, const rpc::Conn& conn,
                                                                     const std::string& account,
                                                                     bool includeArchived);

// A slice another account shares with the caller: its record and the
// caller's role on it.
struct sharedSliceOutput {
  sliceOutput Slice;
  std::string Role;

  static std::vector<std::string> JSONFields();
  Json ToJSON() const;
};

// The slices shared with the caller; a server without the call has none.
Result<std::vector<sharedSliceOutput>> listSharedSlices(const Context& ctx, const rpc::Conn& conn);

// "shared with you:", then each slice with its role and included paths.
void writeSharedSlicesText(std::ostream& w, const std::vector<sharedSliceOutput>& slices);

}  // namespace tw::cli

#endif  // TW_CLI_SLICE_RECORDS_H_
