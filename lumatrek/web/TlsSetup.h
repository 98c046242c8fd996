#pragma once

// TLS of the HTTPS listener: the certificate and key named by SSL_CERTIFICATE_PATH and
// SSL_PRIVATE_PATH, or, when neither is set, a self-signed pair made once per program run
// and kept in memory only. TLS 1.2 is the lowest version offered.

#include <openssl/ssl.h>

namespace lumatrek::web {

// Sets up `ctx` for serving; false (with an ERROR line) when the configured files cannot
// be used.
bool ConfigureTlsContext(SSL_CTX &ctx);

} // namespace lumatrek::web
