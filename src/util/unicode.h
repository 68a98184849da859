// UTF-8 text: validity, code-point count, trimming of Unicode white space, words, cutting
// at a character boundary, encoding code points and lossy decoding.
//
// UTF-8 is checked strictly: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no truncated sequences. Functions that need valid text give nothing
// (std::nullopt) for invalid input rather than guessing.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Two lossy decoders, which differ in how many U+FFFD an ill-formed stretch becomes:
//
// `text` with each byte that is not part of a well-formed sequence replaced by U+FFFD
// ("\xE2\x82z" gives two).
std::string to_valid_utf8(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by one U+FFFD, as the WHATWG
// decoder does: a lead byte and the continuation bytes that may follow it before the
// sequence breaks off count once ("\xE2\x82z" gives one, "\xC0\xAF" two).
std::string to_valid_utf8_per_subpart(std::string_view text);

// The largest position at or before `at` that does not split a character: `at` backed
// up over continuation bytes (never below 0); text.size() when `at` is past the end.
std::size_t char_boundary_before(std::string_view text, std::size_t at);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF; a surrogate is encoded as it is).
void append_utf8(std::string& out, char32_t code_point);

// Calls f(code point, begin, end) for each character of `text`, [begin, end) being its
// bytes. A maximal ill-formed subpart is passed as one U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    const std::int64_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    f(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i));
  }
}

// The pieces of `text` between runs of Unicode white space, empty pieces left out. An
// ill-formed byte is no white space, so it belongs to a word.
std::vector<std::string_view> split_words(std::string_view text);

// How many pieces split_words() gives, without building them.
std::size_t count_words(std::string_view text);

}  // namespace orvane::util
