// Ed25519 service keys and EdDSA-signed service tokens through OpenSSL's EVP
// interface.
#include "auth/service_token.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/json.h"
#include "base/strings.h"

namespace tw::auth::servicetoken {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct SSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The reason of the last OpenSSL failure, or the fallback when none is queued.
std::string sslReason(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// What kind of key was found, named as the message promises a type.
std::string keyKind(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "*rsa.PrivateKey";
    case EVP_PKEY_EC:
      return "*ecdsa.PrivateKey";
    case EVP_PKEY_X25519:
    case EVP_PKEY_X448:
      return "*ecdh.PrivateKey";
    case EVP_PKEY_DSA:
      return "*dsa.PrivateKey";
    case EVP_PKEY_ED448:
      return "ed448.PrivateKey";
    default: {
      const char* name = EVP_PKEY_get0_type_name(key);
      return name ? name : "an unknown key type";
    }
  }
}

}  // namespace

void PKeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

std::string Base64URLEncode(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<KeyPair> GenerateKeyPair() {
  PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Errorf("generating ed25519 key: {}", sslReason("key generation failed"));
  BioPtr priv(BIO_new(BIO_s_mem()));
  BioPtr pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub) return Errorf("encoding key: {}", sslReason("out of memory"));
  // PEM_write_bio_PrivateKey writes PKCS#8 ("PRIVATE KEY") for Ed25519.
  if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("encoding private key: {}", sslReason("PEM encoding failed"));
  }
  if (PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    return Errorf("encoding public key: {}", sslReason("PEM encoding failed"));
  }
  return KeyPair{bioText(priv.get()), bioText(pub.get())};
}

Result<PrivateKey> ParsePrivateKey(const std::string& pem) {
  std::string text = TrimSpace(pem);
  BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!in) return Errorf("reading private key: {}", sslReason("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Reads the first block whatever its label; lines before it are skipped.
  if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return MakeError("invalid private key PEM");
  }
  std::unique_ptr<char, SSLFree> nameOwner(name);
  std::unique_ptr<char, SSLFree> headerOwner(header);
  std::unique_ptr<unsigned char, SSLFree> dataOwner(data);

  const unsigned char* p = data;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (info == nullptr) return Errorf("parsing PKCS#8 private key: {}", sslReason("malformed structure"));
  PrivateKey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return Errorf("parsing PKCS#8 private key: {}", sslReason("unsupported key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Errorf("private key is {}, want ed25519", keyKind(key.get()));
  }
  return key;
}

Result<std::string> mint(const std::string& privatePEM, const MintOptions& opts, SysTime now) {
  auto key = ParsePrivateKey(privatePEM);
  if (!key) return key.error();
  if (TrimSpace(opts.subject).empty()) return MakeError("subject is required");

  using namespace std::chrono;
  nanoseconds lifetime = opts.lifetime > nanoseconds::zero() ? opts.lifetime : nanoseconds(hours(1));
  if (lifetime > SysTime::max() - now) return MakeError("token lifetime too long: the expiry does not fit");
  int64_t iat = floor<seconds>(now).time_since_epoch().count();
  int64_t exp = floor<seconds>(now + lifetime).time_since_epoch().count();

  Json header = Json::object();
  header["alg"] = "EdDSA";
  header["typ"] = "JWT";
  Json claims = Json::object();
  if (!opts.email.empty()) claims["email"] = opts.email;
  if (opts.emailVerified) claims["email_verified"] = true;
  claims["exp"] = exp;
  claims["iat"] = iat;
  claims["iss"] = opts.issuer.empty() ? std::string(kDefaultIssuer) : opts.issuer;
  claims["sub"] = opts.subject;

  JSONWriteOptions compact;
  compact.indent = -1;
  compact.escapeHTML = true;
  compact.sortKeys = true;
  compact.trailingNewline = false;
  std::string signingInput = Base64URLEncode(EncodeJSON(header, compact)) + "." +
                             Base64URLEncode(EncodeJSON(claims, compact));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return Errorf("signing token: {}", sslReason("signer setup failed"));
  }
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  if (EVP_DigestSign(md.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1) {
    return Errorf("signing token: {}", sslReason("signing failed"));
  }
  return signingInput + "." + Base64URLEncode(std::string_view(reinterpret_cast<char*>(sig), sigLen));
}

Result<std::string> mint(const std::string& privatePEM, const MintOptions& opts) {
  return mint(privatePEM, opts, Now());
}

Result<std::string> MintVerifiedEmail(const std::string& privatePEM, const std::string& subject,
                                      const std::string& email, const std::string& issuer,
                                      std::chrono::nanoseconds lifetime) {
  if (TrimSpace(email).empty()) return MakeError("email is required");
  MintOptions opts{subject, email, true, issuer, lifetime};
  return mint(privatePEM, opts);
}

}  // namespace tw::auth::servicetoken
