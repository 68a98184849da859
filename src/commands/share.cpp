#include "commands/share.h"

#include <utility>

#include "auth/session_store.h"
#include "commands/auth.h"
#include "db/pool.h"
#include "db/sqlite.h"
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

constexpr std::string_view kMeetingHeldSql = "SELECT EXISTS(SELECT 1 FROM meetings WHERE id = ?)";

// One share command for the page: `call` gets the account generation of the command's
// start, so a token stored since is not sent, and an answer that comes after a sign-out
// or another user's sign-in is not handed to the page.
template <class T, class Call>
std::expected<T, std::string> for_account(state::App& app, std::string_view command, std::string_view meeting_id,
                                          Call call) {
  if (meeting_id.empty()) return std::unexpected(std::string(kEmptyMeetingId));
  auth::AuthEnv env = auth_env(app);
  env.account = auth::account_generation(app.session_file);
  {
    // Read after the generation: a wipe raises it before its deletes commit, so a meeting
    // of an account gone since is either not found here or its answer refused below.
    auto pool = state::write_pool(app, command);
    if (!pool) return std::unexpected(pool.error());
    auto lease = (*pool)->acquire();
    if (!lease) return std::unexpected(lease.error().message);
    auto held = db::query_one(**lease, kMeetingHeldSql, [](db::Statement& st) { return st.int64(0) != 0; },
                              meeting_id);
    if (!held) return std::unexpected(held.error().message);
    if (!*held) return std::unexpected(std::string(kMeetingNotOnDevice));
  }
  auto result = shown(call(env));
  if (auth::account_moved_on(app.session_file, env.account)) return std::unexpected(std::string(kShareAccountChanged));
  return result;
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
    auto share = for_account<records::SharePayload>(
        app, "create_share", meeting_id, [&](const auth::AuthEnv& env) { return create_share(env, meeting_id); });
    if (!share) return std::unexpected(share.error());
    return ipc::JsonText{records::write_share_payload(*share)};
  });
  commands.add<"get_share">([](state::App& app, std::string meeting_id) -> std::expected<ipc::JsonText, std::string> {
    auto share = for_account<std::optional<records::SharePayload>>(
        app, "get_share", meeting_id, [&](const auth::AuthEnv& env) { return get_share(env, meeting_id); });
    if (!share) return std::unexpected(share.error());
    return ipc::JsonText{*share ? records::write_share_payload(**share) : std::string("null")};
  });
  commands.add<"revoke_share">([](state::App& app, std::string meeting_id) {
    return for_account<void>(app, "revoke_share", meeting_id,
                             [&](const auth::AuthEnv& env) { return revoke_share(env, meeting_id); });
  });
}

}  // namespace orvane::commands
