#include "keychain/key_move.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "summary/prompt.h"
#include "sync/api_client.h"
#include "util/log.h"
#include "util/redact.h"

namespace orvane::keychain {
namespace {

constexpr std::string_view kProviders[] = {"openai", "gemini"};

std::string read_choice(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return std::string(summary::trim_unicode(text.str()));
}

bool movable_choice(std::string_view choice) { return choice == "openai" || choice == "gemini"; }

}  // namespace

void migrate_byok_keys(const std::filesystem::path& app_data_dir, Keychain& keychain, const auth::AuthEnv& env) {
  const std::filesystem::path provider_file = app_data_dir / kProviderFileName;
  const std::string choice = read_choice(provider_file);

  for (std::string_view provider : kProviders) {
    const std::optional<std::string> key = local_llm_key(keychain, provider);
    if (!key) continue;
    json::Value body = json::Value::object();
    body["key"] = *key;
    // The keychain's lock is not held here: the request may wait a minute.
    auto sent = sync::api_request(env, "PUT", "/me/llm/keys/" + std::string(provider), body);
    // A sign-out while the request waited has removed the file: writing what is left of
    // it again would hand it to the next account.
    if (auth::account_moved_on(env.session, env.account)) return;
    if (sent) {
      (void)keychain.remove(provider);
      util::log_line("[byok] moved local " + std::string(provider) + " key to the server");
    } else if (sent.error().kind == net::ApiError::Kind::server && sent.error().status == 400) {
      (void)keychain.remove(provider);
      util::log_line("[byok] dropped unusable local " + std::string(provider) + " key");
    } else {
      // The answer may echo the key in any shape: that exact text goes too.
      net::ApiError error = std::move(sent.error());
      const std::string_view secrets[] = {*key};
      error.body = util::redact_secrets(error.body, secrets);
      error.text = util::redact_secrets(error.text, secrets);
      util::log_line("[byok] key migration for " + std::string(provider) + " postponed: " + error.display());
      return;
    }
  }

  std::error_code ec;
  if (!movable_choice(choice)) {
    std::filesystem::remove(provider_file, ec);
    return;
  }
  json::Value body = json::Value::object();
  body["provider"] = choice;
  if (auto sent = sync::api_request(env, "PUT", "/me/llm", body); !sent) {
    util::log_line("[byok] provider migration postponed: " + sent.error().display());
    return;
  }
  std::filesystem::remove(provider_file, ec);
}

KeptProviderSettings kept_provider_settings(const std::filesystem::path& app_data_dir, Keychain& keychain) {
  KeptProviderSettings kept;
  for (std::string_view provider : kProviders) {
    if (local_llm_key(keychain, provider)) kept.keys.emplace_back(provider);
  }
  if (std::string choice = read_choice(app_data_dir / kProviderFileName); movable_choice(choice)) {
    kept.choice = std::move(choice);
  }
  return kept;
}

void start_key_move(state::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return;
  // The keys go to the account signed in now; after a sign-out or another sign-in the
  // move sends nothing more.
  const std::uint64_t account = auth::account_generation(app.session_file);
  (void)app.runtime.spawn_loop([&app, dir = *std::move(dir), account] {
    const auth::AuthEnv env{app.session_file, app.addresses, app.clock, account};
    // The key file lives beside the session file and is protected the same way.
    Keychain keychain(KeyFile{app.session_file.folder, app.session_file.protector});
    if (!app.session_file.folder) return;
    migrate_byok_keys(dir, keychain, env);
  });
}

}  // namespace orvane::keychain
