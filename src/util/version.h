// Release versions: MAJOR.MINOR.PATCH, an optional leading "v", ordered field by field.
// Anything else (pre-release or build parts included) is refused, so an update manifest
// can never offer a version we cannot order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::util {

struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

std::optional<Version> parse_version(std::string_view text);

// Whether `text` is a well-formed semantic version with a pre-release or build part
// ("0.1.29-rc1", "v0.1.29+debug", "1.0.0-beta.2+exp.sha.5114f85"): one that
// parse_version refuses by design rather than a malformed text.
bool is_pre_release_or_build(std::string_view text);

// "MAJOR.MINOR.PATCH", without the "v".
std::string to_string(const Version& v);

}  // namespace orvane::util
