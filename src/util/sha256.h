// SHA-256 digests and lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::util {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

// Each byte as two lower-case hex digits, high digit first, no separators.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// lower_hex of the SHA-256 digest: 64 characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

}  // namespace orvane::util
