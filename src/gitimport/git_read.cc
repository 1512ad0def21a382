// Git commands of the local import and the parsers of their output.
#include "gitimport/git_read.h"

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/process.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/time_format.h"
#include "gitimport/git_proc.h"
#include "proto/core/v1/changeset.pb.h"

namespace tw::gitimport {
namespace v1 = tarnwick::core::v1;
namespace {

constexpr std::string_view kNul("\0", 1);
constexpr size_t kHeldForNameCheck = 256;
constexpr char kUnitSep = '\x1f';

std::string trimRightSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Splits at `sep` into at most n parts; the last keeps further separators.
std::vector<std::string> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.emplace_back(s);
  return out;
}

Result<uint32_t> parseOctalMode(const std::string& text) {
  if (text.empty() || text.size() > 11) return Errorf("strconv.ParseUint: parsing {:?}: invalid syntax", text);
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return Errorf("strconv.ParseUint: parsing {:?}: invalid syntax", text);
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xffffffffull) return Errorf("strconv.ParseUint: parsing {:?}: value out of range", text);
  return static_cast<uint32_t>(v);
}

Err badPath(const std::string& commitID, const std::string& gitPath, const std::string& why, Err cause = {}) {
  std::string text = ToValidUTF8(gitPath);
  // A very long path is shown cut, with its length.
  std::string shown = text.size() <= 160 ? fmt::format("{:?}", text) : PathForMessage(text);
  Error e("invalid_import_path", fmt::format("git commit {} has the path {}, which {}", ShortCommitID(commitID), shown, why),
          "Rename or remove that path in the Git history, or import it under another tool.");
  e.Cause = std::move(cause);
  return Err(std::move(e));
}

v1::FileEdit upsertEdit(const std::string& path, const localImportBlobMeta& m, uint32_t mode) {
  v1::FileEdit e;
  e.set_op("upsert");
  e.set_path(path);
  e.set_blob_id(m.BlobID);
  e.set_content_hash(m.ContentHash);
  e.set_mode(mode);
  return e;
}

}  // namespace

std::string importText(std::string_view s) { return ValidUTF8(s) ? std::string(s) : ToValidUTF8(s); }

Result<std::string> importRepoPath(const std::string& mount, const std::string& commitID,
                                   const std::string& gitPath) {
  if (!ValidUTF8(gitPath)) return badPath(commitID, gitPath, "is not valid UTF-8");
  // A backslash is a name character, in Git and in the repository: c\d is
  // one file beside the folder c. The path must pass the repository path
  // rule (which judges backslashes as a Windows checkout splits): no segment may
  // move the file (possibly out of the mount), none may name .tw or .git
  // (Git itself would take a .git folder's config and hooks as its own), and
  // none may be longer than a file system holds. A path that starts with the
  // account is still placed under the mount.
  std::string rel = gitPath;
  if (Err bad = CheckRepoPath(rel)) {
    const RepoPathError* rule = bad.As<RepoPathError>();
    RepoPathFault f = rule != nullptr ? rule->fault() : RepoPathFault::kNotClean;
    std::string why;
    switch (f) {
      case RepoPathFault::kReservedTw:
        why = "holds the reserved .tw segment";
        break;
      case RepoPathFault::kReservedGit:
        why = "holds a segment Git takes for its own .git folder";
        break;
      case RepoPathFault::kTooLong:
        why = fmt::format("has a segment longer than {} bytes", kMaxPathComponentBytes);
        break;
      default:
        why = "would not stay in its place under " + mount;
    }
    return badPath(commitID, gitPath, why, bad);
  }
  auto p = Canonical(mount + "/" + rel);
  if (!p) return p.error();
  if (!Contains(mount, *p) || *p == mount) return badPath(commitID, gitPath, "lies outside " + mount);
  return *p;
}

