// Streaming tar.gz extraction: zlib inflates each downloaded piece and a
// small tar reader (ustar, GNU long names, pax paths) writes the files.
#include "runner/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/tar_header.h"

namespace tw::runner {
namespace {

// Long names and pax records larger than this are not names.
constexpr uint64_t kMaxMetaBytes = 1 << 20;

}  // namespace

// Drops one leading slash, so "/a/b" is treated as "a/b". Returns nothing for a name that
// PathInside rejects or that means the root itself; the caller then skips the entry instead of
// failing.
std::optional<std::string> ArchiveEntryPath(std::string_view name) {
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  auto clean = PathInside(name);
  if (!clean || *clean == ".") return std::nullopt;
  return clean;
}

// The tar reader is a state machine fed with inflated bytes in pieces of any size. A header leads
// to Data or Meta, then to Padding if the size is not a whole number of blocks, then to the next
// header. All progress lives in these fields, so a piece may end anywhere, even inside a header.
struct ArchiveExtractor::Impl {
  enum class State { Header, Data, Padding, Meta, End };

  std::string work;
  z_stream z{};
  bool zOK = false;
  bool gzipEnded = false;
  State state = State::Header;
  std::string block;  // a header being gathered
  uint64_t left = 0;  // bytes of the current entry's data left
  uint64_t pad = 0;   // padding bytes left after it
  char metaType = 0;  // 'L' or 'x' while reading one
  std::string meta;
  std::string longName;    // from a GNU 'L' entry, for the next one
  std::string paxPath;     // from a pax 'x' entry, for the next one
  std::optional<uint64_t> paxSize;
  int zeroBlocks = 0;
  UniqueFd out;  // the file being written, or invalid when skipping
  std::string outPath;
  // Points at the owning extractor's counter, so the owner must outlive this and stay at its
  // address.
  int64_t* files = nullptr;

