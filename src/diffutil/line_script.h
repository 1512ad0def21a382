// Edit scripts between two lists of lines, the core shared by the unified
// diff writer, the line counter and the three-way line merge. Lines are
// interned once to integer ids, so every comparison below is an integer
// comparison.
#ifndef TW_DIFFUTIL_LINE_SCRIPT_H_
#define TW_DIFFUTIL_LINE_SCRIPT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::diffutil {

// Bounds the quadratic work of a diff: the product of the two middle lengths
// (after the common prefix and suffix) that the table method may take, and,
// through its square root, the edits the Myers search may spend. A variable
// so tests can lower it.
extern int64_t lcsCellBudget;

using LineIDs = std::span<const uint32_t>;

// The data cut after every "\n", each piece keeping its newline; a final
// piece without newline is a line too. Empty data has no lines.
std::vector<std::string_view> splitLines(std::string_view data);

// Gives each distinct line one id (0, 1, 2, … in order of first sight).
// Equal ids mean byte-equal lines. The interner keeps views: the bytes must
// outlive it.
class LineInterner {
 public:
  explicit LineInterner(size_t expectedLines = 0);
  uint32_t Intern(std::string_view line);
  std::vector<uint32_t> InternAll(const std::vector<std::string_view>& lines);
  size_t size() const { return lines_.size(); }
  std::string_view Line(uint32_t id) const { return lines_[id]; }

 private:
  struct Slot {
    uint32_t tag = 0;        // the upper half of the line's hash
    uint32_t idPlusOne = 0;  // 0: empty
  };
  void grow();

  std::vector<Slot> slots_;
  std::vector<std::string_view> lines_;
};

// An edit script: one character per step, ' ' for a line on both sides, '-'
// for a line only in the first list, '+' for a line only in the second.
// Walking it with one index into each list names the lines.
using EditScript = std::string;

// The number of edits the Myers search may spend under a budget: the
// truncated square root of a positive budget, else 0.
int64_t myersEditBound(int64_t budget);

// The longest-common-subsequence table walk; removals before additions
// within a replaced block, and on ties.
EditScript lcsDiff(LineIDs a, LineIDs b);
// The Myers search, giving up (nothing) beyond `maxEdits` edits or when the
// length difference alone exceeds it.
std::optional<EditScript> myersDiff(LineIDs a, LineIDs b, int64_t maxEdits);
// The edit count alone, with the same bound.
std::optional<int64_t> myersEditDistance(LineIDs a, LineIDs b, int64_t maxEdits);
// The length of a longest common subsequence, in two rows of memory.
int64_t commonLineCount(LineIDs a, LineIDs b);

// The common prefix, and the common suffix of what follows it.
struct CommonEnds {
  size_t prefix = 0;
  size_t suffix = 0;
};
CommonEnds commonEnds(LineIDs a, LineIDs b);

// The script of two whole lists: the common prefix and suffix as kept lines,
// the middles by the table when their product is within the budget, else by
// the Myers search bounded by the budget. Nothing when the search gives up.
std::optional<EditScript> boundedLineScript(LineIDs a, LineIDs b, int64_t budget);

}  // namespace tw::diffutil

#endif  // TW_DIFFUTIL_LINE_SCRIPT_H_
