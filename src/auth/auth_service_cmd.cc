// auth gen-service-key and auth mint-service-token: offline Ed25519 service
// keys and the tokens signed with them.
#include "auth/auth_service_cmd.h"

#include <ostream>

#include "auth/service_token.h"
#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"

namespace tw::auth {

// Makes service key pairs and signs service tokens with them, without opening a server session.
// runGenServiceKey writes a fresh pair as two PEM files, or prints both keys when no folder is
// given; the private PEM is what runMintServiceToken later reads from KeyPath. Both return the
// first failure as an Err, and write their result as JSON or as plain text for the shell.
Err runGenServiceKey(const cli::Runner& r, const cli::Options& opts, const std::string& outDir) {
  auto kp = servicetoken::GenerateKeyPair();
  if (!kp) return kp.error();
  if (!outDir.empty()) {
    std::string priv = JoinPath(outDir, "service-key.pem");
    std::string pub = JoinPath(outDir, "service-key.pub.pem");
    // The private key goes first, so a missing folder is made owner-only.
    if (Err e = WriteAtomicFile(priv, kp->privatePEM, 0600)) return e;
    // The public half is meant to be copied to the server, so it is world-readable, unlike the
    // 0600 private file.
    if (Err e = WriteAtomicFile(pub, kp->publicPEM, 0644)) return e;
    if (opts.JSONOutput()) {
      Json o = Json::object();
      o["private_key_path"] = priv;
      o["public_key_path"] = pub;
      return writeJSON(r, opts, o);
    }
    r.out() << "wrote " << priv << " (keep secret) and " << pub << "\n"
            << "Configure the server with TARNWICK_SERVICE_JWT_PUBLIC_KEY (contents of " << pub << ").\n";
    return {};
  }
  if (opts.JSONOutput()) {
    Json o = Json::object();
    o["private_key_pem"] = kp->privatePEM;
    o["public_key_pem"] = kp->publicPEM;
    return writeJSON(r, opts, o);
  }
  r.out() << "# Private key (keep secret; pass to `tw auth mint-service-token --key`):\n"
          << kp->privatePEM << "\n"
          << "# Public key (set as server TARNWICK_SERVICE_JWT_PUBLIC_KEY):\n"
          << kp->publicPEM << "\n";
  return {};
}

// The options are checked before the key file is read, so a bad flag is reported even when the key
// path is wrong too.
Err runMintServiceToken(const cli::Runner& r, const cli::Options& opts, const mintServiceTokenOptions& o) {
  if (o.KeyPath.empty()) return Error("invalid_args", "--key is required", "Generate one with tw auth gen-service-key.");
  if (o.Subject.empty()) {
    return Error("invalid_args", "--subject is required", "Pass the subject id to authenticate as, e.g. --subject svc_test.");
  }
  if (o.EmailVerified && o.Email.empty()) {
    return Error("invalid_args", "--email-verified requires --email",
                 "Pass --email owner@example.com together with --email-verified.");
  }
  // Past the clock's last instant the expiry would wrap round to before the
  // issue time.
  if (o.TTL > SysTime::max() - Now()) {
    // The test compares TTL with the time left on the clock instead of adding it to Now(), since
    // that sum could itself overflow.
    return Error("invalid_args", "--ttl " + FormatDuration(o.TTL) + " is too long: the token's expiry does not fit",
                 "Use a shorter lifetime, such as 24h or 8760h.");
  }
  auto pem = ReadFile(o.KeyPath);
  if (!pem) return pem.error();
  // EmailVerified picks the signing call. The plain call passes a fixed false, so an address given
  // without the flag goes in as unverified.
  Result<std::string> token = o.EmailVerified
                                  ? servicetoken::MintVerifiedEmail(*pem, o.Subject, o.Email, o.Issuer, o.TTL)
                                  : servicetoken::mint(*pem, {o.Subject, o.Email, false, o.Issuer, o.TTL});
  if (!token) return token.error();
  if (opts.JSONOutput()) {
    Json out = Json::object();
    out["token"] = *token;
    return writeJSON(r, opts, out);
  }
  r.out() << *token << "\n";
  return {};
}

}  // namespace tw::auth
