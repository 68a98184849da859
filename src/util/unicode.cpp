#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace orvane::util {
namespace {

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

std::optional<std::size_t> count_code_points(std::string_view text) {
  const std::uint8_t* s = bytes_of(text);
  const std::int64_t length = static_cast<std::int64_t>(text.size());
  std::size_t count = 0;
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
    ++count;
  }
  return count;
}

bool is_valid_utf8(std::string_view text) { return count_code_points(text).has_value(); }

std::optional<std::string_view> trim_white_space(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::uint8_t* s = bytes_of(text);
  const std::int64_t length = static_cast<std::int64_t>(text.size());

  std::int64_t begin = 0;
  while (begin < length) {
    std::int64_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int64_t end = length;
  while (end > begin) {
    // The text is valid, so the last code point starts at the last non-continuation byte.
    std::int64_t prev = end - 1;
    while (prev > begin && U8_IS_TRAIL(s[prev])) --prev;
    std::int64_t next = prev;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (!u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;   // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;   // above U+10FFFF
    return 4;
  }
  return 0;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
    } else if (std::size_t n = utf8_sequence_length(text, i)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace orvane::util
