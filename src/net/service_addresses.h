// Where the outside services are and who we are to them. The program's values are fixed
// by the build (cmake/service_addresses.cmake); tests hand in their own, pointing at fakes
// on 127.0.0.1. None of these values is ever written to the log.
#pragma once

#include <string>

namespace orvane::net {

struct ServiceAddresses {
  std::string backend;           // origin of every backend call ("/v1" + path follows)
  std::string backend_alt;       // default base address of the ORVANE_API_URL override
  std::string firebase_auth;     // origin of "/v1/accounts:..."
  std::string firebase_token;    // origin of "/v1/token"
  std::string firebase_api_key;  // the "key" query parameter of every Firebase call
  std::string google_auth;       // origin of "/o/oauth2/v2/auth"
  std::string google_token;      // origin of "/token"
  std::string google_client_id;
  std::string google_client_secret;
  std::string apple_auth;        // origin of "/auth/authorize"
  std::string apple_callback;    // origin of the web page "/auth/apple/callback"
  std::string apple_service_id;
  std::string whisper_model_url;  // GET, no credentials
  std::string vad_model_url;      // GET, no credentials
};

// The values this build was made with.
const ServiceAddresses& built_in_service_addresses();

}  // namespace orvane::net
