// What the local data holds that the backend has not got yet, and that emptying the
// database would lose: the changes that still wait to sync and the recordings that wait
// for their transcript. A sign-in as another account is refused while either waits;
// sign-out asks first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.h"

namespace orvane::db {

struct LocalWork {
  std::int64_t changes = 0;     // queued changes that may still sync
  std::int64_t recordings = 0;  // meetings whose transcription job is still 'processing'
  bool empty() const { return changes == 0 && recordings == 0; }
};

// The queued changes less those the drain has refused for good (kept with their
// last_error, their record key cleared): sending those again gets the same answer, so they
// never sync and are not counted as waiting.
Result<std::int64_t> count_changes_to_sync(Connection& conn);

// The changes the drain has refused for good: they never sync, so emptying the database
// loses them. `reason` is the error of the oldest of them, none when there are none.
struct RefusedChanges {
  std::int64_t count = 0;
  std::optional<std::string> reason;
};
Result<RefusedChanges> read_refused_changes(Connection& conn);

// The meetings whose transcription has not been made yet: a job left 'processing' (kept
// for the next start, or running now).
Result<std::int64_t> count_recordings_to_transcribe(Connection& conn);

Result<LocalWork> read_local_work(Connection& conn);

}  // namespace orvane::db
