/*
 * Builds a throwaway PKI for tests. It makes a self-signed CA and issues a server certificate from
 * it for the given IP addresses. It also makes an unrelated CA whose certificate is returned only
 * as PEM, for checks that must fail. All keys are P-256 and signing uses SHA-256. Every failing
 * OpenSSL call throws through Fail.
 */
#include "kubefake/TestPki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kubefake {
namespace {

using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Reports only the oldest queued OpenSSL error, then clears the queue.
[[noreturn]] void Fail(const char *what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(std::string("test PKI: ") + what + ": " + text);
}

void Extend(X509 *certificate, X509 *issuer, int nid, const std::string &value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Passing both certificates lets the "hash" and "keyid" values read the subject's and issuer's
  // keys.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()), &X509_EXTENSION_free);
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    Fail("extension");
  }
}

// A certificate for key, signed by issuerKey (itself when issuer is null).
Certificate Issue(EVP_PKEY *key, const std::string &commonName, X509 *issuer, EVP_PKEY *issuerKey,
                  const std::vector<std::pair<int, std::string>> &extensions) {
  Certificate certificate(X509_new());
  if (!certificate) {
    Fail("X509_new");
  }
  X509 *c = certificate.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    Fail("serial");
  }
  // Clearing the top bit keeps the serial positive as a DER INTEGER.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof serial, nullptr),
                                                     &BN_free);
  // Version value 2 means X.509 v3, which extensions need.
  X509_set_version(c, 2);
  if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(c)) == nullptr) {
    Fail("serial");
  }
  // Back-dated one hour to allow for clock skew, and valid for 30 days.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME *name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1,
                             0);
  // With no issuer, the certificate names itself as issuer.
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  for (const auto &[nid, value] : extensions) {
    Extend(c, issuer != nullptr ? issuer : c, nid, value);
  }
  if (X509_sign(c, issuerKey, EVP_sha256()) == 0) {
    Fail("sign");
  }
  return certificate;
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) {
    Fail("key");
  }
  return key;
}

std::string Pem(X509 *certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), certificate) != 1) {
    Fail("PEM");
  }
  char *data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Certificate MakeCa(EVP_PKEY *key, const std::string &name) {
  return Issue(key, name, nullptr, key,
               {{NID_basic_constraints, "critical,CA:TRUE"},
                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                {NID_subject_key_identifier, "hash"}});
}

} // namespace

TestPki MakeTestPki(const std::vector<std::string> &ipAddresses) {
  TestPki pki;
  Key caKey = NewKey();
  Certificate ca = MakeCa(caKey.get(), "fake-kubernetes-ca");
  pki.caPem = Pem(ca.get());
  Key otherKey = NewKey();
  // Only the PEM of the unrelated CA is kept. Its key and certificate are freed.
  pki.otherCaPem = Pem(MakeCa(otherKey.get(), "unrelated-ca").get());
  std::string names;
  for (const std::string &ip : ipAddresses) {
    names += (names.empty() ? "IP:" : ",IP:") + ip;
  }
  pki.serverKey = NewKey();
  std::vector<std::pair<int, std::string>> extensions{{NID_basic_constraints, "critical,CA:FALSE"},
                                                      {NID_key_usage, "critical,digitalSignature"},
                                                      {NID_ext_key_usage, "serverAuth"},
                                                      {NID_authority_key_identifier, "keyid"}};
  if (!names.empty()) {
    extensions.emplace_back(NID_subject_alt_name, names);
  }
  pki.serverCertificate =
      Issue(pki.serverKey.get(), "kube-apiserver", ca.get(), caKey.get(), extensions);
  return pki;
}

} // namespace kubefake
