// auth gen-service-key and auth mint-service-token, checked with the openssl
// command line.
#include <cstdlib>

#include "base/strings.h"
#include "e2e/auth/auth_e2e.h"

namespace tw::e2e {
namespace {

class ServiceTokenE2E : public AuthE2E {
 protected:
  // Runs a command through the shell in the test's folder; its exit code.
  int Shell(const std::string& cmd) { return std::system(("cd '" + dir_.string() + "' && " + cmd).c_str()); }
  void SetUp() override { dir_ = MakeDir("keys"); }
  std::filesystem::path dir_;
};

std::string base64URLToStd(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  return s;
}

TEST_F(ServiceTokenE2E, MintedTokenVerifiesWithTheGeneratedPublicKey) {
  auto out = dir_ / "new" / "sub";
  RunResult gen = Tw({"auth", "gen-service-key", "--out-dir", out.string()});
  ASSERT_EQ(0, gen.exitCode) << gen.Describe();
  auto priv = out / "service-key.pem";
  auto pub = out / "service-key.pub.pem";
  EXPECT_EQ("wrote " + priv.string() + " (keep secret) and " + pub.string() +
                "\nConfigure the server with TARNWICK_SERVICE_JWT_PUBLIC_KEY (contents of " + pub.string() + ").\n",
            gen.out);
  EXPECT_EQ(0600, Mode(priv));
  EXPECT_EQ(0644, Mode(pub));
  EXPECT_EQ(0700, Mode(out));

  RunResult mint = Tw({"auth", "mint-service-token", "--key", priv.string(), "--subject", "svc_test", "--email",
                       "a@b.co", "--email-verified", "--ttl", "0"});
  ASSERT_EQ(0, mint.exitCode) << mint.Describe();
  std::string token = TrimSpace(mint.out);
  auto parts = Split(token, ".");
  ASSERT_EQ(3u, parts.size());
  std::ofstream(dir_ / "input") << parts[0] << "." << parts[1];
  std::ofstream(dir_ / "sig.b64") << base64URLToStd(parts[2]) << "\n";
  std::ofstream(dir_ / "claims.b64") << base64URLToStd(parts[1]) << "\n";
  ASSERT_EQ(0, Shell("openssl base64 -d -A -in sig.b64 -out sig && openssl base64 -d -A -in claims.b64 -out claims"));
  EXPECT_EQ(0, Shell("openssl pkeyutl -verify -pubin -inkey '" + pub.string() +
                     "' -rawin -in input -sigfile sig > /dev/null"));
  Json claims = ParseOut(ReadText(dir_ / "claims"));
  EXPECT_EQ("svc_test", claims["sub"]);
  EXPECT_EQ(true, claims["email_verified"]);
  EXPECT_EQ("tarnwick-service", claims["iss"]);
  EXPECT_EQ(claims["iat"].get<int64_t>() + 3600, claims["exp"].get<int64_t>());

  // A different key does not verify it.
  ASSERT_EQ(0, Shell("openssl genpkey -algorithm ed25519 -out other.pem && openssl pkey -in other.pem -pubout -out "
                     "other.pub 2>/dev/null"));
  EXPECT_NE(0, Shell("openssl pkeyutl -verify -pubin -inkey other.pub -rawin -in input -sigfile sig > /dev/null 2>&1"));
}

TEST_F(ServiceTokenE2E, RefusesKeysThatAreNotEd25519) {
  ASSERT_EQ(0, Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem 2>/dev/null"));
  RunResult r = Tw({"auth", "mint-service-token", "--key", (dir_ / "rsa.pem").string(), "--subject", "s"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("private key is *rsa.PrivateKey, want ed25519\n", r.err);

  std::ofstream(dir_ / "none.pem") << "no key here\n";
  RunResult none = Tw({"auth", "mint-service-token", "--key", (dir_ / "none.pem").string(), "--subject", "s"});
  EXPECT_EQ("invalid private key PEM\n", none.err);

  RunResult flags = Tw({"auth", "mint-service-token", "--key", "k.pem", "--email-verified", "--subject", "s"});
  EXPECT_TRUE(HasPrefix(flags.err, "--email-verified requires --email\n")) << flags.err;
  RunResult ttl = Tw({"auth", "mint-service-token", "--ttl", "soon"});
  EXPECT_EQ(1, ttl.exitCode);
}

TEST_F(ServiceTokenE2E, ALifetimeWhoseExpiryDoesNotFitIsRefused) {
  ASSERT_EQ(0, Tw({"auth", "gen-service-key", "--out-dir", dir_.string()}).exitCode);
  std::string key = (dir_ / "service-key.pem").string();
  RunResult r = Tw({"auth", "mint-service-token", "--key", key, "--subject", "s", "--ttl", "2100000h"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("", r.out);
  EXPECT_EQ("--ttl 2100000h0m0s is too long: the token's expiry does not fit\n"
            "hint: Use a shorter lifetime, such as 24h or 8760h.\n",
            r.err);
  // A long lifetime that fits keeps exp after iat.
  r = Tw({"auth", "mint-service-token", "--key", key, "--subject", "s", "--ttl", "1000000h", "--jq", ".token"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  auto parts = Split(TrimSpace(r.out), ".");
  ASSERT_EQ(3u, parts.size());
  std::ofstream(dir_ / "claims.b64") << base64URLToStd(parts[1]) << "\n";
  ASSERT_EQ(0, Shell("openssl base64 -d -A -in claims.b64 -out claims"));
  Json claims = ParseOut(ReadText(dir_ / "claims"));
  EXPECT_EQ(claims["iat"].get<int64_t>() + 3600000000LL, claims["exp"].get<int64_t>());
}

TEST_F(ServiceTokenE2E, KeyPairOnStandardOutput) {
  RunResult r = Tw({"auth", "gen-service-key", "--quiet"});
  ASSERT_EQ(0, r.exitCode);
  EXPECT_TRUE(HasPrefix(r.out, "# Private key (keep secret; pass to `tw auth mint-service-token --key`):\n"
                               "-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_NE(std::string::npos, r.out.find("-----END PRIVATE KEY-----\n\n# Public key (set as server "
                                          "TARNWICK_SERVICE_JWT_PUBLIC_KEY):\n-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(HasSuffix(r.out, "-----END PUBLIC KEY-----\n\n"));
  Json j = ParseOut(Tw({"auth", "gen-service-key", "--json"}).out);
  EXPECT_TRUE(j.contains("private_key_pem") && j.contains("public_key_pem"));
}

}  // namespace
}  // namespace tw::e2e
