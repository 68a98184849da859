// Firebase Authentication over REST: e-mail sign-up and sign-in, the identity-provider
// exchange, and the token refresh, the one refresh path of the whole program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session_store.h"
#include "net/service_addresses.h"
#include "records/sign_in.h"
#include "runtime/clock.h"

namespace orvane::auth {

// What the sign-in code needs: the session file, the services' addresses and a clock.
struct AuthEnv {
  SessionFile session;
  const net::ServiceAddresses& addresses;
  const runtime::Clock& clock;
  // The account generation that the work of a backend call began under, when its caller
  // fixes one (the drain, the key move, a transcription): once it has moved on, the
  // stored token is not sent (bearer_token_under, account_moved_on).
  std::optional<std::uint64_t> account{};
};

// The error of every Firebase call and of the refresh.
struct AuthError {
  // `ended`: the service refused the stored refresh token for good (the account disabled
  // or deleted, the token revoked or expired); the session is gone from this device.
  enum class Kind { not_signed_in, http, json, auth, ended };
  Kind kind = Kind::auth;
  std::string detail;
  // Firebase's error code of a refusal ("USER_DISABLED"), empty when it gave none.
  std::string code{};
  // The service could not be reached or could not answer now (no network, a time-out, a
  // 5xx, a 429, a portal's or a proxy's page in its place): asking again later may succeed.
  bool unreachable = false;

  static AuthError not_signed_in() { return {Kind::not_signed_in, {}}; }
  static AuthError http(std::string detail) { return {Kind::http, std::move(detail)}; }
  static AuthError auth(std::string detail) { return {Kind::auth, std::move(detail)}; }
  static AuthError ended(std::string code) { return {Kind::ended, code, code}; }

  // "not_signed_in", "http_error: {}", "json_error: {}", "auth_error: {}" or
  // "session_ended: {code}". A refusal's code follows its status: "http_error: HTTP
  // status client error (400 Bad Request): EMAIL_EXISTS".
  std::string text() const;
};

// The code of a failed Firebase answer, {"error":{"message":"CODE : detail"}}: only an
// upper-case word, so nothing else of the body reaches a text or the log.
std::string firebase_error_code(std::string_view body);

// Whether the token endpoint's code refuses the refresh token for good, so that asking
// again can never succeed.
bool ends_session(std::string_view code);

// Neither stores the session; the command that asked does.
std::expected<records::AuthSession, AuthError> firebase_sign_up(const AuthEnv& env, std::string_view email,
                                                                std::string_view password);
std::expected<records::AuthSession, AuthError> firebase_sign_in_with_password(const AuthEnv& env,
                                                                              std::string_view email,
                                                                              std::string_view password);

// Exchanges the stored refresh token for new tokens and stores them, unless the account
// generation moved on meanwhile (a sign-out or another sign-in): then nothing is stored
// and the error is auth_error with kAccountChangedDuringRefresh. An answer for another
// user than the stored session's is not stored either (kRefreshForAnotherAccount).
// A refusal for good (ends_session) removes the session from this device (the local data
// stays) and gives Kind::ended; a network failure or a 5xx leaves the session as it is.
inline constexpr std::string_view kRefreshForAnotherAccount = "token refresh answered for another account";
std::expected<records::AuthSession, AuthError> refresh_tokens(const AuthEnv& env);

// The provider whose ID token is exchanged; Apple's carries the raw nonce.
struct GoogleIdp {};
struct AppleIdp {
  std::string raw_nonce;
};

// The body of accounts:signInWithIdp for an ID token (the token and nonce form-encoded).
std::string idp_request_body(std::string_view id_token, const GoogleIdp&);
std::string idp_request_body(std::string_view id_token, const AppleIdp& apple);

// The exchange's error when Firebase answers needConfirmation (no tokens): the provider's
// e-mail already has an account with a password, and signing in with it is the way in.
inline constexpr std::string_view kIdpEmailHasPassword =
    "this e-mail already has an account with a password: sign in with the e-mail and password instead";
std::expected<records::AuthSession, AuthError> firebase_sign_in_with_idp(const AuthEnv& env, const GoogleIdp& google,
                                                                         std::string_view id_token);
std::expected<records::AuthSession, AuthError> firebase_sign_in_with_idp(const AuthEnv& env, const AppleIdp& apple,
                                                                         std::string_view id_token);

}  // namespace orvane::auth
