#include "commands/share.h"

#include <utility>

#include "commands/auth.h"
#include "net/http.h"
#include "state/app.h"
#include "sync/api_client.h"

namespace orvane::commands {
namespace {

using net::ApiError;

bool success(const net::Response& r) { return r.status >= 200 && r.status <= 299; }

std::expected<records::SharePayload, ApiError> read_share(const net::Response& response) {
  auto share = records::read_share_payload_body(response.body);
  if (!share) return std::unexpected(ApiError::network("error decoding response body"));
  return *std::move(share);
}

std::expected<net::Response, ApiError> send(const auth::AuthEnv& env, std::string_view method,
                                            std::string_view meeting_id) {
  // Reported as a network failure: like one, it leaves the backend unasked.
  if (meeting_id.empty()) return std::unexpected(ApiError::network(std::string(kEmptyMeetingId)));
  return sync::send_authorized(env, method, share_path(meeting_id));
}

// The front end's error text for a failed call; an empty identifier is named as such.
template <class T>
std::expected<T, std::string> shown(std::expected<T, ApiError> result) {
  if (!result && result.error() == ApiError::network(std::string(kEmptyMeetingId)))
    return std::unexpected(std::string(kEmptyMeetingId));
  if (!result) return std::unexpected(result.error().display());
  if constexpr (std::is_void_v<T>) return {};
  else return *std::move(result);
}

}  // namespace

std::string share_path(std::string_view meeting_id) {
  return "/meetings/" + net::path_segment(meeting_id) + "/share";
}

std::expected<records::SharePayload, ApiError> create_share(const auth::AuthEnv& env, std::string_view meeting_id) {
  auto response = send(env, "POST", meeting_id);
  if (!response) return std::unexpected(response.error());
  if (!success(*response)) return std::unexpected(sync::error_of(*std::move(response)));
  return read_share(*response);
}

std::expected<std::optional<records::SharePayload>, ApiError> get_share(const auth::AuthEnv& env,
                                                                       std::string_view meeting_id) {
  auto response = send(env, "GET", meeting_id);
  if (!response) return std::unexpected(response.error());
  if (response->status == 404) return std::optional<records::SharePayload>();
  if (!success(*response)) return std::unexpected(sync::error_of(*std::move(response)));
  auto share = read_share(*response);
  if (!share) return std::unexpected(share.error());
  return std::optional(*std::move(share));
}

std::expected<void, ApiError> revoke_share(const auth::AuthEnv& env, std::string_view meeting_id) {
  auto response = send(env, "DELETE", meeting_id);
  if (!response) return std::unexpected(response.error());
  if (response->status == 404 || success(*response)) return {};
  return std::unexpected(sync::error_of(*std::move(response)));
}

void register_share_commands(state::CommandRegistry& commands) {
  commands.add<"create_share">([](state::App& app, std::string meeting_id) -> std::expected<ipc::JsonText, std::string> {
    auto share = shown(create_share(auth_env(app), meeting_id));
    if (!share) return std::unexpected(share.error());
    return ipc::JsonText{records::write_share_payload(*share)};
  });
  commands.add<"get_share">([](state::App& app, std::string meeting_id) -> std::expected<ipc::JsonText, std::string> {
    auto share = shown(get_share(auth_env(app), meeting_id));
    if (!share) return std::unexpected(share.error());
    return ipc::JsonText{*share ? records::write_share_payload(**share) : std::string("null")};
  });
  commands.add<"revoke_share">(
      [](state::App& app, std::string meeting_id) { return shown(revoke_share(auth_env(app), meeting_id)); });
}

}  // namespace orvane::commands
