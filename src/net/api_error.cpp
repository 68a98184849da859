/*
 * Turns HTTP statuses into error kinds and error kinds into text. api_error_from_status picks the
 * kind; display and debug then word it, passing a server body through util::body_for_text so that
 * it is not written out raw.
 */
#include "net/api_error.h"

#include "util/debug_text.h"
#include "util/redact.h"

namespace orvane::net {

std::string ApiError::display() const {
  switch (kind) {
    case Kind::unauthenticated: return "unauthenticated";
    case Kind::not_found: return "not_found";
    case Kind::rate_limit: return "rate_limited";
    case Kind::kill_switched: return "kill_switched";
    case Kind::network: return "network: " + text;
    case Kind::server: return "http_" + std::to_string(status) + ": " + util::body_for_text(body);
  }
  // Reached only when `kind` holds none of the enumerators; such a value reads as a network error.
  return "network: " + text;
}

std::string ApiError::debug() const {
  switch (kind) {
    case Kind::unauthenticated: return "Unauthenticated";
    case Kind::not_found: return "NotFound";
    case Kind::rate_limit: return "RateLimit";
    case Kind::kill_switched: return "KillSwitched";
    case Kind::network: return "Network(" + util::debug_quoted(text) + ")";
    case Kind::server: return "Server(" + std::to_string(status) + ", " + util::debug_quoted(util::body_for_text(body)) + ")";
  }
  return "Network(" + util::debug_quoted(text) + ")";
}

ApiError api_error_from_status(std::uint16_t status, std::string body) {
  switch (status) {
    // These four kinds keep neither status nor body, so their text is the bare name; a 500 keeps
    // both and shows as "http_500: " and its body.
    case 401: return {ApiError::Kind::unauthenticated, {}, 0, {}};
    case 404: return {ApiError::Kind::not_found, {}, 0, {}};
    case 429: return {ApiError::Kind::rate_limit, {}, 0, {}};
    case 503: return {ApiError::Kind::kill_switched, {}, 0, {}};
    default: return ApiError::server(status, std::move(body));
  }
}

}  // namespace orvane::net
