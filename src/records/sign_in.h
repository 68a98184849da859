// The signed-in user's identity at the system's boundaries: the Firebase sign-in and
// refresh answers, the ID token's claims, the session file, what the front end is told
// about the user, and the in-memory session built from an answer.
//
// Token values never appear in an error text: a failed read names the key or the record,
// never the value that stood there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"
#include "runtime/clock.h"

namespace orvane::records {

// The answer of accounts:signUp and accounts:signInWithPassword.
struct PasswordAuthResponse {
  std::string id_token;
  std::string refresh_token;
  std::string local_id;
  std::string expires_in;  // lifetime in seconds, decimal digits inside a JSON string
  std::optional<std::string> email;
};

// The answer of accounts:signInWithIdp: the same form as PasswordAuthResponse.
struct SignInWithIdpResponse {
  std::string id_token;
  std::string refresh_token;
  std::string local_id;
  std::string expires_in;
  std::optional<std::string> email;
};

// What else accounts:signInWithIdp may answer with success: no tokens but needConfirmation,
// when the provider's e-mail already has an account that signs in another way.
struct IdpConfirmationAnswer {
  std::optional<bool> need_confirmation;
  std::optional<std::string> id_token;
};

// The secure-token endpoint's answer to a refresh. No e-mail address.
struct RefreshTokenResponse {
  std::string id_token;
  std::string refresh_token;
  std::string expires_in;
  std::string user_id;
};

// The claims of an ID token that we use; every other claim is ignored.
struct JwtPayload {
  std::int64_t exp = 0;  // Unix seconds
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
};

// The content of the session file.
struct StoredSession {
  std::string id_token;
  std::string refresh_token;
  std::string user_id;

  bool operator==(const StoredSession&) const = default;
};

// What the front end is told about the signed-in user.
struct SessionUser {
  std::string user_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> picture_url;
  std::int64_t expires_at_unix = 0;
  // Only in the answer of a sign-in that wiped another account's data: the changes of that
  // account the backend had refused for good, lost with it, and the oldest one's refusal.
  std::optional<std::int64_t> discarded_changes;
  std::optional<std::string> discarded_reason;
};

// The session built from a sign-in or refresh answer; held in memory only.
struct AuthSession {
  std::string id_token;
  std::string refresh_token;
  std::string user_id;
  std::optional<std::string> email;  // none after a refresh
  std::uint64_t expires_in = 0;      // lifetime in seconds, as Firebase gave it
  std::int64_t expires_at = 0;       // Unix seconds, kExpiryMarginSeconds before the end
};

// A token counts as ended this many seconds before the end Firebase announces.
inline constexpr std::int64_t kExpiryMarginSeconds = 30;

// Whole bodies of HTTP answers.
json::Result<PasswordAuthResponse> read_password_auth_response(std::string_view body);
json::Result<SignInWithIdpResponse> read_sign_in_with_idp_response(std::string_view body);
json::Result<RefreshTokenResponse> read_refresh_token_response(std::string_view body);

// Whether a successful answer of accounts:signInWithIdp holds needConfirmation true and
// no ID token.
bool idp_needs_confirmation(std::string_view body);

// The decoded bytes of an ID token's second part.
json::Result<JwtPayload> read_jwt_payload(std::string_view bytes);

// The session file's text: exactly {"id_token":..,"refresh_token":..,"user_id":..}.
json::Result<StoredSession> read_stored_session(std::string_view text);
std::string write_stored_session(const StoredSession& session);

// All five keys, absent values as null.
std::string write_session_user(const SessionUser& user);

// The lifetime text: an optional "+" then ASCII digits, as an unsigned 64-bit number. The
// error is the reason alone ("invalid digit found in string", ...).
std::expected<std::uint64_t, std::string> parse_expires_in(std::string_view text);

// Whole Unix seconds of `clock`; a time before 1970 counts as 0.
std::int64_t unix_seconds(const runtime::Clock& clock);

// now + lifetime - kExpiryMarginSeconds, saturated to the signed 64-bit range.
std::int64_t expiry_time(std::int64_t now_unix_s, std::uint64_t lifetime_s);

// Builds the session; fails with "parse expires_in: " and the reason when the lifetime
// text does not read.
std::expected<AuthSession, std::string> session_from_tokens(
    std::string id_token, std::string refresh_token, std::string user_id,
    std::string_view expires_in, std::optional<std::string> email, const runtime::Clock& clock);
std::expected<AuthSession, std::string> session_from_answer(PasswordAuthResponse answer,
                                                            const runtime::Clock& clock);
std::expected<AuthSession, std::string> session_from_answer(SignInWithIdpResponse answer,
                                                            const runtime::Clock& clock);
std::expected<AuthSession, std::string> session_from_answer(RefreshTokenResponse answer,
                                                            const runtime::Clock& clock);

// The claims of an ID token, read without checking its signature; none when the token has
// no second part, that part is not canonical Base64url, or the claims do not read.
std::optional<JwtPayload> decode_id_token_claims(std::string_view id_token);

// True when the claims cannot be read or the current time is at least exp less the margin.
bool session_expired(std::string_view id_token, const runtime::Clock& clock);

// The front end's view of a session: name and picture from the ID token's claims (none
// when they cannot be read); the e-mail address of the sign-in answer, or the token's
// email claim when the session holds none (a refreshed session never does).
SessionUser session_user(AuthSession session);

}  // namespace orvane::records

