// The files of a patchset as the server sees them (its base commit with its
// edits applied in order), read one path at a time for the diffs the client
// builds itself: tw diff --against, and changeset diffs whose bytes the
// server's text cannot carry.
#ifndef TW_CHANGESETS_PATCHSET_FILES_H_
#define TW_CHANGESETS_PATCHSET_FILES_H_

#include <optional>
#include <string>

#include "base/result.h"
#include "cli/session.h"
#include "diffutil/line_diff.h"
#include "proto/core/v1/changeset.pb.h"

namespace tw::changesets {

// The path's file in the patchset (base commit plus edits, a later edit
// winning, a rename or copy taking its source's state at that point), with
// its mode; absent when the patchset has none there. `slice` (may be null)
// is where the edits' contents are read.
Result<diffutil::File> readPatchsetFile(cli::Session& s, const tarnwick::core::v1::SliceRef* slice,
                                        const tarnwick::core::v1::Patchset& ps, const std::string& path);

// A protobuf string holds UTF-8 only, so the server's changeset diff has
// U+FFFD where a file's bytes are not UTF-8. This rebuilds the diff the
// response describes from both patchsets' files and returns its bytes when
// they are the server's text with the same replacements; nothing when the
// text holds no U+FFFD (it is exact) or the rebuild does not match it.
Result<std::optional<std::string>> exactChangesetDiff(cli::Session& s,
                                                      const tarnwick::core::v1::DiffChangesetResponse& resp);

// The text with each run of invalid UTF-8 and U+FFFD made one U+FFFD: what
// a text and the same text carried through a UTF-8 channel share.
std::string replacedLikeUTF8Channel(std::string_view text);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_PATCHSET_FILES_H_
