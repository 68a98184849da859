// What follows every successful sign-in: tell the backend, and fill an empty device with
// the account's data. Nothing here fails the sign-in.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "auth/firebase.h"
#include "net/api_error.h"

namespace orvane::db {
class Pool;
}
namespace orvane::state {
struct App;
}

namespace orvane::commands {

// POST /v1/auth/bootstrap with the stored ID token; the error of a failed call (a page
// that is not the backend's answer included), none when the backend took it.
std::optional<net::ApiError> send_bootstrap(const auth::AuthEnv& env);

// send_bootstrap with the new ID token (failures are logged), then, when the
// database holds no meeting (or cannot say), an earlier pull of `user_id` is unfinished, or
// the pull on record is another account's or of no known account, starts pull_from_backend
// without waiting. Such a pull is recorded as begun for `user_id` before the request, so
// that a process ended during the request pulls at its next start.
void bootstrap_after_sign_in(state::App& app, const std::shared_ptr<db::Pool>& pool, std::string_view user_id);

// At start-up, with a session stored for the database's owner (or for a database that
// records none): when an earlier run left the pull unfinished, or no pull ever began and
// the database holds no meeting, starts pull_from_backend without waiting; otherwise
// nothing.
void resume_pull_at_start(state::App& app, const std::shared_ptr<db::Pool>& pool);

// Runs the account pull to its end and logs how it went.
void pull_from_backend(state::App& app, std::shared_ptr<db::Pool> pool);

}  // namespace orvane::commands
