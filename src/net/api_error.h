// The error of every call to the vendor's backend.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::net {

struct ApiError {
  enum class Kind { unauthenticated, not_found, rate_limit, kill_switched, network, server };

  Kind kind = Kind::network;
  std::string text;          // network: the failure's description
  std::uint16_t status = 0;  // server: the HTTP status (0 for local payload errors)
  std::string body;          // server: the answer's body

  static ApiError unauthenticated() { return {Kind::unauthenticated, {}, 0, {}}; }
  static ApiError network(std::string text) { return {Kind::network, std::move(text), 0, {}}; }
  static ApiError server(std::uint16_t status, std::string body) { return {Kind::server, {}, status, std::move(body)}; }

  // "unauthenticated", "not_found", "rate_limited", "kill_switched", "network: {text}",
  // "http_{status}: {body}". Both forms carry the body redacted and capped
  // (util::body_for_text).
  std::string display() const;
  // The structured form for logs: Unauthenticated, Network("..."), Server(500, "...").
  std::string debug() const;

  bool operator==(const ApiError&) const = default;
};

// 401 Unauthenticated, 404 NotFound, 429 RateLimit, 503 KillSwitched (body dropped),
// any other status Server with the status and body. Callers pass only non-2xx statuses.
ApiError api_error_from_status(std::uint16_t status, std::string body);

}  // namespace orvane::net
