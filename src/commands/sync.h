// The sync commands: fetch one meeting's content from the backend on demand, make every
// queued change due at once, and report the queue.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "db/pool.h"
#include "records/small_results.h"
#include "state/app_fwd.h"

namespace orvane::commands {

std::expected<void, std::string> hydrate_meeting(state::App& app, const std::string& meeting_id);
// Makes every queued change due at once, ending its back-off; a change refused for good
// stays as it is (it is never sent again). A library pull that waits to be tried again is
// tried at once.
std::expected<void, std::string> force_sync_now(state::App& app, db::Pool& pool);
// The queued changes that may still sync (db::count_changes_to_sync).
std::expected<std::uint64_t, std::string> get_pending_count(db::Pool& pool);
// "pending" as get_pending_count answers it; lastError the oldest error of a queued change
// (one refused for good included); lastSyncAt the drain's last successful batch (0 before
// the first); waitingRecordings the recordings whose transcript is not made yet;
// refusedChanges and refusedError the changes the backend refused for good and the oldest
// one's refusal (db::read_refused_changes); pulling, pullError and pullRetryAt the library
// pull of the signed-in account while it runs or waits (state::PullTracker).
std::expected<records::SyncStatus, std::string> get_sync_status(state::App& app, db::Pool& pool);

// Registers the four commands above.
void register_sync_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
