#include "commands/bootstrap.h"

#include "auth/firebase.h"
#include "auth/session_store.h"
#include "db/account_owner.h"
#include "db/pool.h"
#include "db/pull_progress.h"
#include "db/sqlite.h"
#include "state/app.h"
#include "sync/api_client.h"
#include "util/log.h"

namespace orvane::commands {
namespace {

db::Result<std::int64_t> meetings_in(db::Connection& conn) {
  return db::query_one(conn, "SELECT COUNT(*) FROM meetings", [](db::Statement& st) { return st.int64(0); });
}

std::optional<std::int64_t> count_meetings(db::Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::nullopt;
  auto count = meetings_in(**lease);
  if (!count) return std::nullopt;
  return *count;
}

// A pull record that calls for a pull of `user_id` whatever the database holds: a pull of
// that account that has not finished, or the record of another account's pull or of one
// whose account is not known.
bool record_calls_for_pull(const std::optional<db::PullProgress>& progress, std::string_view user_id) {
  return progress && (!progress->finished || !progress->is_of(user_id));
}

// record_calls_for_pull on the stored record; a failed read counts as none.
bool pull_called_for(db::Pool& pool, std::string_view user_id) {
  auto lease = pool.acquire();
  if (!lease) return false;
  auto progress = db::read_pull_progress(**lease);
  return progress && record_calls_for_pull(*progress, user_id);
}

// Records a pull of `user_id` from the first page as begun when the database holds no
// meeting or the record is of another account (or none), unless that account's pull is
// under way, so that a process that ends before the pull gets going (the bootstrap
// request may take a minute) finds it unfinished at its next start.
void note_pull_due(db::Pool& pool, std::string_view user_id) {
  auto noted = [&pool, user_id]() -> db::Result<> {
    auto lease = pool.acquire();
    if (!lease) return std::unexpected(lease.error());
    auto tx = db::Transaction::begin(**lease);
    if (!tx) return std::unexpected(tx.error());
    auto progress = db::read_pull_progress(**lease);
    if (!progress) return std::unexpected(progress.error());
    if (*progress && (*progress)->is_of(user_id) && !(*progress)->finished) return {};
    if (!record_calls_for_pull(*progress, user_id)) {
      auto count = meetings_in(**lease);
      if (!count) return std::unexpected(count.error());
      if (*count > 0) return {};
    }
    if (auto begun = db::begin_pull_progress(**lease, user_id); !begun) return begun;
    return tx->commit();
  }();
  if (!noted) util::log_line("[auth_cmd] pull progress not recorded: " + noted.error().message);
}

// What start-up pulls: a pull that an earlier run left unfinished, or, when none ever
// began, an empty database; in both only for the stored session of the database's owner
// (or of a database without one). A failed read counts as nothing to pull.
bool pull_due_at_start(state::App& app, db::Pool& pool) {
  auto stored = auth::load_session_file(app.session_file);
  if (!stored || !*stored) return false;
  auto lease = pool.acquire();
  if (!lease) return false;
  auto owner = db::read_account_owner(**lease);
  if (!owner || (*owner && **owner != (*stored)->user_id)) return false;
  auto progress = db::read_pull_progress(**lease);
  if (!progress) return false;
  if (*progress) return !(*progress)->finished;
  auto count = meetings_in(**lease);
  return count && *count == 0;
}

// The pull waits on the backend page after page: a thread of its own, not a task's.
bool spawn_pull(state::App& app, const std::shared_ptr<db::Pool>& pool) {
  return app.runtime.spawn_loop([&app, pool] { pull_from_backend(app, pool); });
}

constexpr std::string_view kResumingLine = "[auth_cmd] unfinished pull \u2014 resuming pull_from_backend";

}  // namespace

std::optional<net::ApiError> send_bootstrap(const auth::AuthEnv& env) {
  auto answer = sync::send_authorized(env, "POST", "/auth/bootstrap");
  if (!answer) return answer.error();
  if (answer->status >= 200 && answer->status <= 299) return std::nullopt;
  return sync::error_of(*std::move(answer));
}

void bootstrap_after_sign_in(state::App& app, const std::shared_ptr<db::Pool>& pool, std::string_view user_id) {
  // The pull belongs to the sync subsystem; a build without it has nothing to start.
  const bool pulls = app.hooks.fresh_device_pull != nullptr;
  if (pulls && pool) note_pull_due(*pool, user_id);
  // Decided before the bootstrap request, which may take a minute: meanwhile the sync
  // state already says the library is being fetched.
  const auto count = pulls && pool ? count_meetings(*pool) : std::nullopt;
  const bool empty = !count || *count == 0;
  const bool due = pulls && (empty || pull_called_for(*pool, user_id));
  const std::uint64_t generation = auth::account_generation(app.session_file);
  if (due) app.sync_state.pull.fetching(generation);
  if (auto error = send_bootstrap(auth::AuthEnv{app.session_file, app.addresses, app.clock})) {
    util::log_line("[auth_cmd] bootstrap failed (non-fatal): " + error->display());
  }
  if (!due) return;
  util::log_line(empty ? std::string_view("[auth_cmd] local DB empty \u2014 starting pull_from_backend") : kResumingLine);
  if (!spawn_pull(app, pool)) app.sync_state.pull.ended(generation);
}

void resume_pull_at_start(state::App& app, const std::shared_ptr<db::Pool>& pool) {
  if (!app.hooks.fresh_device_pull || !pool || !pull_due_at_start(app, *pool)) return;
  util::log_line(kResumingLine);
  (void)spawn_pull(app, pool);
}

void pull_from_backend(state::App& app, std::shared_ptr<db::Pool> pool) {
  auto written = app.hooks.fresh_device_pull(app, std::move(pool));
  if (written) {
    util::log_line("[auth_cmd] pull_from_backend complete: " + std::to_string(*written) + " meetings");
  } else {
    util::log_line("[auth_cmd] pull_from_backend failed: " + written.error());
  }
}

}  // namespace orvane::commands
