/*
 * Signs in with Google by the authorization code flow with PKCE, then trades the resulting ID
 * token for a Firebase session. The browser carries the challenge and the state out, and brings a
 * code back to the loopback listener. The verifier stays in this process until the code is
 * exchanged at the token endpoint, which ties the code to this attempt. Errors from the listener,
 * the browser, the token endpoint and Firebase are mapped to separate kinds, and the session is
 * returned unstored.
 */
#include "auth/google_oauth.h"

#include <chrono>

#include "json/value.h"
#include "net/http.h"
#include "util/log.h"
#include "util/redact.h"

namespace orvane::auth {
namespace {

using Kind = GoogleOAuthError::Kind;

GoogleOAuthError fail(Kind kind, std::string detail = {}) { return {kind, std::move(detail), {}}; }

// The redirect address: the listener's port, no path.
std::string redirect_address(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Built on the first call and shared by later ones. The 60 second limit turns a stalled token
// endpoint into a token_exchange error instead of an endless wait.
const net::Client& token_client() {
  static const net::Client client(net::ClientOptions{.request_timeout = std::chrono::seconds(60)});
  return client;
}

// The text member `key` of a JSON object value, if it is one.
std::optional<std::string> text_member(const json::Value& v, const char* key) {
  // A non-object, an absent key and a member that is a number or null all end as nullopt, so get()
  // below runs on a string.
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string GoogleOAuthError::text() const {
  switch (kind) {
    case Kind::missing_env: return "missing env var " + detail;
    case Kind::oauth_start: return "oauth start error: " + detail;
    case Kind::browser_open: return "browser open error: " + detail;
    case Kind::timeout: return "google_oauth: timed out waiting for callback";
    case Kind::cancelled: return "google_oauth: sign-in cancelled";
    case Kind::invalid_callback: return "invalid callback URL: " + detail;
    case Kind::not_allowed: return "sign-in was not allowed in the browser: " + detail;
    case Kind::missing_code: return "google callback missing authorization code";
    case Kind::token_exchange: return "token exchange failed: " + detail;
    case Kind::missing_id_token: return "token response missing id_token";
    // The inner error keeps its own prefix, for example "firebase: auth_error: " and its detail.
    case Kind::firebase: return "firebase: " + firebase_error.text();
  }
  return "oauth start error: " + detail;
}

// challenge and state go in unescaped, so they must already be fit for a query; the redirect
// address is escaped because it holds ":" and "/".
std::string google_authorization_url(const net::ServiceAddresses& a, int port, std::string_view challenge,
                                     std::string_view state) {
  return a.google_auth + "/o/oauth2/v2/auth?client_id=" + net::percent_encode(a.google_client_id) +
         "&redirect_uri=" + net::percent_encode(redirect_address(port)) +
         "&response_type=code&scope=openid%20email%20profile&code_challenge=" + std::string(challenge) +
         "&code_challenge_method=S256&state=" + std::string(state);
}

std::expected<records::AuthSession, GoogleOAuthError> google_sign_in(const AuthEnv& env,
                                                                     const OpenBrowser& open_browser,
                                                                     const OAuthOptions& options) {
  const net::ServiceAddresses& a = env.addresses;
  const std::string verifier = pkce_verifier();
  const std::string challenge = pkce_challenge(verifier);
  // Unguessable: the listener takes only the request that carries it.
  const std::string state = pkce_verifier();

  auto listener =
      LoopbackListener::start([](std::optional<std::string_view> query) { return oauth_query_param(query, "state"); });
  if (!listener) return std::unexpected(fail(Kind::oauth_start, listener.error()));
  (*listener)->expect_state(state);
  const int port = (*listener)->port();
  // Kept for the token request, which must name the same redirect address as the authorization
  // request; the listener is already gone by then.
  const std::string redirect = redirect_address(port);

  std::optional<std::string> callback;
  {
    // Lives just for the inner block, so the raw listener pointer it was given is no longer
    // registered when the listener is reset. On the early return below it is also destroyed before
    // the listener.
    BrowserWaits::Registration cancellable(options.waits, listener->get());
    if (auto opened = open_browser(google_authorization_url(a, port, challenge, state)); !opened) {
      return std::unexpected(fail(Kind::browser_open, opened.error()));
    }
    callback = (*listener)->wait(options.callback_timeout);
  }
  // Read now because reset() on the next line drops the listener that holds the answer.
  const bool cancelled = (*listener)->cancelled();
  listener->reset();  // the port closes as soon as the browser has come back, or never will
  // The flag counts only when no callback came: one that did arrive is used even if a cancel was
  // also recorded.
  if (!callback) return std::unexpected(fail(cancelled ? Kind::cancelled : Kind::timeout));
  util::log_line("[google_oauth] loopback callback received");

  auto query = callback_query(*callback);
  if (!query) return std::unexpected(fail(Kind::invalid_callback, query.error()));
  // Checked before the code, so that a refusal is reported as not_allowed and not as a missing
  // code.
  if (auto error = oauth_query_param(*query, "error")) {
    return std::unexpected(fail(Kind::not_allowed, *error));
  }
  auto code = oauth_query_param(*query, "code");
  if (!code) return std::unexpected(fail(Kind::missing_code));

  util::log_line("[google_oauth] exchanging authorization code for tokens");
  net::Request request{.method = "POST",
                       .url = a.google_token + "/token",
                       .headers = {{"content-type", "application/x-www-form-urlencoded"}},
                       .body = net::form_body({{"client_id", a.google_client_id},
                                               {"client_secret", a.google_client_secret},
                                               {"code", *code},
                                               {"code_verifier", verifier},
                                               {"grant_type", "authorization_code"},
                                               {"redirect_uri", redirect}})};
  auto answer = token_client().send(request);
  if (!answer) return std::unexpected(fail(Kind::token_exchange, answer.error().text()));
  // Parsed before the status is looked at, because a refusal's reason is in the JSON too. An
  // answer that is not JSON therefore ends as a decode error, whatever its status.
  auto doc = json::parse_value(answer->body);
  if (!doc) return std::unexpected(fail(Kind::token_exchange, "decode token response: " + doc.error()));
  const json::Value& body = *doc;
  if (answer->status < 200 || answer->status > 299) {
    // The description is preferred, then the short error name, then "unknown". A 400 with just
    // {"error":"invalid_grant"} takes "invalid_grant" as its reason.
    std::string reason = text_member(body, "error_description").value_or(text_member(body, "error").value_or("unknown"));
    return std::unexpected(
        fail(Kind::token_exchange, "status " + net::status_line(answer->status) + ": " + util::body_for_text(reason)));
  }
  auto id_token = text_member(body, "id_token");
  if (!id_token) return std::unexpected(fail(Kind::missing_id_token));

  util::log_line("[google_oauth] id_token received, exchanging with Firebase");
  auto session = firebase_sign_in_with_idp(env, GoogleIdp{}, *id_token);
  // The Firebase error is kept whole in firebase_error, with detail left empty, so a caller can
  // still read its code and unreachable flag.
  if (!session) return std::unexpected(GoogleOAuthError{Kind::firebase, {}, session.error()});
  return *std::move(session);
}

}  // namespace orvane::auth
