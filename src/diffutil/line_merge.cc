// Three-way line merge.
#include "diffutil/line_merge.h"

namespace tw::diffutil {

namespace {

bool pureInsertion(const lineChange& c) { return c.baseStart == c.baseEnd; }

// Whether x may go first: it ends before y starts, or where y starts unless
// both only insert there.
bool comesBefore(const lineChange& x, const lineChange& y) {
  return x.baseEnd < y.baseStart || (x.baseEnd == y.baseStart && !(pureInsertion(x) && pureInsertion(y)));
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
  size_t c = 0;
  auto apply = [&](const lineChange& ch) {
    if (ch.baseStart < c) return false;
    out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(c), base.begin() + static_cast<ptrdiff_t>(ch.baseStart));
    out.insert(out.end(), ch.replacement.begin(), ch.replacement.end());
    c = ch.baseEnd;
    return true;
  };
  size_t li = 0, ri = 0;
  while (li < local.size() || ri < remote.size()) {
    bool ok;
    if (li == local.size()) {
      ok = apply(remote[ri++]);
    } else if (ri == remote.size()) {
      ok = apply(local[li++]);
    } else if (local[li] == remote[ri]) {
      ok = apply(local[li]);
      ++li;
      ++ri;
    } else if (comesBefore(local[li], remote[ri])) {
      ok = apply(local[li++]);
    } else if (comesBefore(remote[ri], local[li])) {
      ok = apply(remote[ri++]);
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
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
  std::optional<EditScript> toLocal = lineScript(baseIDs, localIDs);
  if (!toLocal) return std::nullopt;
  std::optional<EditScript> toRemote = lineScript(baseIDs, remoteIDs);
  if (!toRemote) return std::nullopt;
  std::optional<std::vector<uint32_t>> merged =
      mergeLineChanges(baseIDs, diffLineChanges(*toLocal, localIDs), diffLineChanges(*toRemote, remoteIDs));
  if (!merged) return std::nullopt;
  size_t size = 0;
  for (uint32_t id : *merged) size += interner.Line(id).size();
  std::string out;
  out.reserve(size);
  for (uint32_t id : *merged) out += interner.Line(id);
  return out;
}

}  // namespace tw::diffutil
