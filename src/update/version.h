// Release versions as the update manifest names them: MAJOR.MINOR.PATCH, an optional
// leading "v". Anything else (pre-release or build parts included) is refused, so a
// manifest can never offer a version we cannot order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::update {

struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

std::optional<Version> parse_version(std::string_view text);

}  // namespace orvane::update
