/*
 * Carries a backend call from method and path to a parsed value or a net::ApiError.
 * send_authorized does a single exchange and hands back an answer of any status; api_request
 * builds on it, serialising the body, refreshing the tokens once after a 401 and parsing the
 * result. The token is fetched inside send_authorized, which is why a repeated call can pick up
 * the refreshed one.
 */
#include "sync/api_client.h"

#include "json/write.h"
#include "net/foreign_answer.h"
#include "util/redact.h"
#include "util/unicode.h"

namespace orvane::sync {

// Compares the whole identifier, so "a..b" and "..." pass.
bool is_usable_path_id(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

// `path` brings its own leading slash: "/meetings" becomes the origin followed by "/v1/meetings".
std::string backend_url(const net::ServiceAddresses& addresses, std::string_view path) {
  return addresses.backend + "/v1" + std::string(path);
}

std::expected<net::Response, net::ApiError> send_authorized(const auth::AuthEnv& env, std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<std::string>& json_body) {
  // BackendEnv{env} leaves `client` to its default, the process-wide one.
  return send_authorized(BackendEnv{env}, method, path, json_body);
}

std::expected<net::Response, net::ApiError> send_authorized(const BackendEnv& env, std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<std::string>& json_body) {
  // When the environment names an account, the token is requested for that account instead of
  // whichever is signed in at the moment.
  auto token = env.auth.account ? auth::bearer_token_under(env.auth.session, *env.auth.account)
                                : auth::bearer_token(env.auth.session);
  if (!token) return std::unexpected(token.error());
  net::Request request{.method = std::string(method), .url = backend_url(env.auth.addresses, path)};
  request.headers.push_back({"Authorization", "Bearer " + *token});
  // Tests for presence, not content: an empty string still sends the content-type header.
  if (json_body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = *json_body;
  }
  auto answer = env.client->send(request);
  if (!answer) return std::unexpected(net::ApiError::network(answer.error().text()));
  // A portal's page is no answer of the backend, whatever its status: the call failed to
  // reach it, so nothing is taken as sent, refused or gone.
  if (auto foreign = net::foreign_answer(*answer)) return std::unexpected(net::ApiError::network(*std::move(foreign)));
  return *std::move(answer);
}

net::ApiError error_of(net::Response response) {
  return net::api_error_from_status(static_cast<std::uint16_t>(response.status), std::move(response.body));
}

std::expected<json::Value, net::ApiError> api_request(const auth::AuthEnv& env, std::string_view method,
                                                 std::string_view path, const std::optional<json::Value>& body) {
  std::optional<std::string> text;
  // Serialised once, ahead of the loop, so both attempts send the same bytes.
  if (body) text = json::write_value(*body);
  // A 401 on the first pass refreshes and repeats. A 401 on the second is not refreshed again and
  // goes through error_of like other refusals, so a token the backend keeps rejecting cannot cause
  // an endless loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = send_authorized(env, method, path, text);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status == 401 && attempt == 0) {
      if (!auth::refresh_tokens(env)) return std::unexpected(net::ApiError::unauthenticated());
      continue;
    }
    if (answer->status >= 200 && answer->status <= 299) {
      // Tested before the empty-body case: a body that broke off before its first byte would
      // otherwise pass for a success without a value.
      if (answer->body_failure)
        return std::unexpected(net::ApiError::network("parse llm settings: " + answer->body_failure->text()));
      // An empty body (204 to a DELETE, say) is a success without a value.
      if (answer->body.empty()) return json::Value(nullptr);
      auto value = json::parse_value(answer->body);
      if (!value) return std::unexpected(net::ApiError::network("parse llm settings: " + value.error()));
      return *std::move(value);
    }
    return std::unexpected(error_of(*std::move(answer)));
  }
  return std::unexpected(net::ApiError::unauthenticated());
}

std::string api_base_url(const host::EnvLookup& env, const net::ServiceAddresses& addresses) {
  if (auto value = env("ORVANE_API_URL"); value && util::is_valid_utf8(*value)) return *value;
  return addresses.backend_alt;
}

std::string byok_error_text(net::ApiError error) {
  if (error.kind == net::ApiError::Kind::server && error.status == 400) {
    auto value = json::parse_value(error.body);
    // A body that does not parse, is no object, or has a missing or non-string "error" ends at
    // "bad_request": {"error":5} does, while {"error":"bad key"} shows its text by way of
    // util::body_for_text.
    if (value && value->is_object()) {
      auto it = value->find("error");
      if (it != value->end() && it->is_string()) return util::body_for_text(it->get<std::string>());
    }
    return "bad_request";
  }
  return error.display();
}

}  // namespace orvane::sync
