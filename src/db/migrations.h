// The local migration steps 2 to 18, which bring a database that has the base schema up
// to the current schema.
//
// Each applied step leaves its row in _local_migrations, and a step whose row exists is
// skipped without a word. A step is not atomic and never fails: each of its statements
// runs on its own, a failing one is skipped (an added column that is already there fails
// harmlessly), and the step is recorded all the same, so every statement is written to be
// safe to repeat.
#pragma once

#include "db/pool.h"

namespace orvane::db {

inline constexpr int kFirstMigrationStep = 2;
inline constexpr int kLastMigrationStep = 19;

// Runs steps 2 to 18 in order, each statement on a connection of its own from `pool`,
// outside any transaction. Every applied step writes its line to standard error.
void run_local_migrations(Pool& pool);

// Handles one step (2 to 18; any other number does nothing): nothing when it is recorded,
// otherwise its statements, its record and its line.
void run_migration_step(Pool& pool, int step);

// Step 10: queues, once per database, an update of every meeting that has notes (not
// NULL, not blank after TRIM), each in a transaction of its own together with its new
// client_updated_at; a meeting that fails is left as it was and the others go on.
void migrate_v10_queue_notes(Pool& pool);

// Step 14: gives sync_queue the record key that orders each record's changes, indexed,
// and keys the rows already queued.
void migrate_v14_record_keys(Pool& pool);

}  // namespace orvane::db
