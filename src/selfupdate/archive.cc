// Streaming gzip and tar readers and a zip reader over bytes in memory, just
// enough to find the program in a release archive.
#include "selfupdate/archive.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "base/err.h"
#include "base/tar_header.h"

namespace tw::selfupdate {
namespace {

// The last segment of a slash-separated name, trailing slashes ignored.
std::string_view baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // With no slash the whole name is returned: "rel/bin/tw" gives "tw", "tw" gives "tw", and a lone
  // "/" gives an empty name.
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

Err tooLarge(std::string_view asset) {
  return Errorf("release binary in {} exceeds maximum size", asset);
}

// Inflates a gzip stream (several members in a row are one stream).
class GzipReader {
 public:
  explicit GzipReader(std::string_view in) : in_(in) {
    // Zeroed allocator fields make zlib use its default allocator, so this has to come before
    // inflateInit2.
    std::memset(&z_, 0, sizeof z_);
    // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer.
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
    // zlib's pointer type is not const. The reader keeps only a view, so the archive bytes must
    // outlive it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
    z_.avail_in = static_cast<uInt>(in_.size());
  }
  ~GzipReader() { inflateEnd(&z_); }

  // Checks the header the way opening a gzip reader does.
  Err Open() {
    if (!ok_) return MakeError("gzip: cannot initialise");
    // Checks only the fixed 10-byte size, the magic and the deflate method; inflate parses the
    // header in full on the first Read.
    if (in_.size() < 10 || static_cast<unsigned char>(in_[0]) != 0x1f || static_cast<unsigned char>(in_[1]) != 0x8b ||
        in_[2] != 8) {
      return MakeError("gzip: invalid header");
    }
    return {};
  }

  // Up to n bytes; 0 at the end of the stream.
  Result<size_t> Read(char* buf, size_t n) {
    if (done_) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(n);
    // Loops until at least one byte is produced, because callers take 0 as the end of the stream.
    // A member that inflates to nothing is therefore passed over here.
    while (z_.avail_out == n) {
      // Input that runs out inside a member is a truncated archive, not a normal end.
      if (z_.avail_in == 0 && !streamEnded_) return MakeError("unexpected EOF");
      if (streamEnded_) {
        // Another member may follow; anything else ends the stream.
        if (z_.avail_in == 0) {
          done_ = true;
          break;
        }
        if (inflateReset(&z_) != Z_OK) return MakeError("gzip: invalid header");
        streamEnded_ = false;
      }
      int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        streamEnded_ = true;
        // The last call may also have produced bytes. The loop condition then returns them first,
        // and the next Read deals with what follows the member.
        continue;
      }
      if (r == Z_BUF_ERROR && z_.avail_in == 0) return MakeError("unexpected EOF");
      if (r != Z_OK) return Errorf("gzip: {}", z_.msg ? z_.msg : "invalid data");
    }
    return n - z_.avail_out;
  }

 private:
  std::string_view in_;
  z_stream z_;
  bool ok_ = false;
  bool streamEnded_ = false;
  bool done_ = false;
};

// Reads exactly n bytes; `eofAtStart` tells whether nothing at all came.
Err readFull(GzipReader& r, char* buf, size_t n, bool* eofAtStart = nullptr) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k) return k.error();
    if (*k == 0) {
      // A clean end counts only before the first byte and only for callers that passed the flag;
      // 100 bytes of a 512-byte header are an error.
      if (got == 0 && eofAtStart) {
        *eofAtStart = true;
        return {};
      }
      return MakeError("unexpected EOF");
    }
    got += *k;
  }
  return {};
}

// Reads n bytes, keeping at most `keep` of them in `out` (when non-null).
Err consume(GzipReader& r, uint64_t n, std::string* out, size_t keep) {
  char buf[64 * 1024];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    if (Err e = readFull(r, buf, want)) return e;
    // The whole padded length is read but only the real data is kept: a 10-byte long name takes up
    // 512 bytes, of which 10 are appended.
    if (out && out->size() < keep) out->append(buf, std::min(want, keep - out->size()));
    n -= want;
  }
  return {};
}

