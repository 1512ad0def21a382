// fs mkdir, write, touch, mv and rm: one edit each, landed as one changeset
// through the home mutator; mkdir, write and touch make none when the head
// already is as asked.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <istream>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/repo_path.h"
#include "base/terminal_text.h"
#include "base/strings.h"
#include "store/move_target.h"
#include "homefs/fs_run.h"
#include "homefs/home_scope.h"
#include "homefs/mutator.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "store/blob_upload.h"
#include "store/content_hash.h"
#include "store/reader.h"

namespace tw::homefs {
namespace v1 = tarnwick::core::v1;
namespace {

// Standard input above this size goes to an unlinked temporary file instead
// of memory.
constexpr size_t kInMemoryContent = 4 << 20;

// The content of a write: bytes in memory, or a temporary file holding
// them, with their content hash.
struct writeContent {
  std::string data;
  UniqueFd spill;  // set when the content is in a file
  std::string spillPath;  // its name while it had one, for errors
  int64_t size = 0;
  std::string hash;
};

Result<UniqueFd> spillFile(const cli::Runner& r, std::string* path) {
  std::string dir = TrimSpace(r.Getenv("TMPDIR"));
  if (dir.empty()) dir = "/tmp";
  std::string tmpl = dir + "/tw-fs-write-XXXXXX";
  UniqueFd fd(::mkstemp(tmpl.data()));
  if (!fd.valid()) return SysError("create temporary file", tmpl);
  ::unlink(tmpl.c_str());
  *path = tmpl;
  return fd;
}

Err writeAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads standard input to its end, hashing as it goes; past 4 MiB the bytes
// move to a temporary file so memory stays flat. Input beyond the largest
// content a file may send is refused as soon as it is seen, so an endless
// input never fills the disk.
Result<writeContent> readStdinContent(const cli::Runner& r) {
  writeContent c;
  store::Sha256 h;
  std::istream& in = r.in();
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (c.size + n > store::kMaxFileContent) {
      return UserError("content_too_large",
                       fmt::format("standard input holds more than {} bytes, the most a file may hold",
                                   store::kMaxFileContent),
                       "Write a smaller file; larger content belongs in a workspace or an import.");
    }
    h.Write(chunk);
    c.size += n;
    if (!c.spill.valid() && c.data.size() + chunk.size() > kInMemoryContent) {
      auto fd = spillFile(r, &c.spillPath);
      if (!fd) return fd.error();
      c.spill = std::move(*fd);
      if (Err e = writeAllFd(c.spill.get(), c.data, c.spillPath)) return e;
      std::string().swap(c.data);
    }
    if (c.spill.valid()) {
      if (Err e = writeAllFd(c.spill.get(), chunk, c.spillPath)) return e;
    } else {
      c.data.append(chunk);
    }
  }
  if (in.bad()) return Errorf("read standard input: failed");
  if (c.spill.valid() && ::lseek(c.spill.get(), 0, SEEK_SET) != 0) return SysError("seek", c.spillPath);
  c.hash = h.ContentHash();
  return c;
}

mutationOptions optionsFor(const cli::Options& opts, bool noSubmit) {
  mutationOptions mo;
  mo.Output = opts;
  mo.NoSubmit = noSubmit;
  return mo;
}

Err runFileWrite(const Context& ctx, const std::string& arg, writeContent content, bool noSubmit,
                 const cli::Runner& r, const cli::Options& opts) {
  auto m = homeFileMutator(ctx, r);
  if (!m) return m.error();
  auto path = normalizeHomeWritePath(m->slice.get(), arg, false);
  if (!path) return path.error();
  Context call = ctx.WithToken(m->cfg.Token);
  store::RepositoryServiceClient repo(m->conn);
  auto same = remoteFileMatches(call, repo, *path, content.hash, 0100644);
  if (!same) return same.error();
  if (*same) return m->writeUpToDateWithSkipped("write", 0, opts);
  Result<v1::FileEdit> edit = v1::FileEdit();
  if (content.spill.valid()) {
    store::FdReader reader(content.spill.get(), "standard input");
    edit = uploadFileEditReader(call, m->conn, &m->slice->ref(), *path, content.hash, content.size, reader);
  } else {
    edit = uploadFileEdit(call, m->conn, &m->slice->ref(), *path, content.data);
  }
  if (!edit) return edit.error();
  return m->applyWithOptions(ctx, "write", {*edit}, optionsFor(opts, noSubmit));
}

Err runHomeFileMutation(const Context& ctx, const std::string& op, std::vector<v1::FileEdit> edits, bool noSubmit,
                        const cli::Runner& r, const cli::Options& opts) {
  auto m = homeFileMutator(ctx, r);
  if (!m) return m.error();
  return m->applyWithOptions(ctx, op, std::move(edits), optionsFor(opts, noSubmit));
}

}  // namespace

