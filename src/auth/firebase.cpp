#include "auth/firebase.h"

#include <chrono>

#include "json/value.h"
#include "json/write.h"
#include "net/foreign_answer.h"
#include "net/http.h"
#include "util/log.h"

namespace orvane::auth {
namespace {

// Firebase's own client, apart from the backend's. A call may take at most a minute: a
// stalled answer would otherwise hold the sign-in command for ever.
const net::Client& firebase_client() {
  static const net::Client client(net::ClientOptions{.request_timeout = std::chrono::seconds(60)});
  return client;
}

std::string with_key(const net::ServiceAddresses& a, const std::string& origin, std::string_view path) {
  return origin + std::string(path) + "?key=" + net::percent_encode(a.firebase_api_key);
}

// Sends and checks the answer: one that is plainly not the service's, like no answer, is
// out of reach; a 4xx or 5xx answer is a failure that keeps Firebase's code. Texts never
// hold the address (it carries the API key).
std::expected<std::string, AuthError> post(std::string url, std::string content_type, std::string body) {
  net::Request request{.method = "POST", .url = std::move(url), .headers = {{"content-type", std::move(content_type)}},
                       .body = std::move(body)};
  auto answer = firebase_client().send(request);
  if (!answer) {
    AuthError error = AuthError::http(std::string(answer.error().kind_text()));
    error.unreachable = true;
    return std::unexpected(std::move(error));
  }
  // A portal's or a proxy's page, whatever its status, is not the service's word: the
  // service was not reached, and its codes were never said.
  if (auto foreign = net::foreign_answer(*answer)) {
    AuthError error = AuthError::http(*std::move(foreign));
    error.unreachable = true;
    return std::unexpected(std::move(error));
  }
  const int status = answer->status;
  if (status >= 400 && status <= 599) {
    const char* kind = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
    std::string code = firebase_error_code(answer->body);
    AuthError error = AuthError::http(kind + net::status_line(status) + ")" + (code.empty() ? "" : ": " + code));
    error.code = std::move(code);
    error.unreachable = status >= 500 || status == 429;
    return std::unexpected(std::move(error));
  }
  return std::move(answer->body);
}

bool is_code_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

template <class Answer>
std::expected<records::AuthSession, AuthError> session_of(
    std::expected<std::string, AuthError> body, json::Result<Answer> (*read)(std::string_view),
    std::string_view success_log, const runtime::Clock& clock) {
  if (!body) return std::unexpected(body.error());
  auto answer = read(*body);
  if (!answer) return std::unexpected(AuthError::http("error decoding response body"));
  util::log_line(std::string(success_log) + answer->local_id);
  auto session = records::session_from_answer(*std::move(answer), clock);
  if (!session) return std::unexpected(AuthError::auth(session.error()));
  return *std::move(session);
}

std::expected<records::AuthSession, AuthError> password_call(const AuthEnv& env, std::string_view path,
                                                             std::string_view success_log, std::string_view email,
                                                             std::string_view password) {
  // Sent exactly as typed: no trimming, no case folding.
  json::Value body = json::Value::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  body["returnSecureToken"] = true;
  // Declared order (email, password, returnSecureToken) is also byte order.
  auto answer = post(with_key(env.addresses, env.addresses.firebase_auth, path), "application/json",
                     json::write_value(body));
  return session_of(std::move(answer), &records::read_password_auth_response, success_log, env.clock);
}

std::expected<records::AuthSession, AuthError> idp_call(const AuthEnv& env, std::string post_body,
                                                        std::string_view success_log) {
  json::Value body = json::Value::object();
  body["postBody"] = std::move(post_body);
  body["requestUri"] = "http://localhost";
  body["returnIdpCredential"] = true;
  body["returnSecureToken"] = true;
  auto answer = post(with_key(env.addresses, env.addresses.firebase_auth, "/v1/accounts:signInWithIdp"),
                     "application/json", json::write_value(body));
  if (answer && records::idp_needs_confirmation(*answer)) {
    return std::unexpected(AuthError::auth(std::string(kIdpEmailHasPassword)));
  }
  return session_of(std::move(answer), &records::read_sign_in_with_idp_response, success_log, env.clock);
}

}  // namespace

std::string firebase_error_code(std::string_view body) {
  auto value = json::parse_value(body);
  if (!value || !value->is_object()) return {};
  auto error = value->find("error");
  if (error == value->end() || !error->is_object()) return {};
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return {};
  const std::string& text = message->get_ref<const std::string&>();
  std::size_t end = 0;
  while (end < text.size() && end < 64 && is_code_char(text[end])) ++end;
  // "CODE" or "CODE : detail"; anything else is no code.
  if (end == 0 || text[0] < 'A' || text[0] > 'Z') return {};
  if (end < text.size() && text[end] != ' ' && text[end] != ':') return {};
  return text.substr(0, end);
}

bool ends_session(std::string_view code) {
  // The token endpoint's answers for an account disabled or deleted, a password changed
  // or sessions revoked elsewhere, and a token it can no longer read.
  static constexpr std::string_view kEnding[] = {"USER_DISABLED",         "USER_NOT_FOUND",
                                                 "TOKEN_EXPIRED",         "INVALID_REFRESH_TOKEN",
                                                 "MISSING_REFRESH_TOKEN", "PROJECT_NUMBER_MISMATCH"};
  for (std::string_view ending : kEnding) {
    if (code == ending) return true;
  }
  return false;
}

std::string AuthError::text() const {
  switch (kind) {
    case Kind::not_signed_in: return "not_signed_in";
    case Kind::ended: return "session_ended: " + code;
    case Kind::http: return "http_error: " + detail;
    case Kind::json: return "json_error: " + detail;
    case Kind::auth: return "auth_error: " + detail;
  }
  return "auth_error: " + detail;
}

std::expected<records::AuthSession, AuthError> firebase_sign_up(const AuthEnv& env, std::string_view email,
                                                                std::string_view password) {
  return password_call(env, "/v1/accounts:signUp", "[auth] email sign-up succeeded for uid=", email, password);
}

std::expected<records::AuthSession, AuthError> firebase_sign_in_with_password(const AuthEnv& env,
                                                                              std::string_view email,
                                                                              std::string_view password) {
  return password_call(env, "/v1/accounts:signInWithPassword", "[auth] email sign-in succeeded for uid=", email,
                       password);
}

std::expected<records::AuthSession, AuthError> refresh_tokens(const AuthEnv& env) {
  // The account this refresh is for: a sign-out or another sign-in while it waits for
  // Firebase makes its answer stale, and it must not bring the old session back.
  const std::uint64_t generation = account_generation(env.session);
  auto stored = load_session_file(env.session);
  if (!stored) return std::unexpected(AuthError::auth(stored.error()));
  if (!*stored) return std::unexpected(AuthError::not_signed_in());
  std::string body = net::form_body({{"grant_type", "refresh_token"}, {"refresh_token", (*stored)->refresh_token}});
  auto answer = post(with_key(env.addresses, env.addresses.firebase_token, "/v1/token"),
                     "application/x-www-form-urlencoded", std::move(body));
  if (!answer && answer.error().kind == AuthError::Kind::http && !answer.error().unreachable &&
      ends_session(answer.error().code)) {
    // Asking again with this token can never succeed: the session ends here, and so do
    // the drain's and every other caller's requests with it.
    const std::string& code = answer.error().code;
    auto ended = end_session(env.session, (*stored)->refresh_token, code);
    if (!ended) util::log_line("[auth] ended session not removed: " + ended.error());
    return std::unexpected(AuthError::ended(code));
  }
  if (!answer) return std::unexpected(answer.error());
  auto refreshed = records::read_refresh_token_response(*answer);
  if (!refreshed) return std::unexpected(AuthError::http("error decoding response body"));
  util::log_line("[auth] token refresh succeeded for uid=" + refreshed->user_id);
  // A refresh keeps the account; an answer for another one is not stored in its place.
  if (refreshed->user_id != (*stored)->user_id) {
    return std::unexpected(AuthError::auth(std::string(kRefreshForAnotherAccount)));
  }
  auto session = records::session_from_answer(*std::move(refreshed), env.clock);
  if (!session) return std::unexpected(AuthError::auth(session.error()));
  if (auto saved = store_refreshed_session(env.session, *session, generation); !saved) {
    return std::unexpected(AuthError::auth(saved.error()));
  }
  return *std::move(session);
}

std::string idp_request_body(std::string_view id_token, const GoogleIdp&) {
  return "id_token=" + net::percent_encode(id_token) + "&providerId=google.com";
}

std::string idp_request_body(std::string_view id_token, const AppleIdp& apple) {
  return "id_token=" + net::percent_encode(id_token) + "&providerId=apple.com&nonce=" +
         net::percent_encode(apple.raw_nonce);
}

std::expected<records::AuthSession, AuthError> firebase_sign_in_with_idp(const AuthEnv& env, const GoogleIdp& google,
                                                                         std::string_view id_token) {
  return idp_call(env, idp_request_body(id_token, google), "[auth] google sign-in succeeded for uid=");
}

std::expected<records::AuthSession, AuthError> firebase_sign_in_with_idp(const AuthEnv& env, const AppleIdp& apple,
                                                                         std::string_view id_token) {
  return idp_call(env, idp_request_body(id_token, apple), "[auth] apple sign-in succeeded for uid=");
}

}  // namespace orvane::auth
