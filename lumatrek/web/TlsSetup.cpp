/*
 * Supplies the PEM certificate chain and private key for HTTPS. They come from the files named by
 * SSL_CERTIFICATE_PATH and SSL_PRIVATE_PATH when both are set, and otherwise from a P-256 key and
 * a self-signed certificate made once per process. LoadTlsMaterial picks the source.
 * LoadConfigured parses both files, checks that key and certificate match, and returns the chain
 * file's text with the key rewritten as PKCS#8. MakeSelfSigned builds the certificate through
 * OpenSSL, and TheSelfSigned keeps it in a static. Each failure is logged with the queued OpenSSL
 * error and yields nothing.
 */
#include "TlsSetup.h"

#include "WebLog.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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
  // Takes the oldest queued error and clears the rest, so the next message starts from an empty
  // queue.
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
  // The buffer is zeroed and one byte less than its size is passed, so a truncated name still ends
  // in a NUL. A failure or an empty name falls back to localhost.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

bool AddExtension(X509 *cert, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate, as a self-signed one needs; index -1 appends the
  // extension after any already added.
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
  // Each step runs only if every step before it succeeded, and version 2 means X.509 v3. Validity
  // starts an hour in the past and ends 60*60*24*825 seconds, which is 825 days, from now. The
  // subject CN is the host name and is reused as the issuer. The alternative names cover the host
  // name, localhost and 127.0.0.1.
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
  // This function-local static is made on the first call under the language's thread-safe
  // initialisation. It is kept even when making failed, so every later call returns that same
  // empty pair without a new attempt.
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

struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO *bio) {
  char *data = nullptr;
  // The memory BIO's data need not end in a NUL, so the returned size sets the string's length.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> CertificatePem(X509 *cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return std::nullopt;
  }
  return BioText(bio.get());
}

// Unencrypted PKCS#8, which the TLS library reads whatever form the key file had.
std::optional<std::string> KeyPem(EVP_PKEY *key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  return BioText(bio.get());
}

// The operator's files, checked here so that a mistake gets a line of its own: the chain
// file as it is, the key converted.
std::optional<TlsMaterial> LoadConfigured(const std::string &certPath, const std::string &keyPath) {
  BioPtr certFile(BIO_new_file(certPath.c_str(), "r"));
  CertPtr cert(certFile ? PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    Log(kError, "Web server HTTPS: cannot use certificate " + certPath + ": " + OpenSslError());
    return std::nullopt;
  }
  BioPtr keyFile(BIO_new_file(keyPath.c_str(), "r"));
  KeyPtr key(keyFile ? PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr) : nullptr);
  std::optional<std::string> keyPem = key ? KeyPem(key.get()) : std::nullopt;
  // Also refuses a key that does not belong to the certificate; the logged OpenSSL error tells
  // which of the failures it was.
  if (!keyPem || X509_check_private_key(cert.get(), key.get()) != 1) {
    Log(kError, "Web server HTTPS: cannot use private key " + keyPath + ": " + OpenSslError());
    return std::nullopt;
  }
  // The certificate file is read again as raw text, so any further certificates after the first
  // reach the server as written.
  BioPtr chain(BIO_new_file(certPath.c_str(), "r"));
  BioPtr text(BIO_new(BIO_s_mem()));
  char buffer[4096];
  int n = 0;
  while (chain && text && (n = BIO_read(chain.get(), buffer, sizeof buffer)) > 0) {
    BIO_write(text.get(), buffer, n);
  }
  return TlsMaterial{text ? BioText(text.get()) : std::string(), std::move(*keyPem)};
}

} // namespace

std::optional<TlsMaterial> LoadTlsMaterial() {
  // Clears errors left by earlier calls so that a logged OpenSSL message belongs to this attempt.
  ERR_clear_error();
  const std::string certPath = EnvOrEmpty("SSL_CERTIFICATE_PATH");
  const std::string keyPath = EnvOrEmpty("SSL_PRIVATE_PATH");
  // Exactly one of the two being set is refused; neither being set selects the self-signed pair.
  if (certPath.empty() != keyPath.empty()) {
    Log(kError, "Web server HTTPS needs both SSL_CERTIFICATE_PATH and SSL_PRIVATE_PATH");
    return std::nullopt;
  }
  if (!certPath.empty()) {
    return LoadConfigured(certPath, keyPath);
  }
  const SelfSigned &pair = TheSelfSigned();
  std::optional<std::string> cert = pair.cert ? CertificatePem(pair.cert.get()) : std::nullopt;
  std::optional<std::string> key = pair.key ? KeyPem(pair.key.get()) : std::nullopt;
  if (!cert || !key) {
    Log(kError, "Web server HTTPS: cannot make a self-signed certificate: " + OpenSslError());
    return std::nullopt;
  }
  return TlsMaterial{std::move(*cert), std::move(*key)};
}

} // namespace lumatrek::web
