/*
 * Takes an account's library over from the backend in the order folders, meetings, templates, and
 * repeats the run after a failure. hydrate_fresh_device is one run, pull_until_done wraps it in
 * back-off waits, and fresh_device_pull builds the environment from the application and starts it.
 * Each step downloads through env.backend and then hands the records to the store functions, which
 * write them under env.guard. The place to resume from lives in the database, so the retry loop
 * itself carries only a failure count from one try to the next.
 */
#include "sync/pull.h"

#include <chrono>
#include <unordered_set>

#include "auth/session_store.h"
#include "state/app.h"
#include "sync/backoff.h"
#include "sync/downloads.h"
#include "util/log.h"

namespace orvane::sync {
namespace {

// An environment without an emit callback runs the pull silently. The number in the event is
// always 0 here; the step and its count travel in last_table.
void emit_progress(PullEnv& env, std::string last_table) {
  if (env.emit) env.emit(records::CaptureEvent::SyncProgress{0, std::move(last_table)});
}

}  // namespace

BackendEnv backend_of(state::App& app) { return BackendEnv{auth::AuthEnv{app.session_file, app.addresses, app.clock}}; }

std::expected<std::uint64_t, std::string> hydrate_folders(PullEnv& env, std::string_view device_id) {
  auto answer = get_folders(env.backend);
  if (!answer) return std::unexpected("get_folders: " + answer.error().debug());
  if (auto stored = store_folders(*env.pool, env.guard, answer->folders, device_id); !stored) {
    return std::unexpected(stored.error());
  }
  // Counts what the backend listed, not what changed locally: a folder that the upsert left alone
  // because the local one is as new still counts.
  const std::uint64_t k = answer->folders.size();
  util::log_line("[hydrate_folders] hydrated " + std::to_string(k) + " folder(s)");
  return k;
}

std::expected<std::uint64_t, std::string> hydrate_templates(PullEnv& env, std::string_view device_id) {
  auto answer = get_templates_page(env.backend);
  if (!answer) return std::unexpected("get_templates_page: " + answer.error().debug());
  if (auto stored = store_templates(*env.pool, env.guard, answer->templates, device_id); !stored) {
    return std::unexpected(stored.error());
  }
  const std::uint64_t k = answer->templates.size();
  util::log_line("[hydrate_templates] hydrated " + std::to_string(k) + " template(s) from backend");
  return k;
}

std::expected<std::uint64_t, std::string> hydrate_fresh_device(PullEnv& env) {
  util::log_line("[pull] starting fresh-device hydration from backend");
  // Must come before the folder step: it either finds the saved cursor or records a new pull for
  // env.user_id, and its failure ends the run before anything is fetched.
  auto start = begin_or_resume_pull(*env.pool, env.guard, env.user_id);
  if (!start) return std::unexpected(start.error().message);
  if (start->resumed) {
    util::log_line("[pull] resuming an unfinished pull at " +
                   (start->cursor ? "cursor " + *start->cursor : std::string("the first page")));
  }
  if (auto k = hydrate_folders(env, kPullDevice)) {
    util::log_line("[pull] hydrated " + std::to_string(*k) + " folder(s) from backend");
    // The open folder lists read again now, not only after the first page of meetings.
    if (*k > 0) emit_progress(env, "pull-folders-" + std::to_string(*k));
  } else {
    util::log_line("[pull] hydrate_folders failed (non-fatal): " + k.error());
  }

  // Counts this run only. A run resumed after 200 stored meetings starts at 0 again, so its
  // progress and final event leave those out.
  std::uint64_t n = 0;
  std::optional<std::string> cursor = std::move(start->cursor);
  // A backend that hands out a cursor it gave before would keep the pull going for ever.
  std::unordered_set<std::string> seen;
  // The starting cursor counts as seen too, so a resumed first page that points back to itself is
  // caught at once.
  if (cursor) seen.insert(*cursor);
  for (;;) {
    auto page = get_meetings_page(env.backend, cursor);
    if (!page) return std::unexpected("get_meetings_page: " + page.error().display());
    util::log_line("[pull] fetched " + std::to_string(page->meetings.size()) +
                   " meetings (total so far: " + std::to_string(n + page->meetings.size()) + ")");
    // The page and the cursor of the following page are committed together, so a failure in a
    // later request costs only that request: the next try starts at the page that is still to
    // come.
    auto stored = store_meetings_page(*env.pool, env.guard, page->meetings, page->next_cursor);
    if (!stored) return std::unexpected(stored.error().message);
    n += *stored;
    emit_progress(env, "pull-meetings-" + std::to_string(n));
    // The last page saves no cursor. If the run stops between here and finish_pull, the next one
    // fetches this page again, which the ignoring insert makes harmless.
    if (!page->next_cursor) break;
    if (!seen.insert(*page->next_cursor).second) {
      return std::unexpected("get_meetings_page: repeated cursor " + *page->next_cursor);
    }
    cursor = std::move(page->next_cursor);
  }
  util::log_line("[pull] hydration complete \u2014 " + std::to_string(n) + " meetings written to local SQLite");

  if (auto k = hydrate_templates(env, kPullDevice)) {
    util::log_line("[pull] hydrated " + std::to_string(*k) + " template(s) from backend");
    if (*k > 0) emit_progress(env, "pull-templates-" + std::to_string(*k));
  } else {
    util::log_line("[pull] hydrate_templates failed (non-fatal): " + k.error());
  }
  // Reached only when all pages are stored. A failed folder or template step does not hold it
  // back, so those are not tried again by pull_until_done.
  if (auto finished = finish_pull(*env.pool, env.guard); !finished) return std::unexpected(finished.error().message);
  emit_progress(env, "pulled-" + std::to_string(n) + "-meetings");
  return n;
}

std::expected<std::uint64_t, std::string> pull_until_done(PullEnv& env, const PullRetry& retry) {
  const std::uint64_t generation = env.guard.generation();
  for (std::int64_t failures = 1;; ++failures) {
    retry.tracker.fetching(generation);
    auto n = hydrate_fresh_device(env);
    // Success and the two reasons to give up share one exit, so the tracker is told of the end in
    // each case and n goes back as it is, value or error.
    if (n || env.guard.changed() || retry.stop.stop_requested()) {
      retry.tracker.ended(generation);
      return n;
    }
    const std::chrono::milliseconds wait(backoff_ms(failures, kPullMaxBackoffStep));
    util::log_line("[pull] try " + std::to_string(failures) + " failed: " + n.error() + " \u2014 trying again in " +
                   std::to_string(wait.count()) + " ms");
    const std::stop_token woken = retry.tracker.waiting(generation, n.error(), retry.clock.now_unix_ms() + wait.count());
    // The wait ends at its time, at a try-now, or when the process stops.
    std::stop_source either;
    // A stop_callback whose token is already stopped runs at once in its constructor, so a stop or
    // try-now that came before this line still ends the wait. Both callbacks refer to `either`,
    // which is declared first and therefore outlives them.
    const std::stop_callback on_stop(retry.stop, [&either] { either.request_stop(); });
    const std::stop_callback on_wake(woken, [&either] { either.request_stop(); });
    (void)retry.clock.sleep_for(wait, either.get_token());
    // A try-now falls through to the next round. It does not reset the failure count, so if that
    // try fails too, the following wait is still the longer one.
    if (env.guard.changed() || retry.stop.stop_requested()) {
      retry.tracker.ended(generation);
      return n;
    }
  }
}

std::expected<std::int64_t, std::string> fresh_device_pull(state::App& app, std::shared_ptr<db::Pool> pool) {
  if (!pool) return std::unexpected("database is not open");
  // The emit callback holds app by reference, so app has to outlive this call, which blocks until
  // the pull ends.
  PullEnv env{
      .pool = std::move(pool),
      .backend = backend_of(app),
      .emit = [&app](const records::CaptureEvent& event) {
        app.shell.emit("capture-event", records::write_capture_event(event));
      },
      .guard = AccountGuard(*app.session_file.generation),
  };
  // Read after the guard is taken: a switch in between raises the generation, so nothing
  // is stored under the account read here. Without a session the requests fail as
  // unauthenticated and the pull names no account.
  if (auto stored = auth::load_session_file(app.session_file); stored && *stored) env.user_id = (*stored)->user_id;
  auto n = pull_until_done(env, PullRetry{app.clock, app.sync_state.pull, app.runtime.stop_token()});
  if (!n) return std::unexpected(n.error());
  return static_cast<std::int64_t>(*n);
}

}  // namespace orvane::sync
