/*
 * OpenSSL-backed helpers: random hex tokens, SHA-256 digests, and equality of secrets decided by
 * comparing their digests.
 */
#include "Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace lumatrek::web {

// Throws when RAND_bytes fails.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("no secure random bytes");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (unsigned char b : raw) {
    // High nibble first, two lowercase digits per byte: 16 bytes give 32 characters.
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  // Wiped so the random bytes do not remain in freed memory.
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char *>(digest), length);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Digests have a fixed length, so the comparison time depends on neither input.
  const std::string da = Sha256(a);
  const std::string db = Sha256(b);
  // Both digests are 32 bytes, so da.size() bounds both buffers.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

} // namespace lumatrek::web
