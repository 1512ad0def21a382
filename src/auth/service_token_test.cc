#include "auth/service_token.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"

namespace tw::auth::servicetoken {
namespace {

std::string base64URLDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  EXPECT_GE(n, 0);
  size_t pad = 0;
  while (!s.empty() && s[s.size() - 1 - pad] == '=') pad++;
  out.resize(n - pad);
  return out;
}

bool verify(const std::string& publicPEM, const std::string& token) {
  BIO* b = BIO_new_mem_buf(publicPEM.data(), static_cast<int>(publicPEM.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!pub) return false;
  auto dot = token.rfind('.');
  std::string input = token.substr(0, dot);
  std::string sig = base64URLDecode(token.substr(dot + 1));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pub) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  return ok;
}

Json claimsOf(const std::string& token) {
  auto parts = Split(token, ".");
  EXPECT_EQ(3u, parts.size());
  auto j = ParseJSON(base64URLDecode(parts[1]));
  EXPECT_TRUE(j.ok());
  return *j;
}

TEST(ServiceToken, KeyPairPEMForms) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp.ok()) << kp.error().Text();
  EXPECT_EQ(0u, kp->privatePEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0));
  EXPECT_TRUE(HasSuffix(kp->privatePEM, "-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(0u, kp->publicPEM.rfind("-----BEGIN PUBLIC KEY-----\n", 0));
  EXPECT_TRUE(HasSuffix(kp->publicPEM, "-----END PUBLIC KEY-----\n"));
  EXPECT_TRUE(ParsePrivateKey(kp->privatePEM).ok());
  auto other = GenerateKeyPair();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(kp->privatePEM, other->privatePEM);
}

TEST(ServiceToken, MintVerifiesAndCarriesClaims) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp.ok());
  SysTime now = *ParseRFC3339("2025-03-07T12:00:00.7Z");
  MintOptions opts;
  opts.subject = " svc_test ";
  opts.email = "a@b.co";
  opts.lifetime = std::chrono::hours(24);
  auto tok = mint("notes first\n" + kp->privatePEM, opts, now);
  ASSERT_TRUE(tok.ok()) << tok.error().Text();
  EXPECT_TRUE(verify(kp->publicPEM, *tok));

  auto parts = Split(*tok, ".");
  EXPECT_EQ(R"({"alg":"EdDSA","typ":"JWT"})", base64URLDecode(parts[0]));
  Json c = claimsOf(*tok);
  int64_t iat = 1741348800;
  EXPECT_EQ(
      R"({"email":"a@b.co","exp":)" + std::to_string(iat + 86400) + R"(,"iat":)" + std::to_string(iat) +
          R"(,"iss":"tarnwick-service","sub":" svc_test "})",
      base64URLDecode(parts[1]));
  EXPECT_FALSE(c.contains("email_verified"));
  EXPECT_EQ(std::string::npos, tok->find('='));
}

TEST(ServiceToken, LifetimeAndIssuerDefaults) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp.ok());
  SysTime now = *ParseRFC3339("2025-03-07T12:00:00Z");
  for (auto ttl : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-std::chrono::hours(2))}) {
    MintOptions opts;
    opts.subject = "s";
    opts.lifetime = ttl;
    auto tok = mint(kp->privatePEM, opts, now);
    ASSERT_TRUE(tok.ok());
    Json c = claimsOf(*tok);
    EXPECT_EQ(c["iat"].get<int64_t>() + 3600, c["exp"].get<int64_t>());
    EXPECT_EQ("tarnwick-service", c["iss"]);
  }
}

TEST(ServiceToken, Refusals) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp.ok());
  MintOptions opts;
  opts.subject = "   ";
  auto tok = mint(kp->privatePEM, opts);
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ("subject is required", tok.error().Text());

  auto ve = MintVerifiedEmail(kp->privatePEM, "s", "  ", "", std::chrono::hours(1));
  ASSERT_FALSE(ve.ok());
  EXPECT_EQ("email is required", ve.error().Text());
  auto vok = MintVerifiedEmail(kp->privatePEM, "s", "a@b.co", "", std::chrono::hours(1));
  ASSERT_TRUE(vok.ok());
  EXPECT_EQ(true, claimsOf(*vok)["email_verified"]);

  auto nopem = ParsePrivateKey("just text");
  ASSERT_FALSE(nopem.ok());
  EXPECT_EQ("invalid private key PEM", nopem.error().Text());

  for (const char* alg : {"EC", "RSA"}) {
    SCOPED_TRACE(alg);
    EVP_PKEY* k = std::string(alg) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    ASSERT_NE(nullptr, k);
    BIO* b = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr));
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string pem(data, n);
    BIO_free(b);
    EVP_PKEY_free(k);
    auto got = ParsePrivateKey(pem);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(HasSuffix(got.error().Text(), ", want ed25519")) << got.error().Text();
    EXPECT_EQ(0u, got.error().Text().rfind("private key is ", 0));
  }
}

}  // namespace
}  // namespace tw::auth::servicetoken
