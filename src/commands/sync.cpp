/*
 * Connects the page's sync requests to the local queue, the pull tracker and the backend fetch.
 * The queue commands work on a leased connection, and forcing a sync only rewrites due times
 * there, so it does not send a change itself. A failure comes back as its message text, and a
 * status is answered whole or not at all.
 */
#include "commands/sync.h"

#include "auth/session_store.h"
#include "db/local_work.h"
#include "db/sqlite.h"
#include "state/app.h"
#include "sync/hydrate.h"
#include "sync/pull.h"
#include "util/log.h"

namespace orvane::commands {
namespace {

constexpr std::string_view kOldestErrorSql =
    "SELECT last_error FROM sync_queue WHERE last_error IS NOT NULL ORDER BY id LIMIT 1";
// A change refused for good is never tried again, also not when the user asks to sync.
constexpr std::string_view kResetSql =
    "UPDATE sync_queue SET next_attempt_at = 0 WHERE record_key IS NOT NULL OR last_error IS NULL";

// The changes that may still sync: one refused for good is not counted as pending (it
// shows as the last error), as the sign-in of another account does not count it.
std::expected<std::uint64_t, std::string> count_queue(db::Connection& conn) {
  auto n = db::count_changes_to_sync(conn);
  if (!n) return std::unexpected(std::move(n.error().message));
  // A negative count is answered as 0: cast as it is, -1 would turn into 18446744073709551615.
  return static_cast<std::uint64_t>(*n < 0 ? 0 : *n);
}

}  // namespace

std::expected<void, std::string> hydrate_meeting(state::App& app, const std::string& meeting_id) {
  util::log_line("[sync_cmd] hydrate_meeting called for meeting_id=" + meeting_id);
  auto pool = state::write_pool(app, "hydrate_meeting");
  if (!pool) return std::unexpected(pool.error());
  // Made before the fetch starts: a guard made later would begin from whichever account was signed
  // in by then.
  const sync::AccountGuard guard(*app.session_file.generation);
  return sync::hydrate_meeting_from_backend(**pool, sync::backend_of(app), guard, meeting_id);
}

std::expected<void, std::string> force_sync_now(state::App& app, db::Pool& pool) {
  // Comes before the pool is touched, so a waiting library pull is retried even when no connection
  // can be leased and the call ends in an error.
  if (app.sync_state.pull.try_now()) util::log_line("[sync_cmd] force_sync_now: trying the library pull again now");
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error().message));
  // Skips just the rows with an error and no record_key. A row with both is made due, as is one
  // that has not failed yet; last_error stays, so get_sync_status can still show it.
  if (auto done = db::execute(**lease, kResetSql); !done) return std::unexpected(std::move(done.error().message));
  util::log_line("[sync_cmd] force_sync_now: reset all next_attempt_at to 0");
  return {};
}

std::expected<std::uint64_t, std::string> get_pending_count(db::Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error().message));
  return count_queue(**lease);
}

std::expected<records::SyncStatus, std::string> get_sync_status(state::App& app, db::Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error().message));
  // Counts on the lease held here; get_pending_count would take a second one from the pool while
  // this one is in use.
  auto pending = count_queue(**lease);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // A failed query ends the command, while no row means no last error. With errors on rows 4 and
  // 9, the text of row 4 is answered.
  auto last_error = db::query_optional(**lease, kOldestErrorSql, [](db::Statement& st) { return st.text(0); });
  if (!last_error) return std::unexpected(std::move(last_error.error().message));
  auto recordings = db::count_recordings_to_transcribe(**lease);
  if (!recordings) return std::unexpected(std::move(recordings.error().message));
  auto refused = db::read_refused_changes(**lease);
  if (!refused) return std::unexpected(std::move(refused.error().message));
  // Asked for by the current account generation. Without a value the answer is pulling false, no
  // error and a retry time of 0.
  auto pull = app.sync_state.pull.read(auth::account_generation(app.session_file));
  return records::SyncStatus{.pending = *pending,
                             .last_error = *std::move(last_error),
                             .last_sync_at = app.sync_state.last_sync_at.load(),
                             .waiting_recordings = static_cast<std::uint64_t>(*recordings < 0 ? 0 : *recordings),
                             .refused_changes = static_cast<std::uint64_t>(refused->count < 0 ? 0 : refused->count),
                             .refused_error = std::move(refused->reason),
                             .pulling = pull.has_value(),
                             .pull_error = pull ? std::move(pull->error) : std::nullopt,
                             .pull_retry_at = pull ? pull->retry_at : 0};
}

void register_sync_commands(state::CommandRegistry& commands) {
  commands.add<"hydrate_meeting">([](state::App& app, std::string meeting_id) { return hydrate_meeting(app, meeting_id); });
  commands.add<"force_sync_now">(
      [](state::App& app, std::shared_ptr<db::Pool> pool) { return force_sync_now(app, *pool); });
  commands.add<"get_pending_count">(
      [](state::App&, std::shared_ptr<db::Pool> pool) { return get_pending_count(*pool); });
  commands.add<"get_sync_status">(
      [](state::App& app, std::shared_ptr<db::Pool> pool) { return get_sync_status(app, *pool); });
}

}  // namespace orvane::commands
