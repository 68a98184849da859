// The share-link commands: create_share, get_share and revoke_share. Each makes one
// authorised request to the backend (no retry, no token refresh) and keeps nothing
// locally. A command is bound to the account signed in when it began and asks only about
// a meeting of the local database.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/firebase.h"
#include "net/api_error.h"
#include "records/small_results.h"
#include "state/app_fwd.h"

namespace orvane::commands {

// The text for an empty identifier, refused before any request: an empty segment would
// address the meetings collection itself.
inline constexpr std::string_view kEmptyMeetingId = "meeting id is empty";
// The text for a meeting that the local database does not hold (one of the account
// signed in before, or none at all), refused before any request.
inline constexpr std::string_view kMeetingNotOnDevice = "meeting is not on this device";
// The text of a command that a sign-out or another user's sign-in overtook: its request
// was not sent, or its answer is not handed on.
inline constexpr std::string_view kShareAccountChanged = "the account changed during the share request";

// The backend path of a meeting's share: "/meetings/<id as one segment>/share".
std::string share_path(std::string_view meeting_id);

std::expected<records::SharePayload, net::ApiError> create_share(const auth::AuthEnv& env,
                                                                  std::string_view meeting_id);
// None when the backend has no share for the meeting (404).
std::expected<std::optional<records::SharePayload>, net::ApiError> get_share(const auth::AuthEnv& env,
                                                                              std::string_view meeting_id);
// A share that is already gone (404) is no failure.
std::expected<void, net::ApiError> revoke_share(const auth::AuthEnv& env, std::string_view meeting_id);

void register_share_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
