// Downloads of the updater: https only (plain http to 127.0.0.1 only when the caller
// allows it, for test runs), redirects followed only to https, every answer but 200
// refused, and a size limit checked before and while the body arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "update/refusal.h"

namespace orvane::update {

struct FetchLimits {
  std::uint64_t max_bytes = 0;
  bool allow_loopback_http = false;
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than 1 KiB/s for this long is given up.
  std::chrono::seconds stall_timeout{60};
};

// Whether the updater may ask `url` at all: https, or http to 127.0.0.1 when allowed.
std::expected<void, std::string> check_address(std::string_view url, bool allow_loopback_http);

// The whole body of `url` (at most `limits.max_bytes`).
std::expected<std::string, std::string> fetch_text(const std::string& url, const FetchLimits& limits);

// The body of `url` written to the open file `fd`.
std::expected<void, std::string> fetch_to_file(const std::string& url, int fd, const FetchLimits& limits);

}  // namespace orvane::update
