#include "db/migrations.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/search_index.h"
#include "db/sqlite.h"
#include "db/sync_queue.h"
#include "util/log.h"
#include "util/time.h"

namespace orvane::db {
namespace {

// Step 2 writes the table across lines, the later steps on one; the definition is the same.
constexpr std::string_view kCreateMigrationsTableV2 =
    "CREATE TABLE IF NOT EXISTS _local_migrations (\n"
    "    version    INTEGER PRIMARY KEY,\n"
    "    applied_at INTEGER NOT NULL\n"
    ")";
constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS _local_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)";

constexpr std::string_view kV2[] = {
    "ALTER TABLE meetings ADD COLUMN device_id TEXT",
    "ALTER TABLE meetings ADD COLUMN client_updated_at INTEGER",
    "ALTER TABLE transcript_chunks ADD COLUMN device_id TEXT",
    "ALTER TABLE transcript_chunks ADD COLUMN client_updated_at INTEGER",
    "ALTER TABLE summaries ADD COLUMN device_id TEXT",
    "ALTER TABLE summaries ADD COLUMN client_updated_at INTEGER",
    "ALTER TABLE action_items ADD COLUMN device_id TEXT",
    "ALTER TABLE action_items ADD COLUMN client_updated_at INTEGER",
    "CREATE TABLE IF NOT EXISTS sync_queue (\n"
    "    id                INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    op                TEXT NOT NULL CHECK (op IN ('insert','update','delete')),\n"
    "    table_name        TEXT NOT NULL,\n"
    "    row_id            TEXT NOT NULL,\n"
    "    payload_json      TEXT NOT NULL,\n"
    "    device_id         TEXT NOT NULL,\n"
    "    client_updated_at INTEGER NOT NULL,\n"
    "    created_at        INTEGER NOT NULL,\n"
    "    attempts          INTEGER NOT NULL DEFAULT 0,\n"
    "    next_attempt_at   INTEGER NOT NULL DEFAULT 0,\n"
    "    last_error        TEXT\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_ready ON sync_queue(next_attempt_at)",
};

constexpr std::string_view kV3[] = {
    "ALTER TABLE meetings ADD COLUMN notes TEXT",
};

constexpr std::string_view kV5[] = {
    "CREATE TABLE IF NOT EXISTS note_templates (\n"
    "    id                TEXT PRIMARY KEY,\n"
    "    title             TEXT NOT NULL,\n"
    "    context           TEXT,\n"
    "    sections_json     TEXT,\n"
    "    visibility        TEXT NOT NULL DEFAULT 'private',\n"
    "    device_id         TEXT NOT NULL,\n"
    "    client_updated_at INTEGER NOT NULL,\n"
    "    created_at        INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000),\n"
    "    deleted_at        INTEGER\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_note_templates_updated ON note_templates(client_updated_at)",
};

constexpr std::string_view kV6[] = {
    "ALTER TABLE transcript_chunks ADD COLUMN filtered INTEGER NOT NULL DEFAULT 0",
    "CREATE TABLE IF NOT EXISTS transcription_jobs (\n"
    "    id               TEXT PRIMARY KEY,\n"
    "    meeting_id       TEXT NOT NULL,\n"
    "    mic_wav_path     TEXT NOT NULL,\n"
    "    sys_wav_path     TEXT NOT NULL,\n"
    "    mic_archive_path TEXT,\n"
    "    sys_archive_path TEXT,\n"
    "    language         TEXT NOT NULL,\n"
    "    device_id        TEXT NOT NULL,\n"
    "    status           TEXT NOT NULL DEFAULT 'processing'\n"
    "                     CHECK (status IN ('processing','done','failed')),\n"
    "    error            TEXT,\n"
    "    created_at       INTEGER NOT NULL,\n"
    "    updated_at       INTEGER NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_transcription_jobs_status ON transcription_jobs(status)",
    "CREATE TABLE IF NOT EXISTS transcription_chunk_results (\n"
    "    job_id         TEXT NOT NULL REFERENCES transcription_jobs(id) ON DELETE CASCADE,\n"
    "    track          TEXT NOT NULL CHECK (track IN ('mic','sys')),\n"
    "    chunk_index    INTEGER NOT NULL,\n"
    "    offset_ms      INTEGER NOT NULL,\n"
    "    trim_before_ms INTEGER NOT NULL DEFAULT 0,\n"
    "    source         TEXT NOT NULL DEFAULT 'cloud' CHECK (source IN ('cloud','local')),\n"
    "    segments_json  TEXT NOT NULL,\n"
    "    created_at     INTEGER NOT NULL,\n"
    "    PRIMARY KEY (job_id, track, chunk_index)\n"
    ")",
};

constexpr std::string_view kV7[] = {
    "CREATE TABLE IF NOT EXISTS folders (\n"
    "    id                TEXT PRIMARY KEY,\n"
    "    name              TEXT NOT NULL,\n"
    "    position          INTEGER NOT NULL DEFAULT 0,\n"
    "    device_id         TEXT,\n"
    "    client_updated_at INTEGER,\n"
    "    created_at        INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000),\n"
    "    deleted_at        INTEGER\n"
    ")",
    "ALTER TABLE meetings ADD COLUMN folder_id TEXT",
    "CREATE INDEX IF NOT EXISTS idx_meetings_folder ON meetings(folder_id, started_at DESC)",
    // Meeting lists page newest first; without this every page sorts the whole table.
    "CREATE INDEX IF NOT EXISTS idx_meetings_started ON meetings(started_at DESC)",
};

constexpr std::string_view kV8[] = {"ALTER TABLE meetings ADD COLUMN language TEXT"};
constexpr std::string_view kV9[] = {"ALTER TABLE meetings ADD COLUMN summary_failed_at INTEGER"};
constexpr std::string_view kV11[] = {"ALTER TABLE meetings ADD COLUMN participants TEXT"};
constexpr std::string_view kV12[] = {"ALTER TABLE meetings ADD COLUMN speaker_timeline TEXT"};
// Where a cached chunk ended, so that a row is reused only for the very same chunk.
constexpr std::string_view kV13[] = {"ALTER TABLE transcription_chunk_results ADD COLUMN end_sample INTEGER"};

constexpr std::string_view kV14[] = {
    "ALTER TABLE sync_queue ADD COLUMN record_key TEXT",
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_record ON sync_queue(record_key)",
};
// Where the fresh-device pull got to: one row while a pull of the signed-in account is
// under way or done, holding the cursor of the next meeting page (NULL: the first).
constexpr std::string_view kV15[] = {
    "CREATE TABLE IF NOT EXISTS pull_progress (\n"
    "    id       INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    cursor   TEXT,\n"
    "    finished INTEGER NOT NULL DEFAULT 0\n"
    ")",
};

// 1 on a summary this device made: the meeting's action items are the ones that summary
// gave (none included), and hydration leaves them alone. The generator is the only writer
// that sets prompt_tokens, so the summaries it made before this step are marked too.
constexpr std::string_view kV16[] = {
    "ALTER TABLE summaries ADD COLUMN items_replaced INTEGER NOT NULL DEFAULT 0",
    "UPDATE summaries SET items_replaced = 1 WHERE prompt_tokens IS NOT NULL",
};

// The account the local data belongs to (db/account_owner.h). A database from before this
// step has no row; the next sign-in takes the stored session's user as its owner.
constexpr std::string_view kV17[] = {
    "CREATE TABLE IF NOT EXISTS account_owner (\n"
    "    id      INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    user_id TEXT NOT NULL\n"
    ")",
};

// The account whose pull the pull_progress row records. A row from before this step has
// none: it counts as no account's, so the next sign-in pulls its own account afresh.
constexpr std::string_view kV18[] = {"ALTER TABLE pull_progress ADD COLUMN user_id TEXT"};

// The Firebase code that said the owner's account is disabled or deleted: what of it waits
// here can never reach it. A row from before this step knows of none.
constexpr std::string_view kV19[] = {"ALTER TABLE account_owner ADD COLUMN gone TEXT"};

// The schema steps; 4, 10 and 14 have their own procedures.
struct SchemaStep {
  int version;
  std::span<const std::string_view> statements;
  std::string_view line;
};

constexpr SchemaStep kSchemaSteps[] = {
    {2, kV2, "[migrations] v2 applied: sync_queue + device_id/client_updated_at columns"},
    {3, kV3, "[migrations] v3 applied: meetings.notes column"},
    {5, kV5, "[migrations] v5 applied: note_templates local cache table"},
    {6, kV6, "[migrations] v6 applied: transcript_chunks.filtered + transcription job tables"},
    {7, kV7, "[migrations] v7 applied: folders table + meetings.folder_id"},
    {8, kV8, "[migrations] v8 applied: meetings.language"},
    {9, kV9, "[migrations] v9 applied: meetings.summary_failed_at"},
    {11, kV11, "[migrations] v11 applied: meetings.participants"},
    {12, kV12, "[migrations] v12 applied: meetings.speaker_timeline"},
    {13, kV13, "[migrations] v13 applied: transcription_chunk_results.end_sample"},
    {15, kV15, "[migrations] v15 applied: pull_progress table"},
    {16, kV16, "[migrations] v16 applied: summaries.items_replaced"},
    {17, kV17, "[migrations] v17 applied: account_owner table"},
    {18, kV18, "[migrations] v18 applied: pull_progress.user_id"},
    {19, kV19, "[migrations] v19 applied: account_owner.gone"},
};

constexpr std::string_view kV4Line = "[migrations] v4 applied: meetings_fts + 4 triggers + backfill";
constexpr std::string_view kV4Failed = "[migrations] v4 stmt failed (continuing): ";

// One statement on a connection of its own, outside any transaction; rows are ignored.
Result<> run_statement(Pool& pool, std::string_view sql) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto st = (*conn)->prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->run();
}

