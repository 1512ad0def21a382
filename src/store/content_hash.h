// Content hashes ("sha256:" and 64 hex digits), blob ids, the hasher that
// computes both in one pass, and random identifiers.
#ifndef TW_STORE_CONTENT_HASH_H_
#define TW_STORE_CONTENT_HASH_H_

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/result.h"
#include "store/reader.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tw::store {

inline constexpr std::string_view kContentHashPrefix = "sha256:";
// Tag and separator fed before the content for a blob id.
inline constexpr std::string_view kBlobIDTag = "tarnwick.blob.v1";

// Lowercase hexadecimal, high half of each byte first.
std::string HexEncode(const unsigned char* data, size_t n);

// A running SHA-256 digest (OpenSSL EVP, which uses the CPU's SHA
// instructions when it has them).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Write(const void* data, size_t n);
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  // The digest of everything written so far; the running state stays.
  std::array<unsigned char, 32> Sum() const;
  // "sha256:" and the hex digest of Sum().
  std::string ContentHash() const;

 private:
  EVP_MD_CTX* ctx_;
};

// The content hash of `data`.
std::string RawContentHash(std::string_view data);

struct HashedCount {
  std::string hash;  // empty on error
  int64_t size = 0;  // bytes read, also before an error
  Err err;
};
// Reads `r` to its end through a digest; holds no more than one copy buffer.
HashedCount RawContentHashReader(Reader& r);

// Hashes one stream into its content hash and its blob id at once.
class BlobHasher {
 public:
  BlobHasher();
  // Adds bytes; never fails. Returns the count written.
  size_t Write(std::string_view data);
  std::string RawContentHash() const;
  std::string BlobID() const;
  int64_t Size() const { return size_; }

 private:
  Sha256 raw_;
  Sha256 blob_;
  int64_t size_ = 0;
};

BlobHasher NewBlobHasher();

// prefix + "_" + 32 hex digits of 16 random bytes from the system.
Result<std::string> RandomID(std::string_view prefix);

// A content that does not hash to the name it was stored or offered under.
class HashMismatchError : public ErrorNode {
 public:
  HashMismatchError(std::string text, std::string got, std::string want)
      : text_(std::move(text)), got_(std::move(got)), want_(std::move(want)) {}
  std::string Text() const override { return text_; }
  const std::string& got() const { return got_; }
  const std::string& want() const { return want_; }

 private:
  std::string text_, got_, want_;
};

// Passes a reader through and, at its end, fails with `mismatch(got)`
// instead of reporting the end when the bytes do not hash to `want`: a
// stream fed from it never completes with the wrong content.
class VerifyingReader : public Reader {
 public:
  using MismatchFunc = std::function<Err(const std::string& got)>;
  VerifyingReader(Reader& inner, std::string want, MismatchFunc mismatch)
      : inner_(inner), want_(std::move(want)), mismatch_(std::move(mismatch)) {}
  ReadResult Read(char* buf, size_t len) override;

 private:
  Reader& inner_;
  std::string want_;
  MismatchFunc mismatch_;
  Sha256 hash_;
};

// "content hash mismatch for %s: got %s, want %s".
Err contentHashMismatch(const std::string& what, const std::string& got, const std::string& want);
// "cached content hash mismatch: got %s, want %s".
Err cachedHashMismatch(const std::string& got, const std::string& want);

// Reads a cached object from its open descriptor, failing at its end with
// cachedHashMismatch instead of reporting the end when the bytes do not
// hash to `hash`. Objects are not synced to disk when stored, so a crash
// can leave one short: every reader that hands an object on reads it so.
class CachedObjectReader : public Reader {
 public:
  CachedObjectReader(int fd, const std::string& hash)
      : in_(fd, hash), verified_(in_, hash, [hash](const std::string& got) { return cachedHashMismatch(got, hash); }) {}
  ReadResult Read(char* buf, size_t len) override { return verified_.Read(buf, len); }

 private:
  FdReader in_;
  VerifyingReader verified_;
};

// Whether `s` is "sha256:" and exactly 64 lowercase hex digits.
bool IsContentHash(std::string_view s);

}  // namespace tw::store

#endif  // TW_STORE_CONTENT_HASH_H_
