/*
 * Resolves an image build spec to a list of input files and a tag derived from their contents, and
 * copies such a list into another folder. Resolving cleans the given paths, walks folders, checks
 * links and hashes each entry; the sorted file list and its digests stay parallel, index by index.
 * Copying repeats the path and link checks and hashes the bytes again as it writes them, so a
 * caller that passes the earlier digests learns of a change in between. File access goes through
 * ConfinedRoot handles opened on the context or destination folder, and links are kept as links
 * rather than followed.
 */
#include "checkexec/build_context.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/text.h"
#include "checkexec/isolation.h"
#include "store/content_hash.h"

namespace tw::checkexec {

// Returns the path in the slash form the rest of the code expects, or an error. For example "
// src\a.c " becomes "src/a.c", while "", "/a" and "a/../b" are refused. "." stands for the whole
// context and passes only with allowDot, which is set for inputs but not for a Dockerfile or a
// single file to copy.
Result<std::string> cleanContextRel(std::string_view path, bool allowDot) {
  // The raw path is tested before trimming, so a trailing newline is an error rather than silently
  // dropped. The length 3 is spelled out because a plain literal would end at its NUL and leave
  // that byte unchecked.
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Errorf("build path {} contains control characters", GoQuote(path));
  }
  std::string p = TrimSpace(path);
  // Done before the leading slash test, so "\a" is refused as absolute just like "/a".
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return MakeError("build path is empty");
  if (p[0] == '/') return Errorf("build path {} must be relative to build context", GoQuote(path));
  // A ".." is refused even where the path comes back down.
  auto escapes = [&] { return Errorf("build path {} escapes build context", GoQuote(path)); };
  auto clean = PathInside(p, {.noDotDot = true});
  if (!clean) return escapes();
  if (*clean == "." && !allowDot) return Errorf("build path {} must name a file", GoQuote(path));
  return *clean;
}

// The family depends on the scope, folder and Dockerfile name but not on file contents, so it
// stays the same while the files change. The NUL between fields keeps "ab" + "c" apart from "a" +
// "bc". The result is the first 16 hex digits, 64 bits of the hash.
std::string builtImageFamily(std::string_view scope, std::string_view contextDir, std::string_view dockerfile) {
  store::Sha256 h;
  h.Write(scope);
  h.Write("\0", 1);
  h.Write(logicalPathRel(contextDir));
  h.Write("\0", 1);
  h.Write(dockerfile);
  auto sum = h.Sum();
  return store::HexEncode(sum.data(), sum.size()).substr(0, 16);
}

// ---- Resolving, hashing and copying a build context.

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

bool hasControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The folder prefixes above path ("a", "a/b" for "a/b/c"), skipping empty
// and "." segments.
std::vector<std::string> parentPrefixes(std::string_view path) {
  std::vector<std::string> out;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return out;
  std::string_view dir = path.substr(0, slash);
  if (dir.empty() || dir == "." || dir == "/") return out;
  std::string prefix;
  for (const auto& seg : Split(dir, "/")) {
    if (seg.empty() || seg == ".") continue;
    // Builds each prefix on the one before, so parents come before children: "a//./b/c" gives "a",
    // then "a/b". Callers that create or check folders rely on that order.
    prefix = prefix.empty() ? seg : prefix + "/" + seg;
    out.push_back(prefix);
  }
  return out;
}

// Like parentPrefixes but with dir itself included: the dummy leaf "x" turns "a/b" into "a/b/x",
// whose parents are "a" and "a/b".
std::vector<std::string> dirPrefixes(std::string_view dir) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  return parentPrefixes(std::string(dir) + "/x");
}

std::string hexSum(store::Sha256& h) {
  auto sum = h.Sum();
  return store::HexEncode(sum.data(), sum.size());
}

std::string sha256Hex(std::string_view data) {
  store::Sha256 h;
  h.Write(data);
  return hexSum(h);
}

