// The one-time move of locally kept provider keys and the earlier local provider choice
// (provider.txt) to the backend, started at every start-up and after every sign-in until
// nothing is left. Sign-out removes what is left of both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auth/firebase.h"
#include "keychain/keychain.h"
#include "state/app.h"

namespace orvane::keychain {

inline constexpr std::string_view kProviderFileName = "provider.txt";

// Sends each local key ("openai", then "gemini") and then the choice; a key leaves the
// file once the backend took it or refused it with 400. Any other failure is logged as
// postponed and ends the move for this start.
void migrate_byok_keys(const std::filesystem::path& app_data_dir, Keychain& keychain, const auth::AuthEnv& env);

// What of the provider settings an earlier version kept on this computer the move has not
// sent yet: the providers with a usable key, and the choice when it names a provider.
struct KeptProviderSettings {
  std::vector<std::string> keys;
  std::optional<std::string> choice;
  bool empty() const { return keys.empty() && !choice; }
};
KeptProviderSettings kept_provider_settings(const std::filesystem::path& app_data_dir, Keychain& keychain);

// Starts the move on a thread of its own, when the application data folder resolves, for
// the account signed in at the call.
void start_key_move(state::App& app);

}  // namespace orvane::keychain
