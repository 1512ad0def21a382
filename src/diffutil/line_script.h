// Edit scripts between two lists of lines, the core shared by the unified
// diff writer, the line counter and the three-way line merge. Lines are
// interned once to integer ids, so every comparison below is an integer
// comparison.
#ifndef TW_DIFFUTIL_LINE_SCRIPT_H_
#define TW_DIFFUTIL_LINE_SCRIPT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::diffutil {

// The product of the two middle lengths (after the common prefix and
// suffix) up to which the table method takes a diff. A variable so tests can
// lower it.
extern int64_t lcsCellBudget;
// The work the Myers search spends on the middles above the table's budget
// (one unit per diagonal visited and per line followed along a diagonal)
// before it starts cutting its steps short: within it scripts are shortest,
// beyond it they are correct but may be longer, found in bounded time. A
// variable so tests can lower it.
extern int64_t diffWorkBudget;

using LineIDs = std::span<const uint32_t>;

// The data cut after every "\n", each piece keeping its newline; a final
// piece without newline is a line too. Empty data has no lines.
std::vector<std::string_view> splitLines(std::string_view data);

// The lines of a stretch of text held as offsets into it: 4 bytes a line
// (8 when the text runs past 4 GiB), where a list of views takes 16, so a
// huge text's lines cost a fraction of its bytes. The text must outlive it.
class LineList {
 public:
  LineList() = default;
  // The lines of text[from, to); Extend may take in more of text after `to`.
  LineList(std::string_view text, size_t from, size_t to);
  size_t size() const { return (wide_ ? wideStarts_.size() : starts_.size()) - 1; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](size_t i) const {
    const size_t from = start(i);
    return std::string_view(base_ + from, start(i + 1) - from);
  }
  // The bytes all lines span.
  size_t bytes() const { return start(size()); }
  // The next `len` bytes of the text after the last line become one more line.
  void Extend(size_t len);

 private:
  size_t start(size_t i) const { return wide_ ? static_cast<size_t>(wideStarts_[i]) : starts_[i]; }

  const char* base_ = nullptr;
  bool wide_ = false;
  std::vector<uint32_t> starts_{0};  // size() + 1 line starts, from base_
  std::vector<uint64_t> wideStarts_;
};

// Gives each distinct line one id (0, 1, 2, … in order of first sight).
// Equal ids mean byte-equal lines. The interner keeps views: the bytes must
// outlive it.
class LineInterner {
 public:
  explicit LineInterner(size_t expectedLines = 0);
  uint32_t Intern(std::string_view line);
  std::vector<uint32_t> InternAll(const std::vector<std::string_view>& lines);
  std::vector<uint32_t> InternAll(const LineList& lines);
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

// The longest-common-subsequence table walk; removals before additions
// within a replaced block, and on ties.
EditScript lcsDiff(LineIDs a, LineIDs b);
// An edit script by Myers' search from both ends, splitting at the middle of
// an optimal path (linear memory): a shortest one while the work stays
// within `workBudget`, after that each step is cut short at the point its
// searches reached furthest (as GNU diff and Git do for large inputs). Lines
// only one side holds are set aside first: they are edits in every script.
// Removals come before additions within a replaced block.
EditScript myersDiff(LineIDs a, LineIDs b, int64_t workBudget);
// A shortest script of two lists of lines compared byte for byte, found by
// Myers' forward search when one of at most `maxEdits` edits exists (memory
// of the bound's square); nothing otherwise. Two large texts that differ in a
// few places are compared without interning their lines. Removals come
// before additions within a replaced block.
std::optional<EditScript> fewEditsScript(const std::vector<std::string_view>& a,
                                         const std::vector<std::string_view>& b, int64_t maxEdits);
std::optional<EditScript> fewEditsScript(const LineList& a, const LineList& b, int64_t maxEdits);
// The length of a longest common subsequence, in two rows of memory.
int64_t commonLineCount(LineIDs a, LineIDs b);

// The common prefix, and the common suffix of what follows it.
struct CommonEnds {
  size_t prefix = 0;
  size_t suffix = 0;
};
CommonEnds commonEnds(LineIDs a, LineIDs b);

// The script of two whole lists: the common prefix and suffix as kept lines,
// the middles by the table when their product is within lcsCellBudget, else
// by the Myers search with diffWorkBudget; its changes slid as slideChanges
// slides them.
EditScript lineScript(LineIDs a, LineIDs b);
// The script Git's diff (without the minimal option) makes, which decides
// where a three-way merge's changes collide: the middles' lines the other
// side lacks are edits, as are lines the other side holds many times (at
// least about the root of this side's line count, at most 1024 times) that
// sit amid mostly such lines; the rest is searched from both ends with
// Git's early ends of costly steps; then the changes are slid
// (slideChanges). Not always shortest.
EditScript mergeScript(LineIDs a, LineIDs b);
// The middles' script alone, by the same choice, as the search left it.
EditScript middleScript(LineIDs a, LineIDs b);

// The script with its changes placed where Git's diff places them (xdiff's
// change compaction, without the indent heuristic): a run of removed or
// added lines that repeated lines let slide sits as far down as it goes,
// unless on the way it can line up with a run of the other side's changes,
// where it stays at the lowest such place. A shortest script often has a
// choice of places; three-way merges decide by where changes sit, so they
// must sit where git merge-file puts them. The length stays the same.
EditScript slideChanges(const EditScript& script, LineIDs a, LineIDs b);
// The same over lines that go on past a and b with lines both share (a
// common suffix): a run at the end may slide into them. `more` appends the
// next shared line to both a and b, or answers false when there is none.
EditScript slideChanges(const EditScript& script, const std::vector<std::string_view>& a,
                        const std::vector<std::string_view>& b, const std::function<bool()>& more);
EditScript slideChanges(const EditScript& script, const LineList& a, const LineList& b,
                        const std::function<bool()>& more);

}  // namespace tw::diffutil

#endif  // TW_DIFFUTIL_LINE_SCRIPT_H_
