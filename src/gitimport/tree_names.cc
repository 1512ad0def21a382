// Reads the Git trees of an import and refuses entry names holding "/".
#include "gitimport/tree_names.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/process.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"
#include "gitimport/git_proc.h"
#include "gitimport/git_read.h"

namespace tw::gitimport {
namespace {

// Turns what findBadTreeEntry reports into the coded user error that read() returns. The cases run
// from narrow to wide: fileAndFolder is set only together with twice, so testing twice first would
// hide the wording for a file and a folder. Each wording has two placeholders, filled by the
// quoted name and the place.
Err badName(const std::string& commitID, const std::string& treePath, const badTreeEntry& bad) {
  std::string where = treePath.empty() ? "at the top of the tree"
                                       : "in the folder " + PathForMessage(ToValidUTF8(treePath));
  std::string what = bad.fileAndFolder ? "two entries named {} {}: a file and a folder of one name, which no "
                                         "checkout holds"
                     : bad.twice ? "two entries named {} {}: one name twice, which no checkout holds"
                     : bad.name.empty() ? "an entry with an empty name{}{}, which no checkout holds"
                                        : "an entry named {} {}: a name holding \"/\", which would be flattened into a "
                                          "deeper path";
  std::string name = bad.name.empty() ? "" : GoQuote(ToValidUTF8(bad.name));
  // The wording for an empty name has its two placeholders side by side, so the space before the
  // place comes from here: "an empty name at the top of the tree".
  if (bad.name.empty()) where = " " + where;
  return UserError("invalid_import_path",
                   fmt::format("git commit {} has ", ShortCommitID(commitID)) +
                       fmt::format(fmt::runtime(what), name, where) +
                       " (git fsck reports it)",
                   "Rename or remove that path in the Git history, or import it under another tool.");
}

// The folders a well-formed raw tree holds, with their paths below `path`.
void subtrees(std::string_view raw, size_t hashBytes, const std::string& path, std::vector<gitTreeRef>* out) {
  while (!raw.empty()) {
    size_t space = raw.find(' ');
    // Without a space, space + 1 wraps round to 0 and the search simply starts at the front; the
    // next line rejects that case.
    size_t nul = raw.find('\0', space + 1);
    if (space == std::string_view::npos || nul == std::string_view::npos || raw.size() - nul - 1 < hashBytes) return;
    std::string_view name = raw.substr(space + 1, nul - space - 1);
    // Git writes a folder's mode as 40000, without a leading zero. Entries of other modes hold no
    // tree to descend into.
    if (raw.substr(0, space) == "40000") {
      std::string id;
      // The hash is stored as raw bytes while requests to git name objects in hex. Reading each
      // byte as unsigned keeps 0xff as "ff" instead of a negative number.
      for (unsigned char c : raw.substr(nul + 1, hashBytes)) id += fmt::format("{:02x}", c);
      out->push_back({std::move(id), path.empty() ? std::string(name) : path + "/" + std::string(name)});
    }
    raw.remove_prefix(nul + 1 + hashBytes);
  }
}

}  // namespace

// Walks the entries once for malformed or unusable names, then looks for repeats over the whole
// list. The collected names are views into `raw`; the answer copies what it needs, so it may
// outlive the buffer.
std::optional<badTreeEntry> findBadTreeEntry(std::string_view raw, size_t hashBytes) {
  std::vector<std::pair<std::string_view, bool>> names;  // name, a folder
  while (!raw.empty()) {
    size_t space = raw.find(' ');
    if (space == std::string_view::npos) return badTreeEntry{std::string(raw)};
    size_t nul = raw.find('\0', space + 1);
    if (nul == std::string_view::npos || raw.size() - nul - 1 < hashBytes) return badTreeEntry{std::string(raw)};
    std::string_view name = raw.substr(space + 1, nul - space - 1);
    if (name.empty() || name.find('/') != std::string_view::npos) return badTreeEntry{std::string(name)};
    names.emplace_back(name, raw.substr(0, space) == "40000");
    // The hash is stepped over by its length and never searched, since its bytes may themselves be
    // a space or a NUL.
    raw.remove_prefix(nul + 1 + hashBytes);
  }
  // Git keeps a tree sorted with folders as if they ended in "/", so a
  // file and a folder of one name need not stand side by side.
  std::sort(names.begin(), names.end());
  auto sameName = [](const auto& a, const auto& b) { return a.first == b.first; };
  // Pairs sort by name and then by the folder flag, so equal names become neighbours. Git's order
  // "a", "a.txt", "a" (a folder) turns into (a, false), (a, true), (a.txt, false), and the first
  // two are found.
  if (auto twice = std::adjacent_find(names.begin(), names.end(), sameName); twice != names.end()) {
    return badTreeEntry{std::string(twice->first), true, twice->second != std::next(twice)->second};
  }
  return std::nullopt;
}

treeNameCheck::treeNameCheck(const Context& ctx, std::string dir) : ctx_(ctx), dir_(std::move(dir)) {}
treeNameCheck::~treeNameCheck() = default;

// Gathers the requests of all the commits into one list for a single read(). The requests keep
// pointers to the commit ids in `commits`, which therefore has to stay unchanged until read()
// returns.
Err treeNameCheck::Check(const std::vector<commitTrees>& commits) {
  std::vector<request> todo;
  std::set<std::string> asked;
  for (const auto& c : commits) {
    // A root is asked for by its commit, as its own id is not known until git answers; `asked` can
    // therefore not filter it.
    if (c.root) todo.push_back({{c.commitID + "^{tree}", ""}, &c.commitID});
    for (const auto& t : c.trees) {
      if (!checked_.count(t.id) && asked.insert(t.id).second) todo.push_back({t, &c.commitID});
    }
  }
  return read(todo, nullptr);
}

// Goes down level by level: each read() returns the folders of the trees it passed, and these make
// up the next list. It ends when a level yields no folder that is not already in checked_.
Err treeNameCheck::CheckWhole(const std::string& commitID) {
  std::vector<request> todo{{{commitID + "^{tree}", ""}, &commitID}};
  while (!todo.empty()) {
    std::vector<gitTreeRef> below;
    if (Err e = read(todo, &below)) return e;
    todo.clear();
    for (auto& t : below) {
      if (!checked_.count(t.id)) todo.push_back({std::move(t), &commitID});
    }
  }
  return {};
}

Err treeNameCheck::read(const std::vector<request>& todo, std::vector<gitTreeRef>* below) {
  if (todo.empty()) return {};
  if (!git_) {
    auto g = gitProcess::Start(ctx_, dir_, {"cat-file", "--batch"});
    if (!g) return g.error();
    git_ = std::move(*g);
  }
  // The requests go from a task of their own: a long list would fill the
  // pipe while git waits for its answers to be read.
  Err writeErr;
  std::thread writer([&] {
    std::string buf;
    for (const auto& r : todo) buf += r.tree.id + "\n";
    writeErr = WriteAllNoSigpipe(git_->stdinFd(), buf);
  });
  pipeReader in(git_->stdoutFd(), 64 << 10);
  Err found;
  std::string header, body;
  for (const auto& r : todo) {
    const gitTreeRef& t = r.tree;
    const std::string& commitID = *r.commitID;
    Err rerr;
    if (!in.ReadUntil('\n', &header, &rerr)) {
      found = Errorf("git cat-file: {}", rerr ? rerr.Text() : "unexpected end of stream");
      break;
    }
    auto f = Fields(header);
    // A tree is answered as "<id> tree <size>". An object git does not have gives only two fields,
    // and a different kind of object fails on the second.
    if (f.size() != 3 || f[1] != "tree") {
      found = Errorf("git cat-file: tree {} of commit {}: {}", t.id, ShortCommitID(commitID), header);
      break;
    }
    size_t size = 0;
    auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), size);
    bool sized = ec == std::errc() && end == f[2].data() + f[2].size();
    // One byte more than the size is read because git ends each object with a newline; pop_back()
    // below takes it off again. Leaving it in the stream would spoil the next header.
    if (!sized || !in.ReadExact(size + 1, &body, &rerr)) {
      found = Errorf("git cat-file: tree {}: {}", t.id, rerr ? rerr.Text() : "bad size " + f[2]);
      break;
    }
    // The id from the answer is stored, not the requested text, which for a root is
    // "<commit>^{tree}".
    checked_.insert(f[0]);
    body.pop_back();
    if (found) continue;  // the rest is read so the stream stays in step
    // The id is hex, two digits to a byte, so 40 digits mean hashes of 20 bytes and 64 digits mean
    // 32.
    if (auto bad = findBadTreeEntry(body, f[0].size() / 2)) {
      found = badName(commitID, t.path, *bad);
    } else if (below != nullptr) {
      subtrees(body, f[0].size() / 2, t.path, below);
    }
  }
  // A coded error is a finding about a name, after which the stream is still in step and git can
  // serve the next call. An uncoded one means the exchange broke off. Git is then killed before
  // the join, since the writer could otherwise wait forever on a full pipe.
  if (found && !AsError(found)) git_->Kill();
  writer.join();
  if (writeErr && !found) found = writeErr;
  if (found && !AsError(found)) {
    (void)git_->Wait("git cat-file --batch");
    // With git_ empty, the next read() starts a new process.
    git_.reset();
  }
  return found;
}

}  // namespace tw::gitimport
