/*
 * Checks, trims, cuts, encodes and repairs UTF-8, and finds words in it. ICU's U8_NEXT decodes for
 * counting, trimming and word splitting, while the two lossy decoders test the permitted byte
 * ranges themselves. Positions are byte offsets, and the views returned by trimming and splitting
 * point into the caller's text, which must outlive them.
 */
#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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
    // U8_NEXT moves i past at least one byte and sets c negative for an ill-formed sequence, so
    // the loop ends on any input.
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
    ++count;
  }
  return count;
}

bool is_valid_utf8(std::string_view text) { return count_code_points(text).has_value(); }

std::optional<std::string_view> trim_white_space(std::string_view text) {
  // Validity is settled first because neither scan below checks for a negative c, and the backward
  // one relies on finding a lead byte before the trail bytes.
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
    // U8_NEXT advances the position it is given, so it gets a copy; end moves back to prev only
    // once the character proves to be white space.
    std::int64_t next = prev;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (!u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The caller must pass an i inside s, since the lead byte is read without a bounds test. Later
// bytes are tested before they are read, so a sequence cut off by the end gives 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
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
      // Only one byte is skipped, so the bytes after a broken lead are tried afresh and may each
      // give another replacement.
      ++i;
    }
  }
  return out;
}

namespace {

// Length of the well-formed sequence at the start of `s`, or, when there is none, the
// negated length of its longest well-formed beginning (at least 1), which one
// replacement character stands for.
int sequence_or_subpart(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  int n;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    // Narrowing the second byte is enough to rule out overlong forms: E0 9F BF would spell U+07FF,
    // which fits in two bytes.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  // Bytes 0 to i - 1 fit when byte i is tested, so a break there returns -i: for E2 82 7A the
  // third byte fails at i = 2 and the result is -2.
  for (int i = 1; i < n; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const std::uint8_t c = b(static_cast<std::size_t>(i));
    const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -i;
  }
  return n;
}

}  // namespace

std::string to_valid_utf8_per_subpart(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = sequence_or_subpart(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
    } else {
      out.append(kReplacement);
      // The magnitude is the number of bytes replaced, at least 1, so each round shortens the
      // input.
      n = -n;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t char_boundary_before(std::string_view text, std::size_t at) {
  // Returning here also keeps the read of text[at] below within bounds.
  if (at >= text.size()) return text.size();
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The lead byte's top bits tell the length, and each later byte carries six bits of the value:
    // U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for_each_code_point(text, [&](UChar32 c, std::size_t begin, std::size_t) {
    if (u_isUWhiteSpace(c)) {
      if (in_word) words.push_back(text.substr(start, begin - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = begin;
    }
  });
  // A word that runs to the end of the text has no white space after it to close it, so it is
  // added here.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) {
    const bool space = u_isUWhiteSpace(c);
    // Counting where a word starts, not where it ends, leaves nothing to finish after the loop.
    if (!space && !in_word) ++words;
    in_word = !space;
  });
  return words;
}

}  // namespace orvane::util