// Whether one query finds a row; a failure counts as no row.
bool finds_row(Pool& pool, std::string_view sql) {
  auto conn = pool.acquire();
  if (!conn) return false;
  auto row = query_optional(**conn, sql, [](Statement& st) { return st.int64(0); });
  return row && row->has_value();
}

// The step's number is part of the text of its check and its record.
bool is_recorded(Pool& pool, int version) {
  return finds_row(pool, "SELECT version FROM _local_migrations WHERE version = " + std::to_string(version));
}

Result<> record(Pool& pool, int version) {
  return run_statement(pool, "INSERT OR IGNORE INTO _local_migrations (version, applied_at) VALUES (" +
                                 std::to_string(version) + ", CAST(strftime('%s','now') AS INTEGER) * 1000)");
}

// Creates _local_migrations and looks for the step's row; true when the step is to run.
bool is_due(Pool& pool, int version) {
  (void)run_statement(pool, version == 2 ? kCreateMigrationsTableV2 : kCreateMigrationsTable);
  return !is_recorded(pool, version);
}

void run_schema_step(Pool& pool, const SchemaStep& step) {
  if (!is_due(pool, step.version)) return;
  for (std::string_view sql : step.statements) (void)run_statement(pool, sql);
  (void)record(pool, step.version);
  util::log_line(step.line);
}

