/*
 * Runs one Apple sign-in, from a fresh nonce to a Firebase session. The loopback listener is bound
 * first because its port goes into the state, and the state goes into the address the browser
 * opens. The callback's query is then parsed, its state compared with this attempt's, and its ID
 * token exchanged at Firebase together with the raw nonce. The session is returned to the caller,
 * not stored here.
 */
#include "auth/apple_oauth.h"

#include <array>
#include <cstdint>

#include "json/value.h"
#include "json/write.h"
#include "net/http.h"
#include "util/base64url.h"
#include "util/log.h"
#include "util/percent.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/unicode.h"

namespace orvane::auth {
namespace {

using Kind = AppleOAuthError::Kind;

AppleOAuthError fail(Kind kind, std::string detail = {}) { return {kind, std::move(detail), {}}; }

// Decoding comes first because escapes can hide bad bytes: "%FF" is plain ASCII until it is
// decoded, and the UTF-8 repair has nothing to see before that.
std::string form_decode(std::string_view text) {
  return util::to_valid_utf8(util::percent_decode(text, true));
}

std::string csrf_value() {
  std::array<std::uint8_t, 16> bytes{};
  util::fill_random(bytes);
  return util::lower_hex(bytes);
}

}  // namespace

std::string AppleOAuthError::text() const {
  switch (kind) {
    case Kind::missing_env: return "missing env var " + detail;
    case Kind::oauth_start: return "oauth start error: " + detail;
    case Kind::browser_open: return "browser open error: " + detail;
    case Kind::timeout: return "apple_oauth: timed out waiting for callback";
    case Kind::cancelled: return "apple_oauth: sign-in cancelled";
    case Kind::missing_id_token: return "apple callback missing id_token";
    case Kind::state_mismatch: return "apple callback state/csrf mismatch";
    case Kind::not_allowed: return "sign-in was not allowed in the browser: " + detail;
    case Kind::firebase: return "firebase: " + firebase_error.text();
  }
  // Reached if kind holds a value outside the enumerators. The switch has no default, so a
  // compiler can warn when a new kind lacks a case.
  return "oauth start error: " + detail;
}

std::string apple_state_value(std::string_view csrf, int port) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("csrf");
  w.string(csrf);
  w.key("port");
  w.i64(port);
  w.end_object();
  return util::base64url_encode(text);
}

// hashed_nonce and state are inserted without percent-encoding, so a caller must pass text already
// fit for a query, as the Base64url of apple_state_value is.
std::string apple_authorization_url(const net::ServiceAddresses& a, std::string_view hashed_nonce,
                                    std::string_view state) {
  return a.apple_auth + "/auth/authorize?client_id=" + net::percent_encode(a.apple_service_id) +
         "&redirect_uri=" + net::percent_encode(a.apple_callback + "/auth/apple/callback") +
         "&response_type=code%20id_token&scope=name%20email&response_mode=form_post&nonce=" +
         std::string(hashed_nonce) + "&state=" + std::string(state);
}

std::map<std::string, std::string> apple_callback_params(std::string_view query) {
  std::map<std::string, std::string> params;
  std::size_t start = 0;
  // For "a=1&b" start goes 0, 4, 6 and the loop ends. An empty query gives one empty piece, which
  // is skipped, so the map stays empty.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // The split at the first "=" comes before decoding, so "a=b%26c=d" gives "a" the value
    // "b&c=d". A piece without "=" is all name, with an empty value.
    const std::size_t eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    params.insert_or_assign(std::move(name), std::move(value));
  }
  return params;
}

std::expected<records::AuthSession, AppleOAuthError> apple_sign_in(const AuthEnv& env,
                                                                   const OpenBrowser& open_browser,
                                                                   const OAuthOptions& options) {
  auto [raw_nonce, hashed_nonce] = apple_nonce_pair();
  const std::string csrf = csrf_value();

  // The state holds the listener's port, so it is known only once the listener is bound;
  // until then no request can carry it. Only the request that does is taken: a stray one
  // (a favicon, another page guessing the port) gets 404 and the attempt goes on.
  auto listener = LoopbackListener::start([](std::optional<std::string_view> query) -> std::optional<std::string> {
    // The same parser reads the query here and after the wait, so both checks see the same value
    // when "state" is escaped or repeated.
    auto params = apple_callback_params(query.value_or(""));
    auto sent = params.find("state");
    if (sent == params.end()) return std::nullopt;
    return std::move(sent->second);
  });
  if (!listener) return std::unexpected(fail(Kind::oauth_start, listener.error()));
  const std::string state = apple_state_value(csrf, (*listener)->port());
  (*listener)->expect_state(state);

  std::optional<std::string> callback;
  {
    // The registration is given a raw pointer to the listener; the inner block ends it before
    // reset() below lets the listener go.
    BrowserWaits::Registration cancellable(options.waits, listener->get());
    if (auto opened = open_browser(apple_authorization_url(env.addresses, hashed_nonce, state)); !opened) {
      return std::unexpected(fail(Kind::browser_open, opened.error()));
    }
    callback = (*listener)->wait(options.callback_timeout);
  }
  const bool cancelled = (*listener)->cancelled();
  listener->reset();
  if (!callback) return std::unexpected(fail(cancelled ? Kind::cancelled : Kind::timeout));

  auto query = callback_query(*callback);
  if (!query) return std::unexpected(fail(Kind::oauth_start, query.error()));
  const auto params = apple_callback_params(query->value_or(""));
  if (params.empty()) return std::unexpected(fail(Kind::missing_id_token));
  auto sent_state = params.find("state");
  // The state is judged before "error" and "id_token", so neither is acted on unless the callback
  // carries this attempt's state.
  if (sent_state == params.end() || sent_state->second != state) {
    return std::unexpected(fail(Kind::state_mismatch));
  }
  if (auto error = params.find("error"); error != params.end()) {
    return std::unexpected(fail(Kind::not_allowed, error->second));
  }
  auto id_token = params.find("id_token");
  if (id_token == params.end()) return std::unexpected(fail(Kind::missing_id_token));

  util::log_line("[apple_oauth] callback received, exchanging with Firebase");
  auto session = firebase_sign_in_with_idp(env, AppleIdp{std::move(raw_nonce)}, id_token->second);
  if (!session) return std::unexpected(AppleOAuthError{Kind::firebase, {}, session.error()});
  return *std::move(session);
}

}  // namespace orvane::auth
