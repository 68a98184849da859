// The page bounds of the meeting list and the search: what a missing, small or large
// `limit` or `offset` from the front end becomes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace orvane::commands {

// list_meetings: 100 when not given, else held within 1 to 500.
constexpr std::int64_t list_page_size(std::optional<std::int64_t> limit) {
  return limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 100;
}

// list_meetings: 0 when not given or not above 0, else the value.
constexpr std::int64_t list_offset(std::optional<std::int64_t> offset) {
  return offset && *offset > 0 ? *offset : 0;
}

// search_meetings: 20 when not given, else held within 1 to 100.
constexpr std::int64_t search_page_size(std::optional<std::int64_t> limit) {
  return limit ? std::clamp<std::int64_t>(*limit, 1, 100) : 20;
}

}  // namespace orvane::commands