// A path under the context's logical folder ("." for the root).
std::string logicalJoin(std::string_view contextRel, std::string_view path) {
  if (contextRel.empty() || contextRel == ".") return std::string(path);
  return std::string(contextRel) + "/" + std::string(path);
}

// Streams fd into the hash and, when out >= 0, into out.
Err streamHashed(int fd, const std::string& shown, store::Sha256& h, int out, const std::string& outShown) {
  // One 1 MiB buffer per thread is kept between calls, so hashing many small files does not
  // allocate it each time.
  thread_local std::vector<char> buf(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt the read before any data arrived; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      return SysError("read", shown);
    }
    if (n == 0) return {};
    // Hash and output are fed from the same buffer, so the digest describes the bytes that were
    // copied even if the file changes meanwhile.
    h.Write(buf.data(), static_cast<size_t>(n));
    if (out >= 0) {
      if (Err e = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), outShown)) return e;
    }
  }
}

// Opens a regular file for reading without following a link at its end and
// without waiting on a pipe or device.
Result<UniqueFd> openRegular(const workspace::ConfinedRoot& h, std::string_view path, struct stat* st) {
  auto fd = h.OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  // Refills st from the open descriptor. Callers test S_ISREG on it again, because the path may
  // have been replaced between their Lstat and this open.
  if (::fstat(fd->get(), st) != 0) return SysError("stat", h.Abs(path));
  return fd;
}

// One execute bit of the three is enough for "exec". Other permission bits do not count: 0644 and
// 0600 are both "file", 0755 is "exec".
std::string kindOf(mode_t mode) { return (mode & 0111) ? "exec" : "file"; }

// Adds the regular files and links below the folder at rel (links not
// followed, names in byte order).
Err walkInputs(const workspace::ConfinedRoot& h, const std::string& contextDir, int dirFd, const std::string& rel,
               const std::function<void(const std::string&)>& add) {
  auto names = ReadDirNamesAt(dirFd, h.Abs(rel == "." ? "" : rel));
  if (!names) return names.error();
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    std::string path = rel == "." ? name : rel + "/" + name;
    struct stat st;
    // Looking the name up relative to dirFd ties it to the folder already opened, not to whatever
    // its path may name by now.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("lstat", h.Abs(path));
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the folder was swapped for a link or file
      // after the lstat. The descriptor stays open during the recursion, so a walk holds one per
      // level of depth.
      UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return SysError("open", h.Abs(path));
      if (Err e = walkInputs(h, contextDir, sub.get(), path, add)) return e;
    } else if (S_ISLNK(st.st_mode)) {
      // The link must stay inside the context, but it is the link's own path that gets added, not
      // its target's.
      if (auto t = validateConfinedSymlink(h, contextDir, path); !t) return t.error();
      add(path);
    } else if (S_ISREG(st.st_mode)) {
      add(path);
    } else {
      // A pipe, socket or device fails the whole walk instead of being skipped. An empty folder
      // simply adds nothing.
      return Errorf("build input {} has unsupported file mode", path);
    }
  }
  return {};
}

}  // namespace

// Checks the folders above path from the top down, not path itself: for "a/b/c" that is "a", then
// "a/b". Lstat errors come back unwrapped so that resolveBuiltImage can tell a missing folder from
// other failures.
Err ensureRealDirParents(const workspace::ConfinedRoot& h, std::string_view path) {
  for (const auto& prefix : parentPrefixes(path)) {
    struct stat st;
    if (Err e = h.Lstat(prefix, &st)) return e;
    if (S_ISLNK(st.st_mode)) return Errorf("build input {} traverses symlink directory {}", path, prefix);
    if (!S_ISDIR(st.st_mode)) return Errorf("build input {} parent {} is not a directory", path, prefix);
  }
  return {};
}

