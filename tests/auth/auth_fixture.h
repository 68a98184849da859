// One test's accounts world: a folder for the session file and its key, a fake server on
// 127.0.0.1 standing in for Firebase, Google and the backend, and a manual clock.
#pragma once

#include <memory>

#include "auth/firebase.h"
#include "fakes/fake_server.h"
#include "fakes/identity.h"
#include "net/service_addresses.h"
#include "platform/data_protection.h"
#include "runtime/clock.h"
#include "support/auth_emulator.h"
#include "support/test_dir.h"

namespace orvane::test {

// Every address of `server`, with a key and client identities that tests can look for.
inline net::ServiceAddresses fake_addresses(const fakes::FakeServer& server) {
  const std::string base = server.base_url();
  return net::ServiceAddresses{
      .backend = base + "/backend",
      .backend_alt = base + "/alt",
      .firebase_auth = base,
      .firebase_token = base,
      .firebase_api_key = "AIzaTESTKEY0000000000000000000000000000",
      .google_auth = base + "/google",
      .google_token = base + "/google",
      .google_client_id = "client-1.apps.example",
      .google_client_secret = "google-secret",
      .apple_auth = base + "/apple",
      .apple_callback = base + "/web",
      .apple_service_id = "dummy",
      .whisper_model_url = base + "/models/ggml-small.en-q5_1.bin",
      .vad_model_url = base + "/models/ggml-silero-v5.1.2.bin",
  };
}

inline auth::SessionFile session_file_in(const std::filesystem::path& dir) {
  auto protector = std::make_shared<platform::DataProtector>(
      platform::DataProtectionOptions{.key_file = dir / "keys" / "data-protection.key", .use_secret_service = false});
  return auth::SessionFile{[dir]() -> std::expected<std::filesystem::path, std::string> { return dir / "roaming"; },
                           std::move(protector)};
}

struct AuthFixture {
  TestDir dir;
  fakes::FakeServer server;
  net::ServiceAddresses addresses = fake_addresses(server);
  runtime::ManualClock clock{1'700'000'000'000};
  auth::SessionFile session = [this] {
    std::filesystem::create_directories(dir / "roaming");
    return session_file_in(dir.path());
  }();
  auth::AuthEnv env{session, addresses, clock};

  std::filesystem::path session_path() const { return dir / "roaming" / "session-dev.json"; }
  std::int64_t now_s() const { return clock.now_unix_ms() / 1000; }
};

// AuthFixture with Firebase's two addresses on a running Authentication emulator (the
// backend and the rest stay on the fake server).
inline void use_emulator(AuthFixture& f, const AuthEmulator& emulator) {
  f.addresses.firebase_auth = emulator.auth_base();
  f.addresses.firebase_token = emulator.token_base();
}

// Moves the clock past the end of the emulator's tokens, which it dates by the real time
// and makes last an hour.
inline void outlive_emulator_tokens(runtime::ManualClock& clock) {
  const auto real = std::chrono::system_clock::now().time_since_epoch();
  const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(real).count() + 2 * 3600 * 1000 -
                     clock.now_unix_ms();
  clock.advance(std::chrono::milliseconds(ahead));
}

}  // namespace orvane::test
