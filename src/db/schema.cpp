/*
 * Holds the base schema as one SQL text and cuts such a text into single statements. The pieces
 * keep the order of the text, which matters: the settings come before the tables, and the index
 * needs its table to exist. SQLite ignores a change of foreign_keys inside a transaction and
 * cannot switch to WAL there, so those settings take effect only when run outside one.
 */
#include "db/schema.h"

#include "util/unicode.h"

namespace orvane::db {

// The text opens with a line break and ends with one after the last ';'.
const std::string_view BASE_SCHEMA = R"sql(
    PRAGMA journal_mode = WAL;
    PRAGMA synchronous = NORMAL;
    PRAGMA foreign_keys = ON;
    PRAGMA wal_autocheckpoint = 1000;

    CREATE TABLE IF NOT EXISTS meetings (
        id            TEXT PRIMARY KEY,
        title         TEXT,
        started_at    INTEGER NOT NULL,
        ended_at      INTEGER,
        duration_ms   INTEGER,
        status        TEXT NOT NULL DEFAULT 'recording',
        created_at    INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
    );

    CREATE TABLE IF NOT EXISTS transcript_chunks (
        id            INTEGER PRIMARY KEY AUTOINCREMENT,
        meeting_id    TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
        text          TEXT NOT NULL,
        start_ms      INTEGER NOT NULL,
        end_ms        INTEGER NOT NULL,
        speaker       TEXT,
        is_final      INTEGER NOT NULL DEFAULT 1
    );

    CREATE INDEX IF NOT EXISTS idx_chunks_meeting ON transcript_chunks(meeting_id, start_ms);

    CREATE TABLE IF NOT EXISTS summaries (
        id            INTEGER PRIMARY KEY AUTOINCREMENT,
        meeting_id    TEXT NOT NULL UNIQUE REFERENCES meetings(id) ON DELETE CASCADE,
        summary_text  TEXT NOT NULL,
        model_used    TEXT NOT NULL,
        prompt_tokens INTEGER,
        created_at    INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
    );

    CREATE TABLE IF NOT EXISTS action_items (
        id            INTEGER PRIMARY KEY AUTOINCREMENT,
        meeting_id    TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
        text          TEXT NOT NULL,
        owner         TEXT,
        due_date      TEXT,
        done          INTEGER NOT NULL DEFAULT 0
    );

    CREATE TABLE IF NOT EXISTS chunk_embeddings (
        chunk_id      INTEGER PRIMARY KEY REFERENCES transcript_chunks(id) ON DELETE CASCADE,
        model         TEXT NOT NULL,
        embedding     BLOB NOT NULL
    );

    CREATE TABLE IF NOT EXISTS decisions (
        id            INTEGER PRIMARY KEY AUTOINCREMENT,
        meeting_id    TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
        text          TEXT NOT NULL,
        context       TEXT,
        extracted_at  INTEGER NOT NULL
    );
)sql";

// The cut knows nothing of SQL syntax: a ';' inside a string literal, a comment or a trigger body
// would split the statement there. The result holds views, so the characters behind `text` must
// outlive it.
std::vector<std::string_view> split_statements(std::string_view text) {
  std::vector<std::string_view> out;
  // A start equal to the size is still valid for substr and gives an empty piece. For "a;b" the
  // starts are 0 and 2, and 4 ends the loop; for "a;" they are 0 and 2, the second piece being
  // empty.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    // Text that is not valid UTF-8 cannot be trimmed by code point; it is kept whole and
    // left to SQLite to refuse.
    if (auto trimmed = util::trim_white_space(piece)) piece = *trimmed;
    // The line break after the last ';' is trimmed to nothing and dropped here;
    // Connection::prepare would refuse it as an empty statement.
    if (!piece.empty()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace orvane::db
