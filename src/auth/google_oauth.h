// Google sign-in: the authorization-code flow for native applications in the user's
// browser, with PKCE (S256) and a loopback redirect to 127.0.0.1, then the exchange of
// Google's ID token for a Firebase session.
#pragma once

#include <expected>
#include <string>

#include "auth/firebase.h"
#include "auth/oauth.h"

namespace orvane::auth {

struct GoogleOAuthError {
  enum class Kind {
    missing_env, oauth_start, browser_open, timeout, cancelled, invalid_callback, not_allowed, missing_code,
    token_exchange, missing_id_token, firebase
  };
  Kind kind = Kind::oauth_start;
  std::string detail;
  AuthError firebase_error{};

  // The command's error text, e.g. "token exchange failed: status 400 Bad Request: ...".
  std::string text() const;
};

// The authorization address for one attempt. `state` is checked on the way back, so that
// no other page can complete the sign-in through our listener.
std::string google_authorization_url(const net::ServiceAddresses& addresses, int port, std::string_view challenge,
                                     std::string_view state);

// Runs one attempt up to the Firebase session; storing it is the caller's.
std::expected<records::AuthSession, GoogleOAuthError> google_sign_in(const AuthEnv& env,
                                                                     const OpenBrowser& open_browser,
                                                                     const OAuthOptions& options = {});

}  // namespace orvane::auth
