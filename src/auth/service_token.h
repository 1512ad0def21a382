// Service keys and service tokens: Ed25519 key pairs in PEM form and
// EdDSA-signed JSON Web Tokens that a server set up for them accepts in place
// of an outside sign-in. Everything here works offline.
#ifndef TW_AUTH_SERVICE_TOKEN_H_
#define TW_AUTH_SERVICE_TOKEN_H_

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/time_format.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tw::auth::servicetoken {

inline constexpr const char* kDefaultIssuer = "tarnwick-service";

struct KeyPair {
  std::string privatePEM;  // PKCS#8, "PRIVATE KEY"
  std::string publicPEM;   // SubjectPublicKeyInfo, "PUBLIC KEY"
};

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// A fresh key pair from the system's cryptographic random source.
Result<KeyPair> GenerateKeyPair();
// The first PEM block of the text (its label ignored) as a PKCS#8 Ed25519 key.
Result<PrivateKey> ParsePrivateKey(const std::string& pem);

struct MintOptions {
  std::string subject;
  std::string email;
  bool emailVerified = false;
  std::string issuer;              // empty: kDefaultIssuer
  std::chrono::nanoseconds lifetime{0};  // zero or less: one hour
};
// A compact JWS (header.claims.signature) signed with the key, issued `now`.
Result<std::string> mint(const std::string& privatePEM, const MintOptions& opts, SysTime now);
Result<std::string> mint(const std::string& privatePEM, const MintOptions& opts);
// mint with email_verified set; the email is required.
Result<std::string> MintVerifiedEmail(const std::string& privatePEM, const std::string& subject,
                                      const std::string& email, const std::string& issuer,
                                      std::chrono::nanoseconds lifetime);

// Base64url without padding, as the token's segments use it.
std::string Base64URLEncode(std::string_view bytes);

}  // namespace tw::auth::servicetoken

#endif  // TW_AUTH_SERVICE_TOKEN_H_