namespace orvane::json {

template <> struct Schema<records::PasswordAuthResponse> {
  using T = records::PasswordAuthResponse;
  static constexpr std::string_view name = "PasswordAuthResponse";
  static inline const auto fields = std::make_tuple(
      required("idToken", &T::id_token),
      required("refreshToken", &T::refresh_token),
      required("localId", &T::local_id),
      required("expiresIn", &T::expires_in),
      optional("email", &T::email));
};

template <> struct Schema<records::SignInWithIdpResponse> {
  using T = records::SignInWithIdpResponse;
  static constexpr std::string_view name = "SignInWithIdpResponse";
  static inline const auto fields = std::make_tuple(
      required("idToken", &T::id_token),
      required("refreshToken", &T::refresh_token),
      required("localId", &T::local_id),
      required("expiresIn", &T::expires_in),
      optional("email", &T::email));
};

template <> struct Schema<records::IdpConfirmationAnswer> {
  using T = records::IdpConfirmationAnswer;
  static constexpr std::string_view name = "IdpConfirmationAnswer";
  static inline const auto fields = std::make_tuple(optional("needConfirmation", &T::need_confirmation),
                                                    optional("idToken", &T::id_token));
};

template <> struct Schema<records::RefreshTokenResponse> {
  using T = records::RefreshTokenResponse;
  static constexpr std::string_view name = "RefreshTokenResponse";
  static inline const auto fields = std::make_tuple(
      required("id_token", &T::id_token),
      required("refresh_token", &T::refresh_token),
      required("expires_in", &T::expires_in),
      required("user_id", &T::user_id));
};

template <> struct Schema<records::JwtPayload> {
  using T = records::JwtPayload;
  static constexpr std::string_view name = "JwtPayload";
  static inline const auto fields = std::make_tuple(
      required("exp", &T::exp),
      optional("email", &T::email),
      optional("name", &T::name),
      optional("picture", &T::picture));
};

template <> struct Schema<records::StoredSession> {
  using T = records::StoredSession;
  static constexpr std::string_view name = "StoredSession";
  static inline const auto fields = std::make_tuple(
      required("id_token", &T::id_token),
      required("refresh_token", &T::refresh_token),
      required("user_id", &T::user_id));
};

template <> struct Schema<records::SessionUser> {
  using T = records::SessionUser;
  static constexpr std::string_view name = "SessionUser";
  static inline const auto fields = std::make_tuple(
      required("user_id", &T::user_id),
      optional("email", &T::email),
      optional("name", &T::name),
      optional("picture_url", &T::picture_url),
      required("expires_at_unix", &T::expires_at_unix),
      omitted_when_none("discarded_changes", &T::discarded_changes),
      omitted_when_none("discarded_reason", &T::discarded_reason));
};

}  // namespace orvane::json