// Step 4 also runs when it is recorded but meetings_fts is missing. A database can be left
// like that when the table's creation failed (an FTS5 option that this SQLite does not
// know) while the triggers were created: every insert into meetings then fails on the
// missing table. The triggers are dropped first, so that ours replace them.
void migrate_v4_search_index(Pool& pool) {
  (void)run_statement(pool, kCreateMigrationsTable);
  bool has_index =
      finds_row(pool, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meetings_fts'");
  if (has_index && is_recorded(pool, 4)) return;

  auto run = [&](std::string_view sql) {
    if (auto r = run_statement(pool, sql); !r) util::log_line(std::string(kV4Failed) + r.error().message);
  };
  if (!has_index)
    for (std::string_view sql : kSearchIndexTriggerDrops) run(sql);
  for (std::string_view sql : kSearchIndexStatements) run(sql);
  if (auto r = record(pool, 4); !r) util::log_line(std::string(kV4Failed) + r.error().message);
  util::log_line(kV4Line);
}

constexpr std::string_view kMeetingsWithNotesSql =
    "SELECT id, COALESCE(device_id, 'unknown') FROM meetings "
    "WHERE notes IS NOT NULL AND TRIM(notes) <> ''";
constexpr std::string_view kTouchMeetingSql = "UPDATE meetings SET client_updated_at = ? WHERE id = ?";

// One meeting's update and its queue row, committed together; false when anything failed
// (the transaction then rolls back).
bool queue_meeting_notes(Pool& pool, const std::string& id, const std::string& device_id, std::int64_t now) {
  auto conn = pool.acquire();
  if (!conn) return false;
  auto tx = Transaction::begin(**conn);
  if (!tx) return false;
  Connection& c = tx->connection();
  if (!execute(c, kTouchMeetingSql, now, id)) return false;
  auto payload = meeting_sync_payload(c, id, device_id, now);
  if (!payload) return false;
  if (!enqueue_sync_op(c, "update", "meetings", id, *payload, device_id, now)) return false;
  return tx->commit().has_value();
}

}  // namespace

