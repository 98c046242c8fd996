#pragma once

// TLS of the HTTPS listener: the certificate and key named by SSL_CERTIFICATE_PATH and
// SSL_PRIVATE_PATH, or, when neither is set, a self-signed pair made once per program run
// and kept in memory only. TLS 1.2 is the lowest version offered, and only forward-secret
// key exchanges with AEAD ciphers are accepted.

#include <optional>
#include <string>

namespace lumatrek::web {

struct TlsMaterial {
  std::string certificatePem; // the certificate, then its chain
  std::string keyPem;
};

// The GnuTLS priority string of the HTTPS listener.
inline constexpr const char *kTlsPriorities =
    "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD:"
    "%SERVER_PRECEDENCE";

// The certificate and key to serve; empty (with an ERROR line) when the configured files
// cannot be used.
std::optional<TlsMaterial> LoadTlsMaterial();

} // namespace lumatrek::web