// Returns the link's target text unchanged, which callers hash or recreate. The target is judged
// first as text and then against the real tree. For a link "a/l", the target "../b" stays inside
// as "a/../b", while "../../b" climbs out and is refused.
Result<std::string> validateConfinedSymlink(const workspace::ConfinedRoot& ctx, const std::string&,
                                            std::string_view path) {
  if (Err e = ensureRealDirParents(ctx, path)) return e;
  auto target = ctx.Readlink(path);
  if (!target) return target.error();
  if (target->empty() || hasControl(*target)) return Errorf("symlink {} has invalid target", path);
  const std::string& t = *target;
  if (t[0] == '/' || t[0] == '\\') {
    return Errorf("symlink {} has absolute target {} outside build context", path, GoQuote(*target));
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
  // Judged as a Windows checkout would split it too: the context is copied
  // into images built elsewhere.
  if (!PathInside(dir + "/" + t, {.backslashSeparates = true})) {
    return Errorf("symlink {} target {} escapes build context", path, GoQuote(*target));
  }
  // The text check knows nothing of what is on disk, so the path is also resolved there. Only a
  // missing entry reported by the Lstat is forgiven; an error from ResolveBeneath stands.
  auto resolved = ctx.ResolveBeneath(path);
  Err e = resolved ? Err() : resolved.error();
  if (!e) {
    struct stat st;
    e = ctx.Lstat(*resolved, &st);
    if (e && IsNotExist(e)) e = {};  // a dangling link inside the context
  }
  if (e) return Wrap(e, fmt::format("symlink {} escapes build context", path));
  return *target;
}

// Gives the kind and SHA-256 of one entry. A link is hashed by its target text, so pointing it
// elsewhere changes the digest, while editing the file it points to does not change this entry.
Result<contextEntryDigest> hashContextEntry(const workspace::ConfinedRoot& ctx, const std::string& contextDir,
                                            std::string_view path) {
  struct stat st;
  if (Err e = ctx.Lstat(path, &st)) return e;
  if (S_ISLNK(st.st_mode)) {
    auto target = validateConfinedSymlink(ctx, contextDir, path);
    if (!target) return target.error();
    return contextEntryDigest{"link", sha256Hex(*target)};
  }
  if (!S_ISREG(st.st_mode)) return Errorf("build input {} has unsupported file mode", path);
  auto fd = openRegular(ctx, path, &st);
  if (!fd) return fd.error();
  if (!S_ISREG(st.st_mode)) return Errorf("build input {} has unsupported file mode", path);
  store::Sha256 h;
  if (Err e = streamHashed(fd->get(), ctx.Abs(path), h, -1, "")) return e;
  return contextEntryDigest{kindOf(st.st_mode), hexSum(h)};
}

// Checks the Dockerfile, expands the inputs to a flat file list, then hashes that list into the
// tag. Any input that is missing, of an unsupported type or leads outside the context fails the
// whole call.
Result<builtImage> resolveBuiltImage(const std::string& workspaceRoot, std::string_view scope,
                                     const std::optional<checks::ImageBuild>& build) {
  if (!build) return MakeError("image build spec is nil");
  auto contextDir = workspaceDir(workspaceRoot, build->ContextDir);
  if (!contextDir) return contextDir.error();
  auto dockerfile = cleanContextRel(build->Dockerfile, false);
  if (!dockerfile) return dockerfile.error();
  auto handle = workspace::ConfinedRoot::Open(*contextDir);
  if (!handle) return Wrap(handle.error(), "open build context");
  const workspace::ConfinedRoot& h = *handle;
  std::string ctxRel = logicalPathRel(build->ContextDir);
  auto notInTree = [&](const std::string& p) {
    return Errorf("build input {} is not in the tree", logicalJoin(ctxRel, p));
  };

  if (Err e = ensureRealDirParents(h, *dockerfile)) return e;
  {
    // The Dockerfile may itself be a link: it is resolved within the context, and what it ends at
    // must be a regular file.
    auto resolved = h.ResolveBeneath(*dockerfile);
    struct stat st;
    Err e = resolved ? h.Lstat(*resolved, &st) : resolved.error();
    if (e && IsNotExist(e)) return notInTree(*dockerfile);
    if (e) return Wrap(e, fmt::format("dockerfile {} escapes build context", *dockerfile));
    if (!S_ISREG(st.st_mode)) return Errorf("dockerfile {} must be a regular file", *dockerfile);
  }

  // The Dockerfile goes in first, so it is part of the context even when the inputs do not name
  // it.
  std::vector<std::string> candidates{*dockerfile};
  for (const auto& in : build->Inputs) {
    auto c = cleanContextRel(in, true);
    if (!c) return c.error();
    candidates.push_back(std::move(*c));
  }
  std::vector<std::string> files;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    // Overlapping inputs such as "src" and "src/a.c" must list the file once: copyContextEntry
    // refuses a destination that already exists, so a duplicate would fail the copy.
    if (seen.insert(p).second) files.push_back(p);
  };
  for (const auto& cand : candidates) {
    if (cand != ".") {
      if (Err e = ensureRealDirParents(h, cand)) {
        if (IsNotExist(e)) return notInTree(cand);
        return e;
      }
    }
    struct stat st;
    if (Err e = h.Lstat(cand == "." ? "" : cand, &st)) {
      if (IsNotExist(e)) return notInTree(cand);
      return e;
    }
    if (S_ISLNK(st.st_mode)) {
      if (auto t = validateConfinedSymlink(h, *contextDir, cand); !t) return t.error();
      add(cand);
    } else if (S_ISDIR(st.st_mode)) {
      auto dirFd = h.OpenDir(cand == "." ? "" : cand);
      if (!dirFd) return dirFd.error();
      if (Err e = walkInputs(h, *contextDir, dirFd->get(), cand, add)) return e;
    } else if (S_ISREG(st.st_mode)) {
      add(cand);
    } else {
      return Errorf("build input {} has unsupported file mode", cand);
    }
  }
  // Sorting makes the tag independent of the order in which the spec lists its inputs. It must
  // precede the hashing, which appends the digests in this order.
  std::sort(files.begin(), files.end());

  builtImage img;
  store::Sha256 content;
  // The header puts the Dockerfile's name into the hash, so the same files built from a different
  // Dockerfile get a different tag.
  content.Write(fmt::format("tarnwick-ci build v1\ndockerfile {}\n", *dockerfile));
  for (const auto& p : files) {
    auto d = hashContextEntry(h, *contextDir, p);
    if (!d) return d.error();
    content.Write(fmt::format("{} {} {}\n", d->kind, d->digest, p));
    img.digests.push_back(std::move(*d));
  }
  img.Family = builtImageFamily(scope, build->ContextDir, *dockerfile);
  // The tag part is 24 hex digits, 96 bits, of the content hash. Editing an input changes this
  // part and leaves the family before the colon alone.
  img.Tag = "tarnwick-ci/build-" + img.Family + ":" + hexSum(content).substr(0, 24);
  img.files = std::move(files);
  img.dockerfile = std::move(*dockerfile);
  img.root = std::move(*contextDir);
  return img;
}

