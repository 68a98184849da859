// Answers of Firebase and the Google token endpoint, as the fake server gives them, and
// ID tokens whose claims tests choose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fakes/fake_server.h"
#include "json/value.h"
#include "json/write.h"
#include "util/base64url.h"

namespace orvane::fakes {

// "header.claims.signature" with the claims Base64url-encoded; nothing is signed.
inline std::string id_token_with(const std::string& claims_json) {
  // The claims text goes in as given, without being parsed, so a test can pass broken JSON or
  // leave a claim out. The first and last parts are fixed: equal claims give equal tokens.
  return "eyJhbGciOiJSUzI1NiJ9." + util::base64url_encode(claims_json) + ".c2ln";
}

// A name or email of nullopt leaves its key out of the claims, while an empty string is still
// written as a value. With exp alone, the claims hold just that one key.
inline std::string id_token_for(std::int64_t exp, std::optional<std::string> email = std::nullopt,
                                std::optional<std::string> name = std::nullopt) {
  json::Value claims = json::Value::object();
  claims["exp"] = exp;
  if (email) claims["email"] = *email;
  if (name) claims["name"] = *name;
  return id_token_with(json::write_value(claims));
}

// accounts:signUp / signInWithPassword / signInWithIdp answer.
inline FakeReply firebase_sign_in_reply(const std::string& id_token, const std::string& refresh_token,
                                        const std::string& local_id, const std::string& expires_in = "3600",
                                        std::optional<std::string> email = std::nullopt) {
  // Keys here are in camel case, those of the refresh answer in snake case, so one body can't
  // stand in for the other. The lifetime is a string in both.
  json::Value body = json::Value::object();
  body["idToken"] = id_token;
  body["refreshToken"] = refresh_token;
  body["localId"] = local_id;
  body["expiresIn"] = expires_in;
  body["kind"] = "identitytoolkit#VerifyPasswordResponse";
  if (email) body["email"] = *email;
  // Only status and body are set; the other fields keep their defaults, so the answer is JSON,
  // undelayed and whole.
  return FakeReply{200, json::write_value(body)};
}

// The secure-token endpoint's refresh answer.
inline FakeReply firebase_refresh_reply(const std::string& id_token, const std::string& refresh_token,
                                        const std::string& user_id, const std::string& expires_in = "3600") {
  json::Value body = json::Value::object();
  body["id_token"] = id_token;
  body["refresh_token"] = refresh_token;
  body["user_id"] = user_id;
  body["expires_in"] = expires_in;
  body["token_type"] = "Bearer";
  return FakeReply{200, json::write_value(body)};
}

// Paths carry no query, as in RecordedRequest::path, so the same constant serves to set a route
// and to look up its requests.
inline constexpr const char* kSignInPath = "/v1/accounts:signInWithPassword";
inline constexpr const char* kSignUpPath = "/v1/accounts:signUp";
inline constexpr const char* kIdpPath = "/v1/accounts:signInWithIdp";
inline constexpr const char* kRefreshPath = "/v1/token";

}  // namespace orvane::fakes
