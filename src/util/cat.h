// Joining text pieces and numbers into one string (GCC 12 has no <format>).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace orvane::util {

template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  const auto add = [&out](const auto& part) {
    if constexpr (std::is_arithmetic_v<std::remove_cvref_t<decltype(part)>>)
      out += std::to_string(part);
    else
      out += std::string_view(part);
  };
  (add(parts), ...);
  return out;
}

}  // namespace orvane::util