// Creates the missing folders of dir one level at a time, each with mode 0755 whatever the source
// folder had. Since Lstat does not follow links, an existing link to a folder is refused too, and
// nothing is written through it.
Err mkdirAllRealInRoot(const workspace::ConfinedRoot& h, std::string_view dir) {
  for (const auto& prefix : dirPrefixes(dir)) {
    struct stat st;
    Err e = h.Lstat(prefix, &st);
    if (e && IsNotExist(e)) {
      if (Err m = h.Mkdir(prefix, 0755)) return m;
      continue;
    }
    if (e) return e;
    if (!S_ISDIR(st.st_mode)) return Errorf("build destination path {} is not a real directory", prefix);
  }
  return {};
}

// Copies one file or link, creating its parent folders in dst first. When digest is given it
// receives the same kind and hash that hashContextEntry would compute, which makes the two
// comparable; it is meaningful only if no error is returned.
Err copyContextEntry(const workspace::ConfinedRoot& src, const std::string& srcDir,
                     const workspace::ConfinedRoot& dst, const std::string&, std::string_view path,
                     contextEntryDigest* digest) {
  auto clean = cleanContextRel(path, false);
  if (!clean) return clean.error();
  const std::string& p = *clean;
  if (Err e = ensureRealDirParents(src, p)) return e;
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) {
    if (Err e = mkdirAllRealInRoot(dst, p.substr(0, slash))) return e;
  }
  struct stat st;
  if (Err e = src.Lstat(p, &st)) return e;
  if (S_ISLNK(st.st_mode)) {
    auto target = validateConfinedSymlink(src, srcDir, p);
    if (!target) return target.error();
    struct stat there;
    Err e = dst.Lstat(p, &there);
    if (!e) return Errorf("destination {} already exists", p);
    if (!IsNotExist(e)) return e;
    if (Err s = dst.Symlink(*target, p)) return s;
    if (digest) *digest = {"link", sha256Hex(*target)};
    return {};
  }
  if (!S_ISREG(st.st_mode)) return Errorf("unsupported file mode for {}", p);
  auto in = openRegular(src, p, &st);
  if (!in) return in.error();
  if (!S_ISREG(st.st_mode)) return Errorf("source {} is not a regular file", p);
  // O_EXCL refuses an existing destination, so nothing is overwritten. The mask keeps the
  // permission bits and drops setuid, setgid and sticky: 04755 is created as 0755.
  auto out = dst.OpenFile(p, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 0777);
  if (!out) return out.error();
  store::Sha256 h;
  std::string shown = dst.Abs(p);
  if (Err e = streamHashed(in->get(), src.Abs(p), h, out->get(), shown)) return e;
  if (digest) *digest = {kindOf(st.st_mode), hexSum(h)};
  // Closing can report a write error that came late, so its result is the result of the copy.
  return out->Close(shown);
}

