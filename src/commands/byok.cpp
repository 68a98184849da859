/*
 * Each command handler builds an AuthEnv from the app and hands it to one of the four public
 * functions. Those that take a provider check its name first, so a refused name returns
 * kInvalidProvider without any request. The rest goes through call, which turns a failed request
 * into error text, and as_reply then serialises the answer for the page.
 */
#include "commands/byok.h"

#include <optional>

#include "json/write.h"
#include "state/app.h"
#include "sync/api_client.h"

namespace orvane::commands {
namespace {

// Matches exactly, so "OpenAI" or an empty name is refused. "orvane" is not among these names:
// set_llm_provider admits it separately, while saving or removing a key for it fails.
bool key_provider(std::string_view p) { return p == "openai" || p == "gemini"; }

// With no body given, as for GET and DELETE, nullopt is passed on to api_request.
std::expected<json::Value, std::string> call(const auth::AuthEnv& env, std::string_view method, std::string path,
                                             const std::optional<json::Value>& body = std::nullopt) {
  auto answer = sync::api_request(env, method, path, body);
  if (!answer) return std::unexpected(sync::byok_error_text(std::move(answer.error())));
  return *std::move(answer);
}

auth::AuthEnv env_of(state::App& app) { return auth::AuthEnv{app.session_file, app.addresses, app.clock}; }

// The answer as the page gets it: the backend's JSON value unchanged.
std::expected<ipc::JsonText, std::string> as_reply(std::expected<json::Value, std::string> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return ipc::JsonText{json::write_value(*value)};
}

}  // namespace

std::expected<json::Value, std::string> get_llm_settings(const auth::AuthEnv& env) { return call(env, "GET", "/me/llm"); }

std::expected<json::Value, std::string> set_llm_provider(const auth::AuthEnv& env, std::string_view provider) {
  if (provider != "orvane" && !key_provider(provider)) return std::unexpected(std::string(kInvalidProvider));
  json::Value body = json::Value::object();
  body["provider"] = std::string(provider);
  return call(env, "PUT", "/me/llm", body);
}

std::expected<json::Value, std::string> save_llm_key(const auth::AuthEnv& env, std::string_view provider,
                                                     std::string_view key) {
  // Must precede the request: the name is joined to the path as it stands, so the check limits it
  // to "/me/llm/keys/openai" and "/me/llm/keys/gemini".
  if (!key_provider(provider)) return std::unexpected(std::string(kInvalidProvider));
  json::Value body = json::Value::object();
  // The key itself is not examined here; an empty one still goes out as an empty string.
  body["key"] = std::string(key);
  return call(env, "PUT", "/me/llm/keys/" + std::string(provider), body);
}

std::expected<json::Value, std::string> remove_llm_key(const auth::AuthEnv& env, std::string_view provider) {
  if (!key_provider(provider)) return std::unexpected(std::string(kInvalidProvider));
  return call(env, "DELETE", "/me/llm/keys/" + std::string(provider));
}

void register_byok_commands(state::CommandRegistry& commands) {
  commands.add<"get_llm_settings">([](state::App& app) { return as_reply(get_llm_settings(env_of(app))); });
  commands.add<"set_llm_provider">(
      [](state::App& app, std::string provider) { return as_reply(set_llm_provider(env_of(app), provider)); });
  commands.add<"save_llm_key">([](state::App& app, std::string provider, std::string key) {
    return as_reply(save_llm_key(env_of(app), provider, key));
  });
  commands.add<"remove_llm_key">(
      [](state::App& app, std::string provider) { return as_reply(remove_llm_key(env_of(app), provider)); });
}

}  // namespace orvane::commands
