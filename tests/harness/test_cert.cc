// Self-signed certificates with OpenSSL.
#include "harness/test_cert.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tw::e2e {
namespace {

// Builds a throwaway TLS identity in memory: an EC key, a certificate signed with that same key,
// and both written out as PEM text. MakeTestCert sets the fields, adds extensions through addExt,
// signs, and reads the PEM back through bioText. Signing comes after the fields and extensions are
// in place, because the signature covers them. The smart pointers free the OpenSSL objects on the
// early error returns too.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The BIO keeps ownership of the bytes and they carry no terminating zero, so they are copied by
// length while the BIO is alive.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool addExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends at the end.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Result<TestCert> MakeTestCert(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Errorf("test cert: key generation failed");
  X509Ptr cert(X509_new());
  // X.509 versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour back tolerates a slightly slow clock.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dnsNames.empty() ? "localhost" : dnsNames[0].c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      (!san.empty() && !addExt(cert.get(), NID_subject_alt_name, san))) {
    return Errorf("test cert: adding extensions failed");
  }
  // X509_sign returns the signature's size, so zero is the failure value.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Errorf("test cert: signing failed");

  TestCert out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("test cert: writing PEM failed");
  }
  out.certPEM = bioText(certBio.get());
  out.keyPEM = bioText(keyBio.get());
  return out;
}

}  // namespace tw::e2e
