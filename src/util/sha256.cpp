/*
 * Computes SHA-256 digests through libcrypto and writes bytes as hexadecimal digits. The text
 * overloads work on the characters as raw bytes, and the hex forms pass the digest on to
 * lower_hex. A digest that cannot be computed ends the process, so callers have no error to
 * handle.
 */
#include "util/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace orvane::util {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    // Only an allocation failure inside libcrypto gets here.
    std::fprintf(stderr, "SHA-256 digest failed\n");
    std::abort();
  }
  return out;
}

Sha256Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high four bits come first: 0xA5 gives "a", then "5".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return lower_hex(sha256(bytes)); }

std::string sha256_hex(std::string_view text) { return lower_hex(sha256(text)); }

}  // namespace orvane::util
