// The summary-provider settings commands: thin calls of the backend's "/me/llm"
// resources. Nothing is kept locally; the key is sent as the page gave it and never
// logged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "auth/firebase.h"
#include "json/value.h"
#include "state/app.h"

namespace orvane::commands {

inline constexpr std::string_view kInvalidProvider = "invalid_provider";

std::expected<json::Value, std::string> get_llm_settings(const auth::AuthEnv& env);
// "orvane", "openai" or "gemini".
std::expected<json::Value, std::string> set_llm_provider(const auth::AuthEnv& env, std::string_view provider);
// "openai" or "gemini".
std::expected<json::Value, std::string> save_llm_key(const auth::AuthEnv& env, std::string_view provider,
                                                     std::string_view key);
std::expected<json::Value, std::string> remove_llm_key(const auth::AuthEnv& env, std::string_view provider);

// Registers the four commands.
void register_byok_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
