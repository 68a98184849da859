// Percent-decoding of URL parts (RFC 3986): each %XX becomes the byte it names.
#pragma once

#include <string>
#include <string_view>

namespace orvane::util {

// Decodes %XX escapes (hex digits of either case); a '%' not followed by two hex digits
// stays as it is. With `plus_is_space` (form encoding) a '+' becomes a space. The result
// is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace orvane::util
