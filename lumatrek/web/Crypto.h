#pragma once

// Small OpenSSL helpers shared by the login and the secret store.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumatrek::web {

// Hex text of `bytes` bytes from the system's secure random source; throws when it fails.
std::string RandomHex(std::size_t bytes);

// Raw SHA-256 digest (32 bytes).
std::string Sha256(std::string_view data);

// Compares without a data-dependent time: neither the content nor the length of the
// secret leaks through the answer time.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

} // namespace lumatrek::web
