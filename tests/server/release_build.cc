// Test releases: keys, signatures, archives and the published folder.
#include "server/release_build.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cstring>

#include "api/plain_json.h"
#include "base/files.h"
#include "base/strings.h"

namespace tw::testserver {
namespace {

// Two lower-case digits per byte, high half first: 0xAF gives "af". The loop variable is unsigned
// because a plain char may be negative from 0x80 up and would index before the table.
std::string hex(std::string_view b) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// Borrows k; the caller still frees it. A key type without a raw public form, such as RSA, fails
// at the raw read.
Result<ReleaseKey> keyFrom(EVP_PKEY* k) {
  ReleaseKey key;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // p points into the BIO's own buffer, so the text must be copied before BIO_free.
  key.privatePEM.assign(p, static_cast<size_t>(n));
  BIO_free(b);
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(k, raw, &len) != 1) return MakeError("no raw public key");
  key.publicRaw.assign(reinterpret_cast<char*>(raw), len);
  return key;
}

// Copies at most width bytes and adds no terminator, so a shorter value leaves the rest of the
// field as it was. The caller keeps off + width inside h.
void put(std::string& h, size_t off, size_t width, std::string_view v) {
  std::memcpy(&h[off], v.data(), std::min(width, v.size()));
}

// Writes width - 1 zero-padded digits and leaves the last byte NUL: mode 0644 in a field of 8
// becomes "0000644" and a NUL.
void putOctal(std::string& h, size_t off, size_t width, uint64_t v) {
  std::string s = fmt::format("{:0{}o}", v, width - 1);
  put(h, off, width, s);
}

std::string tarHeader(const std::string& name, size_t size, char type, const std::string& link, unsigned mode) {
  std::string h(512, '\0');
  put(h, 0, 100, name);
  putOctal(h, 100, 8, mode);
  putOctal(h, 108, 8, 0);
  putOctal(h, 116, 8, 0);
  putOctal(h, 124, 12, size);
  // A constant modification time makes the header depend on the arguments alone.
  putOctal(h, 136, 12, 1700000000);
  h[156] = type;
  put(h, 157, 100, link);
  put(h, 257, 6, std::string_view("ustar\0", 6));
  put(h, 263, 2, "00");
  // The checksum is defined with its own field counted as eight spaces, so this comes after every
  // other field is set. Six octal digits are enough: 512 bytes of 255 sum to 130560, which is
  // 377000 in octal.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string cs = fmt::format("{:06o}", sum);
  put(h, 148, 6, cs);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// Fills up to the next 512-byte block. A size of 1300 gets 236 zeros and becomes 1536; the outer
// remainder makes an aligned size get none.
void pad(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

// Adding 16 to the window bits asks zlib for a gzip header and trailer. The buffer is sized from
// deflateBound, so one Z_FINISH call can complete the stream, and total_out then trims it.
std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Negative window bits give a bare deflate stream, as zip method 8 expects. The checksum and sizes
// go in the zip headers instead.
std::string rawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Low byte first, whatever the host's byte order. Through le32, 0x04034b50 comes out as 50 4b 03
// 04, the "PK" mark of a local zip header.
void le16(std::string& o, uint16_t v) {
  o += static_cast<char>(v & 0xff);
  o += static_cast<char>(v >> 8);
}
void le32(std::string& o, uint32_t v) {
  le16(o, static_cast<uint16_t>(v & 0xffff));
  le16(o, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::string ReleaseKey::PublicHex() const { return hex(publicRaw); }
std::string ReleaseKey::PublicBase64() const { return tw::api::Base64(publicRaw); }

// The key is parsed from its PEM on every call, so a ReleaseKey holds plain strings and no OpenSSL
// handle to free.
Result<std::string> ReleaseKey::Sign(std::string_view data) const {
  BIO* b = BIO_new_mem_buf(privatePEM.data(), static_cast<int>(privatePEM.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!k) return MakeError("bad private key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The digest argument is null because Ed25519 does its own hashing, and it must be signed in one
  // EVP_DigestSign call, not in pieces.
  bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  if (!ok) return MakeError("signing failed");
  return std::string(reinterpret_cast<char*>(sig), len);
}

Result<ReleaseKey> MakeReleaseKey() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool ok = c && EVP_PKEY_keygen_init(c) == 1 && EVP_PKEY_keygen(c, &k) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok) return MakeError("Ed25519 key generation failed");
  auto key = keyFrom(k);
  EVP_PKEY_free(k);
  return key;
}

// Only the private half is needed, as keyFrom derives the public bytes from it. The PEM is also
// written anew, so the stored text may differ from the input.
Result<ReleaseKey> ReleaseKeyFromPEM(const std::string& privatePEM) {
  BIO* b = BIO_new_mem_buf(privatePEM.data(), static_cast<int>(privatePEM.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!k) return MakeError("bad private key");
  auto key = keyFrom(k);
  EVP_PKEY_free(k);
  return key;
}

std::string TarGz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    std::string name = e.name;
    if (name.size() > 100) {
      // The long name travels as the data of an extra 'L' entry, closing NUL included. A 120-byte
      // name gives size 121, padded to one block, and the real header follows with the first 100
      // bytes.
      tar += tarHeader("././@LongLink", name.size() + 1, 'L', "", 0644);
      tar += name;
      tar += '\0';
      pad(tar);
      name = name.substr(0, 100);
    }
    // Only plain files carry data. Folders and links get size 0 and their data is ignored, since a
    // reader would otherwise take the next header for content.
    bool data = e.type == '0';
    tar += tarHeader(name, data ? e.data.size() : 0, e.type, e.link, e.mode);
    if (data) {
      tar += e.data;
      pad(tar);
    }
  }
  // Two zero blocks of 512 bytes mark the end of a tar.
  tar.append(1024, '\0');
  return gzip(tar);
}

// Builds the local records in out and the matching directory in central during one pass, then
// joins them. Sizes and offsets are cut to 32 bits, names and the entry count to 16.
std::string Zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    // Taken over the uncompressed bytes, also when the entry is deflated.
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                               static_cast<uInt>(e.data.size())));
    std::string body = e.deflate ? rawDeflate(e.data) : e.data;
    // Read before the local header is added, because the directory entry must point at that
    // header's first byte.
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint16_t method = e.deflate ? 8 : 0;
    le32(out, 0x04034b50);
    le16(out, 20);
    le16(out, 0);
    le16(out, method);
    le16(out, 0);
    le16(out, 0);
    le32(out, crc);
    le32(out, static_cast<uint32_t>(body.size()));
    le32(out, static_cast<uint32_t>(e.data.size()));
    le16(out, static_cast<uint16_t>(e.name.size()));
    le16(out, 0);
    out += e.name;
    out += body;
    le32(central, 0x02014b50);
    le16(central, 20);
    le16(central, 20);
    le16(central, 0);
    le16(central, method);
    le16(central, 0);
    le16(central, 0);
    le32(central, crc);
    le32(central, static_cast<uint32_t>(body.size()));
    le32(central, static_cast<uint32_t>(e.data.size()));
    le16(central, static_cast<uint16_t>(e.name.size()));
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    // The u suffix matters: 0100755 is 0x81ed, and shifted by 16 it needs the top bit of 32, which
    // a signed int can't hold.
    le32(central, 0100755u << 16);
    le32(central, offset);
    central += e.name;
  }
  // Must be read before central is appended, as the end record gives the directory's start.
  uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<uint16_t>(entries.size()));
  le16(out, static_cast<uint16_t>(entries.size()));
  le32(out, static_cast<uint32_t>(central.size()));
  le32(out, cdOffset);
  le16(out, 0);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<char*>(md), len));
}

