// What follows every successful sign-in: tell the backend, and fill an empty device with
// the account's data. Nothing here fails the sign-in.
#pragma once

#include <memory>

namespace orvane::db {
class Pool;
}
namespace orvane::state {
struct App;
}

namespace orvane::commands {

// POST /v1/auth/bootstrap with the new ID token (failures are logged), then, when the
// database holds no meeting (or cannot say) or an earlier pull is unfinished, starts
// pull_from_backend without waiting. A database without meetings has its pull recorded
// as begun before the request, so that a process ended during the request pulls at its
// next start.
void bootstrap_after_sign_in(state::App& app, const std::shared_ptr<db::Pool>& pool);

// At start-up, with a session stored for the database's owner (or for a database that
// records none): when an earlier run left the pull unfinished, or no pull ever began and
// the database holds no meeting, starts pull_from_backend without waiting; otherwise
// nothing.
void resume_pull_at_start(state::App& app, const std::shared_ptr<db::Pool>& pool);

// Runs the account pull to its end and logs how it went.
void pull_from_backend(state::App& app, std::shared_ptr<db::Pool> pool);

}  // namespace orvane::commands
