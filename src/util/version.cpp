#include "util/version.h"

#include <charconv>

namespace orvane::util {
namespace {

// One decimal field without sign or leading zero (semantic-version rules).
bool take_field(std::string_view& text, std::uint32_t& out) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0 || (n > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + n, out);
  if (ec != std::errc() || end != text.data() + n) return false;
  text.remove_prefix(n);
  return true;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  if (!take_field(text, v.major) || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  if (!take_field(text, v.minor) || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  if (!take_field(text, v.patch) || !text.empty()) return std::nullopt;
  return v;
}

std::string to_string(const Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace orvane::util
