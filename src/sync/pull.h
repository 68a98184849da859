// The fresh-device pull: after a sign-in on a device without meetings, the account's
// folders, meetings (page by page, without their children) and note templates are taken
// over from the backend once. Nothing it writes is queued. Its progress is kept in the
// database (db/pull_progress.h): a pull cut short goes on at the next start or sign-in
// from the first page it did not store, until it finishes, for the account it began for.
// Within a run, a pull that fails is tried again with a back-off until it completes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "records/capture_event.h"
#include "runtime/clock.h"
#include "state/pull_status.h"
#include "sync/api_client.h"
#include "sync/pull_store.h"

namespace orvane::state {
struct App;
}

namespace orvane::sync {

// The device identifier of folders and templates taken over by the pull.
inline constexpr std::string_view kPullDevice = "pull_device";

struct PullEnv {
  std::shared_ptr<db::Pool> pool;
  BackendEnv backend;
  std::function<void(const records::CaptureEvent&)> emit;
  AccountGuard guard;
  std::string user_id;  // the account pulled, whose session the requests carry
};

// Each answers the number of records the backend listed, or the error text.
std::expected<std::uint64_t, std::string> hydrate_folders(PullEnv& env, std::string_view device_id);
std::expected<std::uint64_t, std::string> hydrate_templates(PullEnv& env, std::string_view device_id);

// The whole pull, or the rest of an unfinished one; answers the number of meetings written
// by this run. Whenever it has stored rows it reports SyncProgress with a `last_table` that
// begins with "pull": "pull-folders-{k}" and "pull-templates-{k}" after those steps when
// the backend listed any, "pull-meetings-{n}" after each page, "pulled-{n}-meetings" at the
// end; the open lists of the main window read again on each. Only a failed meeting page (or a sign-out meanwhile, "account_changed")
// ends it with an error, and the pull stays unfinished; the folder and template steps log
// their failures and go on.
std::expected<std::uint64_t, std::string> hydrate_fresh_device(PullEnv& env);

// The wait before a failed pull is tried again: 2 s after the first failure, twice as long
// after each further one, at most 2^6 s (a minute) while the library is still missing.
inline constexpr std::uint32_t kPullMaxBackoffStep = 6;

// What the tries of a pull share: the clock they wait on, where they report (each try and
// each wait, with its failure), and the stop of the process.
struct PullRetry {
  runtime::Clock& clock;
  state::PullTracker& tracker;
  std::stop_token stop;
};

// hydrate_fresh_device until it completes: after a failure it waits its back-off (cut
// short by the tracker's try_now) and tries again, going on from the page it stopped at.
// It gives up only when the account changed (a sign-out or another sign-in: that
// account's own pull takes over) or the process stops, with the last try's error. The
// report is cleared when it ends.
std::expected<std::uint64_t, std::string> pull_until_done(PullEnv& env, const PullRetry& retry);

// The pull as the sign-in bootstrap starts it, on the application's pool, backend, clock
// and sync state (pull_until_done).
std::expected<std::int64_t, std::string> fresh_device_pull(state::App& app, std::shared_ptr<db::Pool> pool);

// The environment of the application's backend calls.
BackendEnv backend_of(state::App& app);

}  // namespace orvane::sync
