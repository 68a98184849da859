// Strict Base64 with the URL-safe alphabet of RFC 4648 section 5 ("-" and "_").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::util {

// Encodes without "=" padding: ceil(4n/3) characters.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Decodes `text` into bytes, or nothing when it is not canonical Base64url. Accepted are
// the unpadded form and the canonically padded form (length a multiple of four, "==" or
// "=" exactly where the unpadded length would leave 2 or 3 characters over). Refused: any
// character outside the alphabet (including "+", "/", blanks and line breaks), a length
// that leaves a single character over, "=" anywhere else or in the wrong number, and
// non-zero bits in the unused low bits of the last character.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace orvane::util
