#include "db/search_index.h"

#include "db/queries.h"
#include "util/unicode.h"

namespace orvane::db {

const std::array<std::string_view, 6> kSearchIndexStatements = {
    // Every search ends in a prefix, usually a word half typed. Without a prefix index FTS5
    // merges the doclists of every term that starts with it (for "p" or "pl", common words
    // among them) before it looks at the rest of the phrase; the indexes of 1 to 3
    // character prefixes give those doclists ready made. Longer prefixes match few terms.
    "CREATE VIRTUAL TABLE IF NOT EXISTS meetings_fts USING fts5(\n"
    "    meeting_id UNINDEXED, title, summary_text, prefix='1 2 3')",

    // A row left at this rowid by a deleted meeting goes first. Deleting before the
    // insert, rather than INSERT OR REPLACE, keeps this working under an outer INSERT OR
    // IGNORE, whose conflict policy SQLite applies to the trigger's statements too.
    "CREATE TRIGGER IF NOT EXISTS meetings_fts_after_insert AFTER INSERT ON meetings BEGIN\n"
    "    DELETE FROM meetings_fts WHERE rowid = new.rowid;\n"
    "    INSERT INTO meetings_fts (rowid, meeting_id, title, summary_text)\n"
    "        VALUES (new.rowid, new.id, COALESCE(new.title, ''), '');\n"
    "END",

    "CREATE TRIGGER IF NOT EXISTS meetings_fts_after_title_update AFTER UPDATE OF title ON meetings BEGIN\n"
    "    UPDATE meetings_fts SET title = COALESCE(new.title, '') WHERE rowid = new.rowid;\n"
    "END",

    "CREATE TRIGGER IF NOT EXISTS meetings_fts_after_summary_insert AFTER INSERT ON summaries BEGIN\n"
    "    UPDATE meetings_fts SET summary_text = new.summary_text\n"
    "        WHERE rowid = (SELECT rowid FROM meetings WHERE id = new.meeting_id);\n"
    "END",

    "CREATE TRIGGER IF NOT EXISTS meetings_fts_after_summary_text_update AFTER UPDATE OF summary_text ON summaries BEGIN\n"
    "    UPDATE meetings_fts SET summary_text = new.summary_text\n"
    "        WHERE rowid = (SELECT rowid FROM meetings WHERE id = new.meeting_id);\n"
    "END",

    // OR REPLACE: a row at the meeting's rowid that belongs to no meeting of that
    // identifier is stale and gives way.
    "INSERT OR REPLACE INTO meetings_fts (rowid, meeting_id, title, summary_text)\n"
    "    SELECT m.rowid, m.id, COALESCE(m.title, ''), COALESCE(s.summary_text, '')\n"
    "    FROM meetings m LEFT JOIN summaries s ON s.meeting_id = m.id\n"
    "    WHERE NOT EXISTS (SELECT 1 FROM meetings_fts f WHERE f.rowid = m.rowid AND f.meeting_id = m.id)",
};

const std::array<std::string_view, 4> kSearchIndexTriggerDrops = {
    "DROP TRIGGER IF EXISTS meetings_fts_after_insert",
    "DROP TRIGGER IF EXISTS meetings_fts_after_title_update",
    "DROP TRIGGER IF EXISTS meetings_fts_after_summary_insert",
    "DROP TRIGGER IF EXISTS meetings_fts_after_summary_text_update",
};

namespace {


}  // namespace

std::optional<std::string> fts_phrase_query(std::string_view query) {
  auto trimmed = util::trim_white_space(query);
  if (!trimmed) return std::nullopt;
  std::string cleaned;
  cleaned.reserve(trimmed->size());
  for (char c : *trimmed) {
    if (c == '"' || c == '*') continue;
    // FTS5 reads a NUL inside a string as its end ("unterminated string").
    cleaned.push_back(c == ':' || c == '\0' ? ' ' : c);
  }
  auto text = util::trim_white_space(cleaned);
  if (!text || text->empty()) return std::nullopt;
  std::string expression;
  expression.reserve(text->size() + 3);
  expression += '"';
  expression += *text;
  expression += "\"*";
  return expression;
}

Result<std::vector<records::MeetingListItem>> search_meeting_rows(Pool& pool, std::string_view query,
                                                                  std::int64_t limit) {
  std::vector<records::MeetingListItem> items;
  auto expression = fts_phrase_query(query);
  if (!expression) return items;

  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto st = (*lease)->cached(kSearchMeetingsSql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_all(*expression, limit);
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return items;
    auto item = read_meeting_list_item(*st);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
}

}  // namespace orvane::db