  Err header(const char* h) {
    bool zero = true;
    for (size_t i = 0; i < kTarBlock && zero; ++i) zero = h[i] == 0;
    if (zero) {
      // Two zero blocks in a row end the archive; a lone one is passed over, and the next real
      // header resets the count.
      if (++zeroBlocks == 2) state = State::End;
      return {};
    }
    zeroBlocks = 0;
    if (!TarChecksumOK(h)) return MakeError("archive/tar: invalid tar header");
    uint64_t size = 0;
    if (!ParseTarNumber(h + 124, 12, &size)) return MakeError("archive/tar: invalid tar header");
    char type = h[156];
    std::string name = TarString(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      std::string prefix = TarString(h + 345, 155);
      // The ustar format splits long paths: prefix "a/b" and name "c.txt" give "a/b/c.txt".
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (type == 'L' || type == 'x') {
      // The record is gathered in memory, so its size is capped before any of it is read.
      if (size > kMaxMetaBytes) return MakeError("archive/tar: header record too large");
      metaType = type;
      meta.clear();
      beginData(size);
      state = size == 0 ? State::Meta : State::Meta;
      // With no data to wait for, the record is finished here.
      if (size == 0) return endMeta();
      return {};
    }
    // The pax path wins over the GNU long name, which wins over the header's own name. All
    // overrides are cleared afterwards so that they apply to this entry only.
    if (!longName.empty()) name = std::move(longName);
    if (!paxPath.empty()) name = std::move(paxPath);
    if (paxSize) size = *paxSize;
    longName.clear();
    paxPath.clear();
    paxSize.reset();
    beginData(size);
    uint64_t mode = 0;
    (void)ParseTarNumber(h + 100, 8, &mode);
    // Only regular files are written. Directories, links and refused names leave `out` invalid, so
    // their data is read past and dropped.
    if (type == '0' || type == '\0' || type == '7') {
      if (auto rel = ArchiveEntryPath(name)) {
        if (Err e = open(*rel, static_cast<mode_t>(mode & 07777))) return e;
      }
    }
    // An empty file is closed and counted at once; otherwise one at the very end would leave the
    // state at Data and Finish would report a cut archive.
    if (left == 0) return endFile();
    return {};
  }

  void beginData(uint64_t size) {
    left = size;
    // With 512-byte blocks, 1000 bytes leave 488 in the last block and need 24 of padding. The
    // outer remainder turns a full block into 0, as for 1024 bytes.
    pad = (kTarBlock - size % kTarBlock) % kTarBlock;
    state = State::Data;
  }

  Err open(const std::string& rel, mode_t mode) {
    std::string path = work + "/" + rel;
    // Parents are made from the file's path, since directory entries create nothing.
    if (Err e = MakeDirAll(DirName(path), 0755)) return e;
    // An entry without permission bits would give a file that its owner cannot read.
    if (mode == 0) mode = 0644;
    // The job folder is new and holds no links; O_NOFOLLOW keeps it so.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return SysError("open", path);
    out = UniqueFd(fd);
    outPath = path;
    return {};
  }

  Err endFile() {
    // Skipped entries also end here, but only a file that was really open is closed and counted.
    if (out.valid()) {
      if (Err e = out.Close(outPath)) return e;
      ++*files;
    }
    state = pad > 0 ? State::Padding : State::Header;
    return {};
  }

  Err endMeta() {
    if (metaType == 'L') {
      longName = TarString(meta.data(), meta.size());
    } else {
      ParseTarPax(meta, &paxPath, &paxSize);
    }
    metaType = 0;
    state = pad > 0 ? State::Padding : State::Header;
    return {};
  }

  // Tar bytes, in any pieces.
  Err tar(std::string_view in) {
    while (!in.empty()) {
      switch (state) {
        case State::End:
          // What follows the end marker is ignored, while Write goes on inflating so that the end
          // of the gzip stream is still seen.
          return {};
        case State::Header: {
          size_t take = std::min(kTarBlock - block.size(), in.size());
          block.append(in.substr(0, take));
          in.remove_prefix(take);
          // A header may arrive split over several pieces, so it is parsed only once the whole
          // block is there.
          if (block.size() == kTarBlock) {
            std::string h = std::move(block);
            block.clear();
            if (Err e = header(h.data())) return e;
          }
          break;
        }
        case State::Data:
        case State::Meta: {
          size_t take = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
          // metaType is nonzero only while a long name or pax record is read, which is what
          // separates those bytes from file data.
          if (metaType != 0) {
            meta.append(in.substr(0, take));
          } else if (out.valid()) {
            if (Err e = WriteAll(out.get(), in.substr(0, take), outPath)) return e;
          }
          in.remove_prefix(take);
          left -= take;
          if (left == 0) {
            if (Err e = metaType != 0 ? endMeta() : endFile()) return e;
          }
          break;
        }
        case State::Padding: {
          size_t take = static_cast<size_t>(std::min<uint64_t>(pad, in.size()));
          in.remove_prefix(take);
          pad -= take;
          if (pad == 0) state = State::Header;
          break;
        }
      }
    }
    return {};
  }
};

ArchiveExtractor::ArchiveExtractor(std::string work) : impl_(std::make_unique<Impl>()) {
  impl_->work = std::move(work);
  impl_->files = &files_;
  // 15 selects the largest window and 16 asks for a gzip wrapper. A constructor cannot return an
  // error, so a failure is kept here for Write to report.
  impl_->zOK = inflateInit2(&impl_->z, 15 + 16) == Z_OK;
}

// After a failed initialisation this call only returns an error code, because the stream was
// zeroed.
ArchiveExtractor::~ArchiveExtractor() { inflateEnd(&impl_->z); }

Err ArchiveExtractor::Write(std::string_view piece) {
  Impl& m = *impl_;
  if (!m.zOK) return MakeError("gzip: cannot initialise");
  char buf[64 << 10];
  m.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  m.z.avail_in = static_cast<uInt>(piece.size());
  while (m.z.avail_in > 0) {
    if (m.gzipEnded) {
      // Another gzip member may follow the first.
      if (inflateReset(&m.z) != Z_OK) return MakeError("gzip: invalid header");
      m.gzipEnded = false;
    }
    m.z.next_out = reinterpret_cast<Bytef*>(buf);
    m.z.avail_out = sizeof buf;
    int r = inflate(&m.z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) m.gzipEnded = true;
    // Z_BUF_ERROR with no input left only means that zlib needs the next piece.
    if (r != Z_OK && r != Z_STREAM_END && !(r == Z_BUF_ERROR && m.z.avail_in == 0)) {
      return Errorf("gzip: {}", m.z.msg ? m.z.msg : "invalid data");
    }
    // The part of the buffer that was filled goes straight to the tar reader, so memory use does
    // not grow with the archive.
    if (Err e = m.tar(std::string_view(buf, sizeof buf - m.z.avail_out))) return e;
  }
  return {};
}

// Call after the last piece. Both layers must be complete: the gzip stream has ended, and the tar
// reader stands at its end marker or between entries. An archive without the two zero blocks
// therefore passes, but one cut inside a header, data or padding does not.
Err ArchiveExtractor::Finish() {
  Impl& m = *impl_;
  if (!m.gzipEnded) return MakeError("gzip: unexpected EOF");
  bool atBoundary = m.state == Impl::State::End || (m.state == Impl::State::Header && m.block.empty());
  if (!atBoundary) return MakeError("archive/tar: unexpected EOF");
  return {};
}

// Extracts while downloading, so files written before a failure stay in `work`.
Err fetchAndExtractRunnerArchive(const Context& ctx, const RunnerHTTP& h, const std::string& runToken,
                                 const std::string& work) {
  ArchiveExtractor x(work);
  HttpRequest req;
  req.url = h.base + "/automation-archive";
  req.headers.Set("Authorization", "Bearer " + runToken);
  std::string errBody;
  int status = 0;
  req.onResponse = [&](const HttpResponse& r) -> Err {
    status = r.status;
    return {};
  };
  req.sink = [&](std::string_view chunk) -> Err {
    // Relies on onResponse having set the status before the first chunk. An error body is kept up
    // to a limit for the message and never reaches the extractor.
    if (status != 200) {
      if (errBody.size() < kErrorBodyBytes) errBody.append(chunk.substr(0, kErrorBodyBytes - errBody.size()));
      return {};
    }
    return x.Write(chunk);
  };
  auto resp = h.client->Do(ctx, std::move(req));
  if (!resp) {
    // The extractor's own failure is the reason, not the transfer's.
    if (auto* he = AsHttpError(resp.error()); he && he->kind() == HttpErrorKind::Sink && he->Unwrap()) {
      return he->Unwrap();
    }
    return resp.error();
  }
  if (resp->status != 200) return HTTPStatusError(resp->status, errBody);
  // A download can end normally and still hold a cut archive, so success is decided here.
  return x.Finish();
}

}  // namespace tw::runner
