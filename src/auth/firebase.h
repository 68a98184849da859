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
  enum class Kind { not_signed_in, http, json, auth };
  Kind kind = Kind::auth;
  std::string detail;
  // Firebase's code of a refused call ("USER_DISABLED"), empty when it gave none.
  std::string code{};

  static AuthError not_signed_in() { return {Kind::not_signed_in, {}}; }
  static AuthError http(std::string detail) { return {Kind::http, std::move(detail)}; }
  static AuthError auth(std::string detail) { return {Kind::auth, std::move(detail)}; }

  // "not_signed_in", "http_error: {}", "json_error: {}" or "auth_error: {}".
  std::string text() const;
};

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