namespace {

// Whether HEAD names a commit: a repository without any (a fresh git init,
// or a clone of one) has nothing to import, which is no git failure.
Result<bool> headHasCommit(const Context& ctx, const std::string& dir) {
  ProcessOptions o;
  o.argv = {"git", "rev-parse", "--verify", "--quiet", "HEAD^{commit}"};
  o.dir = dir;
  auto r = RunProcess(o, ctx);
  if (!r) return Errorf("git rev-parse --verify HEAD: {}", r.error().Text());
  if (r->status.code == 1 && TrimSpace(r->out).empty()) return false;
  if (Err e = r->ExitErr()) {
    std::string msg = TrimSpace(r->err);
    return Errorf("git rev-parse --verify HEAD: {}", msg.empty() ? e.Text() : msg);
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> localGitSelectedCommits(const Context& ctx, const std::string& dir,
                                                         const std::string& mode, int64_t maxCommits,
                                                         gitParentMap* parents) {
  auto has = headHasCommit(ctx, dir);
  if (!has) return has.error();
  if (!*has) return std::vector<std::string>{};
  if (mode == "shallow") {
    auto out = localGitOutputBytes(ctx, dir, {"rev-parse", "HEAD"});
    if (!out) return out.error();
    std::string id = TrimSpace(*out);
    if (id.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{id};
  }
  // Each line: the commit, then its parents, so that each imported commit
  // records its change against its first parent.
  std::vector<std::string> args = {"rev-list", "--topo-order", "--parents"};
  if (maxCommits > 0) args.push_back(fmt::format("--max-count={}", maxCommits));
  args.push_back("HEAD");
  auto out = localGitOutputBytes(ctx, dir, args);
  if (!out) return out.error();
  std::vector<std::string> ids;
  for (const auto& line : Split(*out, "\n")) {
    std::vector<std::string> f = Fields(line);
    if (f.empty()) continue;
    ids.push_back(f[0]);
    if (parents != nullptr) (*parents)[f[0]] = std::vector<std::string>(f.begin() + 1, f.end());
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

localImportCommitMeta parseLocalImportCommitMeta(const std::string& commitID, std::string_view name,
                                                 std::string_view email, std::string_view date,
                                                 std::string_view subject, std::string_view body) {
  localImportCommitMeta m;
  m.AuthorName = importText(TrimSpace(name));
  m.AuthorEmail = importText(TrimSpace(email));
  m.Subject = importText(TrimSpace(subject));
  m.FullMessage = importText(trimRightSpace(body));
  auto nl = m.FullMessage.find('\n');
  m.Body = nl == std::string::npos ? std::string() : TrimSpace(std::string_view(m.FullMessage).substr(nl + 1));
  if (auto t = ParseRFC3339(TrimSpace(date))) m.AuthoredAt = FormatRFC3339(*t);
  if (m.Subject.empty()) m.Subject = "Import git commit " + ShortCommitID(commitID);
  return m;
}

Result<localImportCommitMeta> localGitCommitMetadata(const Context& ctx, const std::string& dir,
                                                     const std::string& commitID) {
  auto out = localGitOutputBytes(ctx, dir, {"log", "-1", "--format=%an%x00%ae%x00%aI%x00%s%x00%B", commitID});
  if (!out) return out.error();
  auto parts = splitN(*out, '\0', 5);
  if (parts.size() != 5) return Errorf("unexpected git log output for {}", ShortCommitID(commitID));
  return parseLocalImportCommitMeta(commitID, parts[0], parts[1], parts[2], parts[3], parts[4]);
}

Err parseLocalGitTreeRecords(std::string_view output, const std::string& mount, const std::string& commitID,
                             localSnapshot& snapshot, std::set<std::string>& seen, std::vector<std::string>& list,
                             std::vector<gitTreeRef>* trees) {
  for (const auto& rec : Split(output, kNul)) {
    if (rec.empty()) continue;
    auto tab = rec.find('\t');
    if (tab == std::string::npos) return Errorf("malformed ls-tree record {:?}", rec);
    auto fields = Fields(std::string_view(rec).substr(0, tab));
    if (fields.size() >= 3 && fields[1] == "tree" && trees != nullptr) {
      trees->push_back({fields[2], rec.substr(tab + 1)});
      continue;
    }
    if (fields.size() < 3 || fields[1] != "blob") continue;
    auto mode = parseOctalMode(fields[0]);
    if (!mode) return mode.error();
    std::string gitPath = rec.substr(tab + 1);
    auto path = importRepoPath(mount, commitID, gitPath);
    if (!path) return path.error();
    snapshot[*path] = localImportFile{*path, gitPath, fields[2], *mode};
    if (seen.insert(fields[2]).second) list.push_back(fields[2]);
  }
  return {};
}

namespace {

// git refuses to list or diff a commit whose trees it cannot read (an empty
// entry name, for one): every tree of the commit is read to say which entry
// where; else the commit is named with what git found.
Err unreadableCommit(const Context& ctx, const std::string& dir, const std::string& commitID, const Err& gitErr) {
  treeNameCheck names(ctx, dir);
  if (Err e = names.CheckWhole(commitID); e && AsError(e)) return e;
  return UserError("invalid_import_path",
                   fmt::format("git commit {} has a tree git cannot read: {}", ShortCommitID(commitID),
                               TerminalSafeLine(gitErr.Text())),
                   "Rename or remove that path in the Git history (git fsck names it), or import it under another "
                   "tool.");
}

}  // namespace

Result<localTreeSnapshot> localGitSnapshotMetadata(const Context& ctx, const std::string& dir,
                                                   const std::string& commitID, const std::string& mount) {
  auto out = localGitOutputBytes(ctx, dir, {"ls-tree", "-r", "-t", "-z", "--full-tree", commitID});
  if (!out) {
    if (ctx.Done()) return out.error();
    return unreadableCommit(ctx, dir, commitID, out.error());
  }
  localTreeSnapshot s;
  std::set<std::string> seen;
  if (Err e = parseLocalGitTreeRecords(*out, mount, commitID, s.snapshot, seen, s.blobs, &s.trees)) return e;
  treeNameCheck names(ctx, dir);
  if (Err e = names.Check({commitTrees{commitID, s.trees, true}})) return e;
  return s;
}

namespace {

// One commit being read from the diff-tree stream.
struct deltaCommit {
  pendingLocalCommit c;
  std::set<std::string> deleted, upserted, blobsSeen;
  std::vector<std::string> blobs;
  std::map<std::string, std::string> trees;  // changed trees: path -> id
  std::vector<std::string> added;            // paths of new entries
};

// The trees a commit's name check reads. A name that is not a name (one
// holding "/", or one a tree holds twice) can only come in as a new entry
// of a changed tree, and diff-tree lists every new entry as an added path
// below that tree: the changed trees above an added path are read (the
// root among them), and a commit that only changes files reads none.
void treesToCheck(deltaCommit& d) {
  d.c.trees.clear();
  d.c.checkRoot = !d.added.empty();
  std::set<std::string> chosen;
  for (const auto& p : d.added) {
    for (size_t slash = p.rfind('/'); slash != std::string::npos && slash > 0; slash = p.rfind('/', slash - 1)) {
      std::string above = p.substr(0, slash);
      if (!chosen.insert(above).second) break;
      if (auto t = d.trees.find(above); t != d.trees.end()) d.c.trees.push_back({t->second, above});
    }
  }
}

Err handOver(deltaCommit& d, const deltaSink& sink) {
  for (const auto& p : d.deleted) {
    if (!d.upserted.count(p)) d.c.deleted.push_back(p);
  }
  d.c.upsertGitPaths.assign(d.upserted.begin(), d.upserted.end());
  treesToCheck(d);
  return sink(std::move(d.blobs), std::move(d.c));
}

}  // namespace

Err parseLocalGitDeltas(const tokenSource& next, const std::vector<localGitCommitPair>& pairs,
                        const std::string& mount, const deltaSink& sink) {
  std::optional<deltaCommit> cur;
  size_t headers = 0;
  std::string tok;
  for (;;) {
    Err rerr;
    if (!next(&tok, &rerr)) {
      if (rerr) return Errorf("read git diff-tree stream: {}", rerr.Text());
      break;
    }
    if (!tok.empty() && tok[0] == '\n') tok.erase(0, 1);
    if (tok.empty()) continue;
    if (HasPrefix(tok, std::string("COMMIT") + kUnitSep)) {
      if (cur) {
        if (Err e = handOver(*cur, sink)) return e;
        cur.reset();
      }
      if (headers >= pairs.size()) return MakeError("unexpected extra commit in git diff-tree stream");
      auto f = splitN(tok, kUnitSep, 7);
      if (f.size() < 7) return MakeError("malformed git diff-tree commit header");
      const auto& pair = pairs[headers++];
      cur.emplace();
      cur->c.gitCommitID = pair.commitID;
      cur->c.position = pair.position;
      cur->c.meta = parseLocalImportCommitMeta(pair.commitID, f[2], f[3], f[4], f[5], f[6]);
      continue;
    }
    if (tok[0] != ':') return Errorf("unexpected git diff-tree token {:?}", tok);
    if (!cur) return MakeError("git diff-tree file record before commit header");
    auto f = Fields(std::string_view(tok).substr(1));
    if (f.size() < 5) return Errorf("malformed git diff-tree raw header {:?}", tok);
    std::string gitPath;
    Err perr;
    if (!next(&gitPath, &perr)) return Errorf("missing path in git diff-tree stream: {}", perr ? perr.Text() : "<nil>");
    const std::string &srcMode = f[0], &dstMode = f[1], &dstObj = f[3], &status = f[4];
    if (HasPrefix(status, "A")) cur->added.push_back(gitPath);
    // Trees (listed for the name check) are no files of their own.
    if (dstMode == "040000") {
      cur->trees[gitPath] = dstObj;
    } else if (srcMode == "040000" && (HasPrefix(status, "D") || dstMode == "000000")) {
      continue;
    } else if (HasPrefix(status, "D") || dstMode == "000000") {
      if (srcMode != "160000") cur->deleted.insert(gitPath);
    } else if (dstMode == "160000") {
      if (srcMode != "000000" && srcMode != "160000") cur->deleted.insert(gitPath);
    } else {
      auto mode = parseOctalMode(dstMode);
      if (!mode) return Errorf("invalid git file mode {:?} for {}: {}", dstMode, gitPath, mode.error().Text());
      auto path = importRepoPath(mount, cur->c.gitCommitID, gitPath);
      if (!path) return path.error();
      cur->upserted.insert(gitPath);
      cur->c.snapshot[*path] = localImportFile{*path, gitPath, dstObj, *mode};
      if (cur->blobsSeen.insert(dstObj).second) cur->blobs.push_back(dstObj);
    }
  }
  if (cur) {
    if (Err e = handOver(*cur, sink)) return e;
  }
  if (headers < pairs.size()) return Errorf("git diff-tree emitted {} of {} commit(s)", headers, pairs.size());
  return {};
}

Err streamLocalGitDeltas(const Context& ctx, const std::string& dir, const std::vector<localGitCommitPair>& pairs,
                         const std::string& mount, const deltaSink& sink) {
  if (pairs.empty()) return {};
  // Commits are held until a few hundred of them are checked at once, on a
  // task of their own: while one group is checked, the one before it goes
  // to the sink (uploads, batches) and the next is read.
  using heldCommits = std::vector<std::pair<std::vector<std::string>, pendingLocalCommit>>;
  treeNameCheck names(ctx, dir);
  heldCommits held, checking;
  std::future<Err> check;
  auto handOn = [&]() -> Err {
    if (!check.valid()) return {};
    if (Err e = check.get()) return e;
    for (auto& [blobs, c] : checking) {
      if (Err e = sink(std::move(blobs), std::move(c))) return e;
    }
    checking.clear();
    return {};
  };
  auto release = [&]() -> Err {
    if (Err e = handOn()) return e;
    checking = std::move(held);
    held.clear();
    std::vector<commitTrees> group;
    for (const auto& [blobs, c] : checking) {
      if (c.checkRoot || !c.trees.empty()) group.push_back({c.gitCommitID, c.trees, c.checkRoot});
    }
    check = std::async(std::launch::async, [&names, group = std::move(group)] { return names.Check(group); });
    return {};
  };
  // Whatever way this ends, no check is left running.
  struct waitForCheck {
    std::future<Err>& f;
    ~waitForCheck() {
      if (f.valid()) f.wait();
    }
  } waitOnExit{check};
  size_t read = 0;  // commits read whole from the stream
  deltaSink checked = [&](std::vector<std::string> blobs, pendingLocalCommit c) -> Err {
    read++;
    held.emplace_back(std::move(blobs), std::move(c));
    return held.size() >= kHeldForNameCheck ? release() : Err();
  };
  auto git = gitProcess::Start(ctx, dir,
                               {"diff-tree", "--stdin", "-r", "-t", "-z", "--no-renames", "--no-abbrev", "--always",
                                "--format=COMMIT%x1f%H%x1f%an%x1f%ae%x1f%aI%x1f%s%x1f%B"});
  if (!git) return git.error();
  gitProcess& g = **git;
  Err writeErr;
  std::thread writer([&] {
    std::string buf;
    buf.reserve(64 << 10);
    for (const auto& p : pairs) {
      buf += p.commitID + " " + p.prevID + "\n";
      if (buf.size() >= (64 << 10) - 200) {
        if ((writeErr = WriteAllNoSigpipe(g.stdinFd(), buf))) break;
        buf.clear();
      }
    }
    if (!writeErr) writeErr = WriteAllNoSigpipe(g.stdinFd(), buf);
    g.CloseStdin();
  });
  pipeReader in(g.stdoutFd(), 256 << 10);
  Err perr = parseLocalGitDeltas([&](std::string* tok, Err* err) { return in.ReadUntil('\0', tok, err); }, pairs,
                                 mount, checked);
  if (!perr) perr = release();
  if (!perr) perr = handOn();
  if (perr) g.Kill();
  writer.join();
  // git stops at a commit it cannot diff (an empty entry name in its
  // trees, for one): the one after those the stream gave whole.
  const std::string* stopped = read < pairs.size() ? &pairs[read].commitID : nullptr;
  if (perr) {
    Err waited = g.Wait("git diff-tree --stdin");
    if (waited && stopped != nullptr && !ctx.Done() && !AsError(perr)) {
      treeNameCheck whole(ctx, dir);
      if (Err bad = whole.CheckWhole(*stopped); bad && AsError(bad)) return bad;
    }
    return perr;
  }
  if (writeErr) {
    g.Kill();
    (void)g.Wait("git diff-tree --stdin");
    return writeErr;
  }
  if (Err e = g.Wait("git diff-tree --stdin")) {
    if (ctx.Done() || stopped == nullptr) return e;
    return unreadableCommit(ctx, dir, *stopped, e);
  }
  if (Err e = ctx.Error()) return e;
  return {};
}

Result<std::vector<v1::FileEdit>> diffInitialLocalSnapshot(const mountedFileMap& mounted,
                                                           const localSnapshot& snapshot, const blobMetaMap& blobs) {
  std::vector<v1::FileEdit> edits;
  auto m = mounted.begin();
  auto s = snapshot.begin();
  // Both maps are sorted by path: walk them together.
  while (m != mounted.end() || s != snapshot.end()) {
    if (s == snapshot.end() || (m != mounted.end() && m->first < s->first)) {
      v1::FileEdit e;
      e.set_op("delete");
      e.set_path(m->first);
      edits.push_back(std::move(e));
      ++m;
      continue;
    }
    auto meta = blobs.find(s->second.GitBlobID);
    if (meta == blobs.end()) {
      return Errorf("missing uploaded blob metadata for {} ({})", s->first, s->second.GitBlobID);
    }
    bool same = m != mounted.end() && m->first == s->first && m->second.ContentHash == meta->second.ContentHash &&
                m->second.Mode == s->second.Mode;
    if (!same) edits.push_back(upsertEdit(s->first, meta->second, s->second.Mode));
    if (m != mounted.end() && m->first == s->first) ++m;
    ++s;
  }
  return edits;
}

Result<std::vector<v1::FileEdit>> buildDeltaLocalEdits(const std::string& mount, const std::string& commitID,
                                                       const std::vector<std::string>& deleted,
                                                       const std::vector<std::string>& upsertGitPaths,
                                                       const localSnapshot& snapshot, const blobMetaMap& blobs) {
  std::set<std::string> carried;
  for (const auto& [path, f] : snapshot) carried.insert(f.GitPath);
  std::vector<v1::FileEdit> edits;
  auto del = [&](const std::string& gitPath) -> Err {
    auto p = importRepoPath(mount, commitID, gitPath);
    if (!p) return p.error();
    v1::FileEdit e;
    e.set_op("delete");
    e.set_path(*p);
    edits.push_back(std::move(e));
    return {};
  };
  for (const auto& g : deleted) {
    if (Err e = del(g)) return e;
  }
  for (const auto& g : upsertGitPaths) {
    if (carried.count(g)) continue;
    if (Err e = del(g)) return e;
  }
  for (const auto& [path, f] : snapshot) {
    auto meta = blobs.find(f.GitBlobID);
    if (meta == blobs.end()) return Errorf("missing uploaded blob metadata for {} ({})", path, f.GitBlobID);
    edits.push_back(upsertEdit(path, meta->second, f.Mode));
  }
  std::sort(edits.begin(), edits.end(), [](const v1::FileEdit& a, const v1::FileEdit& b) {
    return a.path() != b.path() ? a.path() < b.path() : a.op() < b.op();
  });
  return edits;
}

}  // namespace tw::gitimport
