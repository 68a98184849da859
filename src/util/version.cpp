#include "util/version.h"

#include <charconv>

namespace orvane::util {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// One decimal field without sign or leading zero (semantic-version rules).
bool take_field(std::string_view& text, std::uint32_t& out) {
  std::size_t n = 0;
  while (n < text.size() && digit(text[n])) ++n;
  if (n == 0 || (n > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + n, out);
  if (ec != std::errc() || end != text.data() + n) return false;
  text.remove_prefix(n);
  return true;
}

// "MAJOR.MINOR.PATCH" at the start of `text` (after an optional "v"), taken off it.
std::optional<Version> take_version(std::string_view& text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  if (!take_field(text, v.major) || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  if (!take_field(text, v.minor) || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  if (!take_field(text, v.patch)) return std::nullopt;
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; in a pre-release a numeric
// identifier has no leading zero.
bool identifiers(std::string_view text, bool pre_release) {
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      numeric = numeric && digit(c);
    }
    if (pre_release && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  auto v = take_version(text);
  if (!v || !text.empty()) return std::nullopt;
  return v;
}

bool is_pre_release_or_build(std::string_view text) {
  if (!take_version(text) || text.empty()) return false;
  const std::size_t plus = text.find('+');
  const std::string_view pre = text.substr(0, plus);
  if (!pre.empty() && (!pre.starts_with('-') || !identifiers(pre.substr(1), true))) return false;
  return plus == std::string_view::npos || identifiers(text.substr(plus + 1), false);
}

std::string to_string(const Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace orvane::util
