// Three-way merge of whole lines: a base version and two versions made from
// it, combined when their changes touch different parts of the base.
#ifndef TW_DIFFUTIL_LINE_MERGE_H_
#define TW_DIFFUTIL_LINE_MERGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diffutil/line_script.h"

namespace tw::diffutil {

// The merged bytes, or nothing when the two sides' changes collide: when
// changes of both sides overlap or touch (an insertion where the other
// side's change starts or ends included) and do not make that part of the
// base the same. Identical changes are taken once. Lines are bytes ending
// with "\n" (a carriage return is part of the line, any encoding); the last
// line of a text may lack it. Where a side's changes sit decides what
// collides, and a text often allows several places (repeated lines, equally
// short scripts): each side is compared with the base as Git's diff
// compares them (mergeScript), so that the sides collide where git
// merge-file finds conflicts.
std::optional<std::string> MergeTextLines(std::string_view base, std::string_view local, std::string_view remote);

// The mode of a merged file, as Git merges modes beside the contents: a
// change of one side is taken, the same change of both once; nothing when
// the sides changed it differently or a symbolic link (0120000) is not on
// all three sides alike. 0 stands for 0100644.
std::optional<uint32_t> MergeFileModes(uint32_t base, uint32_t local, uint32_t remote);

// One replaced stretch of the base: lines [baseStart, baseEnd) give way to
// `replacement` (interned ids). Equal ends mean an insertion before baseStart.
struct lineChange {
  size_t baseStart = 0;
  size_t baseEnd = 0;
  std::vector<uint32_t> replacement;
  bool operator==(const lineChange&) const = default;
};

// Each maximal run of removals and additions of the script from the base to
// the other side is one change, in base order.
std::vector<lineChange> diffLineChanges(const EditScript& script, LineIDs other);

// The merged lines, or nothing on a collision: changes of both sides that
// overlap or touch and make that stretch of the base differently.
std::optional<std::vector<uint32_t>> mergeLineChanges(LineIDs base, const std::vector<lineChange>& local,
                                                      const std::vector<lineChange>& remote);

}  // namespace tw::diffutil

#endif  // TW_DIFFUTIL_LINE_MERGE_H_
