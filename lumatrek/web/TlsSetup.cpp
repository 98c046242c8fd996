#include "TlsSetup.h"

#include "WebLog.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace lumatrek::web {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509 *c) const { X509_free(c); }
};
struct ExtFree {
  void operator()(X509_EXTENSION *e) const { X509_EXTENSION_free(e); }
};
struct BnFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "unknown error";
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

bool AddExtension(X509 *cert, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

struct SelfSigned {
  KeyPtr key;
  CertPtr cert;
};

SelfSigned MakeSelfSigned() {
  SelfSigned pair;
  pair.key.reset(EVP_EC_gen("P-256"));
  pair.cert.reset(X509_new());
  if (!pair.key || !pair.cert) {
    return {};
  }
  X509 *cert = pair.cert.get();
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
    return {};
  }
  serialBytes[0] &= 0x7f; // a positive serial number
  std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  const std::string host = HostName();
  X509_NAME *name = X509_get_subject_name(cert);
  const bool ok =
      serial && X509_set_version(cert, 2) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 825) != nullptr &&
      X509_set_pubkey(cert, pair.key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char *>(host.c_str()), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert, name) == 1 &&
      AddExtension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
      AddExtension(cert, NID_ext_key_usage, "serverAuth") &&
      AddExtension(cert, NID_subject_alt_name, "DNS:" + host + ",DNS:localhost,IP:127.0.0.1") &&
      X509_sign(cert, pair.key.get(), EVP_sha256()) > 0;
  if (!ok) {
    return {};
  }
  return pair;
}

// Made once: a program re-creates its web server whenever it re-creates its processing
// instance, and browsers should not see a new certificate each time.
const SelfSigned &TheSelfSigned() {
  static const SelfSigned pair = [] {
    SelfSigned made = MakeSelfSigned();
    if (made.cert) {
      Log(kInfo, "Web server HTTPS uses a self-signed certificate for " + HostName() +
                     " (set SSL_CERTIFICATE_PATH and SSL_PRIVATE_PATH to use your own)");
    }
    return made;
  }();
  return pair;
}

std::string EnvOrEmpty(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

} // namespace

bool ConfigureTlsContext(SSL_CTX &ctx) {
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1) {
    Log(kError, "Web server HTTPS: cannot require TLS 1.2: " + OpenSslError());
    return false;
  }
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  const std::string certPath = EnvOrEmpty("SSL_CERTIFICATE_PATH");
  const std::string keyPath = EnvOrEmpty("SSL_PRIVATE_PATH");
  if (certPath.empty() != keyPath.empty()) {
    Log(kError, "Web server HTTPS needs both SSL_CERTIFICATE_PATH and SSL_PRIVATE_PATH");
    return false;
  }
  if (!certPath.empty()) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, certPath.c_str()) != 1) {
      Log(kError, "Web server HTTPS: cannot use certificate " + certPath + ": " + OpenSslError());
      return false;
    }
    if (SSL_CTX_use_PrivateKey_file(&ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
      Log(kError, "Web server HTTPS: cannot use private key " + keyPath + ": " + OpenSslError());
      return false;
    }
    return true;
  }
  const SelfSigned &pair = TheSelfSigned();
  if (!pair.cert || SSL_CTX_use_certificate(&ctx, pair.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(&ctx, pair.key.get()) != 1) {
    Log(kError, "Web server HTTPS: cannot make a self-signed certificate: " + OpenSslError());
    return false;
  }
  return true;
}

} // namespace lumatrek::web
