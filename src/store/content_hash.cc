// SHA-256 content hashes and blob ids through OpenSSL EVP.
#include "store/content_hash.h"

#include <sys/random.h>

#include <cerrno>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/files.h"

namespace tw::store {

// Turns bytes into SHA-256 names, either in one call, from a reader, or piece by piece, and checks
// bytes against such names. Sha256 owns the OpenSSL state and the hashers build on it; since a
// digest is finished on a copy, it can be asked for between writes. BlobHasher feeds two states
// with the same content, one of them started with a tag. VerifyingReader hashes what passes
// through and compares at the end of the stream.
std::string HexEncode(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() {
  if (ctx_) EVP_MD_CTX_free(ctx_);
}

// The source is left with a null state, so its destructor frees nothing; it may only be destroyed
// or assigned to afterwards.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    if (ctx_) EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

void Sha256::Write(const void* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(ctx_, data, n);
}

std::array<unsigned char, 32> Sha256::Sum() const {
  std::array<unsigned char, 32> out{};
  // Finish a copy so that the running state can take more bytes.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  unsigned len = 0;
  EVP_DigestFinal_ex(copy, out.data(), &len);
  EVP_MD_CTX_free(copy);
  return out;
}

std::string Sha256::ContentHash() const {
  auto sum = Sum();
  return std::string(kContentHashPrefix) + HexEncode(sum.data(), sum.size());
}

std::string RawContentHash(std::string_view data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(kContentHashPrefix) + HexEncode(md, sizeof md);
}

HashedCount RawContentHashReader(Reader& r) {
  HashedCount out;
  Sha256 h;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ReadResult rr = r.Read(buf.data(), buf.size());
    // Hashed and counted before the error and end checks, because a read can deliver its last
    // bytes together with either.
    h.Write(buf.data(), rr.n);
    out.size += static_cast<int64_t>(rr.n);
    if (rr.err) {
      out.err = rr.err;
      return out;
    }
    if (rr.eof) break;
  }
  out.hash = h.ContentHash();
  return out;
}

BlobHasher::BlobHasher() {
  // The tag and a zero byte go in first, so the same content gets a blob id different from its
  // content hash. They are not counted in size_.
  blob_.Write(kBlobIDTag);
  const char zero = 0;
  blob_.Write(&zero, 1);
}

size_t BlobHasher::Write(std::string_view data) {
  if (data.empty()) return 0;
  raw_.Write(data);
  blob_.Write(data);
  size_ += static_cast<int64_t>(data.size());
  return data.size();
}

std::string BlobHasher::RawContentHash() const { return raw_.ContentHash(); }

std::string BlobHasher::BlobID() const { return blob_.ContentHash(); }

BlobHasher NewBlobHasher() { return BlobHasher(); }

Result<std::string> RandomID(std::string_view prefix) {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("getrandom", "");
    }
    got += static_cast<size_t>(n);
  }
  return std::string(prefix) + "_" + HexEncode(b, sizeof b);
}

ReadResult VerifyingReader::Read(char* buf, size_t len) {
  ReadResult r = inner_.Read(buf, len);
  hash_.Write(buf, r.n);
  if (r.eof && !r.err) {
    std::string got = hash_.ContentHash();
    if (got != want_) {
      // The end is withdrawn so that a consumer sees a failure, not a finished stream. Earlier
      // bytes have already been handed out, so nothing may be committed before the end is
      // reported.
      r.eof = false;
      r.err = mismatch_(got);
    }
  }
  return r;
}

Err contentHashMismatch(const std::string& what, const std::string& got, const std::string& want) {
  return HashMismatchError(fmt::format("content hash mismatch for {}: got {}, want {}", what, got, want), got, want);
}

Err cachedHashMismatch(const std::string& got, const std::string& want) {
  return HashMismatchError(fmt::format("cached content hash mismatch: got {}, want {}", got, want), got, want);
}

bool IsContentHash(std::string_view s) {
  // 7 characters of prefix and 64 digits make 71. Uppercase digits are refused below, which leaves
  // each digest one spelling and lets hashes be compared as strings.
  if (s.size() != kContentHashPrefix.size() + 64 || s.substr(0, kContentHashPrefix.size()) != kContentHashPrefix) {
    return false;
  }
  for (char c : s.substr(kContentHashPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tw::store
