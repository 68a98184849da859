// UTF-8 text: validity, code-point count and trimming of Unicode white space.
//
// UTF-8 is checked strictly: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no truncated sequences. Functions that need valid text give nothing
// (std::nullopt) for invalid input rather than guessing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::util {

bool is_valid_utf8(std::string_view text);

// Number of code points, or nothing when `text` is not valid UTF-8.
std::optional<std::size_t> count_code_points(std::string_view text);

// `text` without leading and trailing characters of the Unicode White_Space property
// (space, tab, CR, LF, U+00A0, U+2003, U+3000, ...), or nothing when `text` is not valid
// UTF-8. The result is a view into `text`.
std::optional<std::string_view> trim_white_space(std::string_view text);

// Length of the well-formed multi-byte sequence that starts at text[i], or 0 when the
// byte there does not start one (ASCII included: callers test for it first).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// `text` with each byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace orvane::util