// Copies the paths in order and stops at the first failure, leaving what was already copied in
// dest. expect, when given, must run parallel to paths, as the files and digests of
// resolveBuiltImage do.
Err copyContext(const std::string& source, const std::string& dest, const std::vector<std::string>& paths,
                const std::vector<contextEntryDigest>* expect) {
  char buf[PATH_MAX];
  if (::realpath(source.c_str(), buf) == nullptr) return Wrap(SysError("realpath", source), "resolve build source root");
  // Copied out at once because the next realpath call reuses buf.
  std::string srcRoot = buf;
  if (::realpath(dest.c_str(), buf) == nullptr) {
    return Wrap(SysError("realpath", dest), "resolve build destination root");
  }
  std::string dstRoot = buf;
  auto src = workspace::ConfinedRoot::Open(srcRoot);
  if (!src) return Wrap(src.error(), "open build source root");
  auto dst = workspace::ConfinedRoot::Open(dstRoot);
  if (!dst) return Wrap(dst.error(), "open build destination root");
  for (size_t i = 0; i < paths.size(); ++i) {
    contextEntryDigest got;
    Err e = copyContextEntry(*src, srcRoot, *dst, dstRoot, paths[i], &got);
    // A null expect skips the comparison, and one shorter than paths counts as a mismatch. The
    // entry has already been written by then, so after an error dest must not be used as the
    // context.
    if (!e && expect && (i >= expect->size() || (*expect)[i] != got)) {
      // Changed since it was hashed: the image would not match its tag.
      e = MakeError("its content changed after the build context was hashed");
    }
    if (e) return Wrap(e, fmt::format("copy build input {}", paths[i]));
  }
  return {};
}

}  // namespace tw::checkexec