// The version goes into a single-quoted shell word and a JSON string without escaping, so it must
// hold no quotes or backslashes.
std::string StandInProgram(const std::string& version) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = version ] && [ \"$2\" = --json ]; then\n"
         "  printf '%s\\n' '{\"version\":\"" + version + "\",\"dirty\":false}'\n"
         "  exit 0\n"
         "fi\n"
         "echo \"stand-in tw $*\"\n";
}

// Writes the archives first, then the list, then its signature. The first failure returns at once
// and leaves the files already written.
Err PublishRelease(const std::string& dir, const ReleaseSpec& spec, const ReleaseKey& key) {
  std::string folder = dir + "/" + spec.tag;
  if (Err e = MakeDirAll(folder, 0755)) return e;
  std::string program = spec.program.empty() ? StandInProgram(spec.version.empty() ? spec.tag : spec.version)
                                             : spec.program;
  std::string list;
  for (const auto& asset : spec.assets) {
    // The suffix alone picks the format; every name not ending in ".zip" gets a tar.gz.
    std::string archive = HasSuffix(asset, ".zip")
                              ? Zip({{"tw_" + spec.tag + "/README.txt", "read me"}, {"tw_" + spec.tag + "/tw.exe", program}})
                              : TarGz({{"tw_" + spec.tag, "", '5'},
                                       {"tw_" + spec.tag + "/README.md", "read me", '0', "", 0644},
                                       {"tw_" + spec.tag + "/tw", program}});
    if (Err e = WriteAtomicFile(folder + "/" + asset, archive, 0644)) return e;
    list += Sha256Hex(archive) + "  " + asset + "\n";
  }
  if (Err e = WriteAtomicFile(folder + "/checksums.txt", list, 0644)) return e;
  // Signs the same string that was written as checksums.txt; a change to either one alone would
  // break verification.
  auto sig = key.Sign(list);
  if (!sig) return sig.error();
  return WriteAtomicFile(folder + "/checksums.txt.sig", *sig, 0644);
}

}  // namespace tw::testserver
