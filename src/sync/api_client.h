// The common frame of every call to the vendor's REST backend: the bearer token read at
// each call, one shared HTTP client, and the mapping of answers to net::ApiError.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/firebase.h"
#include "host/app_dirs.h"
#include "json/value.h"
#include "net/api_error.h"
#include "net/http.h"

namespace orvane::sync {

// Who calls the backend and through which client: the sign-in world for the token and
// the refresh, and the HTTP client (the process-wide one unless a caller hands in its own,
// as tests do to shorten the time limit).
struct BackendEnv {
  auth::AuthEnv auth;
  std::shared_ptr<net::Client> client = net::shared_http_client();
};

// Whether an identifier can stand as one path segment of a backend request: not empty
// (the path would end at the collection) and not "." or ".." (which a server that
// normalises its paths reads as a dot segment, in any encoding).
bool is_usable_path_id(std::string_view id);

// The backend address of one call: the origin, "/v1" and `path`.
std::string backend_url(const net::ServiceAddresses& addresses, std::string_view path);

// One authorised request: reads the ID token, sends `method` to backend_url(path) with
// "Authorization: Bearer <token>" (and the JSON body, if any, as application/json).
// The answer is returned whatever its status; a failed token read, a failed exchange
// (Network with the client's description) and an answer that is plainly not the
// backend's, such as a captive portal's page (Network "not_backend_answer: ...", see
// net::foreign_answer), are errors.
std::expected<net::Response, net::ApiError> send_authorized(const auth::AuthEnv& env, std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<std::string>& json_body = std::nullopt);
std::expected<net::Response, net::ApiError> send_authorized(const BackendEnv& env, std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<std::string>& json_body = std::nullopt);

// The error for a non-2xx answer.
net::ApiError error_of(net::Response response);

// A JSON call with one token refresh after a 401: the JSON value of a 2xx answer (null
// for an empty body; a non-JSON body is Network "parse llm settings: ..."), a failed
// refresh is Unauthenticated.
std::expected<json::Value, net::ApiError> api_request(const auth::AuthEnv& env, std::string_view method,
                                                 std::string_view path,
                                                 const std::optional<json::Value>& body = std::nullopt);

// ORVANE_API_URL when set to valid text (as it is, even empty), else the second built-in
// backend address. Read at every call.
std::string api_base_url(const host::EnvLookup& env, const net::ServiceAddresses& addresses);

// The text a provider-key command shows for an error: for a 400 the "error" member of a
// JSON object body (else "bad_request"), for everything else the error's display text.
std::string byok_error_text(net::ApiError error);

}  // namespace orvane::sync
