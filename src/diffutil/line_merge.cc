// Three-way line merge.
#include "diffutil/line_merge.h"

#include <algorithm>

namespace tw::diffutil {

namespace {

// The lines a run of one side's changes makes of base lines [from, to),
// which hold all of them.
std::vector<uint32_t> applyWithin(LineIDs base, size_t from, size_t to, const lineChange* first,
                                  const lineChange* last) {
  std::vector<uint32_t> out;
  size_t c = from;
  for (const lineChange* ch = first; ch != last; ++ch) {
    out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(c), base.begin() + static_cast<ptrdiff_t>(ch->baseStart));
    out.insert(out.end(), ch->replacement.begin(), ch->replacement.end());
    c = ch->baseEnd;
  }
  out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(c), base.begin() + static_cast<ptrdiff_t>(to));
  return out;
}

}  // namespace

std::vector<lineChange> diffLineChanges(const EditScript& script, LineIDs other) {
  std::vector<lineChange> changes;
  std::optional<lineChange> open;
  size_t p = 0, j = 0;
  for (char op : script) {
    switch (op) {
      case '+':
        if (!open) open = lineChange{p, p, {}};
        open->replacement.push_back(other[j++]);
        break;
      case '-':
        if (!open) open = lineChange{p, p, {}};
        ++p;
        break;
      default:
        if (open) {
          open->baseEnd = p;
          changes.push_back(std::move(*open));
          open.reset();
        }
        ++p;
        ++j;
        break;
    }
  }
  if (open) {
    open->baseEnd = p;
    changes.push_back(std::move(*open));
  }
  return changes;
}

std::optional<std::vector<uint32_t>> mergeLineChanges(LineIDs base, const std::vector<lineChange>& local,
                                                      const std::vector<lineChange>& remote) {
  std::vector<uint32_t> out;
  out.reserve(base.size());
  size_t c = 0;  // base lines before c are in out
  size_t li = 0, ri = 0;
  while (li < local.size() || ri < remote.size()) {
    // A region: the first change left and every change of either side that
    // overlaps or touches what the region covers so far. Touching counts:
    // an insertion where the other side's change starts or ends, or two
    // changes that meet, are one region, as Git takes them.
    const size_t l0 = li, r0 = ri;
    size_t from, to;
    if (ri == remote.size() || (li < local.size() && local[li].baseStart <= remote[ri].baseStart)) {
      from = local[li].baseStart, to = local[li].baseEnd, ++li;
    } else {
      from = remote[ri].baseStart, to = remote[ri].baseEnd, ++ri;
    }
    for (bool grew = true; grew;) {
      grew = false;
      if (li < local.size() && local[li].baseStart <= to) to = std::max(to, local[li++].baseEnd), grew = true;
      if (ri < remote.size() && remote[ri].baseStart <= to) to = std::max(to, remote[ri++].baseEnd), grew = true;
    }
    std::vector<uint32_t> mine = applyWithin(base, from, to, local.data() + l0, local.data() + li);
    if (ri > r0) {
      std::vector<uint32_t> theirs = applyWithin(base, from, to, remote.data() + r0, remote.data() + ri);
      // Both sides changed the region: it merges only when they made it
      // the same.
      if (li > l0 && mine != theirs) return std::nullopt;
      mine = std::move(theirs);
    }
    out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(c), base.begin() + static_cast<ptrdiff_t>(from));
    out.insert(out.end(), mine.begin(), mine.end());
    c = to;
  }
  out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(c), base.end());
  return out;
}

std::optional<std::string> MergeTextLines(std::string_view base, std::string_view local, std::string_view remote) {
  if (local == remote) return std::string(local);
  if (base == local) return std::string(remote);
  if (base == remote) return std::string(local);

  std::vector<std::string_view> baseLines = splitLines(base), localLines = splitLines(local),
                                remoteLines = splitLines(remote);
  LineInterner interner(baseLines.size() + localLines.size() + remoteLines.size());
  std::vector<uint32_t> baseIDs = interner.InternAll(baseLines), localIDs = interner.InternAll(localLines),
                        remoteIDs = interner.InternAll(remoteLines);
  std::optional<std::vector<uint32_t>> merged =
      mergeLineChanges(baseIDs, diffLineChanges(mergeScript(baseIDs, localIDs), localIDs),
                       diffLineChanges(mergeScript(baseIDs, remoteIDs), remoteIDs));
  if (!merged) return std::nullopt;
  size_t size = 0;
  for (uint32_t id : *merged) size += interner.Line(id).size();
  std::string out;
  out.reserve(size);
  for (uint32_t id : *merged) out += interner.Line(id);
  return out;
}

std::optional<uint32_t> MergeFileModes(uint32_t base, uint32_t local, uint32_t remote) {
  auto norm = [](uint32_t m) { return m == 0 ? 0100644u : m; };
  base = norm(base), local = norm(local), remote = norm(remote);
  if (base == local && local == remote) return base;
  // A file that became a link, or a link a file, does not merge with an
  // edit of its content.
  constexpr uint32_t kLink = 0120000;
  if (base == kLink || local == kLink || remote == kLink) return std::nullopt;
  if (local == remote || remote == base) return local;
  if (local == base) return remote;
  return std::nullopt;
}

}  // namespace tw::diffutil