void migrate_v10_queue_notes(Pool& pool) {
  if (!is_due(pool, 10)) return;
  const std::int64_t now = util::now_unix_ms();

  std::vector<std::pair<std::string, std::string>> meetings;
  if (auto conn = pool.acquire()) {
    auto rows = query_all(**conn, kMeetingsWithNotesSql,
                          [](Statement& st) { return std::pair(st.text(0), st.text(1)); });
    if (rows) meetings = std::move(*rows);
  }

  std::int64_t queued = 0;
  for (const auto& [id, device_id] : meetings)
    if (queue_meeting_notes(pool, id, device_id, now)) ++queued;

  (void)record(pool, 10);
  util::log_line("[migrations] v10 applied: queued notes sync for " + std::to_string(queued) + " meeting(s)");
}

constexpr std::string_view kUnkeyedRowsSql =
    "SELECT id, table_name, op, row_id, payload_json FROM sync_queue WHERE record_key IS NULL";
constexpr std::string_view kSetRecordKeySql = "UPDATE sync_queue SET record_key = ? WHERE id = ?";

void migrate_v14_record_keys(Pool& pool) {
  if (!is_due(pool, 14)) return;
  for (std::string_view sql : kV14) (void)run_statement(pool, sql);
  // The keys of the rows already queued, by the writer's own rule, in one transaction.
  (void)write_transaction(pool, [](Connection& conn) -> Result<> {
    struct Unkeyed {
      std::int64_t id;
      std::string key;
    };
    auto rows = query_all(conn, kUnkeyedRowsSql, [](Statement& st) {
      return Unkeyed{st.int64(0), sync_record_key(st.text(1), st.text(2), st.text(3), st.text(4))};
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Unkeyed& row : *rows) {
      if (auto done = execute(conn, kSetRecordKeySql, row.key, row.id); !done) return std::unexpected(done.error());
    }
    return {};
  });
  (void)record(pool, 14);
  util::log_line("[migrations] v14 applied: sync_queue.record_key + idx_sync_queue_record");
}

void run_migration_step(Pool& pool, int step) {
  if (step == 4) return migrate_v4_search_index(pool);
  if (step == 10) return migrate_v10_queue_notes(pool);
  if (step == 14) return migrate_v14_record_keys(pool);
  for (const SchemaStep& s : kSchemaSteps)
    if (s.version == step) return run_schema_step(pool, s);
}

void run_local_migrations(Pool& pool) {
  for (int step = kFirstMigrationStep; step <= kLastMigrationStep; ++step) run_migration_step(pool, step);
}

}  // namespace orvane::db