// Walks the tar entries in stream order and returns the first regular file whose last name segment
// is "tw". Long-name and pax entries come before the entry they describe, so their values wait in
// longName, paxPath and paxSize until the next ordinary header.
Result<std::string> extractTarGz(std::string_view asset, std::string_view archive, size_t limit) {
  GzipReader gz(archive);
  if (Err e = gz.Open()) return e;
  std::string longName;
  std::string paxPath;
  std::optional<uint64_t> paxSize;
  char h[512];
  for (;;) {
    bool eof = false;
    if (Err e = readFull(gz, h, sizeof h, &eof)) return e;
    bool zero = true;
    for (char c : h) zero = zero && c == 0;
    // An all-zero block marks the end of a tar archive, as does a stream that stops between
    // entries. Either way no entry matched.
    if (eof || zero) return Errorf("{} has no tw", asset);
    if (!TarChecksumOK(h)) return MakeError("archive/tar: invalid header");
    uint64_t size = 0;
    if (!ParseTarNumber(h + 124, 12, &size)) return MakeError("archive/tar: invalid header");
    char type = h[156];
    // Data fills whole 512-byte blocks: size 513 takes 1024 bytes, 512 takes 512 and 0 takes none.
    uint64_t padded = (size + 511) / 512 * 512;
    if (type == 'L' || type == 'x') {
      std::string data;
      // These entries are held in memory, so their declared size is capped at 1 MiB before
      // anything is read.
      if (size > (1u << 20)) return MakeError("archive/tar: header too large");
      if (Err e = consume(gz, padded, &data, static_cast<size_t>(size))) return e;
      if (type == 'L') {
        longName = TarString(data.data(), data.size());
      } else {
        ParseTarPax(data, &paxPath, &paxSize);
      }
      continue;
    }
    std::string name = TarString(h, 100);
    // The NUL after "ustar" matters: old GNU headers have a space there and use the prefix area
    // for other fields.
    bool posix = std::memcmp(h + 257, "ustar\0", 6) == 0;
    if (posix) {
      std::string prefix = TarString(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // The later assignment wins: a pax path beats a long name, which beats the header's own name.
    if (!longName.empty()) name = longName;
    if (!paxPath.empty()) name = paxPath;
    if (paxSize) {
      size = *paxSize;
      padded = (size + 511) / 512 * 512;
    }
    // Cleared for every ordinary entry, even one that is skipped; otherwise the next file would
    // inherit this name and size.
    longName.clear();
    paxPath.clear();
    paxSize.reset();
    // Type 0 is the old mark for a regular file, where a trailing slash meant a folder.
    bool regular = type == '0' || (type == 0 && (name.empty() || name.back() != '/'));
    if (regular && baseName(name) == "tw") {
      // Tested before reserve, since the size is whatever the archive declares.
      if (size > limit) return tooLarge(asset);
      std::string out;
      out.reserve(static_cast<size_t>(size));
      if (Err e = consume(gz, size, &out, static_cast<size_t>(size))) return e;
      return out;
    }
    // Links, folders and devices carry no data; other entries are skipped.
    bool hasData = type != '1' && type != '2' && type != '3' && type != '4' && type != '5' && type != '6';
    if (hasData) {
      // Skips the padding too, so that the next read starts exactly on a header.
      if (Err e = consume(gz, padded, nullptr, 0)) return e;
    }
  }
}

// The casts keep bytes above 127 from being sign-extended. Callers must have checked that the
// bytes exist.
uint16_t le16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
uint32_t le32(const char* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

Err notZip() { return MakeError("zip: not a valid zip file"); }

// Finds the end record, walks the central directory it points to, and unpacks the first entry
// named "tw.exe" in any folder. Sizes and checksum come from the directory, not from the local
// header.
Result<std::string> extractZip(std::string_view asset, std::string_view z, size_t limit) {
  // The end-of-central-directory record, within the last 64 KiB and a bit.
  if (z.size() < 22) return notZip();
  size_t eocd = std::string_view::npos;
  // The record is 22 bytes plus a comment of at most 65535, hence 65557.
  size_t lowest = z.size() > 65557 ? z.size() - 65557 : 0;
  // Scans backwards from the last place the record fits. The test comes before the decrement, so
  // `lowest` itself is tried: a 22-byte archive checks only offset 0.
  for (size_t i = z.size() - 22 + 1; i-- > lowest;) {
    if (le32(z.data() + i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return notZip();
  uint64_t count = le16(z.data() + eocd + 10);
  uint64_t cdSize = le32(z.data() + eocd + 12);
  uint64_t cdOff = le32(z.data() + eocd + 16);
  // A field with all bits set means that the real value is in the Zip64 record.
  if (count == 0xffff || cdSize == 0xffffffff || cdOff == 0xffffffff) {
    // Zip64: the locator sits just before the record.
    if (eocd < 20 || le32(z.data() + eocd - 20) != 0x07064b50) return notZip();
    uint64_t z64 = le64(z.data() + eocd - 20 + 8);
    if (z64 + 56 > z.size() || le32(z.data() + z64) != 0x06064b50) return notZip();
    count = le64(z.data() + z64 + 32);
    cdSize = le64(z.data() + z64 + 40);
    cdOff = le64(z.data() + z64 + 48);
  }
  // Subtracting after the first test avoids a sum that could wrap around.
  if (cdOff > z.size() || cdSize > z.size() - cdOff) return notZip();
  size_t p = static_cast<size_t>(cdOff);
  for (uint64_t n = 0; n < count; n++) {
    if (p + 46 > z.size() || le32(z.data() + p) != 0x02014b50) return notZip();
    const char* e = z.data() + p;
    uint16_t method = le16(e + 10);
    uint32_t crc = le32(e + 16);
    uint64_t csize = le32(e + 20), usize = le32(e + 24);
    size_t nameLen = le16(e + 28), extraLen = le16(e + 30), commentLen = le16(e + 32);
    uint64_t local = le32(e + 42);
    if (p + 46 + nameLen + extraLen + commentLen > z.size()) return notZip();
    std::string name(e + 46, nameLen);
    // Zip64 sizes and offset, in this order, for the fields that overflowed.
    std::string_view extra(e + 46 + nameLen, extraLen);
    while (extra.size() >= 4) {
      uint16_t id = le16(extra.data()), len = le16(extra.data() + 2);
      // A field that claims more than is left ends the scan, and the values read so far stand.
      if (4u + len > extra.size()) break;
      if (id == 0x0001) {
        std::string_view f = extra.substr(4, len);
        // Consumes 8 bytes only for a field that overflowed. With usize 0xffffffff and csize 1000,
        // the first 8 bytes go to usize and csize stays as it is.
        auto take = [&](uint64_t* v) {
          if (*v == 0xffffffff && f.size() >= 8) {
            *v = le64(f.data());
            f.remove_prefix(8);
          }
        };
        take(&usize);
        take(&csize);
        take(&local);
      }
      extra.remove_prefix(4u + len);
    }
    // Advanced before the name test, so that `continue` lands on the next entry.
    p += 46 + nameLen + extraLen + commentLen;
    if (baseName(name) != "tw.exe") continue;

    if (local + 30 > z.size() || le32(z.data() + local) != 0x04034b50) return MakeError("zip: not a valid zip file");
    // The local header's name and extra lengths are read afresh, because its extra field may
    // differ from the directory's.
    uint64_t data = local + 30 + le16(z.data() + local + 26) + le16(z.data() + local + 28);
    if (data > z.size() || csize > z.size() - data) return MakeError("unexpected EOF");
    std::string_view comp = z.substr(static_cast<size_t>(data), static_cast<size_t>(csize));
    std::string out;
    if (method == 0) {
      if (comp.size() > limit) return tooLarge(asset);
      out.assign(comp);
    } else if (method == 8) {
      z_stream s{};
      // Negative window bits select raw deflate, as zip data has no zlib or gzip wrapper.
      if (inflateInit2(&s, -15) != Z_OK) return MakeError("zip: cannot initialise inflate");
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(comp.data()));
      s.avail_in = static_cast<uInt>(comp.size());
      char buf[64 * 1024];
      int r = Z_OK;
      while (r != Z_STREAM_END) {
        s.next_out = reinterpret_cast<Bytef*>(buf);
        s.avail_out = sizeof buf;
        r = inflate(&s, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) {
          inflateEnd(&s);
          // inflate reports Z_BUF_ERROR when it can make no progress, here because the input ended
          // before the deflate stream did.
          return r == Z_BUF_ERROR ? MakeError("unexpected EOF") : MakeError("flate: corrupt input");
        }
        out.append(buf, sizeof buf - s.avail_out);
        // Checked after each chunk, so the output passes the limit by at most one 64 KiB buffer,
        // whatever size the directory declares.
        if (out.size() > limit) {
          inflateEnd(&s);
          return tooLarge(asset);
        }
      }
      inflateEnd(&s);
    } else {
      return MakeError("zip: unsupported compression algorithm");
    }
    // Covers stored and deflated entries alike.
    if (out.size() != usize ||
        crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != crc) {
      return MakeError("zip: checksum error");
    }
    return out;
  }
  return Errorf("{} has no tw.exe", asset);
}

}  // namespace

Result<std::string> extractTW(std::string_view asset, std::string_view archive, size_t limit) {
  // The suffix test is case-sensitive, and any other name is read as a gzipped tar.
  if (asset.size() >= 4 && asset.substr(asset.size() - 4) == ".zip") return extractZip(asset, archive, limit);
  return extractTarGz(asset, archive, limit);
}

// The limit applies to the unpacked program, not to the archive.
Result<std::string> ExtractTW(std::string_view asset, std::string_view archive) {
  return extractTW(asset, archive, kMaxReleaseBytes);
}

}  // namespace tw::selfupdate
