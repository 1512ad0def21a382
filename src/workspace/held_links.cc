// The links held as plain files, and the note that names them.
#include "workspace/held_links.h"

#include "base/link_rule.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "workspace/confined.h"

namespace tw::workspace {
namespace {

// Shared filter of the two cache-backed overloads: an entry is added only when it is a symlink,
// its target text can be read from the cache, and LinkStaysInside rejects that target for this
// path.
void keepHeld(std::vector<heldLink>& out, std::string_view path, uint32_t mode, std::string_view hash,
              const store::ObjectCache& cache) {
  if (!IsSymlinkMode(mode) || hash.empty() || !cache.Exists(hash)) return;
  auto target = cache.Read(hash);
  // A failed read drops the entry just as an absent object does, so gathering these links never
  // returns an error; the test must come before the dereference.
  if (!target || LinkStaysInside(path, *target)) return;
  out.push_back({std::string(path), std::move(*target)});
}

}  // namespace

std::vector<heldLink> heldLinksOf(const BaseSnapshotIndex& base, const store::ObjectCache& cache) {
  std::vector<heldLink> out;
  for (size_t i = 0; i < base.size(); ++i) {
    baseRecord rec = base.at(i);
    // A record with an empty path is judged and reported under its key instead.
    keepHeld(out, rec.path.empty() ? rec.key : rec.path, rec.mode, rec.contentHash, cache);
  }
  return out;
}

std::vector<heldLink> heldLinksOf(const FileMap& files, const store::ObjectCache& cache,
                                  const std::set<std::string>& only) {
  std::vector<heldLink> out;
  for (const auto& p : only) {
    // Paths the map lacks are skipped, and the result follows the set's sorted order.
    auto it = files.find(p);
    if (it != files.end()) keepHeld(out, p, it->second.Mode, it->second.ContentHash, cache);
  }
  return out;
}

std::vector<heldLink> heldLinksOf(const lazyfs::Manifest& m) {
  std::vector<heldLink> out;
  // The manifest entry carries its target, so no cache lookup can drop a link here.
  m.Files([&](const lazyfs::BaseEntry& e) {
    if (e.Kind == lazyfs::Kind::Symlink && !LinkStaysInside(e.Path, e.Target)) out.push_back({e.Path, e.Target});
  });
  return out;
}

void writeHeldLinkNotes(std::ostream& err, const std::vector<heldLink>& links) {
  for (const auto& l : links) {
    // Both texts come from the base, so each passes through TerminalSafeLine, the target after
    // quoting.
    err << "note: " << TerminalSafeLine(l.path) << " is a link to " << TerminalSafeLine(GoQuote(l.target))
        << ", outside the workspace, so it is held here as a plain file of that text; an edit to it makes it a "
           "plain file\n";
  }
}

}  // namespace tw::workspace
