/*
 * Turns sign-in and refresh answers into sessions, and ID tokens into claims. A body is read into
 * an answer record, which session_from_answer unpacks into session_from_tokens, where the lifetime
 * text becomes an expiry time. session_expired and session_user decode the ID token again on each
 * call instead. No state is kept here; the time comes from the Clock passed in.
 */
#include "records/sign_in.h"

#include <limits>
#include <utility>

#include "util/base64url.h"

namespace orvane::records {
namespace {

// Reads a text that may hold tokens. The parser's own message ends with the characters
// it last read ("; last read: '...'"), which may be part of a token: that tail is cut.
template <class T>
json::Result<T> read_secret_text(std::string_view text) {
  // Parsed as a step of its own, so that the parser's message can be cut before it leaves; an
  // error from the record read below passes on unchanged.
  auto doc = json::parse(text);
  if (!doc) {
    std::string msg = std::move(doc.error());
    if (auto p = msg.find("; last read:"); p != std::string::npos) msg.erase(p);
    return std::unexpected(std::move(msg));
  }
  return json::read<T>(*doc, doc->root());
}

// Wide enough for any sum of two 64-bit values, so expiry arithmetic cannot wrap.
__extension__ using Wide = __int128;

std::int64_t saturate(Wide v) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<std::int64_t>(v);
}

// Serves both sign-in answers because their fields share the same names. It moves the strings out
// of the answer, so callers must hand over one they no longer need; expires_in goes on as a view
// and is not moved.
template <class Answer>
std::expected<AuthSession, std::string> from_sign_in(Answer&& a, const runtime::Clock& clock) {
  return session_from_tokens(std::move(a.id_token), std::move(a.refresh_token),
                             std::move(a.local_id), a.expires_in, std::move(a.email), clock);
}

}  // namespace

json::Result<PasswordAuthResponse> read_password_auth_response(std::string_view body) {
  return read_secret_text<PasswordAuthResponse>(body);
}

json::Result<SignInWithIdpResponse> read_sign_in_with_idp_response(std::string_view body) {
  return read_secret_text<SignInWithIdpResponse>(body);
}

bool idp_needs_confirmation(std::string_view body) {
  auto answer = read_secret_text<IdpConfirmationAnswer>(body);
  // Comparing with true matters: testing the optional alone would also accept a needConfirmation
  // of false. A body that does not read gives false.
  return answer && answer->need_confirmation == true && !answer->id_token;
}

json::Result<RefreshTokenResponse> read_refresh_token_response(std::string_view body) {
  return read_secret_text<RefreshTokenResponse>(body);
}

json::Result<JwtPayload> read_jwt_payload(std::string_view bytes) {
  return read_secret_text<JwtPayload>(bytes);
}

json::Result<StoredSession> read_stored_session(std::string_view text) {
  return read_secret_text<StoredSession>(text);
}

std::string write_stored_session(const StoredSession& session) { return json::write(session); }

std::string write_session_user(const SessionUser& user) { return json::write(user); }

std::expected<std::uint64_t, std::string> parse_expires_in(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // One leading plus is dropped; a plus alone, a second plus or a minus ends as an invalid digit.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161 the digit 5 still
    // fits and gives the maximum, while 6 lowers the limit to 1844674407370955160 and is too
    // large. Once the flag is set, n is no longer used.
    if (n > (max - d) / 10) too_large = true;  // keep scanning: a bad digit wins
    else n = n * 10 + d;
  }
  if (too_large) return std::unexpected("number too large to fit in target type");
  return n;
}

std::int64_t unix_seconds(const runtime::Clock& clock) {
  const std::int64_t ms = clock.now_unix_ms();
  return ms < 0 ? 0 : ms / 1000;
}

std::int64_t expiry_time(std::int64_t now_unix_s, std::uint64_t lifetime_s) {
  // Widening the first operand makes the whole sum 128-bit; otherwise a signed and an unsigned
  // 64-bit value would be added as unsigned. Now 1000 with lifetime 3600 gives 4570; a lifetime
  // under 30 gives a time already past.
  return saturate(static_cast<Wide>(now_unix_s) + lifetime_s - kExpiryMarginSeconds);
}

// The lifetime counts from the moment of this call, so the session should be built as soon as the
// answer arrives.
std::expected<AuthSession, std::string> session_from_tokens(
    std::string id_token, std::string refresh_token, std::string user_id,
    std::string_view expires_in, std::optional<std::string> email, const runtime::Clock& clock) {
  auto lifetime = parse_expires_in(expires_in);
  if (!lifetime) return std::unexpected("parse expires_in: " + lifetime.error());
  return AuthSession{
      .id_token = std::move(id_token),
      .refresh_token = std::move(refresh_token),
      .user_id = std::move(user_id),
      .email = std::move(email),
      .expires_in = *lifetime,
      .expires_at = expiry_time(unix_seconds(clock), *lifetime),
  };
}

std::expected<AuthSession, std::string> session_from_answer(PasswordAuthResponse answer,
                                                            const runtime::Clock& clock) {
  return from_sign_in(std::move(answer), clock);
}

std::expected<AuthSession, std::string> session_from_answer(SignInWithIdpResponse answer,
                                                            const runtime::Clock& clock) {
  return from_sign_in(std::move(answer), clock);
}

std::expected<AuthSession, std::string> session_from_answer(RefreshTokenResponse answer,
                                                            const runtime::Clock& clock) {
  // This answer names the user in user_id and has no email field, so from_sign_in does not fit it.
  return session_from_tokens(std::move(answer.id_token), std::move(answer.refresh_token),
                             std::move(answer.user_id), answer.expires_in, std::nullopt, clock);
}

std::optional<JwtPayload> decode_id_token_claims(std::string_view id_token) {
  const auto first_dot = id_token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = id_token.substr(first_dot + 1);
  // Takes the text between the first two dots; without a second dot, everything after the first.
  std::string payload(rest.substr(0, rest.find('.')));
  // JWT parts come without padding, so it is restored to a multiple of four: 6 characters get two
  // signs, 7 get one. A remainder of 1 fits no Base64 text and is left alone.
  if (payload.size() % 4 == 2) payload += "==";
  else if (payload.size() % 4 == 3) payload += "=";
  auto bytes = util::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto claims = read_jwt_payload(*bytes);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

// With exp 1000 the answer turns true at 970. It relies on the token's own exp, not on
// AuthSession::expires_at.
bool session_expired(std::string_view id_token, const runtime::Clock& clock) {
  auto claims = decode_id_token_claims(id_token);
  if (!claims) return true;
  // Compared in a wider type: exp less the margin must not wrap for an exp near the
  // bottom of the range.
  return static_cast<Wide>(unix_seconds(clock)) >=
         static_cast<Wide>(claims->exp) - kExpiryMarginSeconds;
}

SessionUser session_user(AuthSession session) {
  auto claims = decode_id_token_claims(session.id_token);
  SessionUser user;
  user.user_id = std::move(session.user_id);
  user.email = std::move(session.email);
  user.expires_at_unix = session.expires_at;
  if (claims) {
    // Only an absent address is replaced; an empty one in the session stays.
    if (!user.email) user.email = std::move(claims->email);
    user.name = std::move(claims->name);
    user.picture_url = std::move(claims->picture);
  }
  return user;
}

}  // namespace orvane::records