Err runFSWrite(const Context& ctx, const std::string& arg, const std::string& text, bool fromStdin, bool noSubmit,
               const cli::Runner& r, const cli::Options& opts) {
  if (!fromStdin) {
    if (text.empty()) return UserError("invalid_args", "file content is required", "Pass --text text or --stdin.");
    writeContent c;
    c.data = text;
    c.size = static_cast<int64_t>(text.size());
    c.hash = store::RawContentHash(text);
    return runFileWrite(ctx, arg, std::move(c), noSubmit, r, opts);
  }
  if (!text.empty()) {
    return UserError("invalid_args", "use --text or --stdin, not both", "Run tw fs write /account/path --text text.");
  }
  auto c = readStdinContent(r);
  if (!c) return c.error();
  return runFileWrite(ctx, arg, std::move(*c), noSubmit, r, opts);
}

Err runFileTouch(const Context& ctx, const std::string& arg, bool noSubmit, const cli::Runner& r,
                 const cli::Options& opts) {
  auto m = homeFileMutator(ctx, r);
  if (!m) return m.error();
  auto path = normalizeHomeWritePath(m->slice.get(), arg, false);
  if (!path) return path.error();
  Context call = ctx.WithToken(m->cfg.Token);
  store::RepositoryServiceClient repo(m->conn);
  // Touching never changes what a file holds: an existing file is left as
  // it is, only a missing one is made (empty).
  auto exists = remoteFileExists(call, repo, *path);
  if (!exists) return exists.error();
  if (*exists) return m->writeUpToDateWithSkipped("write", 0, opts);
  auto edit = uploadFileEdit(call, m->conn, &m->slice->ref(), *path, "");
  if (!edit) return edit.error();
  return m->applyWithOptions(ctx, "write", {*edit}, optionsFor(opts, noSubmit));
}

Err runFileMkdir(const Context& ctx, const std::string& arg, bool noSubmit, const cli::Runner& r,
                 const cli::Options& opts) {
  auto m = homeFileMutator(ctx, r);
  if (!m) return m.error();
  auto path = normalizeHomeWritePath(m->slice.get(), arg, false);
  if (!path) return path.error();
  store::RepositoryServiceClient repo(m->conn);
  auto exists = remoteDirExists(ctx.WithToken(m->cfg.Token), repo, *path);
  if (!exists) return exists.error();
  if (*exists) return m->writeUpToDateWithSkipped("mkdir", 0, opts);
  v1::FileEdit e;
  e.set_op("mkdir");
  e.set_path(*path);
  return m->applyWithOptions(ctx, "mkdir", {e}, optionsFor(opts, noSubmit));
}

// A move keeps what is at the destination, as mv and git mv do: onto an
// existing folder the source moves into it (B/A), onto anything else that
// exists it is refused, and a folder never moves into itself.
Err runFileMove(const Context& ctx, const std::string& from, const std::string& to, bool noSubmit,
                const cli::Runner& r, const cli::Options& opts) {
  auto m = homeFileMutator(ctx, r);
  if (!m) return m.error();
  auto src = normalizeHomePath(m->slice.get(), from, false);
  if (!src) return src.error();
  auto dst = normalizeHomeWritePath(m->slice.get(), to, false);
  if (!dst) return dst.error();
  Context call = ctx.WithToken(m->cfg.Token);
  store::RepositoryServiceClient repo(m->conn);
  store::MoveTargetOptions mo;
  mo.normalize = [&](const std::string& p) { return normalizeHomeWritePath(m->slice.get(), p, false); };
  mo.removeCommand = [](const std::string& shown) { return "tw fs rm " + shown; };
  // A trailing slash names a folder, as mv takes it: a file or a link to
  // one is refused rather than moved.
  if (from.size() > 1 && from.back() == '/') {
    auto kind = store::treeKindOf(headEntry(call, repo, *src));
    if (!kind) return kind.error();
    if (*kind == store::TreeKind::kFile) {
      return UserError("not_a_directory", "not a folder: " + TerminalSafeLine(from),
                       "Drop the trailing slash to move the file or link itself.");
    }
  }
  auto target = store::ResolveMoveTarget(
      *src, *dst, [&](const std::string& p) { return store::treeKindOf(headEntry(call, repo, p)); }, mo);
  if (!target) return target.error();
  v1::FileEdit e;
  e.set_op("rename");
  e.set_old_path(*src);
  e.set_path(*target);
  return m->applyWithOptions(ctx, "mv", {e}, optionsFor(opts, noSubmit));
}

Err runFileRemove(const Context& ctx, const std::string& arg, bool noSubmit, const cli::Runner& r,
                  const cli::Options& opts) {
  v1::FileEdit e;
  e.set_op("delete");
  e.set_path(arg);
  return runHomeFileMutation(ctx, "rm", {e}, noSubmit, r, opts);
}

}  // namespace tw::homefs
