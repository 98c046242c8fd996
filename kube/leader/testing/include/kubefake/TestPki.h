#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace kubefake {

struct X509Free {
  void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};

// A certificate authority made for one test run, and a server certificate it signed for the
// given IP addresses. Nothing of it is stored beyond what the caller writes out.
struct TestPki {
  std::string caPem;      // the CA certificate, as a pod's ca.crt holds it
  std::string otherCaPem; // a second CA that signed nothing here
  std::unique_ptr<X509, X509Free> serverCertificate;
  std::unique_ptr<EVP_PKEY, KeyFree> serverKey;
};

// Throws std::runtime_error when OpenSSL fails.
TestPki MakeTestPki(const std::vector<std::string> &ipAddresses);

} // namespace kubefake
