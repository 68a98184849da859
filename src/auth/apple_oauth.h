// Apple sign-in: Apple posts its answer to the vendor's web callback page, which forwards
// the browser to our loopback listener; the port travels inside the OAuth state value.
// Apple gets the hashed nonce, Firebase the raw one.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "auth/firebase.h"
#include "auth/oauth.h"

namespace orvane::auth {

struct AppleOAuthError {
  enum class Kind {
    missing_env, oauth_start, browser_open, timeout, cancelled, missing_id_token, state_mismatch, not_allowed,
    firebase
  };
  Kind kind = Kind::oauth_start;
  std::string detail;
  AuthError firebase_error{};

  std::string text() const;
};

// Unpadded Base64url of {"csrf":"<csrf>","port":<port>}.
std::string apple_state_value(std::string_view csrf, int port);

std::string apple_authorization_url(const net::ServiceAddresses& addresses, std::string_view hashed_nonce,
                                    std::string_view state);

// A callback query read as a form: "+" is a blank, escapes decoded in names and values,
// invalid UTF-8 replaced, a later pair replacing an earlier one of the same name.
std::map<std::string, std::string> apple_callback_params(std::string_view query);

std::expected<records::AuthSession, AppleOAuthError> apple_sign_in(const AuthEnv& env,
                                                                   const OpenBrowser& open_browser,
                                                                   const OAuthOptions& options = {});

}  // namespace orvane::auth
